#pragma once

// What one delivery of an order comes to, as the workflow tells the intake.

#include <cstdint>
#include <functional>

#include "absl/status/status.h"

namespace tavrin::repositorires {

// Retry rule: the workflow runs at most this many times for one order; when the last run
// fails, the order is given up.
inline constexpr uint32_t kOrderRuns = 3;

// What one delivery of an order came to; the intake turns it into FIN or REQ.
enum class Verdict {
  kOpened,   // opened, by this delivery or an earlier one: finished
  kRetry,    // a run failed with runs left, or none could start, or its dead letter was
             // refused: delivered again, nothing lost
  kGivenUp,  // this delivery gave the order up after its last run failed: finished
  kEnded,    // an earlier delivery gave the order up: finished
};

struct DeliveryOutcome {
  Verdict verdict = Verdict::kOpened;
  absl::Status status;  // what failed, to print; ok when nothing did
};

// Gives up an order whose last run failed with `failure` (ok when that run was an earlier
// delivery's): publishes its dead letter. Runs while the order is held, so that one
// delivery alone gives it up. An error keeps the order: it is delivered again, and that
// delivery only tries this again.
using GiveUpOrder = std::function<absl::Status(const absl::Status& failure)>;

}  // namespace tavrin::repositorires
