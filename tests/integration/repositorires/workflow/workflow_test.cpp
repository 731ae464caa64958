// The course-opening workflow against MariaDB and recording HTTP fakes: the main path,
// a failure at every step and what the next delivery of the order then does, the edge
// cases, and a delivery that finds the order locked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>

#include "common/mysql/engine_group.hpp"
#include "common/mysql/named_lock.hpp"
#include "repositorires/common/sign.hpp"
#include "workflow_fixture.hpp"

namespace tavrin::repositorires::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The tests match each row by position, so the order of these columns is the order of the strings
// they expect. Sorting by id makes the grant of the first code come first.
constexpr char kGrantColumns[] =
    "SELECT id, sso_id, kh_size_coding, order_sn, type, source, start_time, end_time, sku_id, "
    "sell_goods_coding, created_by, created_at FROM user_course ORDER BY id";
// One value per log row, oldest first: {"0", "1"} reads as a run that failed and left its row,
// then a further row that succeeded.
constexpr char kLogSuccess[] = "SELECT is_success FROM user_course_log ORDER BY id";

// The fixed order of the outside calls in a run with nothing done yet. The shorter lists further
// down are heads and tails of this one, so a new or moved call has to be changed in all of them.
const std::vector<std::string> kFullRun = {"GET /edu/outline", "GET /pellum/find", "GET /sso/users",
                                           "POST /edu/automatic", "GET /pellum/add"};

// The class list of the sample order with grants `first` (K1) and `second` (K2).
std::string SampleClassInfo(uint32_t first, uint32_t second) {
  // Builds the JSON by hand because the body is compared as text: the key order is part of what is
  // checked. A grant goes out as open_course_id, and the last five fields are the same in each
  // entry.
  const auto entry = [](std::string code, uint32_t grant, int tpl, int cls) {
    return R"({"sso_id":7001,"kh_size_coding":")" + code + R"(","open_course_id":)" +
           std::to_string(grant) + R"(,"template_id":)" + std::to_string(tpl) + R"(,"class_id":)" +
           std::to_string(cls) +
           R"(,"created_at":1600000000,"sku_id":"sku-9","type":3,"operator":"E042"})";
  };
  // One entry per code and template, not per grant: K1 has templates 101 and 102, so its grant id
  // appears twice. Template 102 has no package and is still listed, with class_id 0.
  return "[" + entry("K1", first, 101, 5001) + "," + entry("K1", first, 102, 0) + "," +
         entry("K2", second, 201, 12) + "]";
}

// Runs parallel to the class list: package_id repeats the class_id of the entry at the same place.
// The entry with class 0 keeps its place as a blank one, its sso_id 0 as well, instead of being
// dropped.
constexpr char kSampleUserInfo[] =
    R"([{"package_id":5001,"username":"Li Lei","phone":"13800000000","sso_id":7001},)"
    R"({"package_id":0,"username":"","phone":"","sso_id":0},)"
    R"({"package_id":12,"username":"Li Lei","phone":"13800000000","sso_id":7001}])";

