#include "support/serve_process/serve_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tavrin::testing {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ServeProcess::ServeProcess(const std::string& config, std::vector<std::string> args,
                           const std::string& binary) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-serve-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  config_path_ = dir_ + "/app.yaml";
  std::ofstream(config_path_) << config;

  std::vector<std::string> argv_text{binary.empty() ? TAVRIN_BINARY : binary};
  for (std::string& arg : args) argv_text.push_back(arg == "{config}" ? config_path_ : arg);
  std::vector<char*> argv;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv_text[0]);
}

ServeProcess::~ServeProcess() {
  if (Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

bool ServeProcess::Running() {
  if (exit_status_) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ServeProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

std::string ServeProcess::Stderr() const { return ReadFile(dir_ + "/stderr"); }
std::string ServeProcess::Stdout() const { return ReadFile(dir_ + "/stdout"); }

std::string ServeConfig(const std::string& address, const std::string& masterDsn,
                        const std::string& slaveDsn) {
  return "services:\n  tavrinService:\n    address: \"" + address +
         "\"\nmysqlDb:\n  master:\n    dsn: \"" + masterDsn + "\"\n  slave:\n    dsn: \"" +
         slaveDsn + "\"\n";
}

std::shared_ptr<grpc::Channel> WaitForServing(
    const std::string& address, ServeProcess& process, std::chrono::milliseconds timeout,
    grpc::ChannelArguments args, std::shared_ptr<grpc::ChannelCredentials> credentials) {
  // Retry soon while the server is still starting.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 100);
  if (credentials == nullptr) credentials = grpc::InsecureChannelCredentials();
  auto channel = grpc::CreateCustomChannel(address, credentials, args);
  const auto deadline = std::chrono::system_clock::now() + timeout;
  while (!channel->WaitForConnected(std::chrono::system_clock::now() +
                                    std::chrono::milliseconds(100))) {
    if (!process.Running() || std::chrono::system_clock::now() > deadline) return nullptr;
  }
  return channel;
}

MemoryKiB Memory(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  MemoryKiB memory;
  std::string line;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Pss:")) memory.pss = std::atol(line.c_str() + 4);
    if (line.starts_with("Pss_Anon:")) memory.pss_anon = std::atol(line.c_str() + 9);
  }
  return memory;
}

double CpuMicros(pid_t pid) {
  const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

namespace {

long StatusField(const std::string& path, std::string_view name) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with(name)) return std::atol(line.c_str() + name.size());
  }
  return 0;
}

}  // namespace

long ThreadSwitches(pid_t pid) {
  long switches = 0;
  std::error_code ignored;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ignored)) {
    const std::string status = task.path().string() + "/status";
    switches += StatusField(status, "voluntary_ctxt_switches:") +
                StatusField(status, "nonvoluntary_ctxt_switches:");
  }
  return switches;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tavrin::testing
