#pragma once

#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::testing {

// A `tavrin` child process with its output captured in files of a fresh directory.
class ServeProcess {
 public:
  // Writes `config` (YAML) to app.yaml in a new temporary directory and runs
  // `tavrin <args>` with "{config}" in args replaced by that file's path.
  // `binary` names another build of tavrin to run (a load tool's baseline);
  // empty: the one built with this tree.
  ServeProcess(const std::string& config, std::vector<std::string> args,
               const std::string& binary = "");
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // The exit status once the process has ended by itself within `timeout`.
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  bool Running();
  std::string Stderr() const;
  std::string Stdout() const;
  const std::string& ConfigPath() const { return config_path_; }
  pid_t Pid() const { return pid_; }

 private:
  std::string dir_;
  std::string config_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// A loopback port that nothing listens on at the moment of the call.
int FreePort();

// A process's memory from /proc/<pid>/smaps_rollup, in KiB (-1: unreadable). Pss counts
// each page it maps divided by the processes sharing it; Pss_Anon is its private memory
// (heap, stacks), which the shared libraries' pages do not inflate.
struct MemoryKiB {
  long pss = -1;
  long pss_anon = -1;
};
MemoryKiB Memory(pid_t pid);

// CPU time process `pid` has used so far (user and system), in microseconds.
double CpuMicros(pid_t pid);

// Thread switches, voluntary or not, of every live thread of process `pid` (0 once it has
// ended).
long ThreadSwitches(pid_t pid);

// The configuration of `tavrin serve`: listen address and the two data sources.
std::string ServeConfig(const std::string& address, const std::string& masterDsn,
                        const std::string& slaveDsn);

// A channel to `address` once the server accepts connections; null when the
// process ends or `timeout` passes first. Null `credentials`: plaintext.
std::shared_ptr<grpc::Channel> WaitForServing(
    const std::string& address, ServeProcess& process, std::chrono::milliseconds timeout,
    grpc::ChannelArguments args = {},
    std::shared_ptr<grpc::ChannelCredentials> credentials = nullptr);

}  // namespace tavrin::testing