// The reference run: what the sample order stores, sends and publishes, then the same order
// delivered again. Clock, ids and replies are held by the fixture, so the values are compared
// exactly.
TEST_F(WorkflowTest, OpensTheOrderThenTakesARedeliveryAsDone) {
  auto opened = Repository().AddUserCourseFromOrder(SampleOrder());
  ASSERT_TRUE(opened.ok()) << opened.status();
  EXPECT_TRUE(*opened);

  // Grants: Source 300 stored as 44, a year from the held clock, the order's creation time.
  EXPECT_THAT(Rows(kGrantColumns),
              ElementsAre(ElementsAre("1", "7001", "K1", "SN-1", "3", "44", "1700000000",
                                      "1731536000", "sku-9", "sell-4", "E042", "1600000000"),
                          ElementsAre("2", "7001", "K2", "SN-1", "3", "44", "1700000000",
                                      "1731536000", "sku-9", "sell-4", "E042", "1600000000")));
  // One log row covers the whole order, its codes joined with a comma. Its created_at is the held
  // clock, 1700000000, while the grants carry the order's time there; the log keeps that time in
  // order_created_at.
  EXPECT_THAT(
      Rows("SELECT id, sso_id, kh_size_coding, order_sn, type, source, start_time, end_time, "
           "sku_id, goods_id, goods_name, sell_goods_coding, is_success, order_created_at, "
           "created_by, created_at FROM user_course_log"),
      ElementsAre(ElementsAre("1", "7001", "K1,K2", "SN-1", "3", "44", "1700000000", "1731536000",
                              "sku-9", "spu-3", "Algebra", "sell-4", "1", "1600000000", "E042",
                              "1700000000")));
  EXPECT_THAT(Rows("SELECT id FROM user_course", /*master=*/false), IsEmpty());

  // The outside calls, in order, exactly.
  const auto requests = Fake().Requests();
  ASSERT_EQ(RequestPaths(), kFullRun);
  // %7C is an encoded "|": the codes travel as one parameter, K1|K2, not as a repeated one.
  EXPECT_EQ(requests[0].query, "kh_size_coding=K1%7CK2");
  // The signature is taken out first, since it is computed over the other parameters and cannot
  // cover itself. What remains is compared, then signed again here and must give the same value.
  // The template list also holds 901, which has no entry in the class list.
  std::map<std::string, std::string> find = ParseQuery(requests[1].query);
  const std::string findSign = find["sign"];
  find.erase("sign");
  EXPECT_THAT(
      find, ElementsAre(std::pair{"appid", kAppKey}, std::pair{"template_id", "[101,102,201,901]"},
                        std::pair{"timestamp", "1700000000"}));
  EXPECT_EQ(findSign, SignQueryParamsWith(find, kSecret));
  EXPECT_EQ(requests[2].query, "user_ids=%5B7001%5D");
  EXPECT_EQ(requests[3].Header("Content-Type"), "application/json; charset=utf-8");
  // class_info is a string that itself contains JSON, so it is escaped inside the body. The source
  // goes out as 300, whole: the reduction to 44 (300 - 256) belongs to the stored rows only.
  EXPECT_EQ(requests[3].body, (platform::json::Value{{"class_info", SampleClassInfo(1, 2)},
                                                     {"goods_id", "spu-3"},
                                                     {"goods_name", "Algebra"},
                                                     {"order_sn", "SN-1"},
                                                     {"sell_goods_coding", "sell-4"},
                                                     {"sku_id", "sku-9"},
                                                     {"source", 300},
                                                     {"sso_id", 7001}})
                                  .dump());
  // The enrolment call is signed the same way, with user_info, the longest parameter, included in
  // the signature.
  std::map<std::string, std::string> add = ParseQuery(requests[4].query);
  const std::string addSign = add["sign"];
  add.erase("sign");
  EXPECT_THAT(add, ElementsAre(std::pair{"appid", kAppKey}, std::pair{"timestamp", "1700000000"},
                               std::pair{"user_info", kSampleUserInfo}));
  EXPECT_EQ(addSign, SignQueryParamsWith(add, kSecret));
  EXPECT_THAT(publications_.Attempts(), ElementsAre("SN-1"));

  // The slave never sees these rows (no replication here): only a duplicate check on the
  // master can find them.
  Fake().ClearRequests();
  // A finished order answers true again, just as if it had been opened now, so the caller cannot
  // tell a redelivery from a first one by the result.
  auto again = Repository().AddUserCourseFromOrder(SampleOrder());
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_TRUE(*again);
  EXPECT_THAT(RequestPaths(), IsEmpty());
  EXPECT_EQ(Column("SELECT count(*) FROM user_course"), std::vector<std::string>{"2"});
  EXPECT_EQ(Column(kLogSuccess), std::vector<std::string>{"1"});
  EXPECT_THAT(publications_.Attempts(), ElementsAre("SN-1"));
}

TEST_F(WorkflowTest, PublishesTheOrderStatusOnNsqdOnce) {
  WorkflowSeams seams = Seams();
  // With no function set here, the repository publishes through NSQ, so the message can be read
  // back from the topic instead of from the recording publisher that the other tests use.
  seams.publishStatus = nullptr;  // the service's own publisher
  const userCourseRepository repository(seams);
  const std::string orderSn = R"(SN-"<&>")";
  ASSERT_TRUE(repository.AddUserCourseFromOrder(SampleOrder(orderSn)).ok());
  ASSERT_TRUE(repository.AddUserCourseFromOrder(SampleOrder(orderSn)).ok());
  EXPECT_THAT(Nsqd().Published(kStatusTopic),
              ElementsAre(R"({"orderSn":"SN-\"\u003c\u0026\u003e\""})"));
}

// The default end counts from the clock and not from the given start: 1700000000 + 31536000 (365
// days) = 1731536000, where counting from the start would give 1681536000. DISTINCT folds the two
// grants into one row, which also shows that they agree.
TEST_F(WorkflowTest, GivenTimesAreKeptAndAGivenStartDoesNotMoveTheDefaultEnd) {
  Order order = SampleOrder();
  order.StartTime = 1'650'000'000;
  ASSERT_TRUE(Repository().AddUserCourseFromOrder(order).ok());
  EXPECT_THAT(Rows("SELECT DISTINCT start_time, end_time FROM user_course"),
              ElementsAre(ElementsAre("1650000000", "1731536000")));
}

