// `tavrin consumeOrder` end to end: orders published on the test nsqd reach the real binary,
// which stores the grants in MariaDB, calls the fake outside services and publishes the
// order's status; failures are printed and the message is delivered again by the retry rule.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "consume_order_fixture.hpp"
#include "support/admin_probe/admin_probe.hpp"

namespace tavrin::consume_order::testing {
namespace {

using tavrin::testing::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kStatusSn1 = R"({"orderSn":"SN-1"})";
constexpr char kDeadLetterTopic[] = "order_dead";

std::string MaskTimeStamps(const std::string& text) {
  static const std::regex kStamp("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  return std::regex_replace(text, kStamp, "$1<TS> ");
}

TEST_F(ConsumeOrderTest, OpensAnOrderAndTakesItsRedeliveryAsDone) {
  const std::string body = OrderBody();
  Publish(body);
  auto& process = Start();
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_THAT(Answers(), ElementsAre("FIN"));
  EXPECT_EQ(Calls(), kFullRun);
  EXPECT_THAT(
      Rows("SELECT id, sso_id, kh_size_coding, order_sn, type, source, sku_id, "
           "created_by, created_at FROM user_course ORDER BY id"),
      ElementsAre(
          ElementsAre("1", "7001", "K1", "SN-1", "3", "44", "sku-9", "E042", "1600000000"),
          ElementsAre("2", "7001", "K2", "SN-1", "3", "44", "sku-9", "E042", "1600000000")));
  EXPECT_THAT(Rows("SELECT id, sso_id, kh_size_coding, order_sn, goods_id, goods_name, "
                   "is_success FROM user_course_log"),
              ElementsAre(ElementsAre("1", "7001", "K1,K2", "SN-1", "spu-3", "Algebra", "1")));
  EXPECT_THAT(OpenCourseIds(0), ElementsAre(1, 1, 2));  // K1: templates 101, 102; K2: 201
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(kStatusSn1));
  auto slaveRows = Db().QueryInt(Db().slave, "SELECT COUNT(*) FROM user_course");
  EXPECT_EQ(slaveRows.value_or(-1), 0);  // writes go to the master

  // The same order again: done already, nothing touched.
  Fake().ClearRequests();
  Publish(body);
  ASSERT_TRUE(WaitForAnswers(2));
  EXPECT_THAT(Answers(), ElementsAre("FIN", "FIN"));
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_EQ(Column("SELECT COUNT(*) FROM user_course"), std::vector<std::string>{"2"});
  EXPECT_EQ(Column("SELECT COUNT(*) FROM user_course_log"), std::vector<std::string>{"1"});
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(kStatusSn1));

