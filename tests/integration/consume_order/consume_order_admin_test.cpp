// The admin listener of the real `tavrin consumeOrder`: the scrape counts what happened
// to the orders, and readiness covers both databases.
#include <gmock/gmock.h>

#include "consume_order_fixture.hpp"
#include "support/admin_probe/admin_probe.hpp"

namespace tavrin::consume_order::testing {
namespace {

using tavrin::testing::AdminGet;
using tavrin::testing::FreePort;
using tavrin::testing::ListeningSockets;
using tavrin::testing::Samples;
using tavrin::testing::Scrape;
using tavrin::testing::Value;
using ::testing::ElementsAre;

using ConsumeOrderAdminTest = ConsumeOrderTest;

// Eight answers are needed before the scrape, and each wait is cumulative: three for SN-F, one
// each for SN-1 to SN-3, one for SN-T and one for the undecodable body. The metric values are
// compared exactly, so one more published message would change several expected numbers below.
TEST_F(ConsumeOrderAdminTest, TheScrapeCountsOrdersOutcomesAndOutsideCalls) {
  const int admin = FreePort();
  // One order fails at the class-package lookup in each of its three runs.
  FailCall(kFindPath, "package service down");
  // One earlier attempt makes the first delivery attempt 2. The requeue delay grows by 90000 ms
  // per attempt, hence REQ 180000, then REQ 270000, and the third run ends in FIN because the
  // order is given up.
  Publish(OrderBody("SN-F"), 1);
  auto& process = Start({.adminAddress = "127.0.0.1:" + std::to_string(admin)});
  EXPECT_EQ(ListeningSockets(process.Pid()), 1);
  ASSERT_TRUE(WaitForAnswers(1));
  // The requeue asks for a delay of 180 s, so the test releases the message itself, and only after
  // the REQ was seen, when there is something to release.
  Nsqd().ReleaseDeferred();
  ASSERT_TRUE(WaitForAnswers(2));
  Nsqd().ReleaseDeferred();
  ASSERT_TRUE(WaitForAnswers(3));
  // Restored only after the third failure: any earlier, SN-F could succeed on a later run and
  // would not count as given up.
  SetDefaultReplies();
  for (const char* sn : {"SN-1", "SN-2", "SN-3"}) Publish(OrderBody(sn));
  ASSERT_TRUE(WaitForAnswers(6));
  // Delivered a sixth time: an order is still opened (its runs count, not its deliveries);
  // anything else is finished unhandled.
  Publish(OrderBody("SN-T"), 5);
  ASSERT_TRUE(WaitForAnswers(7));
  Publish("not an order", 5);
  ASSERT_TRUE(WaitForAnswers(8));
  EXPECT_THAT(Answers(),
              ElementsAre("REQ 180000", "REQ 270000", "FIN", "FIN", "FIN", "FIN", "FIN", "FIN"));

  const absl::StatusOr<Samples> samples = Scrape(admin);
  ASSERT_TRUE(samples.ok()) << samples.status();
  // The eight answers split into 4 finished (SN-1, SN-2, SN-3, SN-T), 2 requeued and 1 given up
  // (SN-F), and 1 over attempts (the undecodable body). All eight are timed, the unhandled one
  // included.
  const struct {
    std::string key;
    double value;
  } expected[] = {
      {R"(tavrin_nsq_messages_total{outcome="finished"})", 4},
      {R"(tavrin_nsq_messages_total{outcome="requeued"})", 2},
      {R"(tavrin_nsq_messages_total{outcome="given_up"})", 1},
      {R"(tavrin_nsq_messages_total{outcome="over_attempts"})", 1},
      {R"(tavrin_nsq_messages_total{outcome="dead_lettered"})", 0},
      {"tavrin_order_seconds_count{}", 8},
      {"tavrin_status_publish_failures_total{}", 0},
      {R"(tavrin_nsq_connections{role="consumer"})", 1},
      {R"(tavrin_nsq_connections{role="producer"})", 1},
      {R"(tavrin_db_connections{engine="master",state="in_use"})", 0},
      {R"(tavrin_db_connections{engine="slave",state="in_use"})", 0},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(Value(*samples, key), value) << key;
  // SN-F and the four good orders make 1 + 4 = 5 outline calls and 3 + 4 = 7 package lookups, 3 of
  // them failed. SN-F never gets past the lookup, so the later calls count only the four good
  // orders.
  const struct {
    std::string call;
    double calls;
    double failures;
  } outside_calls[] = {
      // The failing order's outline is asked once: its later runs resume after it.
      {"getEduOutline", 5, 0},         {"findEduPack", 7, 3},      {"getSsoUser", 4, 0},
      {"createEduDefaultClass", 4, 0}, {"addPellumStudent", 4, 0},
  };
  for (const auto& [call, calls, failures] : outside_calls) {
    const std::string label = "{call=\"" + call + "\"}";
    EXPECT_EQ(Value(*samples, "tavrin_outside_call_seconds_count" + label), calls) << call;
    EXPECT_EQ(Value(*samples, "tavrin_outside_call_failures_total" + label), failures) << call;
  }
  EXPECT_GE(Value(*samples, R"(tavrin_db_connects_total{engine="master"})"), 1);
  EXPECT_GE(Value(*samples, R"(tavrin_db_connects_total{engine="slave"})"), 0);
  // Histogram buckets are cumulative, so the +Inf bucket must equal the count of 8 checked above.
  EXPECT_EQ(Value(*samples, R"(tavrin_order_seconds_bucket{le="+Inf"})"), 8);
  EXPECT_GT(Value(*samples, "process_cpu_seconds_total{}"), 0);

  auto ready = AdminGet(admin, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready\n");
}

// Only the master DSN is replaced; Config still writes the working slave. Start also waits for the
// consumer to connect, so the process must come up although its master is unreachable.
TEST_F(ConsumeOrderAdminTest, ReadinessNamesTheMasterWhenOnlyItFails) {
  const int admin = FreePort();
  const std::string dead =
      "tavrin:s3cret-pw@tcp(127.0.0.1:" + std::to_string(FreePort()) + ")/tavrin";
  Start({.adminAddress = "127.0.0.1:" + std::to_string(admin), .masterDsn = dead});
  auto ready = AdminGet(admin, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_TRUE(ready->body.starts_with("master: ")) << ready->body;
  // The body carries the connection error, which must not expose the password from the DSN.
  EXPECT_EQ(ready->body.find("s3cret-pw"), std::string::npos) << ready->body;
  // Liveness stays 200 while readiness is 503: a database outage must not make the process look
  // dead.
  EXPECT_EQ(AdminGet(admin, "/healthz")->status, 200);
}

TEST_F(ConsumeOrderAdminTest, WithoutTheKeyNoPortIsOpened) {
  auto& process = Start();
  // Start returns once the consumer has connected, so startup is past the point where a listener
  // would show.
  EXPECT_EQ(ListeningSockets(process.Pid()), 0);
  EXPECT_EQ(process.Stderr().find("admin"), std::string::npos) << process.Stderr();
}

}  // namespace
}  // namespace tavrin::consume_order::testing