// ---- a failure at every step, and the next delivery, which resumes where it failed

// What the next delivery leaves in the tables.
enum class After { kStoredNow, kAFurtherLogRow, kSameRows };

// One way to break a run, what the broken run leaves behind and what the next one still has to do.
// The fields are filled by position in the list of cases, so a new field belongs at the end, with
// a default.
struct FailureCase {
  const char* step;
  // Applied once, before the first delivery. Whatever it does to the tables has to be undone by
  // the test body, which knows only the renamed user_course and the trigger workflow_fault.
  std::function<void(WorkflowTest&, testdb::TestDb&, tavrin::testing::HttpFake&, Publications&)>
      breakIt;
  const char* error;                  // contained in the error text
  std::vector<std::string> requests;  // made by the failing delivery
  std::vector<std::string> logsLeft;  // is_success of the log rows left behind
  // Either 0 or 2: the grants of an order are stored together or not at all.
  int grantsLeft;
  // Chooses the check on the log rows after the second delivery. It depends on how much was stored
  // before the failure: nothing, the log row alone, or the log row and the grants.
  After next;
  // Made by the next delivery: what the failed one had not done yet, and nothing more.
  std::vector<std::string> resumed;
  // False where the status had already gone out before the failure; the next delivery must then
  // not repeat it.
  bool publishesAgain = true;
};

// Makes the database refuse one kind of statement on one table, with a text the test can recognise
// in the error. The trigger name is fixed so that the test can drop it without knowing the case,
// which allows one such fault at a time. The text goes into a quoted SQL string, so it must hold
// no single quote.
void Trigger(testdb::TestDb& db, const std::string& timing_table, const std::string& text) {
  ASSERT_TRUE(db.Exec(db.master, "CREATE TRIGGER workflow_fault " + timing_table +
                                     " FOR EACH ROW SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = '" +
                                     text + "'")
                  .ok());
}

// The HTTP status stays 200 even for a refusal: these services report failure in the code or
// retcode field of the body, and that is what the workflow has to notice.
void Reply(tavrin::testing::HttpFake& fake, const char* path, std::string body) {
  fake.SetReply(path, {200, std::move(body)});
}

// GoogleTest finds this by argument lookup and prints the step's name for a failed case in place
// of the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.step; }

class WorkflowFailureTest : public WorkflowTest,
                            public ::testing::WithParamInterface<FailureCase> {};

