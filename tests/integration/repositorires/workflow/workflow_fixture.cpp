/*
 * Builds the shared surroundings of the workflow tests once and returns them to a known state
 * before each test. SetUpTestSuite starts the HTTP fake and nsqd, writes their addresses to a
 * configuration file and loads it, and sets db_ last, so a non-null db_ means the rest is ready.
 * The code under test reaches the fake through that configuration, and the clock and publication
 * recorder through Seams(). Tests then read the outcome from the database with Rows and Column,
 * and from the fake's recorded requests.
 */
#include "workflow_fixture.hpp"

#include <cstdio>
#include <fstream>

#include "absl/strings/str_split.h"
#include "common/config/config.hpp"
#include "common/mysql/engine_group.hpp"
#include "platform/json/decode.hpp"

namespace tavrin::repositorires::testing {

testdb::TestDb* WorkflowTest::db_ = nullptr;
tavrin::testing::HttpFake* WorkflowTest::fake_ = nullptr;
std::string* WorkflowTest::config_path_ = nullptr;
nsq_test::Nsqd* WorkflowTest::nsqd_ = nullptr;

int64_t FixedNow() { return kNow; }

// The returned function keeps a pointer to this object, which must outlive every repository that
// holds it. The attempt is recorded before the status is returned, so failed publications are
// listed too. The lock allows calls from several threads.
std::function<absl::Status(const std::string&)> Publications::Seam() {
  return [this](const std::string& orderSn) {
    std::lock_guard lock(mutex_);
    attempts_.push_back(orderSn);
    return fail_;
  };
}

void Publications::FailWith(absl::Status status) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(status);
}

std::vector<std::string> Publications::Attempts() const {
  std::lock_guard lock(mutex_);
  return attempts_;
}

// Also cancels an earlier FailWith, so publications succeed again.
void Publications::Clear() {
  std::lock_guard lock(mutex_);
  attempts_.clear();
  fail_ = absl::OkStatus();
}

namespace {

// Decodes form encoding: "Li+Lei%21" becomes "Li Lei!". A percent sign with fewer than two
// characters after it is kept as it is, while one followed by a non-hex character makes std::stoi
// throw.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The stream closes on return, so the file is complete when SetUpTestSuite loads it.
void WriteConfig(const std::string& path, const tavrin::testing::HttpFake& fake,
                 const nsq_test::Nsqd& nsqd) {
  std::ofstream file(path);
  file << "nsq:\n"
       << "  nsqd:\n"
       << "    address-main: \"" << nsqd.tcp_address() << "\"\n"
       << "    poolInterval: 3600\n"
       << "  changeOrder:\n"
       << "    topic: \"" << kStatusTopic << "\"\n"
       << "api:\n"
       << "  education:\n"
       << "    outline: \"" << fake.Url(kOutlinePath) << "\"\n"
       << "    automatic: \"" << fake.Url(kAutomaticPath) << "\"\n"
       << "  pellum:\n"
       << "    findEduPack: \"" << fake.Url(kFindPath) << "?sign=\"\n"
       << "    addStudent: \"" << fake.Url(kAddPath) << "?sign=\"\n"
       << "  sso:\n"
       << "    getUserById: \"" << fake.Url(kSsoPath) << "\"\n"
       << "pellum:\n"
       << "  appID: \"" << kSecret << "\"\n"
       << "  appKey: \"" << kAppKey << "\"\n";
}

}  // namespace

