// serve_start: time from exec of `tavrin serve -c app.yaml` to its gRPC port
// answering, against a running test database, and the CPU the process used by then.
//
//   eval "$(scripts/testdb.sh start /tmp/bench-db 34999)"
//   serve_start [--runs=20] [--tavrin=PATH] [--baseline=PATH]
//
// "Answering" is a TCP connection to the port on which the server's first HTTP/2
// frame arrives: a socket that only listens (and is closed again, as the address
// check before serving does) never sends one. With --baseline the two builds start
// in turn, so that both see the same machine, and the ratios are printed.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/serve_process/serve_process.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kGiveUp = 20s;

struct Options {
  int runs = 20;
  std::string tavrin;  // empty: this tree's build
  std::string baseline;
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "serve_start: %s\n", message.c_str());
  std::exit(1);
}

Options ParseOptions(int argc, char** argv) {
  constexpr char kUsage[] = "usage: serve_start [--runs=N] [--tavrin=PATH] [--baseline=PATH]";
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) Die(kUsage);
    const std::string name = arg.substr(0, eq);
    const std::string text = arg.substr(eq + 1);
    if (name == "--runs" && std::atoi(text.c_str()) > 0) {
      options.runs = std::atoi(text.c_str());
    } else if (name == "--tavrin") {
      options.tavrin = text;
    } else if (name == "--baseline") {
      options.baseline = text;
    } else {
      Die(kUsage);
    }
  }
  return options;
}

// True once a connection to the loopback `port` gets the server's first bytes.
bool Answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    pollfd ready{fd, POLLIN, 0};
    char byte = 0;
    answered = poll(&ready, 1, 1000) == 1 && recv(fd, &byte, 1, MSG_PEEK) == 1;
  }
  close(fd);
  return answered;
}

// CPU time of every thread of `pid` so far, in milliseconds, from the scheduler's
// nanosecond counts (the tick counts of /proc/<pid>/stat are 10 ms coarse).
double CpuMillis(pid_t pid) {
  double nanos = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::ifstream schedstat(task.path() / "schedstat");
    double running = 0;
    if (schedstat >> running) nanos += running;
  }
  return nanos / 1e6;
}

struct Start {
  double millis = 0;      // exec to answering
  double cpu_millis = 0;  // the process's CPU time by then
};

Start StartOnce(const std::string& binary, const testdb::TestDb& db) {
  const int port = testing::FreePort();
  const std::string config =
      testing::ServeConfig("127.0.0.1:" + std::to_string(port), db.MasterDsn(), db.SlaveDsn());
  const Clock::time_point begin = Clock::now();
  testing::ServeProcess process(config, {"serve", "-c", "{config}"}, binary);
  while (!Answers(port)) {
    if (!process.Running()) Die("tavrin serve ended:\n" + process.Stderr());
    if (Clock::now() - begin > kGiveUp) Die("tavrin serve did not answer:\n" + process.Stderr());
    std::this_thread::sleep_for(100us);
  }
  const std::chrono::duration<double, std::milli> elapsed = Clock::now() - begin;
  return {elapsed.count(), CpuMillis(process.Pid())};
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

struct Summary {
  double median = 0, p90 = 0, low = 0, cpu = 0;
};

Summary Summarise(const std::vector<Start>& starts) {
  std::vector<double> millis, cpu;
  for (const Start& start : starts) {
    millis.push_back(start.millis);
    cpu.push_back(start.cpu_millis);
  }
  return {Percentile(millis, 0.5), Percentile(millis, 0.9), Percentile(millis, 0),
          Percentile(cpu, 0.5)};
}

void Print(const char* name, const Summary& summary) {
  std::printf("%-10s %10.1f %10.1f %10.1f %12.1f\n", name, summary.median, summary.p90, summary.low,
              summary.cpu);
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  const Options options = ParseOptions(argc, argv);
  const std::optional<testdb::TestDb> db = testdb::TestDb::FromEnv();
  if (!db) Die("TAVRIN_TEST_DB_* not set; start scripts/testdb.sh first");
  std::vector<std::string> binaries{options.tavrin};
  if (!options.baseline.empty()) binaries.push_back(options.baseline);
  std::vector<std::vector<Start>> starts(binaries.size());
  StartOnce(options.tavrin, *db);  // warm the page cache
  for (int run = 0; run < options.runs; ++run) {
    for (size_t i = 0; i < binaries.size(); ++i) {
      const size_t which = run % 2 == 0 ? i : binaries.size() - 1 - i;
      starts[which].push_back(StartOnce(binaries[which], *db));
    }
  }
  std::printf("start to listening ms, %d runs each (exec to the port's first HTTP/2 frame)\n",
              options.runs);
  std::printf("%-10s %10s %10s %10s %12s\n", "", "median", "p90", "min", "CPU ms (med)");
  const Summary current = Summarise(starts[0]);
  Print("serve", current);
  if (binaries.size() == 2) {
    const Summary base = Summarise(starts[1]);
    Print("baseline", base);
    std::printf("serve / baseline: median %.2f, CPU %.2f\n", current.median / base.median,
                current.cpu / base.cpu);
  }
  return 0;
}