// Delivers the order three times: broken, mended, and once more when done. The second delivery is
// the real subject, since it must rely on what the first one recorded and neither repeat a
// finished call nor skip an unfinished one.
TEST_P(WorkflowFailureTest, LeavesWhatTheStepLeavesAndTheNextDeliveryFinishes) {
  const FailureCase& c = GetParam();
  c.breakIt(*this, Db(), Fake(), publications_);
  auto failed = Repository().AddUserCourseFromOrder(SampleOrder());
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(std::string(failed.status().message()), ::testing::HasSubstr(c.error));
  // Undone before the tables are read, because one case has moved user_course away and the queries
  // below need it. IF EXISTS lets the same statements run for the cases that changed nothing in
  // the database.
  ASSERT_TRUE(Db().Exec(Db().master,
                        "RENAME TABLE IF EXISTS user_course_off TO user_course; "
                        "DROP TRIGGER IF EXISTS workflow_fault")
                  .ok());
  EXPECT_EQ(RequestPaths(), c.requests);
  EXPECT_EQ(Column(kLogSuccess), c.logsLeft);
  EXPECT_EQ(Column("SELECT count(*) FROM user_course"),
            std::vector<std::string>{std::to_string(c.grantsLeft)});
  const std::vector<std::string> grantIds = Column("SELECT id FROM user_course ORDER BY id");
  // Class creation is the fourth call, so a shorter list means no class list was sent and there is
  // nothing to keep. It has to be read here, before the recorded requests are cleared.
  const std::string classInfoBefore = c.requests.size() >= 4 ? ClassInfoSent() : std::string();

  // Mended, the order is delivered again: it resumes at the step that failed.
  SetDefaultReplies();
  // Together with the cleared requests this leaves only what the second delivery does to be
  // counted below.
  publications_.Clear();
  Fake().ClearRequests();
  auto next = Repository().AddUserCourseFromOrder(SampleOrder());
  ASSERT_TRUE(next.ok()) << next.status();
  EXPECT_EQ(RequestPaths(), c.resumed);
  EXPECT_EQ(publications_.Attempts(),
            c.publishesAgain ? std::vector<std::string>{"SN-1"} : std::vector<std::string>{});
  // The ids are read back and not taken to be 1 and 2, as a refused insert may have used up some.
  // The size is asserted because both elements are indexed further down.
  const std::vector<std::string> grantIdsAfter = Column("SELECT id FROM user_course ORDER BY id");
  ASSERT_EQ(grantIdsAfter.size(), 2u);
  // Tells whether the second delivery was due to make a call. The bodies are looked at only then,
  // since otherwise there is no such request among the recorded ones.
  const auto made = [&](std::string_view path) {
    return std::find(c.resumed.begin(), c.resumed.end(), path) != c.resumed.end();
  };
  // The class list must be complete even where the outline and packages were not asked for again.
  // After a refused class creation, for example, only the last two calls are made, so templates
  // and classes have to come from what the first delivery kept.
  if (made("POST /edu/automatic")) {
    EXPECT_EQ(ClassInfoSent(),
              SampleClassInfo(std::stoul(grantIdsAfter[0]), std::stoul(grantIdsAfter[1])));
  }
  // The same for the student: after a refused enrolment this is the only call made, yet name and
  // phone must be there without a new question to the SSO.
  if (made("GET /pellum/add")) {
    EXPECT_EQ(UserInfoSent(), kSampleUserInfo);
  }
  // In all three branches the newest log row ends at 1; they differ in whether the failed run's
  // row is absent, left at 0 beside a new one, or reused.
  switch (c.next) {
    case After::kStoredNow:
      EXPECT_EQ(Column(kLogSuccess), std::vector<std::string>{"1"});
      break;
    case After::kAFurtherLogRow:
      EXPECT_EQ(Column(kLogSuccess), (std::vector<std::string>{"0", "1"}));
      break;
    case After::kSameRows:  // the same grants, the same log row, now successful
      EXPECT_EQ(grantIdsAfter, grantIds);
      EXPECT_EQ(Column(kLogSuccess), std::vector<std::string>{"1"});
      // True for the class_creation case alone: the sso case sent no class list the first time,
      // and the later ones do not send it a second time.
      if (!classInfoBefore.empty() && made("POST /edu/automatic")) {
        EXPECT_EQ(ClassInfoSent(), classInfoBefore);  // the same open_course_id values
      }
      break;
  }

  // And once more: done, nothing sent.
  Fake().ClearRequests();
  publications_.Clear();
  ASSERT_TRUE(Repository().AddUserCourseFromOrder(SampleOrder()).ok());
  EXPECT_THAT(RequestPaths(), IsEmpty());
  EXPECT_THAT(publications_.Attempts(), IsEmpty());
  EXPECT_EQ(Column("SELECT count(*) FROM user_course"), std::vector<std::string>{"2"});
}

const std::vector<std::string> kNone;
const std::vector<std::string> kZero = {"0"};
// The kTo lists end with the last call the failing delivery makes, whether that call failed or a
// database step after it did.
const std::vector<std::string> kToPackages = {"GET /edu/outline", "GET /pellum/find"};
const std::vector<std::string> kToSso = {"GET /edu/outline", "GET /pellum/find", "GET /sso/users"};
const std::vector<std::string> kToClasses = {"GET /edu/outline", "GET /pellum/find",
                                             "GET /sso/users", "POST /edu/automatic"};
// The kFrom lists begin with the first call still owed. A failed call stands in both kinds, as it
// has to be made again: when the packages fail, /pellum/find ends kToPackages and starts
// kFromPackages.
const std::vector<std::string> kFromPackages = {"GET /pellum/find", "GET /sso/users",
                                                "POST /edu/automatic", "GET /pellum/add"};
const std::vector<std::string> kFromSso = {"GET /sso/users", "POST /edu/automatic",
                                           "GET /pellum/add"};

