#include "cmd/serve.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "cmd/root.hpp"

namespace tavrin::cmd {
namespace {

constexpr char kModuleName[] = "tavrin-serve.so";
constexpr char kEntryName[] = "tavrin_serve_main";
using Entry = void (*)(const char* config_file);

[[noreturn]] void Unavailable(const std::string& why) {
  const std::string line = std::string("cannot load ") + kModuleName + ": " + why + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
  ::_exit(127);
}

// Beside the program in a build tree; in the package's library directory once installed.
void* OpenModule() {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) Unavailable("cannot find the program's own path: " + error.message());
  const std::filesystem::path beside = program.parent_path() / kModuleName;
  const std::filesystem::path installed =
      program.parent_path() / TAVRIN_MODULE_DIR_FROM_BINDIR / kModuleName;
  const std::filesystem::path& path = std::filesystem::exists(beside, error) ? beside : installed;
  // Lazy, as the program's own calls are: a start does not bind every gRPC call at once.
  void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (module == nullptr) Unavailable(::dlerror());
  return module;
}

[[noreturn]] void RunServeMode() {
  // Never closed: the mode ends the process.
  const auto entry = reinterpret_cast<Entry>(::dlsym(OpenModule(), kEntryName));
  if (entry == nullptr) Unavailable(::dlerror());
  entry(cfgFile.c_str());
  ::_exit(0);  // not reached: the mode ends the process itself
}

}  // namespace

platform::cli::Command serveCmd("serve", "start goods service", "start goods service",
                                [](const std::vector<std::string>&) { RunServeMode(); });

}  // namespace tavrin::cmd
