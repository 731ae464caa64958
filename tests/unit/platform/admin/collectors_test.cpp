#include "platform/admin/collectors.hpp"

#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/registry.h>

#include <chrono>
#include <map>
#include <sstream>

namespace platform::admin {
namespace {

// name{labels} -> value, from the text format; comment lines skipped.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

TEST(CollectorsTest, TextExpositionJoinsRegistriesAndScrapeTimeFamilies) {
  auto registry = std::make_shared<prometheus::Registry>();
  prometheus::BuildCounter()
      .Name("jobs_total")
      .Help("Jobs.")
      .Register(*registry)
      .Add({{"kind", "a"}})
      .Increment(3);
  int scrapes = 0;
  auto pools = std::make_shared<FunctionCollectable>([&scrapes] {
    ++scrapes;
    return std::vector<prometheus::MetricFamily>{
        FamilyBuilder("pool_connections", "Connections.", prometheus::MetricType::Gauge)
            .Add(2, {{"state", "idle"}})
            .Add(5, {{"state", "in_use"}})
            .Take()};
  });
  const std::string text = TextExposition({registry, pools});
  EXPECT_EQ(scrapes, 1);
  EXPECT_NE(text.find("# TYPE jobs_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE pool_connections gauge\n"), std::string::npos);
  const auto samples = Samples(text);
  EXPECT_EQ(samples.at("jobs_total{kind=\"a\"}"), 3);
  EXPECT_EQ(samples.at("pool_connections{state=\"idle\"}"), 2);
  EXPECT_EQ(samples.at("pool_connections{state=\"in_use\"}"), 5);
}

TEST(CollectorsTest, ProcessFamiliesDescribeThisProcess) {
  volatile double spin = 0;
  for (int i = 0; i < 20'000'000; ++i) spin = spin + i;  // some CPU time to show
  const auto samples = Samples(TextExposition({std::make_shared<ProcessCollectable>()}));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GT(samples.at("process_cpu_seconds_total"), 0);
  EXPECT_GT(samples.at("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(samples.at("process_open_fds"), 3);
  // Started within the last hour, not in the future (a few seconds of clock grain).
  EXPECT_LE(samples.at("process_start_time_seconds"), now + 5);
  EXPECT_GT(samples.at("process_start_time_seconds"), now - 3600);
}

}  // namespace
}  // namespace platform::admin
