#pragma once

#include <prometheus/collectable.h>

#include <functional>
#include <memory>
#include <vector>

namespace tavrin::metrics {

// Open connections of the NSQ client, by role; read when scraped.
struct NsqConnectionCounts {
  std::function<int()> consumer;  // connections of the order consumers to nsqd
  std::function<int()> producer;  // connections of the status producers to nsqd
};

// tavrin_db_connections (idle, in use), tavrin_db_connects_total and tavrin_db_waits_total
// of the engine group's pools, read from the pools when scraped (nothing before the
// group exists).
std::shared_ptr<prometheus::Collectable> DbPoolCollectable();

// tavrin_nsq_connections by role; a role without a count is left out.
std::shared_ptr<prometheus::Collectable> NsqConnectionCollectable(NsqConnectionCounts counts);

// Everything /metrics shows: tavrin's families, the pools, the NSQ connections and the
// process itself.
std::vector<std::shared_ptr<prometheus::Collectable>> AllSources(NsqConnectionCounts counts);

}  // namespace tavrin::metrics
