#pragma once

// The NSQ handler of the order topic: one delivered message becomes one run of the
// course-opening workflow, and the outcome becomes NSQ's decision to finish the message
// or to have it delivered again.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "absl/status/status.h"
#include "platform/nsq/protocol.hpp"
#include "repositorires/order.hpp"

namespace tavrin::consumer::order {

// The course-opening workflow as the intake sees it: only its error counts.
using Workflow = std::function<absl::Status(repositorires::Order)>;

// userCourseRepository::AddUserCourseFromOrder.
Workflow CourseOpeningWorkflow();

// Retry rule: deliveries before this one are requeued on failure; this one and any later
// delivery is finished whatever happens, so an order is tried at most three times.
inline constexpr uint16_t kLastTriedDelivery = 3;

// The handler of one consumer. It holds nothing but the consumer's index (shown in the
// trace line) and the workflow it hands orders to.
class Order {
 public:
  explicit Order(int64_t index, Workflow workflow = CourseOpeningWorkflow());

  int64_t Index() const { return index_; }

  // The consumer's callback: ok finishes the message (FIN), an error requeues it (REQ).
  // Neither an error nor a fault escapes silently: both are printed as one line on
  // stdout and follow the retry rule.
  absl::Status HandleMessage(const platform::nsq::Message& msg) const;

 private:
  // Trace line, decoding, workflow.
  absl::Status openUserCourse(const platform::nsq::Message& msg, int64_t consumerIndex) const;

  int64_t index_;
  Workflow workflow_;
};

Order NewOrder(int64_t i);

// What an exception says about itself: its what(), or "unknown exception".
std::string FaultText(std::exception_ptr fault);

}  // namespace tavrin::consumer::order
