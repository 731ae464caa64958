/*
 * Checks the order handler without a broker. Messages are built by hand, a fake workflow answers
 * with a chosen outcome, a fake publisher records dead letters, and Handle returns the status
 * together with the lines printed. An ok status means the message is finished and an error means
 * it is requeued, so most tests compare that status with the output. The rules for a dead-letter
 * topic name and the text of a fault are checked on their own.
 */
#include "consumer/order/order.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::consumer::order {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The attempt count starts at 1, as for a first delivery. The address is fixed because the fake
// dead-letter publisher compares it.
platform::nsq::Message Delivery(std::string body, uint16_t attempts = 1) {
  platform::nsq::Message msg;
  msg.body = std::move(body);
  msg.attempts = attempts;
  msg.nsqd = "127.0.0.1:4150";
  return msg;
}

// A workflow that records the orders it is given: a run that fails with `outcome`, or
// succeeds when it is ok, and throws when `fault` is set. With `lastRun` the failed run was
// the order's last, and the order is given up as the workflow does it.
struct FakeWorkflow {
  std::vector<repositorires::Order> orders;
  absl::Status outcome;
  bool fault = false;
  bool lastRun = false;

  // The function reads the fields when it is called, not when it is made, and keeps a pointer to
  // this object, which has to outlive the handler.
  Workflow Seam() {
    using repositorires::Verdict;
    return [this](repositorires::Order order,
                  const repositorires::GiveUpOrder& giveUp) -> repositorires::DeliveryOutcome {
      // Recorded before the fault or failure, so the size of `orders` counts every run, failed
      // ones included.
      orders.push_back(std::move(order));
      if (fault) throw std::runtime_error("boom");
      if (outcome.ok()) return {Verdict::kOpened, {}};
      // giveUp is called only for a failed last run. When it fails itself, for example because the
      // dead letter could not be published, the answer is a retry, so the order stays in the
      // queue.
      if (!lastRun || !giveUp(outcome).ok()) return {Verdict::kRetry, outcome};
      return {Verdict::kGivenUp, outcome};
    };
  }
};

struct Handled {
  absl::Status status;
  std::vector<std::string> lines;  // stdout
};

