#include "platform/admin/collectors.hpp"

#include <dirent.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

namespace platform::admin {
namespace {

// The process's CPU time to the nanosecond: /proc/self/stat counts whole clock ticks (10 ms),
// and a process that has just started may not have used one yet.
double ProcessCpuSeconds() {
  timespec used{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used) != 0) return 0;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// The fields of /proc/self/stat after the command name, which may itself hold blanks.
std::vector<std::string> StatFields() {
  std::ifstream file("/proc/self/stat");
  const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
double BootTime() {
  std::ifstream file("/proc/stat");
  for (std::string key; file >> key;) {
    if (key == "btime") {
      double seconds = 0;
      file >> seconds;
      return seconds;
    }
    file.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

double OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory being read
}

}  // namespace

FamilyBuilder::FamilyBuilder(std::string name, std::string help, prometheus::MetricType type) {
  family_.name = std::move(name);
  family_.help = std::move(help);
  family_.type = type;
}

FamilyBuilder& FamilyBuilder::Add(double value,
                                  std::vector<prometheus::ClientMetric::Label> labels) {
  prometheus::ClientMetric metric;
  metric.label = std::move(labels);
  if (family_.type == prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family_.metric.push_back(std::move(metric));
  return *this;
}

std::vector<prometheus::MetricFamily> ProcessCollectable::Collect() const {
  // Fields counted from "state", the third of the line: starttime 22, rss 24.
  const std::vector<std::string> fields = StatFields();
  if (fields.size() < 22) return {};
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const double cpu = ProcessCpuSeconds();
  const double start = BootTime() + std::stod(fields[19]) / ticks;
  const double rss = std::stod(fields[21]) * page;
  using prometheus::MetricType;
  return {
      FamilyBuilder("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                    MetricType::Counter)
          .Add(cpu)
          .Take(),
      FamilyBuilder("process_resident_memory_bytes", "Resident memory size in bytes.",
                    MetricType::Gauge)
          .Add(rss)
          .Take(),
      FamilyBuilder("process_start_time_seconds",
                    "Start time of the process since unix epoch in seconds.", MetricType::Gauge)
          .Add(start)
          .Take(),
      FamilyBuilder("process_open_fds", "Number of open file descriptors.", MetricType::Gauge)
          .Add(OpenFds())
          .Take(),
  };
}

std::string TextExposition(const std::vector<std::shared_ptr<prometheus::Collectable>>& sources) {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& source : sources) {
    for (auto& family : source->Collect()) families.push_back(std::move(family));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace platform::admin
