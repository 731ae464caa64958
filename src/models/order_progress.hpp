#pragma once

// How far the opening of one order has come: the runs of the workflow started for it, the
// steps done and what their replies said, and whether it was given up. Every delivery of
// the order reads it under the order's lock, so that a redelivery resumes at the first step
// not done and all deliveries count the same runs.

#include <cstdint>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/sql/pool.hpp"

namespace tavrin::models {

// The steps of an order in the order they are done; each is done at most once.
enum class OrderStep : uint8_t {
  kNone = 0,
  kOutline = 1,    // the outline templates read (plan)
  kPackages = 2,   // the class packages read (plan)
  kStudent = 3,    // the student read (student)
  kClasses = 4,    // the default classes created
  kEnrolment = 5,  // the student enrolled into the packages
  kStatus = 6,     // the order status published
  kOpened = 7,     // the log row marked successful: nothing left to do
};

struct OrderProgress {
  uint32_t Runs = 0;
  OrderStep Step = OrderStep::kNone;
  std::string Plan;     // JSON, empty until read
  std::string Student;  // JSON, empty until read
  bool GivenUp = false;
};

// The key of an order's row: the MD5 (hex) of "<ssoId>:<orderSn>".
std::string OrderProgressKey(uint32_t ssoId, const std::string& orderSn);

// The order's progress; nothing when no run has started for it. On a master connection the
// caller holds.
absl::StatusOr<std::optional<OrderProgress>> GetOrderProgress(uint32_t ssoId,
                                                              const std::string& orderSn,
                                                              platform::sql::Lease& master);
// Counts one more run of the workflow, creating the row on the first.
absl::Status StartOrderRun(uint32_t ssoId, const std::string& orderSn, uint32_t now,
                           platform::sql::Lease& master);
// Records `step` as done, with what it read (empty texts leave the columns as they are).
absl::Status SaveOrderStep(uint32_t ssoId, const std::string& orderSn, OrderStep step,
                           const std::string& plan, const std::string& student, uint32_t now,
                           platform::sql::Lease& master);
// The last step: marks the log row `logId` successful and the order opened, together (one
// statement, one commit).
absl::Status MarkOrderOpened(uint32_t ssoId, const std::string& orderSn, uint32_t logId,
                             uint32_t now, platform::sql::Lease& master);
// Records that the order was given up: no delivery runs it again.
absl::Status GiveUpOrder(uint32_t ssoId, const std::string& orderSn, uint32_t now,
                         platform::sql::Lease& master);

}  // namespace tavrin::models
