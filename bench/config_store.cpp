// Loading and reading the configuration store, each against yaml-cpp doing the
// bare minimum of the same job; prints the ratios at the end.
#include "platform/config/config_store.hpp"

#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

void BM_YamlCppLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(YAML::LoadFile(TAVRIN_SAMPLE_CONFIG));
}
BENCHMARK(BM_YamlCppLoad);

// The store is built inside the timed loop, so each iteration loads into a new one and the cost of
// New() counts in the result.
void BM_LoadConfig(benchmark::State& state) {
  for (auto _ : state) {
    auto store = platform::config::New();
    benchmark::DoNotOptimize(store->LoadConfig(TAVRIN_SAMPLE_CONFIG));
  }
}
BENCHMARK(BM_LoadConfig);

// The file is parsed once, before timing starts; an iteration pays for three nested key lookups
// and the conversion to a new string.
void BM_YamlCppRead(benchmark::State& state) {
  YAML::Node root = YAML::LoadFile(TAVRIN_SAMPLE_CONFIG);
  for (auto _ : state) {
    benchmark::DoNotOptimize(root["api"]["education"]["outline"].as<std::string>());
  }
}
BENCHMARK(BM_YamlCppRead);

void BM_GetString(benchmark::State& state) {
  auto store = platform::config::New();
  // SkipWithError does not leave the function, but it makes the loop below run zero times, so no
  // lookup is timed on a store that failed to load.
  if (!store->LoadConfig(TAVRIN_SAMPLE_CONFIG).ok()) state.SkipWithError("cannot load");
  for (auto _ : state) benchmark::DoNotOptimize(store->GetString("api.education.outline"));
}
BENCHMARK(BM_GetString);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // CPU time per iteration, kept under the bare function name. A run with no iterations, such
      // as a skipped one, leaves no entry.
      if (run.iterations > 0) cpu_[run.run_name.function_name] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Ratio(const std::string& measured, const std::string& baseline) {
    // A name that was never recorded, for example one filtered out on the command line, reads as 0
    // and gives a ratio of 0 instead of a division by zero. With 300 measured against 1200, the
    // result is 0.25.
    return cpu_[baseline] > 0 ? cpu_[measured] / cpu_[baseline] : 0;
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("LoadConfig / yaml-cpp LoadFile: CPU time ratio %.3f\n",
              reporter.Ratio("BM_LoadConfig", "BM_YamlCppLoad"));
  std::printf("GetString / yaml-cpp node lookup: CPU time ratio %.3f\n",
              reporter.Ratio("BM_GetString", "BM_YamlCppRead"));
  benchmark::Shutdown();
  return 0;
}
