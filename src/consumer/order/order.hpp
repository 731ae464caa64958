#pragma once

// The NSQ handler of the order topic: one delivered message becomes one run of the
// course-opening workflow, and the outcome becomes NSQ's decision to finish the message
// or to have it delivered again.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "platform/nsq/protocol.hpp"
#include "repositorires/order.hpp"
#include "repositorires/delivery.hpp"

namespace tavrin::consumer::order {

// The course-opening workflow as the intake sees it: one delivery of a decoded order, and
// what it came to. It decides when an order is given up (its runs spent) and calls
// `giveUp` then, while it alone holds the order.
using Workflow = std::function<repositorires::DeliveryOutcome(
    repositorires::Order, const repositorires::GiveUpOrder& giveUp)>;

// userCourseRepository::DeliverOrder; a wait for another delivery of the same order ends
// when the intake stops.
Workflow CourseOpeningWorkflow();

// Retry rule for a message that is no order (its body does not decode) or whose handling
// faulted: deliveries before this one are requeued, this one and any later one is given
// up. Orders themselves are run at most repositorires::kOrderRuns times, however many
// deliveries that takes.
inline constexpr uint16_t kLastTriedDelivery = 3;

// Ends the waits of the workflows for other deliveries (the graceful stop).
void StopWaitingForOrders();

// Where the orders that the retry rule gives up go, byte for byte, so that they can be
// replayed. Without a topic they are finished and only their error line remains.
struct DeadLetters {
  // `nsqd`: the nsqd that delivered the message ("host:port"; empty when unknown).
  using Publish = std::function<absl::Status(std::string_view body, const std::string& topic,
                                             const std::string& nsqd)>;

  std::string topic;
  Publish publish;
};

// Why a dead-letter topic cannot keep the given-up orders of `orderTopic`, as the line
// that stops the mode: a name NSQ refuses; the order topic itself (the orders would come
// back to the consumers, their outside calls repeated, for ever); an ephemeral topic (nsqd
// keeps it in memory only). An empty topic, none at all, is fine.
absl::Status CheckDeadLetterTopic(std::string_view topic, std::string_view orderTopic);

// `nsq.order.deadLetterTopic`, published to the nsqd that delivered the message, or when it
// refuses, through the status publisher's producers; a topic CheckDeadLetterTopic refuses
// is a fatal stop.
DeadLetters ConfiguredDeadLetters(std::string_view orderTopic);

// The handler of one consumer. It holds nothing but the consumer's index (shown in the
// trace line) and the workflow it hands orders to.
class Order {
 public:
  explicit Order(int64_t index, Workflow workflow = CourseOpeningWorkflow(),
                 DeadLetters deadLetters = {});

  int64_t Index() const { return index_; }

  // The consumer's callback: ok finishes the message (FIN), an error requeues it (REQ).
  // Neither an error nor a fault escapes silently: both are printed as one line on
  // stdout and follow the retry rule.
  absl::Status HandleMessage(const platform::nsq::Message& msg) const;

  // A message delivered above the client's attempt limit. An order is handled as any
  // delivery is (its runs, not its deliveries, decide when it is given up); anything else
  // is dead-lettered when a topic is set and the publish succeeds, otherwise finished
  // unhandled.
  absl::Status OverAttempts(const platform::nsq::Message& msg) const;

  // A message given up: with a dead-letter topic it is published there first
  // ("[dead-letter] <topic> <body>"); a failed publish is printed and returned.
  absl::Status GiveUp(const platform::nsq::Message& msg) const;
  bool HasDeadLetters() const { return !deadLetters_.topic.empty(); }

 private:
  absl::Status Handle(const platform::nsq::Message& msg, bool overAttempts) const;
  // Trace line, decoding, workflow.
  // `isOrder`: the body decoded; `printed`: the run's failure is printed already.
  repositorires::DeliveryOutcome openUserCourse(const platform::nsq::Message& msg,
                                                int64_t consumerIndex, bool& isOrder,
                                                bool& printed) const;
  // The retry rule of a message that is no order, or whose handling faulted.
  absl::Status ByDeliveries(const platform::nsq::Message& msg, absl::Status failure,
                            bool overAttempts) const;

  int64_t index_;
  Workflow workflow_;
  DeadLetters deadLetters_;
};

Order NewOrder(int64_t i);

// What an exception says about itself: its what(), or "unknown exception".
std::string FaultText(std::exception_ptr fault);

}  // namespace tavrin::consumer::order
