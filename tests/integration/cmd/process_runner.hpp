#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tavrin::testing {

struct ProcessResult {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when ended by a signal
  bool killed = false;   // stopped by the runner (stop text seen, or timeout)
};

// Runs program with args in directory cwd and collects its standard output and
// standard error. When stop_after is not empty, the process is killed as soon as
// its standard error contains that text; any process is killed after timeout.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::string& stop_after = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tavrin::testing
