#include "consumer/order/order.hpp"

#include <exception>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "common/config/config.hpp"
#include "common/log/log.hpp"
#include "common/metrics/metrics.hpp"
#include "common/nsq/producer.hpp"
#include "repositorires/usercourse.hpp"

namespace tavrin::consumer::order {
namespace {
constexpr char kDeadLetterTopicKey[] = "nsq.order.deadLetterTopic";
}  // namespace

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

absl::Status CheckDeadLetterTopic(std::string_view topic, std::string_view orderTopic) {
  const std::string key = kDeadLetterTopicKey;
  if (topic.empty()) return absl::OkStatus();
  if (!platform::nsq::IsValidTopicName(topic)) {
    return absl::InvalidArgumentError(key + " is not a valid topic name");
  }
  if (topic == orderTopic) {
    return absl::InvalidArgumentError(
        key + " is the order topic: given-up orders would come back to the consumers");
  }
  if (platform::nsq::IsEphemeralName(topic)) {
    return absl::InvalidArgumentError(
        key +
        " is ephemeral: nsqd keeps its messages in memory only and loses them when it "
        "restarts");
  }
  return absl::OkStatus();
}

DeadLetters ConfiguredDeadLetters(std::string_view orderTopic) {
  DeadLetters deadLetters;
  deadLetters.topic = config::Config().GetString(kDeadLetterTopicKey).value_or("");
  if (absl::Status usable = CheckDeadLetterTopic(deadLetters.topic, orderTopic); !usable.ok()) {
    log::Fatal(std::string(usable.message()));
  }
  deadLetters.publish = [](std::string_view body, const std::string& topic) {
    tavrin::nsq::InitProducer();
    return tavrin::nsq::Produce(body, topic);
  };
  return deadLetters;
}

Order::Order(int64_t index, Workflow workflow, DeadLetters deadLetters)
    : index_(index), workflow_(std::move(workflow)), deadLetters_(std::move(deadLetters)) {}

Order NewOrder(int64_t i) { return Order(i); }

absl::Status Order::HandleMessage(const platform::nsq::Message& msg) const {
  const metrics::Stopwatch watch;
  metrics::Metrics& recorded = metrics::Process();
  absl::Status status;
  try {
    status = openUserCourse(msg, index_);
  } catch (...) {
    // A fault is a failure like any other: it is shown and the order is tried again.
    status = absl::InternalError(absl::StrCat("[fault] ", FaultText(std::current_exception())));
  }
  recorded.OrderSeconds().Observe(watch.Seconds());
  if (status.ok()) {
    recorded.Messages().finished.Increment();
    return status;
  }
  log::Plain(std::string(status.message()));
  if (msg.attempts < kLastTriedDelivery) {
    recorded.Messages().requeued.Increment();
    return status;
  }
  const absl::Status given = GiveUp(msg);
  if (!given.ok()) {
    recorded.Messages().requeued.Increment();
  } else if (HasDeadLetters()) {
    recorded.Messages().dead_lettered.Increment();
  } else {
    recorded.Messages().given_up.Increment();
  }
  return given;
}

absl::Status Order::OverAttempts(const platform::nsq::Message& msg) const {
  metrics::NsqMessages& messages = metrics::Process().Messages();
  if (HasDeadLetters() && GiveUp(msg).ok()) {
    messages.dead_lettered.Increment();
  } else {
    messages.over_attempts.Increment();
  }
  return absl::OkStatus();
}

absl::Status Order::GiveUp(const platform::nsq::Message& msg) const {
  if (deadLetters_.topic.empty()) return absl::OkStatus();  // given up: finished
  absl::Status published;
  try {
    published = deadLetters_.publish(msg.body, deadLetters_.topic);
  } catch (...) {
    published = absl::InternalError(absl::StrCat("[fault] ", FaultText(std::current_exception())));
  }
  if (!published.ok()) {
    log::Plain(std::string(published.message()));
    return published;  // requeued: nothing lost
  }
  log::Plain(absl::StrCat("[dead-letter] ", deadLetters_.topic, " ", msg.body));
  return absl::OkStatus();  // dead-lettered: finished
}

absl::Status Order::openUserCourse(const platform::nsq::Message& msg, int64_t consumerIndex) const {
  log::Plain(absl::StrCat("[start] (", consumerIndex, ") ", msg.body));
  auto order = repositorires::DecodeOrder(msg.body);
  if (!order.ok()) return order.status();
  return workflow_(*std::move(order));
}

}  // namespace tavrin::consumer::order
