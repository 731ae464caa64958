/*
 * Builds the surroundings of each end-to-end test and turns what the child process did into plain
 * strings and numbers to compare. The databases and the HTTP fake are created once and shared by
 * the tests of the program, so SetUp resets them; the broker, its lookup service and the processes
 * are new for each test. Start renders Settings to YAML with Config, launches the binary and
 * normally waits for its consumers. Afterwards the readers look at four places: the fake's
 * requests, the master database, the commands nsqd received and the process's standard output.
 */
#include "consume_order_fixture.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "absl/strings/str_split.h"

namespace tavrin::consume_order::testing {

// Both stay null when the database environment is not set, which SetUp takes as the sign to skip.
// Derived fixtures share these same two pointers.
testdb::TestDb* ConsumeOrderTest::db_ = nullptr;
tavrin::testing::HttpFake* ConsumeOrderTest::fake_ = nullptr;

// The dump is compact with sorted keys, so equal arguments give identical bytes and tests can
// rebuild the expected "[start] (0) ..." line from it. K1 and K2 must match the codes in the
// default outline reply.
std::string OrderBody(const std::string& orderSn) {
  return nlohmann::json{{"sso_id", 7001},
                        {"orderSn", orderSn},
                        {"sku_id", "sku-9"},
                        {"goods_name", "Algebra"},
                        {"spu_id", "spu-3"},
                        {"sell_goods_coding", "sell-4"},
                        {"kh_size_coding", {"K1", "K2"}},
                        {"created_at", 1600000000},
                        {"created_by", "E042"},
                        {"source", 300},
                        {"type", 3}}
      .dump();
}

// Blank lines are dropped, as is the empty piece after the last newline: "a\n\nb\n" gives "a" and
// "b".
std::vector<std::string> Lines(const std::string& text) {
  return absl::StrSplit(text, '\n', absl::SkipEmpty());
}

size_t CountLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

void ConsumeOrderTest::SetUpWorld(const std::string& prefix) {
  // The first suite to get here decides the prefix; later ones reuse its databases and fake.
  if (db_ != nullptr) return;
  auto env = testdb::TestDb::FromEnv();
  if (!env) return;
  auto isolated = env->Isolated(prefix);
  ASSERT_TRUE(isolated.ok()) << isolated.status();
  db_ = new testdb::TestDb(*std::move(isolated));
  fake_ = new tavrin::testing::HttpFake();
}

void ConsumeOrderTest::SetUp() {
  if (db_ == nullptr) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
  // A fault trigger left by an earlier test would outlive it in the shared database, so it goes
  // before the reset.
  ASSERT_TRUE(db_->Exec(db_->master, "DROP TRIGGER IF EXISTS consume_fault").ok());
  ASSERT_TRUE(db_->Reset().ok());
  SetDefaultReplies();
  fake_->ClearRequests();
  nsq_test::Nsqd::Options options;
  // SetUp runs on the finished object, so a derived fixture's override of MessageTimeout takes
  // effect here.
  options.default_msg_timeout = MessageTimeout();
  nsqd_ = std::make_unique<nsq_test::Nsqd>(options);
  lookupd_ = std::make_unique<nsq_test::Lookupd>();
  lookupd_->AddNsqd(nsqd_.get());
}

void ConsumeOrderTest::TearDown() {
  processes_.clear();  // killed before the broker goes
  // The lookup service was given a raw pointer to nsqd, so it goes first.
  lookupd_.reset();
  nsqd_.reset();
}

void ConsumeOrderTest::SetDefaultReplies() {
  fake_->SetReply(kOutlinePath,
                  {200, R"({"code":0,"message":"ok","data":{"K1":["101","102"],"K2":["201"]}})"});
  // Package 102 has no entry here and 201 maps to a fraction, so a default run also covers a
  // missing and a non-integer value; tests still expect three class entries, 1, 1 and 2.
  fake_->SetReply(kFindPath,
                  {200, R"({"retcode":0,"message":"ok","data":{"101":5001,"201":12.7}})"});
  fake_->SetReply(kSsoPath, {200, R"({"code":0,"message":"ok","data":{"7001":)"
                                  R"({"real_name":"Li Lei","username":"13800000000"}}})"});
  fake_->SetReply(kAutomaticPath, {200, R"({"code":0,"message":"ok","data":null})"});
  fake_->SetReply(kAddPath, {200, R"({"retcode":0,"message":"ok","data":[]})"});
}

// The failure is in the body, not the HTTP status: 200 with a non-zero code. The pellum services
// name that field "retcode", the others "code". It lasts until the reply is set again.
void ConsumeOrderTest::FailCall(const std::string& path, const std::string& message) {
  const char* codeKey = path.starts_with("/pellum") ? "retcode" : "code";
  fake_->SetReply(path, {200, nlohmann::json{{codeKey, 1}, {"message", message}}.dump()});
}

std::string ConsumeOrderTest::Config(const Settings& settings) const {
  std::string yaml;
  if (settings.database) {
    const std::string master = settings.masterDsn.empty() ? db_->MasterDsn() : settings.masterDsn;
    yaml += "mysqlDb:\n  master:\n    dsn: \"" + master + "\"\n  slave:\n    dsn: \"" +
            db_->SlaveDsn() + "\"\n";
  }
  if (!settings.adminAddress.empty()) {
    yaml += "admin:\n  address: \"" + settings.adminAddress + "\"\n";
  }
  // This fragment is indented for nsq.order and must stay between its channel and consumer keys.
  const std::string deadLetters =
      settings.deadLetterTopic.empty()
          ? ""
          : "    deadLetterTopic: \"" + settings.deadLetterTopic + "\"\n";
  const std::string lookupd =
      settings.lookupdAddress.empty() ? lookupd_->address() : settings.lookupdAddress;
  // With statusNsqdDown only the address for publishing changes; consumers still find nsqd through
  // the lookup address.
  yaml += "nsq:\n  order:\n    topic: \"" + settings.topic + "\"\n    channel: \"tavrin\"\n" +
          deadLetters + "    consumer:\n      count: " + std::to_string(settings.count) + "\n" +
          "  lookupd:\n    address: \"" + lookupd + "\"\n" + "  nsqd:\n    address-main: \"" +
          (settings.statusNsqdDown ? std::string("127.0.0.1:1") : nsqd_->tcp_address()) +
          "\"\n    poolInterval: 10\n" + "  changeOrder:\n    topic: \"" + kStatusTopic + "\"\n";
  // Tests whether a value is set, not whether it is non-zero, so a grace of 0 is written too.
  if (settings.graceSeconds) {
    yaml += "shutdown:\n  graceSeconds: " + std::to_string(*settings.graceSeconds) + "\n";
  }
  yaml += "api:\n  education:\n    outline: \"" + fake_->Url(kOutlinePath) + "\"\n" +
          "    automatic: \"" + fake_->Url(kAutomaticPath) + "\"\n" +
          "  pellum:\n    findEduPack: \"" + fake_->Url(kFindPath) + "?sign=\"\n" +
          "    addStudent: \"" + fake_->Url(kAddPath) + "?sign=\"\n" +
          "  sso:\n    getUserById: \"" + fake_->Url(kSsoPath) + "\"\n" +
          "pellum:\n  appID: \"test-secret\"\n  appKey: \"test-app\"\n";
  return yaml;
}

tavrin::testing::ServeProcess& ConsumeOrderTest::Start(const Settings& settings) {
  // Each process is held by pointer, so the reference returned stays valid when a second Start
  // grows the vector.
  auto& process = *processes_.emplace_back(std::make_unique<tavrin::testing::ServeProcess>(
      Config(settings), std::vector<std::string>{"consumeOrder", "-c", "{config}"}));
  // Without a database, with no consumers or with a mode meant to stop at start, the line would
  // never come. A timeout records a failure but still returns the process.
  if (settings.awaitConsumers && settings.database && settings.count > 0) {
    EXPECT_TRUE(WaitForStdout(process, [&](const auto& lines) {
      return CountLines(lines, "connected nsqlookupd") == static_cast<size_t>(settings.count);
    })) << process.Stderr();
  }
  return process;
}

std::vector<std::string> ConsumeOrderTest::Calls() const {
  std::vector<std::string> calls;
  for (const auto& request : fake_->Requests())
    calls.push_back(request.method + " " + request.path);
  return calls;
}

// SQL NULL becomes the text "NULL". A failed query records a test failure and returns no rows.
std::vector<std::vector<std::string>> ConsumeOrderTest::Rows(const std::string& sql) const {
  auto rows = db_->Query(db_->master, sql);
  EXPECT_TRUE(rows.ok()) << rows.status();
  std::vector<std::vector<std::string>> texts;
  if (!rows.ok()) return texts;
  for (const auto& row : *rows) {
    auto& out = texts.emplace_back();
    for (const auto& cell : row) out.push_back(cell.value_or("NULL"));
  }
  return texts;
}

std::vector<std::string> ConsumeOrderTest::Column(const std::string& sql) const {
  std::vector<std::string> column;
  for (auto& row : Rows(sql)) column.push_back(row.at(0));
  return column;
}

std::vector<int64_t> ConsumeOrderTest::OpenCourseIds(size_t n) const {
  std::vector<int64_t> ids;
  for (const auto& request : fake_->Requests()) {
    // n drops only on class requests, as the path is tested first. For n = 1 the first one is
    // skipped and the second is read.
    if (request.path != kAutomaticPath || n-- > 0) continue;
    // class_info is a string that itself holds JSON, hence the two parses.
    const auto classes = nlohmann::json::parse(
        nlohmann::json::parse(request.body).at("class_info").get<std::string>());
    for (const auto& entry : classes) ids.push_back(entry.at("open_course_id").get<int64_t>());
    return ids;
  }
  ADD_FAILURE() << "no class request " << n;
  return ids;
}

std::vector<std::string> ConsumeOrderTest::Answers() const {
  std::vector<std::string> answers;
  for (const auto& event : nsqd_->Events()) {
    if (event.line.starts_with("FIN ")) answers.push_back("FIN");
    if (event.line.starts_with("REQ ")) {
      // Keeps what follows the last space, the delay in milliseconds: "REQ <id> 90000" becomes
      // "REQ 90000".
      answers.push_back("REQ " + event.line.substr(event.line.rfind(' ') + 1));
    }
  }
  return answers;
}

// The count runs from the start of the test, across all processes, not from the previous wait.
// More answers than asked for also satisfy it, so tests needing an exact list compare Answers
// afterwards.
bool ConsumeOrderTest::WaitForAnswers(size_t count) {
  return Eventually([&] { return Answers().size() >= count; });
}

std::vector<std::string> ConsumeOrderTest::Handling(tavrin::testing::ServeProcess& process) {
  std::vector<std::string> lines = Lines(process.Stdout());
  std::erase_if(lines, [](const std::string& line) {
    return line == "connected nsqlookupd" || line.starts_with("[NSQ-d] ");
  });
  return lines;
}

bool ConsumeOrderTest::WaitForStdout(
    tavrin::testing::ServeProcess& process,
    const std::function<bool(const std::vector<std::string>&)>& ready) {
  // Each poll passes the whole output so far, so a condition can count lines printed before the
  // wait began.
  return Eventually([&] { return ready(Lines(process.Stdout())); });
}

}  // namespace tavrin::consume_order::testing
