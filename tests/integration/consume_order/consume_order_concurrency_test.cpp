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

TEST_F(ConsumeOrderKillTest, ProcessKilledAfterTheGrantsIsCompletedOnRedelivery) {
  // The student lookup, the first call after the grants are stored, hangs.
  Fake().SetReply(kSsoPath, {200, R"({"code":0,"data":{}})", {}, 8s});
  Publish(OrderBody());
  auto& doomed = Start();
  ASSERT_TRUE(Eventually([&] { return Calls().size() == 3; }));
  EXPECT_EQ(Calls().back(), "GET /sso/users");
  EXPECT_THAT(Rows("SELECT id, is_success FROM user_course_log"),
              ElementsAre(ElementsAre("1", "0")));
  ASSERT_EQ(::kill(doomed.Pid(), SIGKILL), 0);
  doomed.WaitForExit(kPatience);

  SetDefaultReplies();
  Fake().ClearRequests();
  auto& restarted = Start();
  ASSERT_TRUE(WaitForAnswers(1));  // after nsqd's message timeout
  EXPECT_THAT(Answers(), ElementsAre("FIN"));
  // The outline and the packages were read before the kill: the run resumes at the student.
  EXPECT_THAT(Calls(), ElementsAre("GET /sso/users", "POST /edu/automatic", "GET /pellum/add"));
  EXPECT_THAT(Rows("SELECT id, is_success FROM user_course_log"),
              ElementsAre(ElementsAre("1", "1")));
  EXPECT_EQ(Column("SELECT id FROM user_course ORDER BY id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_THAT(OpenCourseIds(0), ElementsAre(1, 1, 2));
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(R"({"orderSn":"SN-1"})"));
  EXPECT_EQ(CountLines(Lines(restarted.Stdout()), "[start] (0) " + OrderBody()), 1u);
}

}  // namespace
}  // namespace tavrin::consume_order::testing