// `overAttempts`: as the consumer hands on a message delivered more than 5 times.
Handled Handle(const Order& handler, const platform::nsq::Message& msg, bool overAttempts = false) {
  ::testing::internal::CaptureStdout();
  Handled handled{overAttempts ? handler.OverAttempts(msg) : handler.HandleMessage(msg), {}};
  std::string out = ::testing::internal::GetCapturedStdout();
  // Empty lines are kept, because an error without text still prints one: a trace, a newline and
  // another newline give two entries, the second empty.
  for (size_t start = 0; start < out.size();) {
    size_t end = out.find('\n', start);
    handled.lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return handled;
}

TEST(OrderHandlerTest, SuccessTracesTheBodyAsItCameAndFinishes) {
  FakeWorkflow workflow;
  Order handler(7, workflow.Seam());
  const std::string body = R"({"sso_id":42,"orderSn":"SN-1","kh_size_coding":["K1","K2"]})";
  Handled handled = Handle(handler, Delivery(body));
  EXPECT_TRUE(handled.status.ok());
  // The expected line is the body itself and not the decoded order written out again, so spacing
  // and key order are part of the check.
  EXPECT_THAT(handled.lines, ElementsAre("[start] (7) " + body));
  ASSERT_EQ(workflow.orders.size(), 1u);
  EXPECT_EQ(workflow.orders[0].SsoId, 42u);
  EXPECT_EQ(workflow.orders[0].OrderSn, "SN-1");
  EXPECT_THAT(workflow.orders[0].KhSizeCoding, ElementsAre("K1", "K2"));
}

TEST(OrderHandlerTest, TraceKeepsRawBytes) {
  FakeWorkflow workflow;
  Order handler(0, workflow.Seam());
  const std::string body = "{\"goods_name\":\"\xff\"}";  // invalid UTF-8 printed unchanged
  Handled handled = Handle(handler, Delivery(body));
  EXPECT_THAT(handled.lines, ElementsAre("[start] (0) " + body));
  ASSERT_EQ(workflow.orders.size(), 1u);
  // The decoder replaces the invalid byte with U+FFFD, whose UTF-8 bytes are EF BF BD, while the
  // trace above still shows the original byte.
  EXPECT_EQ(workflow.orders[0].GoodsName, "\xEF\xBF\xBD");
}

// A dead-letter publisher that records what it was given and answers with `outcome`.
struct FakeDeadLetters {
  std::vector<std::pair<std::string, std::string>> published;  // topic, body
  absl::Status outcome;

  DeadLetters Seam(std::string topic = "order_dead") {
    return DeadLetters{std::move(topic),
                       [this](std::string_view body, const std::string& topic,
                              const std::string& nsqd) {
                         EXPECT_EQ(nsqd, "127.0.0.1:4150");  // where the message came from
                         // Recorded before the outcome is returned, so a publish that fails is
                         // seen as attempted. The case "dead-letter publish fails" expects just
                         // that: published, but not finished.
                         published.emplace_back(topic, std::string(body));
                         return outcome;
                       }};
  }
};

TEST(OrderHandlerTest, DeadLettersTakeWhatTheRetryRuleGivesUpByteForByte) {
  // sso_id is a text, so the body does not decode. The length 2 is needed for the tail: without it
  // the string would end at the zero byte and the test would not show that such bytes survive.
  const std::string poison =
      std::string(R"({"orderSn":"P-1","sso_id":"x"})") + std::string("\0\xff", 2);
  struct Case {
    const char* name;
    std::string body;
    uint16_t attempts;
    // `workflow` and `publish` are what the two fakes answer, while `finished`, `published` and
    // `last_line` are what the handler has to make of it.
    absl::Status workflow;
    bool lastRun;
    absl::Status publish;
    bool finished;
    bool published;
    std::string last_line;
  };
  // Two rules meet here. An order is given up by its runs: delivery 4 with runs left is requeued,
  // delivery 1 on the last run is dead-lettered. A body that does not decode has no runs, so its
  // third delivery decides.
  const std::vector<Case> cases = {
      {"a failed run with runs left is requeued", "{}", 4, absl::UnavailableError("down"), false,
       absl::OkStatus(), false, false, "down"},
      {"the last run's failure is dead-lettered", "{}", 1, absl::UnavailableError("down"), true,
       absl::OkStatus(), true, true, "[dead-letter] order_dead {}"},
      {"undecodable body", poison, 3, absl::OkStatus(), false, absl::OkStatus(), true, true,
       "[dead-letter] order_dead " + poison},
      {"dead-letter publish fails", "{}", 4, absl::UnavailableError("down"), true,
       absl::UnavailableError("publish failed."), false, true, "publish failed."},
      {"success is not dead-lettered", "{}", 3, absl::OkStatus(), false, absl::OkStatus(), true,
       false, "[start] (0) {}"},
  };
  for (const Case& c : cases) {
    FakeWorkflow workflow;
    workflow.outcome = c.workflow;
    workflow.lastRun = c.lastRun;
    FakeDeadLetters deadLetters;
    deadLetters.outcome = c.publish;
    Order handler(0, workflow.Seam(), deadLetters.Seam());
    Handled handled = Handle(handler, Delivery(c.body, c.attempts));
    EXPECT_EQ(handled.status.ok(), c.finished) << c.name;
    ASSERT_FALSE(handled.lines.empty()) << c.name;
    // The last line tells how the message ended. On success nothing follows the trace, so the
    // trace itself is last.
    EXPECT_EQ(handled.lines.back(), c.last_line) << c.name;
    if (c.published) {
      ASSERT_EQ(deadLetters.published.size(), 1u) << c.name;
      EXPECT_EQ(deadLetters.published[0].first, "order_dead");
      EXPECT_EQ(deadLetters.published[0].second, c.body) << c.name;  // unchanged bytes
    } else {
      EXPECT_TRUE(deadLetters.published.empty()) << c.name;
    }
  }
}

TEST(OrderHandlerTest, WithoutADeadLetterTopicTheLastRunsFailureIsFinished) {
  FakeWorkflow workflow;
  workflow.outcome = absl::UnavailableError("down");
  workflow.lastRun = true;
  FakeDeadLetters deadLetters;
  // The empty topic is what turns dead letters off, even though a publisher is given.
  Order handler(0, workflow.Seam(), deadLetters.Seam(""));
  EXPECT_FALSE(handler.HasDeadLetters());
  Handled handled = Handle(handler, Delivery("{}", 1));
  // Finished on the first delivery, since the last run decides and giving up without a topic
  // succeeds. The error is still printed.
  EXPECT_TRUE(handled.status.ok());
  EXPECT_THAT(handled.lines, ElementsAre("[start] (0) {}", "down"));
  EXPECT_TRUE(deadLetters.published.empty());
}

// A dead-letter topic must keep what it is given until someone replays it.
TEST(DeadLetterTopicTest, RefusesATopicThatCannotKeepTheOrders) {
  struct Case {
    std::string topic;
    std::string why;  // empty: accepted
  };
  const Case cases[] = {
      {"", ""},
      {"order_dead", ""},
      {"order_paid.dead", ""},
      {"Order_paid", ""},  // topic names are case-sensitive
      {"dead letters!", "nsq.order.deadLetterTopic is not a valid topic name"},
      {"order_paid",
       "nsq.order.deadLetterTopic is the order topic: given-up orders would come back to the "
       "consumers"},
      {"order_dead#ephemeral",
       "nsq.order.deadLetterTopic is ephemeral: nsqd keeps its messages in memory only and "
       "loses them when it restarts"},
      {"order_paid#ephemeral",
       "nsq.order.deadLetterTopic is ephemeral: nsqd keeps its messages in memory only and "
       "loses them when it restarts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    // An accepted topic gives an ok status, whose message is empty. "order_paid#ephemeral" is not
    // the same text as the order topic, so it is refused for being ephemeral and not for being
    // equal.
    EXPECT_EQ(CheckDeadLetterTopic(c.topic, "order_paid").message(), c.why);
  }
}

TEST(OrderHandlerTest, NullBodyGivesAnAllZeroOrder) {
  FakeWorkflow workflow;
  Order handler(0, workflow.Seam());
  EXPECT_TRUE(Handle(handler, Delivery("null")).status.ok());
  ASSERT_EQ(workflow.orders.size(), 1u);
  // Compared in encoded form, which covers the encoded fields without naming them one by one.
  EXPECT_EQ(repositorires::EncodeOrder(workflow.orders[0]),
            repositorires::EncodeOrder(repositorires::Order{}));
}

TEST(OrderHandlerTest, StudentIdUnderCapitalKey) {
  FakeWorkflow workflow;
  Order handler(0, workflow.Seam());
  // Neither key is written as in the other tests ("sso_id", "orderSn"), yet both values arrive:
  // keys are matched without regard to case.
  EXPECT_TRUE(Handle(handler, Delivery(R"({"SSO_ID":9,"OrderSN":"A"})")).status.ok());
  ASSERT_EQ(workflow.orders.size(), 1u);
  EXPECT_EQ(workflow.orders[0].SsoId, 9u);
  EXPECT_EQ(workflow.orders[0].OrderSn, "A");
}

// Retry rule: a message that is no order, or whose handling faulted, is requeued on
// deliveries 1 and 2 and finished from the third on. A failed run of an order is requeued
// whatever the delivery: the order's runs decide, and the workflow counts them. Every
// failure is one line on stdout.
struct FailureCase {
  const char* name;
  std::string body;
  absl::Status outcome;
  bool fault;
  std::string line;  // printed after the trace line
  bool reachesWorkflow;

  // GoogleTest finds this through the argument's type and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class OrderFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(OrderFailureTest, RequeuedUntilItsRunsOrDeliveriesAreSpent) {
  const FailureCase& c = GetParam();
  // True for a fault and for a body that never became an order, the two kinds judged by the
  // delivery count.
  const bool byDeliveries = c.fault || !c.reachesWorkflow;
  for (uint16_t attempts : {1, 2, 3, 4, 6}) {
    SCOPED_TRACE(attempts);
    FakeWorkflow workflow;
    workflow.outcome = c.outcome;
    workflow.fault = c.fault;
    Order handler(1, workflow.Seam());
    // Deliveries 1 to 4 go through HandleMessage and 6 through OverAttempts, as a consumer would
    // route them; both have to give the same lines.
    Handled handled = Handle(handler, Delivery(c.body, attempts), attempts > 5);
    EXPECT_THAT(handled.lines, ElementsAre("[start] (1) " + c.body, c.line));
    // "NotJson" is requeued on 1 and 2 and finished on 3, 4 and 6. "WorkflowError" is requeued on
    // all five, because the fake does not call any of its runs the last.
    EXPECT_EQ(handled.status.ok(), byDeliveries && attempts >= kLastTriedDelivery);
    if (!handled.status.ok()) {
      EXPECT_EQ(handled.status.message(), c.line);
    }
    // A body that does not decode must not reach the workflow, whatever the delivery.
    EXPECT_EQ(workflow.orders.size(), c.reachesWorkflow ? 1u : 0u);
  }
}

// `line` is both the printed text and, on a requeue, the status message. In "ExponentTime" the
// value 1.5e9 would fit a uint32, whose maximum is 4294967295; it is refused for its notation.
// "EmptyErrorText" shows that an error without text still counts as a failure and prints its line.
INSTANTIATE_TEST_SUITE_P(
    Failures, OrderFailureTest,
    ::testing::Values(
        FailureCase{"WorkflowError", R"({"sso_id":1})", absl::UnavailableError("edu down"), false,
                    "edu down", true},
        FailureCase{"EmptyErrorText", R"({"sso_id":1})", absl::UnknownError(""), false, "", true},
        FailureCase{"Fault", R"({"sso_id":1})", absl::OkStatus(), true, "[fault] boom", true},
        FailureCase{"SsoIdAsText", R"({"sso_id":"123"})", absl::OkStatus(), false,
                    "json: cannot decode string into field Order.sso_id of type uint32", false},
        FailureCase{"NegativeSsoId", R"({"sso_id":-1})", absl::OkStatus(), false,
                    "json: cannot decode number -1 into field Order.sso_id of type uint32", false},
        FailureCase{"ExponentTime", R"({"start_time":1.5e9})", absl::OkStatus(), false,
                    "json: cannot decode number 1.5e9 into field Order.start_time of type uint32",
                    false},
        FailureCase{"NotJson", "order 1", absl::OkStatus(), false,
                    "json: syntax error at byte 1: syntax error while parsing value - invalid "
                    "literal; last read: 'o'",
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrderHandlerTest, NewOrderCarriesItsIndex) {
  EXPECT_EQ(NewOrder(2).Index(), 2);
  // The index is carried as given, without a range check.
  EXPECT_EQ(NewOrder(-1).Index(), -1);
}

TEST(OrderHandlerTest, FaultTextOfAnyException) {
  EXPECT_EQ(FaultText(std::make_exception_ptr(std::logic_error("bad"))), "bad");
  // An int has no what(), so anything not derived from std::exception needs a fixed text.
  EXPECT_EQ(FaultText(std::make_exception_ptr(42)), "unknown exception");
}

}  // namespace
}  // namespace tavrin::consumer::order
