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

namespace tavrin::consumer::order {

// The course-opening workflow as the intake sees it: only its error counts.
using Workflow = std::function<absl::Status(repositorires::Order)>;

// userCourseRepository::AddUserCourseFromOrder.
Workflow CourseOpeningWorkflow();

// Retry rule: deliveries before this one are requeued on failure; this one and any later
// delivery is given up on failure, so an order is tried at most three times.
inline constexpr uint16_t kLastTriedDelivery = 3;

// Where the orders that the retry rule gives up go, byte for byte, so that they can be
// replayed. Without a topic they are finished and only their error line remains.
struct DeadLetters {
  using Publish = std::function<absl::Status(std::string_view body, const std::string& topic)>;

  std::string topic;
  Publish publish;  // the status publisher's producers
};

// Why a dead-letter topic cannot keep the given-up orders of `orderTopic`, as the line
// that stops the mode: a name NSQ refuses; the order topic itself (the orders would come
// back to the consumers, their outside calls repeated, for ever); an ephemeral topic (nsqd
// keeps it in memory only). An empty topic, none at all, is fine.
absl::Status CheckDeadLetterTopic(std::string_view topic, std::string_view orderTopic);

// `nsq.order.deadLetterTopic` and the status publisher; a topic CheckDeadLetterTopic
// refuses is a fatal stop.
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

  // A failed order the retry rule gives up, or one delivered above the client's attempt
  // limit: with a dead-letter topic it is published there first ("[dead-letter] <topic>
  // <body>"); a failed publish is printed and, below the attempt limit, requeues it.
  absl::Status GiveUp(const platform::nsq::Message& msg) const;
  bool HasDeadLetters() const { return !deadLetters_.topic.empty(); }
  // A message delivered above the client's attempt limit: dead-lettered when a topic is
  // set and the publish succeeds, otherwise finished unhandled. Always finishes it.
  absl::Status OverAttempts(const platform::nsq::Message& msg) const;

 private:
  // Trace line, decoding, workflow.
  absl::Status openUserCourse(const platform::nsq::Message& msg, int64_t consumerIndex) const;

  int64_t index_;
  Workflow workflow_;
  DeadLetters deadLetters_;
};

Order NewOrder(int64_t i);

// What an exception says about itself: its what(), or "unknown exception".
std::string FaultText(std::exception_ptr fault);

}  // namespace tavrin::consumer::order
