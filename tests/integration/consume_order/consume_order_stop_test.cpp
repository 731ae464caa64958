// `tavrin consumeOrder` in operation: a graceful stop on SIGTERM, TOUCH while an order is
// slower than nsqd's message timeout, and the dead-letter topic of orders given up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <optional>
#include <regex>

#include "consume_order_fixture.hpp"
#include "tcp_relay/tcp_relay.hpp"

namespace tavrin::consume_order::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kStatusSn1 = R"({"orderSn":"SN-1"})";
constexpr char kDeadLetterTopic[] = "order_dead";

// The time-stamped lines of standard error, stamps masked (the NSQ client logs there too).
std::vector<std::string> StampedLines(const std::string& text) {
  static const std::regex kStamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::vector<std::string> stamped;
  for (const std::string& line : Lines(text)) {
    if (std::regex_search(line, kStamp)) stamped.push_back(std::regex_replace(line, kStamp, ""));
  }
  return stamped;
}

class ConsumeOrderStopTest : public ConsumeOrderTest {
 protected:
  // A message unanswered for 2 s comes back: the consumer touches it every second.
  std::chrono::milliseconds MessageTimeout() const override { return 2s; }

  void SlowClassRequest(std::chrono::milliseconds delay) {
    tavrin::testing::FakeReply reply;
    reply.body = R"({"code":0,"message":"ok","data":null})";
    reply.delay = delay;
    Fake().SetReply(kAutomaticPath, reply);
  }

  bool WaitForClassRequest() {
    return Eventually([&] {
      const auto calls = Calls();
      return std::count(calls.begin(), calls.end(), "POST /edu/automatic") > 0;
    });
  }

  // Publishes `body`, runs the mode with `graceSeconds` and sends SIGTERM while the order's
  // class request (answered after `delay`) is in progress.
  tavrin::testing::ServeProcess& SigtermDuringTheClassRequest(const std::string& body,
                                                              std::chrono::milliseconds delay,
                                                              int64_t graceSeconds) {
    SlowClassRequest(delay);
    Publish(body);
    Settings settings;
    settings.graceSeconds = graceSeconds;
    auto& process = Start(settings);
    EXPECT_TRUE(WaitForClassRequest());
    EXPECT_EQ(kill(process.Pid(), SIGTERM), 0);
    return process;
  }

  static std::vector<std::string> StartedThenStopped(const std::string& stopped) {
    return {"consumeOrder starting ...", "consumeOrder init db finish.", "consumeOrder start",
            "consumeOrder stopping ...", stopped};
  }

  // The index of the first command nsqd received that starts with `prefix`.
  size_t FirstCommand(const std::string& prefix) {
    const auto events = Nsqd().Events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].line.starts_with(prefix)) return i;
    }
    return events.size();
  }
};

// A grace far beyond what the clock can count waits like any other that outlasts the order.
class GraceTest : public ConsumeOrderStopTest, public ::testing::WithParamInterface<int64_t> {};

TEST_P(GraceTest, SigtermLetsTheOrderInHandCompleteThenExitsZero) {
  const std::string body = OrderBody();
  auto& process = SigtermDuringTheClassRequest(body, 3s, GetParam());
  EXPECT_EQ(process.WaitForExit(kPatience), 0);

  EXPECT_THAT(Answers(), ElementsAre("FIN"));  // once, and never delivered again
  EXPECT_EQ(Calls(), kFullRun);
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(kStatusSn1));
  EXPECT_THAT(Rows("SELECT is_success FROM user_course_log"), ElementsAre(ElementsAre("1")));
  EXPECT_THAT(Handling(process), ElementsAre("[start] (0) " + body));
  // Receiving stopped (RDY 0, then CLS) before the answer.
  EXPECT_LT(FirstCommand("RDY 0"), FirstCommand("CLS"));
  EXPECT_LT(FirstCommand("CLS"), FirstCommand("FIN"));
  EXPECT_EQ(StampedLines(process.Stderr()), StartedThenStopped("consumeOrder stopped"));
}

INSTANTIATE_TEST_SUITE_P(Graces, GraceTest, ::testing::Values(30, 10'000'000'000),
                         [](const auto& info) { return "Seconds" + std::to_string(info.param); });

TEST_F(ConsumeOrderStopTest, GraceShorterThanTheCallLeavesTheMessageToNsqd) {
  const std::string body = OrderBody();
  auto& first = SigtermDuringTheClassRequest(body, 6s, 1);
  EXPECT_EQ(first.WaitForExit(15s), 0);  // the grace is 1 s; the call takes 6 s
  EXPECT_EQ(StampedLines(first.Stderr()),
            StartedThenStopped("consumeOrder stopped (1 message left to nsqd)"));
  EXPECT_THAT(Answers(), IsEmpty());
  const std::vector<int64_t> grants = OpenCourseIds(0);

  // nsqd delivers it again after its message timeout; the next run completes the order
  // with the grants of the first.
  SetDefaultReplies();
  auto& second = Start();
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_THAT(Answers(), ElementsAre("FIN"));
  EXPECT_EQ(OpenCourseIds(1), grants);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM user_course"), std::vector<std::string>{"2"});
  EXPECT_THAT(Rows("SELECT is_success FROM user_course_log"), ElementsAre(ElementsAre("1")));
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(kStatusSn1));
  EXPECT_THAT(Handling(second), ElementsAre("[start] (0) " + body));
}

