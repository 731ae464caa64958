/*
 * Turns each NSQ delivery into a status: ok finishes the message, an error has it requeued.
 * HandleMessage and OverAttempts both enter Handle, which decodes the body and runs the workflow.
 * A decoded order follows the workflow's verdict, while an undecodable body or a thrown fault is
 * judged by its delivery count in ByDeliveries. Both paths give a message up through GiveUp, which
 * publishes the raw body when a dead-letter topic is set. Handlers share the stop flag and the map
 * of per-nsqd producers.
 */
#include "consumer/order/order.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "common/config/config.hpp"
#include "common/log/log.hpp"
#include "common/metrics/metrics.hpp"
#include "common/nsq/producer.hpp"
#include "platform/nsq/producer.hpp"
#include "repositorires/usercourse.hpp"

namespace tavrin::consumer::order {
namespace {

constexpr char kDeadLetterTopicKey[] = "nsq.order.deadLetterTopic";

// Set by the stopping thread and polled by running workflows, hence atomic. It is not reset here,
// so a workflow that starts after the stop sees it too.
std::atomic<bool> stopWaiting{false};

// One producer per nsqd that delivered a dead letter's message, opened on demand and kept
// for the life of the process.
absl::Status PublishToNsqd(const std::string& nsqd, std::string_view body,
                           const std::string& topic) {
  static std::mutex mutex;
  static auto* producers = new std::map<std::string, std::shared_ptr<platform::nsq::Producer>>;
  std::shared_ptr<platform::nsq::Producer> producer;
  {
    std::lock_guard lock(mutex);
    // Inserts a null entry for an nsqd seen for the first time. If Create fails, the entry stays
    // null and the next dead letter tries again.
    auto& kept = (*producers)[nsqd];
    if (!kept) {
      auto created = platform::nsq::Producer::Create(nsqd, platform::nsq::Config{});
      if (!created.ok()) return created.status();
      kept = *std::move(created);
      kept->SetLogger({});
    }
    // The copy lets Publish run outside the lock, so a slow nsqd does not hold up dead letters
    // bound for others.
    producer = kept;
  }
  return producer->Publish(topic, body);
}

}  // namespace

void StopWaitingForOrders() { stopWaiting = true; }

// Rethrowing is how the exception's type is recovered. `fault` must not be null:
// std::rethrow_exception has no defined behaviour then.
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
  return [](repositorires::Order order, const repositorires::GiveUpOrder& giveUp) {
    // Seams and repository are built anew for each delivery, so deliveries handled at once share
    // only the stop flag here.
    repositorires::WorkflowSeams seams;
    seams.stopping = [] { return stopWaiting.load(); };
    const repositorires::userCourseRepository repository(std::move(seams));
    return repository.DeliverOrder(std::move(order), giveUp);
  };
}

absl::Status CheckDeadLetterTopic(std::string_view topic, std::string_view orderTopic) {
  const std::string key = kDeadLetterTopicKey;
  // Empty means dead-lettering is off, so it has to pass before the name check.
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
  // Not through the status producers alone: a dead letter must not depend on the nsqd
  // whose failure may be what gave the order up.
  deadLetters.publish = [](std::string_view body, const std::string& topic,
                           const std::string& nsqd) -> absl::Status {
    // This text does not reach the caller: with an empty `nsqd`, the fallback's own status is
    // returned below.
    absl::Status delivering = absl::NotFoundError("no delivering nsqd");
    if (!nsqd.empty()) {
      delivering = PublishToNsqd(nsqd, body, topic);
      if (delivering.ok()) return delivering;
    }
    tavrin::nsq::InitProducer();
    absl::Status status = tavrin::nsq::Produce(body, topic);
    if (status.ok() || nsqd.empty()) return status;
    // Both failures are kept, as in "<nsqd>: <its error>; publish failed.", since either may
    // explain the lost publish.
    return absl::UnavailableError(
        absl::StrCat(nsqd, ": ", delivering.message(), "; ", status.message()));
  };
  return deadLetters;
}

Order::Order(int64_t index, Workflow workflow, DeadLetters deadLetters)
    : index_(index), workflow_(std::move(workflow)), deadLetters_(std::move(deadLetters)) {}

Order NewOrder(int64_t i) { return Order(i); }

absl::Status Order::HandleMessage(const platform::nsq::Message& msg) const {
  return Handle(msg, false);
}

absl::Status Order::OverAttempts(const platform::nsq::Message& msg) const {
  return Handle(msg, true);
}

