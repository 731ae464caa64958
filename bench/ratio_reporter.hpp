#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench {

// A console reporter that keeps each run's rate counter ("bytes_per_second" or
// "items_per_second") so that main can print ours/baseline ratios measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::string counter) : counter_(std::move(counter)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const auto it = run.counters.find(counter_);
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // `scale` divides both rates for display (1e6 shows bytes per second as MB/s).
  void PrintRatio(const char* label, const std::string& ours, const std::string& baseline,
                  const char* unit, double scale = 1) const {
    const auto a = rates_.find(ours), b = rates_.find(baseline);
    if (a == rates_.end() || b == rates_.end()) return;
    std::printf("%-44s %10.1f %s vs %10.1f %s  ratio %.2f\n", label, a->second / scale, unit,
                b->second / scale, unit, a->second / b->second);
  }

 private:
  std::string counter_;
  std::map<std::string, double> rates_;
};

}  // namespace bench