  const std::string trace = "[start] (0) " + body;
  EXPECT_EQ(CountLines(Lines(process.Stdout()), "connected nsqlookupd"), 1u);
  EXPECT_THAT(Handling(process), ElementsAre(trace, trace));
  EXPECT_THAT(
      Lines(MaskTimeStamps(process.Stderr())),
      ::testing::IsSupersetOf({"<TS> consumeOrder starting ...",
                               "<TS> consumeOrder init db finish.", "<TS> consumeOrder start"}));
  EXPECT_TRUE(MaskTimeStamps(process.Stderr())
                  .starts_with("<TS> consumeOrder starting ...\n<TS> consumeOrder init db "
                               "finish.\n<TS> consumeOrder start\n"));
}

// The calls of a full run from `call` on.
std::vector<std::string> RunFrom(const std::string& call) {
  return {std::find(kFullRun.begin(), kFullRun.end(), call), kFullRun.end()};
}

// A step fails on the first delivery and works on the second. Nothing is lost: a failure
// before the grants leaves nothing; a failure after them leaves grants with is_success 0.
// The redelivery resumes at the step that failed (a call that succeeded is not made again)
// and carries the order through with the same grants.
struct FailureCase {
  const char* name;
  std::string failingPath;  // empty: the grants insert fails
  std::vector<std::string> firstCalls;
  std::vector<std::string> resumedCalls;
  std::vector<std::vector<std::string>> logAfterFirst;  // id, is_success
  size_t grantsAfterFirst;
  std::vector<std::vector<std::string>> logAtEnd;

  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class ConsumeOrderFailureTest : public ConsumeOrderTest,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ConsumeOrderFailureTest, RedeliveryCompletesTheOrder) {
  const FailureCase& c = GetParam();
  std::string error = "step refused";
  if (c.failingPath.empty()) {
    ASSERT_TRUE(Db().Exec(Db().master,
                          "CREATE TRIGGER consume_fault BEFORE INSERT ON user_course FOR EACH ROW "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'step refused'")
                    .ok());
  } else {
    FailCall(c.failingPath, error);
  }
  const std::string body = OrderBody();
  Publish(body);
  auto& process = Start();
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_THAT(Answers(), ElementsAre("REQ 90000"));
  EXPECT_EQ(Calls(), c.firstCalls);
  EXPECT_EQ(Rows("SELECT id, is_success FROM user_course_log ORDER BY id"), c.logAfterFirst);
  EXPECT_EQ(Column("SELECT COUNT(*) FROM user_course"),
            std::vector<std::string>{std::to_string(c.grantsAfterFirst)});
  EXPECT_THAT(Nsqd().Published(kStatusTopic), IsEmpty());
  // The course records print a failed insert themselves before the handler does.
  const auto out = Handling(process);
  ASSERT_EQ(out.size(), c.failingPath.empty() ? 3u : 2u) << process.Stdout();
  EXPECT_EQ(out[0], "[start] (0) " + body);
  EXPECT_THAT(out.back(), ::testing::HasSubstr(error));

  // The fault is mended; nsqd delivers the message again.
  ASSERT_TRUE(Db().Exec(Db().master, "DROP TRIGGER IF EXISTS consume_fault").ok());
  SetDefaultReplies();
  Nsqd().ReleaseDeferred();
  ASSERT_TRUE(WaitForAnswers(2));
  EXPECT_THAT(Answers(), ElementsAre("REQ 90000", "FIN"));
  const std::vector<std::string> calls = Calls();
  ASSERT_GE(calls.size(), c.firstCalls.size());
  EXPECT_EQ(std::vector<std::string>(calls.begin() + c.firstCalls.size(), calls.end()),
            c.resumedCalls);
  EXPECT_EQ(Rows("SELECT id, is_success FROM user_course_log ORDER BY id"), c.logAtEnd);
  const auto grants = Rows("SELECT id, kh_size_coding FROM user_course ORDER BY id");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0][1], "K1");
  EXPECT_EQ(grants[1][1], "K2");
  const int64_t k1 = std::stoll(grants[0][0]), k2 = std::stoll(grants[1][0]);
  // The class request that succeeded: the first one unless it was the failing step.
  const auto classRequests = std::count(calls.begin(), calls.end(), "POST /edu/automatic");
  ASSERT_GE(classRequests, 1);
  EXPECT_THAT(OpenCourseIds(classRequests - 1), ElementsAre(k1, k1, k2));
  if (c.grantsAfterFirst > 0) {
    EXPECT_EQ(k1, 1);  // the grants of the first delivery, no new ones
    EXPECT_EQ(k2, 2);
  }
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(kStatusSn1));
}

const std::vector<std::vector<std::string>> kOneLogDone = {{"1", "1"}};
const std::vector<std::vector<std::string>> kOneLogOpen = {{"1", "0"}};

INSTANTIATE_TEST_SUITE_P(
    EachStep, ConsumeOrderFailureTest,
    ::testing::Values(
        FailureCase{"Outline", kOutlinePath, {"GET /edu/outline"}, kFullRun, {}, 0, kOneLogDone},
        FailureCase{"Packages",
                    kFindPath,
                    {"GET /edu/outline", "GET /pellum/find"},
                    RunFrom("GET /pellum/find"),
                    {},
                    0,
                    kOneLogDone},
        // The outline and the packages were read; the grants are stored anew.
        FailureCase{"GrantsInsert",
                    "",
                    {"GET /edu/outline", "GET /pellum/find"},
                    RunFrom("GET /sso/users"),
                    kOneLogOpen,
                    0,
                    {{"1", "0"}, {"2", "1"}}},
        FailureCase{"SsoUsers",
                    kSsoPath,
                    {"GET /edu/outline", "GET /pellum/find", "GET /sso/users"},
                    RunFrom("GET /sso/users"),
                    kOneLogOpen,
                    2,
                    kOneLogDone},
        FailureCase{
            "DefaultClasses",
            kAutomaticPath,
            {"GET /edu/outline", "GET /pellum/find", "GET /sso/users", "POST /edu/automatic"},
            RunFrom("POST /edu/automatic"),
            kOneLogOpen,
            2,
            kOneLogDone},
        FailureCase{"Enrolment", kAddPath, kFullRun, RunFrom("GET /pellum/add"), kOneLogOpen, 2,
                    kOneLogDone}),
    [](const auto& info) { return std::string(info.param.name); });

