#pragma once

// The world of a `tavrin consumeOrder` end-to-end test: the real binary as a child process,
// a test nsqd and nsqlookupd, the three outside services as one recording HTTP fake, and a
// MariaDB of its own (master and slave are separate databases, with no replication between
// them).

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_fake/http_fake.hpp"
#include "nsq_broker/broker.hpp"
#include "serve_process/serve_process.hpp"
#include "support/eventually/eventually.hpp"
#include "testdb/testdb.hpp"

namespace tavrin::consume_order::testing {

using namespace std::chrono_literals;

inline constexpr char kOrderTopic[] = "order_paid";
inline constexpr char kStatusTopic[] = "order_status";
inline constexpr char kOutlinePath[] = "/edu/outline";
inline constexpr char kAutomaticPath[] = "/edu/automatic";
inline constexpr char kFindPath[] = "/pellum/find";
inline constexpr char kAddPath[] = "/pellum/add";
inline constexpr char kSsoPath[] = "/sso/users";

// Generous for sanitizer builds; every wait ends as soon as its condition holds.
inline constexpr std::chrono::milliseconds kPatience = 30s;

// Student 7001, order `orderSn`, codes K1 and K2.
std::string OrderBody(const std::string& orderSn = "SN-1");

std::vector<std::string> Lines(const std::string& text);
size_t CountLines(const std::vector<std::string>& lines, const std::string& line);

using tavrin::testing::Eventually;

struct Settings {
  int count = 1;
  std::string topic = kOrderTopic;
  bool database = true;
  bool statusNsqdDown = false;  // the status messages go to a port nobody listens on
  bool awaitConsumers = true;   // until every consumer printed "connected nsqlookupd"
  std::optional<int64_t> graceSeconds = std::nullopt;  // shutdown.graceSeconds
  std::string deadLetterTopic = "";                    // nsq.order.deadLetterTopic
  std::string adminAddress = "";                       // admin.address, left out when empty
  std::string masterDsn = "";                          // instead of the test database's master
  std::string lookupdAddress = "";  // nsq.lookupd.address instead of the fixture's nsqlookupd
};

class ConsumeOrderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetUpWorld("consume_e2e"); }
  // The suite's HTTP fake and its own copy of the test databases, named after `prefix` so
  // that test programs running side by side do not share them.
  static void SetUpWorld(const std::string& prefix);
  void SetUp() override;
  void TearDown() override;

  // nsqd's own message timeout: a message in flight that long is delivered again.
  virtual std::chrono::milliseconds MessageTimeout() const { return 10min; }

  static testdb::TestDb& Db() { return *db_; }
  static tavrin::testing::HttpFake& Fake() { return *fake_; }
  nsq_test::Nsqd& Nsqd() { return *nsqd_; }

  // K1 → 101, 102; K2 → 201; packages 101 → 5001, 201 → 12.7; the student is "Li Lei".
  void SetDefaultReplies();
  void FailCall(const std::string& path, const std::string& message);

  std::string Config(const Settings& settings) const;
  // Runs `tavrin consumeOrder -c app.yaml`; with a database, waits for its consumers.
  tavrin::testing::ServeProcess& Start(const Settings& settings = {});
  void Publish(const std::string& body, uint16_t previousAttempts = 0) {
    nsqd_->Publish(kOrderTopic, body, previousAttempts);
  }

  // "METHOD path" of every outside call, oldest first.
  std::vector<std::string> Calls() const;
  std::vector<std::vector<std::string>> Rows(const std::string& sql) const;  // on the master
  std::vector<std::string> Column(const std::string& sql) const;
  // The open_course_id values of the n-th class request.
  std::vector<int64_t> OpenCourseIds(size_t n) const;

  // FIN and REQ lines nsqd received, in order ("FIN", "REQ 90000", ...), ids left out.
  std::vector<std::string> Answers() const;
  bool WaitForAnswers(size_t count);
  // Standard output of the message handling: without "connected nsqlookupd" (a consumer
  // may handle its first message before printing it) and the producer's "[NSQ-d]" lines.
  static std::vector<std::string> Handling(tavrin::testing::ServeProcess& process);
  bool WaitForStdout(tavrin::testing::ServeProcess& process,
                     const std::function<bool(const std::vector<std::string>&)>& ready);

  std::vector<std::unique_ptr<tavrin::testing::ServeProcess>> processes_;

 private:
  static testdb::TestDb* db_;
  static tavrin::testing::HttpFake* fake_;
  std::unique_ptr<nsq_test::Nsqd> nsqd_;
  std::unique_ptr<nsq_test::Lookupd> lookupd_;
};

// The full run of one new order, as the outside services see it.
inline const std::vector<std::string> kFullRun = {"GET /edu/outline", "GET /pellum/find",
                                                  "GET /sso/users", "POST /edu/automatic",
                                                  "GET /pellum/add"};

}  // namespace tavrin::consume_order::testing
