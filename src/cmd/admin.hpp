#pragma once

#include "common/metrics/sources.hpp"

namespace tavrin::cmd {

// The databases a mode needs: its readiness is theirs.
enum class Databases { kSlave, kMasterAndSlave };

// Starts the admin listener on `admin.address` (host:port) for the rest of the process:
// /metrics, /healthz and /readyz, which asks each needed database with a 1 s limit.
// Without the key, or with an empty one, nothing listens. A listen failure is the fatal
// stop "failed to listen admin: <reason>". Call after initDb.
void startAdmin(Databases databases, metrics::NsqConnectionCounts nsq = {});

}  // namespace tavrin::cmd