// The cases follow the order of the workflow, so the expectations grow from one to the next: first
// calls, then the log row, then the grants, then the later calls. A step moved in the workflow
// shifts the values of its neighbours too.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, WorkflowFailureTest,
    ::testing::Values(
        FailureCase{"duplicate_check",
                    [](auto&, auto& db, auto&, auto&) {
                      // With the table gone the very first query fails, before any outside call,
                      // so the next delivery is a full run.
                      ASSERT_TRUE(
                          db.Exec(db.master, "RENAME TABLE user_course TO user_course_off").ok());
                    },
                    "user_course", kNone, kNone, 0, After::kStoredNow, kFullRun},
        FailureCase{"outline",
                    [](auto&, auto&, auto& fake, auto&) {
                      Reply(fake, kOutlinePath, R"({"code":3,"message":"outline down"})");
                    },
                    "outline down",
                    {"GET /edu/outline"},
                    kNone,
                    0,
                    After::kStoredNow,
                    kFullRun},
        FailureCase{"packages",
                    [](auto&, auto&, auto& fake, auto&) {
                      // The outline had been answered and recorded, so the next delivery starts at
                      // the packages and asks for no outline.
                      Reply(fake, kFindPath, R"({"retcode":4,"message":"pellum down"})");
                    },
                    "pellum down", kToPackages, kNone, 0, After::kStoredNow, kFromPackages},
        FailureCase{"log_insert",
                    [](auto&, auto& db, auto&, auto&) {
                      // The log row is written after the packages and before the student is looked
                      // up. Its failure leaves no rows, yet both earlier answers are kept and only
                      // the calls from the SSO on remain.
                      Trigger(db, "BEFORE INSERT ON user_course_log", "log refused");
                    },
                    "log refused", kToPackages, kNone, 0, After::kStoredNow, kFromSso},
        FailureCase{"grants_insert",
                    [](auto&, auto& db, auto&, auto&) {
                      // The log row is already stored when the grants are refused, and it is not
                      // taken back. The next delivery does not reuse it but writes its own, which
                      // gives 0 and then 1.
                      Trigger(db, "BEFORE INSERT ON user_course", "grants refused");
                    },
                    "grants refused", kToPackages, kZero, 0, After::kAFurtherLogRow,
                    kFromSso},
        FailureCase{"sso",
                    [](auto&, auto&, auto& fake, auto&) {
                      // From here on both grants and the log row exist before the failure, so the
                      // next delivery must work on those rows and insert none.
                      Reply(fake, kSsoPath, R"({"code":5,"message":"sso down"})");
                    },
                    "sso down", kToSso, kZero, 2, After::kSameRows, kFromSso},
        FailureCase{"class_creation",
                    [](auto&, auto&, auto& fake, auto&) {
                      // The student's data is among the recorded answers, so only class creation
                      // and enrolment are left.
                      Reply(fake, kAutomaticPath, R"({"code":6,"message":"classes refused"})");
                    },
                    "classes refused", kToClasses, kZero, 2, After::kSameRows,
                    {"POST /edu/automatic", "GET /pellum/add"}},
        FailureCase{"enrolment",
                    [](auto&, auto&, auto& fake, auto&) {
                      // Classes that were created must not be created twice, so the enrolment is
                      // the only call repeated.
                      Reply(fake, kAddPath, R"({"retcode":7,"message":"enrolment refused"})");
                    },
                    "enrolment refused", kFullRun, kZero, 2, After::kSameRows,
                    {"GET /pellum/add"}},
        FailureCase{"status_publication",
                    [](auto&, auto&, auto&, auto& publications) {
                      // All five calls had succeeded. The next delivery sends nothing outside,
                      // publishes the status again and marks the log row.
                      publications.FailWith(absl::UnavailableError("publish failed."));
                    },
                    "publish failed.", kFullRun, kZero, 2, After::kSameRows, kNone},
        FailureCase{"log_mark",
                    [](auto&, auto& db, auto&, auto&) {
                      // The update that sets is_success is refused after the publication. That
                      // publication is already recorded, so the next delivery only marks the row.
                      Trigger(db, "BEFORE UPDATE ON user_course_log", "mark refused");
                    },
                    "mark refused", kFullRun, kZero, 2, After::kSameRows, kNone, false}),
    [](const auto& info) { return std::string(info.param.step); });

// Compares the whole message, where the cases above only look for a part of it: no prefix may be
// added, and text outside ASCII must survive. For the publication even the status code has to be
// the same.
TEST_F(WorkflowTest, AFailedStepsErrorComesUpUnchanged) {
  Reply(Fake(), kAutomaticPath, R"({"code":6,"message":"班级创建失败: K1"})");
  auto failed = Repository().AddUserCourseFromOrder(SampleOrder());
  EXPECT_EQ(failed.status().message(), "班级创建失败: K1");
  publications_.FailWith(absl::UnavailableError("publish failed."));
  SetDefaultReplies();
  // Resumes at class creation, which now succeeds, and so gets as far as the publication, the
  // second error to be passed up.
  failed = Repository().AddUserCourseFromOrder(SampleOrder());
  EXPECT_EQ(failed.status(), absl::UnavailableError("publish failed."));
}

// ---- edge cases