absl::Status Order::Handle(const platform::nsq::Message& msg, bool overAttempts) const {
  using repositorires::Verdict;
  const metrics::Stopwatch watch;
  metrics::NsqMessages& counted = metrics::Process().Messages();
  repositorires::DeliveryOutcome outcome;
  bool isOrder = false;
  bool printed = false;  // the failure, before its dead-letter line
  try {
    outcome = openUserCourse(msg, index_, isOrder, printed);
  } catch (...) {
    // A fault is a failure like any other: it is shown and the message tried again.
    isOrder = false;
    outcome.status =
        absl::InternalError(absl::StrCat("[fault] ", FaultText(std::current_exception())));
  }
  // Observed for faults and undecodable bodies as well. The time includes a dead-letter publish
  // made from within the workflow, but not one made later by ByDeliveries.
  metrics::Process().OrderSeconds().Observe(watch.Seconds());
  // A fault lands here even when the body had decoded, because the catch block clears `isOrder`:
  // without an outcome there is no verdict to follow.
  if (!isOrder) return ByDeliveries(msg, std::move(outcome.status), overAttempts);
  if (!outcome.status.ok() && !printed) log::Plain(std::string(outcome.status.message()));
  switch (outcome.verdict) {
    case Verdict::kOpened:
    case Verdict::kEnded:
      counted.finished.Increment();
      return absl::OkStatus();
    // Only the counter is chosen here; the order's dead letter goes out through the callback that
    // openUserCourse hands to the workflow.
    case Verdict::kGivenUp:
      (HasDeadLetters() ? counted.dead_lettered : counted.given_up).Increment();
      return absl::OkStatus();
    case Verdict::kRetry:
      break;
  }
  counted.requeued.Increment();
  // A retry can carry an ok status, and returning that would finish the message, so an error takes
  // its place.
  return outcome.status.ok() ? absl::UnavailableError("dead letter not published")
                             : outcome.status;
}

absl::Status Order::ByDeliveries(const platform::nsq::Message& msg, absl::Status failure,
                                 bool overAttempts) const {
  metrics::NsqMessages& counted = metrics::Process().Messages();
  log::Plain(std::string(failure.message()));
  // With a limit of 3, attempts 1 and 2 are requeued and attempt 3 goes on to GiveUp. A message
  // over the client's limit skips the comparison.
  if (!overAttempts && msg.attempts < kLastTriedDelivery) {
    counted.requeued.Increment();
    return failure;
  }
  const absl::Status given = GiveUp(msg);
  // GiveUp also returns ok when no topic is set, so HasDeadLetters tells a published message from
  // one merely dropped.
  if (given.ok() && HasDeadLetters()) {
    counted.dead_lettered.Increment();
  } else if (overAttempts) {
    counted.over_attempts.Increment();  // finished, dead letter or not
    return absl::OkStatus();
  } else if (!given.ok()) {
    // The publish failed: the error returned below requeues the message, and its next delivery
    // tries the publish again.
    counted.requeued.Increment();
  } else {
    counted.given_up.Increment();
  }
  return given;
}

absl::Status Order::GiveUp(const platform::nsq::Message& msg) const {
  if (deadLetters_.topic.empty()) return absl::OkStatus();  // given up: finished
  absl::Status published;
  try {
    // Exceptions become a status because this also runs inside the workflow's callback. A topic
    // set without a publish function ends the same way, through std::bad_function_call.
    published = deadLetters_.publish(msg.body, deadLetters_.topic, msg.nsqd);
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

repositorires::DeliveryOutcome Order::openUserCourse(const platform::nsq::Message& msg,
                                                     int64_t consumerIndex, bool& isOrder,
                                                     bool& printed) const {
  // Printed before decoding, so that bodies which do not decode are traced too.
  log::Plain(absl::StrCat("[start] (", consumerIndex, ") ", msg.body));
  auto order = repositorires::DecodeOrder(msg.body);
  // `isOrder` is still false, so Handle ignores this verdict and uses only the status.
  if (!order.ok()) return {repositorires::Verdict::kRetry, order.status()};
  isOrder = true;
  // The callback refers to `msg` and `printed` on the callers' stacks, so the workflow must not
  // keep it after returning. It prints the failure ahead of the dead-letter line, and `printed`
  // stops Handle from repeating it.
  return workflow_(*std::move(order), [this, &msg, &printed](const absl::Status& failure) {
    if (!failure.ok()) log::Plain(std::string(failure.message()));
    printed = true;
    return GiveUp(msg);
  });
}

}  // namespace tavrin::consumer::order