// Splitting comes before decoding, so an escaped "&" or "=" stays inside its value. If a name
// occurs twice, the last value wins.
std::map<std::string, std::string> ParseQuery(const std::string& query) {
  std::map<std::string, std::string> params;
  for (const std::string& pair :
       std::vector<std::string>(absl::StrSplit(query, '&', absl::SkipEmpty()))) {
    // Only the first "=" separates: "a=b=c" gives a the value "b=c". Without one, eq is npos, so
    // the whole pair becomes the name and the value is empty.
    const size_t eq = pair.find('=');
    params[Unescape(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : Unescape(pair.substr(eq + 1));
  }
  return params;
}

Order SampleOrder(std::string orderSn) {
  return {.SsoId = 7001,
          .OrderSn = std::move(orderSn),
          .SkuId = "sku-9",
          .GoodsName = "Algebra",
          .GoodsId = "spu-3",
          .SellGoodsCoding = "sell-4",
          .KhSizeCoding = {"K1", "K2"},
          .CreatedAt = 1'600'000'000,
          .CreatedBy = "E042",
          .StartTime = 0,
          .EndTime = 0,
          .Source = 300,
          .Type = 3};
}

void WorkflowTest::SetUpTestSuite() {
  // Runs again for each suite built on this fixture; later suites reuse what the first one made.
  if (db_ != nullptr) return;
  auto env = testdb::TestDb::FromEnv();
  // Leaves db_ null, which SetUp turns into a skip of each test.
  if (!env) return;
  auto isolated = env->Isolated("workflow");
  ASSERT_TRUE(isolated.ok()) << isolated.status();
  fake_ = new tavrin::testing::HttpFake();
  nsqd_ = new nsq_test::Nsqd();
  config_path_ = new std::string(env->dir + "/workflow_test.yaml");
  WriteConfig(*config_path_, *fake_, *nsqd_);
  ASSERT_TRUE(config::Config().LoadConfig(*config_path_).ok());
  mysql::engineGroup = mysql::EngineGroup::Create(
      {.master_dsn = isolated->MasterDsn(), .slave_dsn = isolated->SlaveDsn()});
  db_ = new testdb::TestDb(*std::move(isolated));
}

void WorkflowTest::SetUp() {
  if (db_ == nullptr) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
  // Dropped first, so that a trigger left by an earlier test is not in place while Reset runs.
  ASSERT_TRUE(db_->Exec(db_->master, "DROP TRIGGER IF EXISTS workflow_fault").ok());
  ASSERT_TRUE(db_->Reset().ok());
  fake_->ClearRequests();
  // The fake is shared between tests, so replies changed by one test would otherwise carry over to
  // the next.
  SetDefaultReplies();
  publications_.Clear();
}

void WorkflowTest::SetDefaultReplies() {
  fake_->SetReply(kOutlinePath,
                  {200, R"({"code":0,"message":"ok","data":{"K1":["101","102"],"K2":["201"],)"
                        R"("K9":["901"]}})"});
  fake_->SetReply(kFindPath,
                  {200, R"({"retcode":0,"message":"ok","data":{"101":5001,"201":12.7,"901":9}})"});
  fake_->SetReply(kSsoPath, {200, R"({"code":0,"message":"ok","data":{"7001":)"
                                  R"({"real_name":"Li Lei","username":"13800000000"}}})"});
  fake_->SetReply(kAutomaticPath, {200, R"({"code":0,"message":"ok","data":null})"});
  fake_->SetReply(kAddPath, {200, R"({"retcode":0,"message":"ok","data":[]})"});
}

WorkflowSeams WorkflowTest::Seams() {
  return {.now = &FixedNow, .publishStatus = publications_.Seam()};
}

// A failed query records a test failure and gives no rows, so the caller continues with an empty
// result. A cell holding the text "NULL" looks the same as a null one.
std::vector<std::vector<std::string>> WorkflowTest::Rows(const std::string& sql, bool master) {
  auto rows = db_->Query(master ? db_->master : db_->slave, sql);
  EXPECT_TRUE(rows.ok()) << rows.status();
  std::vector<std::vector<std::string>> texts;
  if (!rows.ok()) return texts;
  for (const auto& row : *rows) {
    auto& out = texts.emplace_back();
    for (const auto& cell : row) out.push_back(cell.value_or("NULL"));
  }
  return texts;
}

// Keeps only the first column of each row, whatever else the query selects.
std::vector<std::string> WorkflowTest::Column(const std::string& sql, bool master) {
  std::vector<std::string> column;
  for (auto& row : Rows(sql, master)) column.push_back(row.at(0));
  return column;
}

std::vector<std::string> WorkflowTest::RequestPaths() {
  std::vector<std::string> paths;
  for (const auto& request : fake_->Requests())
    paths.push_back(request.method + " " + request.path);
  return paths;
}

std::string WorkflowTest::ClassInfoSent(size_t n) {
  for (const auto& request : fake_->Requests()) {
    // n drops only on class requests, because the path test comes first. With n = 1 the first
    // match sees 1 > 0 and is passed over; the second sees 0 > 0, which is false, and is returned.
    if (request.path != kAutomaticPath || n-- > 0) continue;
    return platform::json::Value::parse(request.body).at("class_info").get<std::string>();
  }
  ADD_FAILURE() << "no class request " << n;
  return "";
}

std::string WorkflowTest::UserInfoSent(size_t n) {
  for (const auto& request : fake_->Requests()) {
    if (request.path != kAddPath || n-- > 0) continue;
    // Unlike class_info, this is read from the query string and not the body. A request without
    // user_info gives an empty string.
    return ParseQuery(request.query)["user_info"];
  }
  ADD_FAILURE() << "no enrolment request " << n;
  return "";
}

}  // namespace tavrin::repositorires::testing