TEST_F(WorkflowTest, GrantsWithoutAnyLogRowCountAsDone) {
  // A grant for K1 alone, while the sample order also has K2: one grant of the order is enough for
  // it to count as done. No log row is written afterwards to make up for the absent one.
  ASSERT_TRUE(Db().Exec(Db().master,
                        "INSERT INTO user_course (sso_id, kh_size_coding, order_sn) "
                        "VALUES (7001, 'K1', 'SN-1')")
                  .ok());
  auto result = Repository().AddUserCourseFromOrder(SampleOrder());
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_TRUE(*result);
  EXPECT_THAT(RequestPaths(), IsEmpty());
  EXPECT_THAT(publications_.Attempts(), IsEmpty());
  EXPECT_THAT(Column("SELECT id FROM user_course_log"), IsEmpty());
}

// With an empty order number the duplicate check is not limited to one order, so the grants stored
// under SN-0 for the same student end the delivery before its first call.
TEST_F(WorkflowTest, WithoutAnOrderNumberAnyGrantOfTheStudentCountsAsDone) {
  ASSERT_TRUE(Repository().AddUserCourseFromOrder(SampleOrder("SN-0")).ok());
  Fake().ClearRequests();
  publications_.Clear();
  auto result = Repository().AddUserCourseFromOrder(SampleOrder(""));
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_THAT(RequestPaths(), IsEmpty());
  EXPECT_THAT(publications_.Attempts(), IsEmpty());
  EXPECT_EQ(Column("SELECT count(*) FROM user_course"), std::vector<std::string>{"2"});
}

// No grant marks such an order as done; its recorded steps do, so a redelivery sends
// nothing again.
TEST_F(WorkflowTest, AnOrderWithoutCodesLogsSendsEmptyListsOnce) {
  Order order = SampleOrder();
  order.KhSizeCoding.clear();
  // An empty object stands for an outline with no templates. The five calls are made all the same,
  // each list written as [] and not left out.
  Reply(Fake(), kOutlinePath, R"({"code":0,"data":{}})");
  ASSERT_TRUE(Repository().AddUserCourseFromOrder(order).ok());
  ASSERT_EQ(RequestPaths(), kFullRun);
  const auto requests = Fake().Requests();
  EXPECT_EQ(requests[0].query, "kh_size_coding=");
  EXPECT_EQ(ParseQuery(requests[1].query)["template_id"], "[]");
  EXPECT_EQ(ClassInfoSent(), "[]");
  EXPECT_EQ(UserInfoSent(), "[]");
  Fake().ClearRequests();
  ASSERT_TRUE(Repository().AddUserCourseFromOrder(order).ok());
  EXPECT_THAT(RequestPaths(), IsEmpty());
  EXPECT_THAT(Column("SELECT id FROM user_course"), IsEmpty());
  EXPECT_THAT(Rows("SELECT kh_size_coding, is_success FROM user_course_log"),
              ElementsAre(ElementsAre("", "1")));
  EXPECT_THAT(publications_.Attempts(), ElementsAre("SN-1"));
}

// The order yields two grants for K1, and each gets both of K1's templates: four entries. The text
// t-x becomes template 0 and so finds package 77 under the key "0"; for 101 the package is the
// string "5001", not a number, and counts as none.
TEST_F(WorkflowTest, RepliesOfOddShapesStillOpenTheOrder) {
  // A code twice, a template that is not a number, a template listed twice, one without a
  // package, an SSO reply without the student.
  Order order = SampleOrder();
  order.KhSizeCoding = {"K1", "K1"};
  Reply(Fake(), kOutlinePath, R"({"code":0,"data":{"K1":["t-x","101"],"K2":["101"]}})");
  Reply(Fake(), kFindPath, R"({"retcode":0,"data":{"0":77,"101":"5001"}})");
  Reply(Fake(), kSsoPath, R"({"code":0,"data":{"7002":{"real_name":"Other"}}})");
  ASSERT_TRUE(Repository().AddUserCourseFromOrder(order).ok());
  // The templates are passed on as the outline gave them, t-x included and 101 twice. The second
  // 101 comes from K2, which the order does not contain: this list follows the reply, the class
  // list follows the order.
  EXPECT_EQ(ParseQuery(Fake().Requests()[1].query)["template_id"], "[t-x,101,101]");
  const std::string entry =
      R"(,"created_at":1600000000,"sku_id":"sku-9","type":3,"operator":"E042"})";
  EXPECT_EQ(ClassInfoSent(),
            R"([{"sso_id":7001,"kh_size_coding":"K1","open_course_id":1,"template_id":0,)"
            R"("class_id":77)" +
                entry +
                R"(,{"sso_id":7001,"kh_size_coding":"K1","open_course_id":1,"template_id":101,)"
                R"("class_id":0)" +
                entry +
                R"(,{"sso_id":7001,"kh_size_coding":"K1","open_course_id":2,"template_id":0,)"
                R"("class_id":77)" +
                entry +
                R"(,{"sso_id":7001,"kh_size_coding":"K1","open_course_id":2,"template_id":101,)"
                R"("class_id":0)" +
                entry + "]");
  // A student absent from the SSO reply leaves name and phone empty, but an entry with a package
  // still carries the order's sso_id. Only an entry without a package has sso_id 0.
  const std::string filled = R"({"package_id":77,"username":"","phone":"","sso_id":7001})";
  const std::string empty = R"({"package_id":0,"username":"","phone":"","sso_id":0})";
  EXPECT_EQ(UserInfoSent(), "[" + filled + "," + empty + "," + filled + "," + empty + "]");
}

