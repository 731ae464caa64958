#include "common/metrics/sources.hpp"

#include <utility>

#include "common/metrics/metrics.hpp"
#include "common/mysql/engine_group.hpp"
#include "platform/admin/collectors.hpp"

namespace tavrin::metrics {
namespace {

using platform::admin::FamilyBuilder;
using platform::admin::FunctionCollectable;
using prometheus::MetricType;

std::vector<prometheus::MetricFamily> CollectPools() {
  mysql::EngineGroup* group = mysql::engineGroup.get();
  if (group == nullptr) return {};
  FamilyBuilder connections("tavrin_db_connections", "Open database connections by state.",
                            MetricType::Gauge);
  FamilyBuilder connects("tavrin_db_connects_total", "Database connections opened.",
                         MetricType::Counter);
  FamilyBuilder waits("tavrin_db_waits_total",
                      "Statements that waited for a connection because all were in use.",
                      MetricType::Counter);
  const std::pair<const char*, platform::sql::PoolStats> engines[] = {
      {"master", group->Master().Stats()}, {"slave", group->Slave().Stats()}};
  for (const auto& [engine, stats] : engines) {
    connections.Add(stats.idle, {{"engine", engine}, {"state", "idle"}})
        .Add(stats.in_use, {{"engine", engine}, {"state", "in_use"}});
    connects.Add(static_cast<double>(stats.connects), {{"engine", engine}});
    waits.Add(static_cast<double>(stats.waits), {{"engine", engine}});
  }
  return {connections.Take(), connects.Take(), waits.Take()};
}

}  // namespace

std::shared_ptr<prometheus::Collectable> DbPoolCollectable() {
  return std::make_shared<FunctionCollectable>(CollectPools);
}

std::shared_ptr<prometheus::Collectable> NsqConnectionCollectable(NsqConnectionCounts counts) {
  return std::make_shared<FunctionCollectable>([counts = std::move(counts)] {
    FamilyBuilder family("tavrin_nsq_connections", "Open connections to nsqd by role.",
                         MetricType::Gauge);
    if (counts.consumer) family.Add(counts.consumer(), {{"role", "consumer"}});
    if (counts.producer) family.Add(counts.producer(), {{"role", "producer"}});
    return std::vector<prometheus::MetricFamily>{family.Take()};
  });
}

std::vector<std::shared_ptr<prometheus::Collectable>> AllSources(NsqConnectionCounts counts) {
  return {Process().Registry(), DbPoolCollectable(), NsqConnectionCollectable(std::move(counts)),
          std::make_shared<platform::admin::ProcessCollectable>()};
}

}  // namespace tavrin::metrics
