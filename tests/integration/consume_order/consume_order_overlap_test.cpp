// Two copies of one order at work at once: the first process loses its connection to nsqd
// while its copy is still running, and nsqd hands the message to a second process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "consume_order_fixture.hpp"
#include "support/admin_probe/admin_probe.hpp"
#include "tcp_relay/tcp_relay.hpp"

namespace tavrin::consume_order::testing {
namespace {

using ::testing::ElementsAre;

// Longer than a copy that finds its order held may have waited before it gave up.
constexpr std::chrono::seconds kRefusalDelay{36};

class ConsumeOrderOverlapTest : public ConsumeOrderTest {
 protected:
  // A message whose consumer is gone comes back to nsqd 2 s after its last TOUCH.
  std::chrono::milliseconds MessageTimeout() const override { return 2s; }

  size_t ClassRequests() const {
    const auto calls = Calls();
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), "POST /edu/automatic"));
  }

  // {"clients":N,"in_flight":N,"deferred":N,"ready":N} of the test nsqd ("ready" counts the
  // status messages too: no channel takes them).
  nlohmann::json BrokerStats() {
    const auto answer = tavrin::testing::AdminGet(Nsqd().http_port(), "/test/stats");
    if (!answer || answer->status != 200) return nlohmann::json::object();
    return nlohmann::json::parse(answer->body);
  }
};

TEST_F(ConsumeOrderOverlapTest, ConnectionCutWhileTheFirstCopyRunsLeavesTheOrderOpenedOnce) {
  // The first process reaches nsqd only through a relay, the one node its nsqlookupd lists.
  tavrin::testing::TcpRelay relay(Nsqd().tcp_port());
  nsq_test::Lookupd relayLookupd;
  relayLookupd.AddSilentNode(relay.port(), kOrderTopic);

  // Delivered once before: the delivery after the cut is the message's third.
  const std::string body = OrderBody();
  Publish(body, 1);
  Fake().SetReply(kAutomaticPath,
                  {.body = R"({"code":6,"message":"classes refused"})", .delay = kRefusalDelay});
  auto& first = Start({.lookupdAddress = relayLookupd.address()});
  ASSERT_TRUE(Eventually([&] { return ClassRequests() == 1; }));
  // The refusal is already chosen for the first copy; the class requests after it succeed.
  SetDefaultReplies();
  relay.Cut();
  auto& second = Start();
  // nsqd takes the message back from the cut connection and hands it to the second process
  // while the first copy still waits for its reply.
  const std::string trace = "[start] (0) " + body;
  ASSERT_TRUE(
      WaitForStdout(second, [&](const auto& lines) { return CountLines(lines, trace) == 1; }));
  EXPECT_EQ(CountLines(Lines(first.Stdout()), "classes refused"), 0u);

  // The second copy waits for the first to end, then carries the order through.
  ASSERT_TRUE(Eventually([&] { return !Answers().empty(); }, kRefusalDelay + kPatience));
  ASSERT_TRUE(WaitForStdout(first, [](const auto& lines) {
    return CountLines(lines, "classes refused") == 1;
  })) << first.Stdout();
  EXPECT_THAT(Answers(), ElementsAre("FIN"));
  const nlohmann::json stats = BrokerStats();
  EXPECT_EQ(stats.value("in_flight", -1), 0) << stats;
  EXPECT_EQ(stats.value("deferred", -1), 0) << stats;

  // Only the refused class request is made again.
  EXPECT_THAT(Calls(),
              ElementsAre("GET /edu/outline", "GET /pellum/find", "GET /sso/users",
                          "POST /edu/automatic", "POST /edu/automatic", "GET /pellum/add"));
  EXPECT_THAT(OpenCourseIds(1), ElementsAre(1, 1, 2));  // the grants the first copy stored
  EXPECT_EQ(Column("SELECT id FROM user_course ORDER BY id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_THAT(Rows("SELECT is_success FROM user_course_log"), ElementsAre(ElementsAre("1")));
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(R"({"orderSn":"SN-1"})"));
  EXPECT_THAT(Handling(first), ElementsAre(trace, "classes refused"));
  EXPECT_THAT(Handling(second), ElementsAre(trace));  // waited without a failure
}

}  // namespace
}  // namespace tavrin::consume_order::testing