// An array where an object keyed by code is expected is read as no templates and not as an error.
// The two grants are still stored, since they come from the codes of the order and not from the
// outline.
TEST_F(WorkflowTest, OutlineDataThatIsNoObjectGivesEmptyLists) {
  Reply(Fake(), kOutlinePath, R"({"code":0,"data":["101"]})");
  ASSERT_TRUE(Repository().AddUserCourseFromOrder(SampleOrder()).ok());
  EXPECT_EQ(ParseQuery(Fake().Requests()[1].query)["template_id"], "[]");
  EXPECT_EQ(ClassInfoSent(), "[]");
  EXPECT_EQ(UserInfoSent(), "[]");
  EXPECT_EQ(Column("SELECT count(*) FROM user_course"), std::vector<std::string>{"2"});
}

// ---- a delivery that finds the order held by another

TEST_F(WorkflowTest, ADeliveryWaitsForTheHolderAndStopsWaitingOnlyWhenTheProcessStops) {
  // Named locks are server-wide: an order number no other test suite uses.
  const Order order = SampleOrder("SN-LOCK-WF");
  const std::string busy = "order SN-LOCK-WF of sso_id 7001 is being opened by another delivery";
  // A registry of this test alone, handed to the repository through the seams, so that the test
  // itself can be the other holder within the process.
  OrderLocks locks;
  // Atomic because the test sets it while a delivery on another thread reads it.
  std::atomic<bool> stopping = false;
  WorkflowSeams seams = Seams();
  seams.orderLocks = &locks;
  seams.lockPoll = std::chrono::milliseconds(50);
  seams.stopping = [&stopping] { return stopping.load(); };
  // launch::async forces a thread of its own; a deferred task would not start until get() and
  // wait_for could not report a timeout. The task uses order and seams by reference, so they are
  // declared earlier and outlive the future, whose destructor waits for the task.
  const auto deliver = [&] {
    return std::async(std::launch::async, [&] {
      return userCourseRepository(seams).AddUserCourseFromOrder(order);
    });
  };
  {
    // The named lock held on another connection, as another process would hold it: the
    // delivery waits round after round, and only a stop ends the wait.
    auto other =
        mysql::EngineGroup::Create({.master_dsn = Db().MasterDsn(), .slave_dsn = Db().SlaveDsn()});
    // The name comes from the same function and the same student and order as the delivery's own
    // lock, otherwise the two would not meet. The lock belongs to the connection that took it, so
    // it must come from a second engine group.
    auto held = mysql::NamedLock::Acquire(*other, OrderLockName(7001, "SN-LOCK-WF"), 0);
    ASSERT_TRUE(held.ok()) << held.status();
    auto waiting = deliver();
    // A timeout is the wanted result here: after 2.5 seconds the delivery has neither given up nor
    // gone ahead.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(2500)), std::future_status::timeout);
    // Set while the lock is still held, so the return of get() can only be due to the stop. The
    // error names the order and the student.
    stopping = true;
    EXPECT_EQ(waiting.get().status(), absl::UnavailableError(busy));
  }
  EXPECT_THAT(RequestPaths(), IsEmpty());
  EXPECT_THAT(Column("SELECT id FROM user_course_log"), IsEmpty());
  EXPECT_THAT(Column("SELECT runs FROM user_course_progress"), IsEmpty());  // no run counted

  // Held in this process: the waiter takes the order over as soon as it is released.
  stopping = false;
  // Now the holder sits in the process registry, and the named lock was released at the end of the
  // block above.
  std::optional<OrderLocks::Guard> held = locks.TryLock({7001, "SN-LOCK-WF"}, {});
  auto waiting = deliver();
  // 300 ms is six times the poll interval of 50 ms, long enough for a waiter that ignored the
  // holder to have finished or failed.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  held.reset();
  auto result = waiting.get();
  ASSERT_TRUE(result.ok()) << result.status();
  EXPECT_EQ(Column("SELECT count(*) FROM user_course"), std::vector<std::string>{"2"});
  // One run, not two: the delivery that was stopped while waiting used up none of the order's
  // runs.
  EXPECT_EQ(Column("SELECT runs FROM user_course_progress"), std::vector<std::string>{"1"});
}

