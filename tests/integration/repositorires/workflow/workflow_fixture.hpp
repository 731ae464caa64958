#pragma once

// The world of a course-opening test: a database of its own (master and slave are separate
// databases, with no replication between them), the three outside services as one recording
// HTTP fake, a test nsqd for the status messages, a held clock, and a recorder that tests
// put in place of the status publisher.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "repositorires/usercourse.hpp"
#include "support/http_fake/http_fake.hpp"
#include "support/nsq_broker/broker.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin::repositorires::testing {

inline constexpr int64_t kNow = 1'700'000'000;
inline constexpr char kAppKey[] = "test-app";
inline constexpr char kSecret[] = "test-secret";

inline constexpr char kOutlinePath[] = "/edu/outline";
inline constexpr char kAutomaticPath[] = "/edu/automatic";
inline constexpr char kFindPath[] = "/pellum/find";
inline constexpr char kAddPath[] = "/pellum/add";
inline constexpr char kSsoPath[] = "/sso/users";
inline constexpr char kStatusTopic[] = "order_status";

int64_t FixedNow();

// The status publications asked for, and whether they fail.
class Publications {
 public:
  std::function<absl::Status(const std::string&)> Seam();
  void FailWith(absl::Status status);
  std::vector<std::string> Attempts() const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> attempts_;
  absl::Status fail_;
};

// A query string taken apart: names to decoded values.
std::map<std::string, std::string> ParseQuery(const std::string& query);

// The sample order: student 7001, order SN-1, codes K1 and K2, Source 300, Type 3.
Order SampleOrder(std::string orderSn = "SN-1");

class WorkflowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  static testdb::TestDb& Db() { return *db_; }
  static tavrin::testing::HttpFake& Fake() { return *fake_; }
  // The configuration file naming the fake's addresses.
  static const std::string& ConfigPath() { return *config_path_; }
  static nsq_test::Nsqd& Nsqd() { return *nsqd_; }

  // The default replies: K1 → 101, 102; K2 → 201; K9 → 901; packages 101 → 5001,
  // 201 → 12.7, 901 → 9; the student is "Li Lei" with account "13800000000".
  void SetDefaultReplies();
  WorkflowSeams Seams();
  userCourseRepository Repository() { return userCourseRepository(Seams()); }

  // Rows of the master (or slave) as texts, NULL as "NULL".
  std::vector<std::vector<std::string>> Rows(const std::string& sql, bool master = true);
  std::vector<std::string> Column(const std::string& sql, bool master = true);
  std::vector<std::string> RequestPaths();
  // The class_info text of the n-th class-creation request.
  std::string ClassInfoSent(size_t n = 0);
  std::string UserInfoSent(size_t n = 0);

  Publications publications_;

 private:
  static testdb::TestDb* db_;
  static tavrin::testing::HttpFake* fake_;
  static std::string* config_path_;
  static nsq_test::Nsqd* nsqd_;
};

}  // namespace tavrin::repositorires::testing
