#include "common/log/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace tavrin::log {
namespace {

std::mutex& OutputMutex() {
  static std::mutex mutex;
  return mutex;
}

// write(2) in a loop: one syscall per line in the common case, no stdio buffer.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard lock(OutputMutex());
  WriteAll(fd, line);
}

}  // namespace

std::string TimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

namespace {

// A message that already ends its line (the parser's suggestion list does) gets
// no second newline.
void WriteLogLine(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  WriteLine(STDERR_FILENO, TimePrefix().append(message));
}

}  // namespace

void Startup(std::string_view message) { WriteLogLine(message); }

void Fatal(std::string_view message) {
  WriteLogLine(message);
  ::_exit(1);
}

void Plain(std::string_view line) { WriteLine(STDOUT_FILENO, line); }

void Stderr(std::string_view text) {
  std::lock_guard lock(OutputMutex());
  WriteAll(STDERR_FILENO, text);
}

}  // namespace tavrin::log