// The last step: the status cannot be published. A process that can publish takes the
// redelivery and only publishes the status: every other step was done.
TEST_F(ConsumeOrderTest, StatusPublicationFailureIsCompletedOnRedelivery) {
  Publish(OrderBody());
  auto& cut = Start({.statusNsqdDown = true});
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_THAT(Answers(), ElementsAre("REQ 90000"));
  EXPECT_EQ(Calls(), kFullRun);
  EXPECT_THAT(Rows("SELECT id, is_success FROM user_course_log"),
              ElementsAre(ElementsAre("1", "0")));
  EXPECT_THAT(OpenCourseIds(0), ElementsAre(1, 1, 2));
  EXPECT_THAT(Handling(cut),
              ElementsAre("[start] (0) " + OrderBody(), ::testing::StartsWith("[NSQD-swap] ping "),
                          "publish failed."));
  processes_.clear();

  Fake().ClearRequests();
  Start();
  Nsqd().ReleaseDeferred();
  ASSERT_TRUE(WaitForAnswers(2));
  EXPECT_THAT(Answers(), ElementsAre("REQ 90000", "FIN"));
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(Rows("SELECT id, is_success FROM user_course_log"),
              ElementsAre(ElementsAre("1", "1")));
  EXPECT_EQ(Column("SELECT id FROM user_course ORDER BY id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(kStatusSn1));
}

TEST_F(ConsumeOrderTest, AnOrderFailingEveryTimeIsTriedThreeTimes) {
  FailCall(kOutlinePath, "outline down");
  const std::string body = OrderBody();
  Publish(body);
  auto& process = Start();
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(WaitForAnswers(n));
    Nsqd().ReleaseDeferred();
  }
  ASSERT_TRUE(WaitForAnswers(3));
  std::this_thread::sleep_for(300ms);  // no fourth delivery comes
  EXPECT_THAT(Answers(), ElementsAre("REQ 90000", "REQ 180000", "FIN"));
  const std::string trace = "[start] (0) " + body;
  EXPECT_THAT(Handling(process),
              ElementsAre(trace, "outline down", trace, "outline down", trace, "outline down"));
  EXPECT_EQ(Calls().size(), 3u);
  EXPECT_THAT(Rows("SELECT id FROM user_course_log"), IsEmpty());
}

// The status nsqd stays down. Each run after the first resumes at the status, so every
// outside call is made once in all; the third run gives the order up, and its dead letter
// goes to the nsqd that delivered the message.
TEST_F(ConsumeOrderTest, OrderWhoseStatusIsNeverPublishedIsDeadLetteredAfterThreeRuns) {
  const int admin = tavrin::testing::FreePort();
  const std::string body = OrderBody();
  Publish(body);
  auto& process = Start({.statusNsqdDown = true,
                         .deadLetterTopic = kDeadLetterTopic,
                         .adminAddress = "127.0.0.1:" + std::to_string(admin)});
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(WaitForAnswers(n));
    Nsqd().ReleaseDeferred();
  }
  ASSERT_TRUE(WaitForAnswers(3));
  EXPECT_THAT(Answers(), ElementsAre("REQ 90000", "REQ 180000", "FIN"));
  EXPECT_EQ(Calls(), kFullRun);
  EXPECT_THAT(Nsqd().Published(kDeadLetterTopic), ElementsAre(body));
  EXPECT_THAT(Nsqd().Published(kStatusTopic), IsEmpty());
  EXPECT_EQ(Column("SELECT COUNT(*) FROM user_course"), std::vector<std::string>{"2"});
  EXPECT_THAT(Rows("SELECT is_success FROM user_course_log"), ElementsAre(ElementsAre("0")));
  const auto out = Handling(process);
  EXPECT_EQ(CountLines(out, "[start] (0) " + body), 3u);
  EXPECT_EQ(CountLines(out, "publish failed."), 3u);
  EXPECT_EQ(CountLines(out, std::string("[dead-letter] ") + kDeadLetterTopic + " " + body), 1u);
  const absl::StatusOr<tavrin::testing::Samples> samples = tavrin::testing::Scrape(admin);
  ASSERT_TRUE(samples.ok()) << samples.status();
  EXPECT_EQ(Value(*samples, R"(tavrin_nsq_messages_total{outcome="dead_lettered"})"), 1);
  EXPECT_EQ(Value(*samples, R"(tavrin_nsq_messages_total{outcome="requeued"})"), 2);
}

TEST_F(ConsumeOrderTest, UndecodableOrderIsPrintedAndRequeuedWithoutAnyCall) {
  const std::string body = R"({"orderSn":"SN-1","sso_id":"123"})";
  Publish(body);
  auto& process = Start();
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_THAT(Answers(), ElementsAre("REQ 90000"));
  EXPECT_THAT(Handling(process),
              ElementsAre("[start] (0) " + body,
                          "json: cannot decode string into field Order.sso_id of type uint32"));
  EXPECT_THAT(Calls(), IsEmpty());
  EXPECT_THAT(Rows("SELECT id FROM user_course_log"), IsEmpty());
}