TEST_F(ConsumeOrderStopTest, OrderSlowerThanTheMessageTimeoutIsTouchedAndHandledOnce) {
  SlowClassRequest(5s);
  const std::string body = OrderBody();
  Publish(body);
  auto& process = Start();
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_THAT(Answers(), ElementsAre("FIN"));
  EXPECT_GE(Nsqd().Commands("TOUCH").size(), 3u);
  EXPECT_EQ(Calls(), kFullRun);
  EXPECT_THAT(Handling(process), ElementsAre("[start] (0) " + body));
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(kStatusSn1));
}

struct DeadLetterCase {
  const char* name;
  uint16_t previousAttempts;
  bool statusNsqdDown;
  // The consumer reaches nsqd through a relay that takes no new connection once it is in:
  // the delivering nsqd cannot be published to.
  bool deliveringNsqdRefuses;
  std::vector<std::string> answers;
  bool deadLettered;

  friend void PrintTo(const DeadLetterCase& c, std::ostream* os) { *os << c.name; }
};

class DeadLetterTest : public ConsumeOrderStopTest,
                       public ::testing::WithParamInterface<DeadLetterCase> {};

TEST_P(DeadLetterTest, PoisonOrderGoesToTheDeadLetterTopicByteForByte) {
  const DeadLetterCase& c = GetParam();
  // Undecodable, with bytes that are not UTF-8: the topic must get them unchanged.
  const std::string poison =
      std::string(R"({"orderSn":"P-1","sso_id":"x","note":")") + "\xff\xfe" + R"("})";
  Settings settings;
  settings.deadLetterTopic = kDeadLetterTopic;
  settings.statusNsqdDown = c.statusNsqdDown;
  std::optional<tavrin::testing::TcpRelay> relay;
  std::optional<nsq_test::Lookupd> relayLookupd;
  if (c.deliveringNsqdRefuses) {
    relay.emplace(Nsqd().tcp_port());
    relayLookupd.emplace();
    relayLookupd->AddSilentNode(relay->port(), kOrderTopic);
    settings.lookupdAddress = relayLookupd->address();
  } else {
    Publish(poison, c.previousAttempts);  // the topic exists before the process looks it up
  }
  auto& process = Start(settings);
  if (relay) {
    ASSERT_TRUE(Nsqd().WaitForCommands("SUB", 1));
    relay->Refuse();
    Publish(poison, c.previousAttempts);
  }
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_EQ(Answers(), c.answers);
  const std::string deadLetterLine =
      std::string("[dead-letter] ") + kDeadLetterTopic + " " + poison;
  const auto lines = Handling(process);
  ASSERT_FALSE(lines.empty());
  if (c.deadLettered) {
    EXPECT_THAT(Nsqd().Published(kDeadLetterTopic), ElementsAre(poison));
    EXPECT_EQ(lines.back(), deadLetterLine);
  } else {
    EXPECT_FALSE(Nsqd().HasTopic(kDeadLetterTopic));
    EXPECT_EQ(CountLines(lines, deadLetterLine), 0u);
    // Both nsqd refused it: requeued, nothing lost.
    EXPECT_THAT(lines.back(), ::testing::HasSubstr(relay->address()));
    EXPECT_THAT(lines.back(), ::testing::EndsWith("publish failed."));
  }
  EXPECT_EQ(CountLines(lines, "[start] (0) " + poison), 1u);
}

// The dead letter goes to the nsqd that delivered the message, and to the status nsqd only
// when that one refuses it. Above the client's attempt limit the message is dead-lettered
// at once.
INSTANTIATE_TEST_SUITE_P(
    Orders, DeadLetterTest,
    ::testing::Values(DeadLetterCase{"ThirdDelivery", 2, false, false, {"FIN"}, true},
                      DeadLetterCase{"AboveTheAttemptLimit", 5, false, false, {"FIN"}, true},
                      DeadLetterCase{"StatusNsqdDown", 2, true, false, {"FIN"}, true},
                      DeadLetterCase{"DeliveringNsqdRefuses", 2, false, true, {"FIN"}, true},
                      DeadLetterCase{"NoNsqdTakesIt", 2, true, true, {"REQ 270000"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A dead-letter topic that could not keep the given-up orders stops the mode at start,
// before any consumer takes an order.
TEST_F(ConsumeOrderStopTest, UnusableDeadLetterTopicStopsTheMode) {
  struct Case {
    std::string topic;
    std::string line;
  };
  const Case cases[] = {
      {"dead letters!", "nsq.order.deadLetterTopic is not a valid topic name"},
      {kOrderTopic,
       "nsq.order.deadLetterTopic is the order topic: given-up orders would come back to the "
       "consumers"},
      {"order_dead#ephemeral",
       "nsq.order.deadLetterTopic is ephemeral: nsqd keeps its messages in memory only and "
       "loses them when it restarts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Settings settings;
    settings.deadLetterTopic = c.topic;
    settings.awaitConsumers = false;
    auto& process = Start(settings);
    EXPECT_EQ(process.WaitForExit(kPatience), 1);
    EXPECT_NE(process.Stderr().find(" " + c.line + "\n"), std::string::npos) << process.Stderr();
    EXPECT_EQ(process.Stdout().find("connected nsqlookupd"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin::consume_order::testing
