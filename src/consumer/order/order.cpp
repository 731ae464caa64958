#include "consumer/order/order.hpp"

#include <exception>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "common/log/log.hpp"
#include "repositorires/usercourse.hpp"

namespace tavrin::consumer::order {
std::string FaultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

Workflow CourseOpeningWorkflow() {
  return [](repositorires::Order order) -> absl::Status {
    return repositorires::userCourseRepository().AddUserCourseFromOrder(std::move(order)).status();
  };
}

Order::Order(int64_t index, Workflow workflow) : index_(index), workflow_(std::move(workflow)) {}

Order NewOrder(int64_t i) { return Order(i); }

absl::Status Order::HandleMessage(const platform::nsq::Message& msg) const {
  absl::Status status;
  try {
    status = openUserCourse(msg, index_);
  } catch (...) {
    // A fault is a failure like any other: it is shown and the order is tried again.
    status = absl::InternalError(absl::StrCat("[fault] ", FaultText(std::current_exception())));
  }
  if (status.ok()) return status;
  log::Plain(std::string(status.message()));
  if (msg.attempts < kLastTriedDelivery) return status;
  return absl::OkStatus();
}

absl::Status Order::openUserCourse(const platform::nsq::Message& msg, int64_t consumerIndex) const {
  log::Plain(absl::StrCat("[start] (", consumerIndex, ") ", msg.body));
  auto order = repositorires::DecodeOrder(msg.body);
  if (!order.ok()) return order.status();
  return workflow_(*std::move(order));
}

}  // namespace tavrin::consumer::order