TEST_F(ConsumeOrderTest, NullBodyOpensAnAllZeroOrder) {
  Publish("null");
  auto& process = Start();
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_THAT(Answers(), ElementsAre("FIN"));
  EXPECT_THAT(Rows("SELECT sso_id, kh_size_coding, order_sn, is_success FROM user_course_log"),
              ElementsAre(ElementsAre("0", "", "", "1")));
  EXPECT_THAT(Rows("SELECT id FROM user_course"), IsEmpty());
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(R"({"orderSn":""})"));
  EXPECT_EQ(CountLines(Lines(process.Stdout()), "[start] (0) null"), 1u);
}

TEST_F(ConsumeOrderTest, StudentIdUnderCapitalKey) {
  Publish(R"({"SSO_ID":7002,"orderSn":"SN-9","kh_size_coding":["K2"]})");
  Start();
  ASSERT_TRUE(WaitForAnswers(1));
  EXPECT_THAT(Answers(), ElementsAre("FIN"));
  EXPECT_THAT(Rows("SELECT sso_id, kh_size_coding, order_sn FROM user_course"),
              ElementsAre(ElementsAre("7002", "K2", "SN-9")));
}

// Above the client's five attempts an order is still opened (its runs count, not its
// deliveries); a message that is no order is finished without any call.
TEST_F(ConsumeOrderTest, MessageAboveFiveAttemptsIsOpenedOnlyWhenItIsAnOrder) {
  const std::string notAnOrder = R"({"orderSn":"SN-2","sso_id":"x"})";
  Publish(OrderBody(), 5);
  Publish(notAnOrder, 5);
  auto& process = Start();
  ASSERT_TRUE(WaitForAnswers(2));
  EXPECT_THAT(Answers(), ElementsAre("FIN", "FIN"));
  EXPECT_EQ(Calls(), kFullRun);
  EXPECT_THAT(Rows("SELECT order_sn, is_success FROM user_course_log"),
              ElementsAre(ElementsAre("SN-1", "1")));
  EXPECT_THAT(Nsqd().Published(kStatusTopic), ElementsAre(kStatusSn1));
  EXPECT_THAT(Handling(process),
              ElementsAre("[start] (0) " + OrderBody(), "[start] (0) " + notAnOrder,
                          "json: cannot decode string into field Order.sso_id of type uint32"));
}

TEST_F(ConsumeOrderTest, ThreeConsumersEachTraceTheirIndex) {
  // The SSO call holds each order long enough for every consumer to take one.
  Fake().SetReply(kSsoPath, {200, R"({"code":0,"message":"ok","data":{}})", {}, 500ms});
  for (const char* sn : {"SN-1", "SN-2", "SN-3"}) Publish(OrderBody(sn));
  auto& process = Start({.count = 3});
  ASSERT_TRUE(WaitForAnswers(3));
  EXPECT_THAT(Answers(), ElementsAre("FIN", "FIN", "FIN"));
  const auto out = Lines(process.Stdout());
  EXPECT_EQ(CountLines(out, "connected nsqlookupd"), 3u);
  for (const char* index : {"(0)", "(1)", "(2)"}) {
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [&](const std::string& line) {
                              return line.starts_with(std::string("[start] ") + index);
                            }),
              1)
        << index;
  }
  EXPECT_EQ(Column("SELECT COUNT(*) FROM user_course"), std::vector<std::string>{"6"});
  EXPECT_EQ(Nsqd().Published(kStatusTopic).size(), 3u);
}

TEST_F(ConsumeOrderTest, TopicWithASpaceLeavesNoConsumerAndTheProcessUp) {
  auto& process = Start({.topic = "order paid", .awaitConsumers = false});
  ASSERT_TRUE(
      Eventually([&] { return process.Stderr().find("not started") != std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(process.Running());
  EXPECT_EQ(process.Stdout(), "");
  const auto err = Lines(MaskTimeStamps(process.Stderr()));
  ASSERT_EQ(err.size(), 4u);
  EXPECT_THAT(err[3], ::testing::StartsWith("<TS> nsq consumer 0 not started: "));
  EXPECT_THAT(err[3], ::testing::HasSubstr("invalid topic name"));
}

TEST_F(ConsumeOrderTest, DatabaseSetUpFailureStopsRightAfterTheFirstLine) {
  auto& process = Start({.database = false});
  EXPECT_EQ(process.WaitForExit(kPatience), 1);
  EXPECT_EQ(MaskTimeStamps(process.Stderr()),
            "<TS> consumeOrder starting ...\n"
            "<TS> config key: mysqlDb.master.dsn not exist or not valid\n");
  EXPECT_EQ(process.Stdout(), "");
}

}  // namespace
}  // namespace tavrin::consume_order::testing