// ---- the runs of an order

TEST_F(WorkflowTest, AnOrderRunsThreeTimesAtMostThenItIsGivenUpOnce) {
  Reply(Fake(), kAutomaticPath, R"({"code":6,"message":"classes refused"})");
  int givenUp = 0;
  // Captured by reference below, so the test can first refuse the dead letter and later accept it.
  absl::Status deadLetter = absl::UnavailableError("no nsqd");
  // Stands in for publishing the dead letter and counts how often it is asked to. Its result
  // decides whether the order is closed or kept for another delivery.
  const auto giveUp = [&](const absl::Status&) {
    ++givenUp;
    return deadLetter;
  };
  const userCourseRepository repository = Repository();
  std::vector<Verdict> verdicts;
  // The first two runs fail and ask for a retry without calling giveUp. The third is the last one
  // allowed, so it calls giveUp, which is refused, and the verdict stays kRetry.
  for (int delivery = 1; delivery <= 3; ++delivery) {
    verdicts.push_back(repository.DeliverOrder(SampleOrder(), giveUp).verdict);
  }
  // The third run failed and its dead letter was refused: kept for a delivery that only
  // gives it up.
  EXPECT_THAT(verdicts, ElementsAre(Verdict::kRetry, Verdict::kRetry, Verdict::kRetry));
  EXPECT_EQ(givenUp, 1);
  EXPECT_EQ(Column("SELECT runs FROM user_course_progress"), std::vector<std::string>{"3"});
  // The outline, packages and student were asked once; the failing call three times.
  EXPECT_EQ(RequestPaths(), (std::vector<std::string>{
                                "GET /edu/outline", "GET /pellum/find", "GET /sso/users",
                                "POST /edu/automatic", "POST /edu/automatic",
                                "POST /edu/automatic"}));

  Fake().ClearRequests();
  SetDefaultReplies();  // mended too late: the order has had its runs
  deadLetter = absl::OkStatus();
  // The fourth delivery makes no run, although class creation would now succeed: it only offers
  // the dead letter again. Its status is OK because it describes the giving up, not the failure of
  // the order.
  const DeliveryOutcome given = repository.DeliverOrder(SampleOrder(), giveUp);
  EXPECT_EQ(given.verdict, Verdict::kGivenUp);
  EXPECT_TRUE(given.status.ok());
  EXPECT_EQ(givenUp, 2);
  EXPECT_THAT(RequestPaths(), IsEmpty());
  // Later copies find it given up: nothing is run or published again.
  EXPECT_EQ(repository.DeliverOrder(SampleOrder(), giveUp).verdict, Verdict::kEnded);
  EXPECT_EQ(givenUp, 2);
  EXPECT_THAT(RequestPaths(), IsEmpty());
  // Three failed runs share one log row, which stays at 0, and a given-up order never has its
  // status published.
  EXPECT_EQ(Column(kLogSuccess), std::vector<std::string>{"0"});
  EXPECT_THAT(publications_.Attempts(), IsEmpty());
}

// Without the progress table a run cannot be counted, so none is started. Otherwise an outage
// could use up the runs of an order that was never tried.
TEST_F(WorkflowTest, ADeliveryThatCannotReachTheDatabaseRunsNothingAndKeepsTheOrder) {
  ASSERT_TRUE(Db().Exec(Db().master, "RENAME TABLE user_course_progress TO progress_off").ok());
  int givenUp = 0;
  const auto giveUp = [&](const absl::Status&) {
    ++givenUp;
    return absl::OkStatus();
  };
  // Four deliveries, one more than the runs an order may have: had they been counted, the last
  // would have given the order up.
  for (int delivery = 1; delivery <= 4; ++delivery) {
    const DeliveryOutcome outcome = Repository().DeliverOrder(SampleOrder(), giveUp);
    EXPECT_EQ(outcome.verdict, Verdict::kRetry);
    EXPECT_THAT(std::string(outcome.status.message()), ::testing::HasSubstr("user_course_progress"));
  }
  ASSERT_TRUE(Db().Exec(Db().master, "RENAME TABLE progress_off TO user_course_progress").ok());
  EXPECT_EQ(givenUp, 0);
  EXPECT_THAT(RequestPaths(), IsEmpty());
  // Back, the database sees the order's first run.
  EXPECT_EQ(Repository().DeliverOrder(SampleOrder(), giveUp).verdict, Verdict::kOpened);
  EXPECT_EQ(RequestPaths(), kFullRun);
}

}  // namespace
}  // namespace tavrin::repositorires::testing
