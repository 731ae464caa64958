// Deliveries of one order that race: two consumer processes at once, and a process killed
// between storing the grants and publishing the status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "consume_order_fixture.hpp"

namespace tavrin::consume_order::testing {
namespace {

using ::testing::ElementsAre;

// Each round publishes one order twice; nsqd hands one copy to each idle process.
TEST_F(ConsumeOrderTest, TwoProcessesGivenOneOrderAtOnceStoreOneSetOfGrants) {
  Publish(OrderBody("SN-0"));  // the topic exists before the processes look it up
  auto& first = Start();
  auto& second = Start();
  ASSERT_TRUE(WaitForAnswers(1));
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  int rounds = 0;
  for (; rounds < 40 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    const std::string sn = "SN-" + std::to_string(rounds + 1);
    Publish(OrderBody(sn));
    Publish(OrderBody(sn));
    ASSERT_TRUE(WaitForAnswers(1 + 2 * (rounds + 1)));
    ASSERT_EQ(Column("SELECT COUNT(*) FROM user_course WHERE order_sn = '" + sn + "'"),
              std::vector<std::string>{"2"})
        << sn;
    ASSERT_THAT(Rows("SELECT is_success FROM user_course_log WHERE order_sn = '" + sn + "'"),
                ElementsAre(ElementsAre("1")))
        << sn;
  }
  const auto status = Nsqd().Published(kStatusTopic);
  EXPECT_EQ(status.size(), static_cast<size_t>(rounds + 1));  // once per order
  for (const auto& answer : Answers()) EXPECT_EQ(answer, "FIN");
  // Both processes took part.
  const std::string trace = "[start] (0) " + OrderBody("SN-1");
  EXPECT_GE(CountLines(Lines(first.Stdout()), trace) + CountLines(Lines(second.Stdout()), trace),
            2u);
  EXPECT_GT(Lines(first.Stdout()).size(), static_cast<size_t>(rounds / 2));
  EXPECT_GT(Lines(second.Stdout()).size(), static_cast<size_t>(rounds / 2));
}

class ConsumeOrderKillTest : public ConsumeOrderTest {
 protected:
  std::chrono::milliseconds MessageTimeout() const override { return 3s; }
};

// The process is killed while one call hangs; the redelivery completes the order. A run cut
// short loses the reads it had not written yet (they are written with the first call that
// changes something at a service), so they are made again; a call that changed something
// is never made again.
struct KillCase {
  const char* name;
  const char* hangs;                   // the path whose call hangs when the process is killed
  size_t callsBefore;                  // calls made by then, the hanging one included
  std::vector<std::string> callsAfter;  // made by the redelivery
};

class ConsumeOrderKilledTest : public ConsumeOrderKillTest,
                               public ::testing::WithParamInterface<KillCase> {};

TEST_P(ConsumeOrderKilledTest, ProcessKilledMidOrderIsCompletedOnRedelivery) {
  const KillCase& c = GetParam();
  Fake().SetReply(c.hangs, {200, R"({"code":0,"data":{}})", {}, 8s});
  Publish(OrderBody());
  auto& doomed = Start();
  ASSERT_TRUE(Eventually([&] { return Calls().size() == c.callsBefore; }));
  EXPECT_EQ(Calls().back(), kFullRun[c.callsBefore - 1]);
  EXPECT_THAT(Rows("SELECT id, is_success FROM user_course_log"),
              ElementsAre(ElementsAre("1", "0")));
  ASSERT_EQ(::kill(doomed.Pid(), SIGKILL), 0);
  doomed.WaitForExit(kPatience);

  SetDefaultReplies();
  Fake().ClearRequests();
  auto& restarted = Start();
  ASSERT_TRUE(WaitForAnswers(1));  // after nsqd's message timeout
  EXPECT_THAT(Answers(), ElementsAre("FIN"));
  EXPECT_EQ(Calls(), c.callsAfter);
  EXPECT_THAT(Rows("SELECT id, is_success FROM user_course_log"),
              ElementsAre(ElementsAre("1", "1")));
  EXPECT_EQ(Column("SELECT id FROM user_course ORDER BY id"), (std::vector<std::string>{"1", "2"}));
  if (c.callsAfter.size() == kFullRun.size()) {
    EXPECT_THAT(OpenCourseIds(0), ElementsAre(1, 1, 2));
  }
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(R"({"orderSn":"SN-1"})"));
  EXPECT_EQ(CountLines(Lines(restarted.Stdout()), "[start] (0) " + OrderBody()), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, ConsumeOrderKilledTest,
    ::testing::Values(KillCase{"AtTheStudent", kSsoPath, 3, kFullRun},
                      KillCase{"AtTheEnrolment", kAddPath, 5, {"GET /pellum/add"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::consume_order::testing
