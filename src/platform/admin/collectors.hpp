#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::admin {

// Metric families made when scraped, from a function: for values that are cheaper to
// read at scrape time (pool sizes, open connections) than to keep up to date.
class FunctionCollectable final : public prometheus::Collectable {
 public:
  using Source = std::function<std::vector<prometheus::MetricFamily>()>;
  explicit FunctionCollectable(Source collect) : collect_(std::move(collect)) {}
  std::vector<prometheus::MetricFamily> Collect() const override { return collect_(); }

 private:
  Source collect_;
};

// One metric family under construction; each sample carries its own labels.
class FamilyBuilder {
 public:
  FamilyBuilder(std::string name, std::string help, prometheus::MetricType type);

  FamilyBuilder& Add(double value, std::vector<prometheus::ClientMetric::Label> labels = {});
  prometheus::MetricFamily Take() { return std::move(family_); }

 private:
  prometheus::MetricFamily family_;
};

// process_cpu_seconds_total, process_resident_memory_bytes, process_start_time_seconds
// and process_open_fds of this process, read from /proc when scraped.
class ProcessCollectable final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

// The text exposition format 0.0.4 of every family the sources give, in their order.
std::string TextExposition(const std::vector<std::shared_ptr<prometheus::Collectable>>& sources);

}  // namespace platform::admin
