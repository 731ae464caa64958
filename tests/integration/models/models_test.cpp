#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "common/mysql/engine_group.hpp"
#include "models/user_course.hpp"
#include "models/user_course_log.hpp"
#include "platform/sql/event_loops.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin::models {
namespace {

using platform::sql::Wait;

std::string Message(const absl::Status& status) { return std::string(status.message()); }

UserCourse Grant(uint32_t sso, std::string code, std::string order = "ORD-1") {
  UserCourse course;
  course.SsoId = sso;
  course.KhSizeCoding = std::move(code);
  course.OrderSn = std::move(order);
  course.Type = 2;
  course.Source = 3;
  course.StartTime = 1700000000;
  course.EndTime = 1731536000;
  course.SkuId = "sku-9";
  course.SellGoodsCoding = "货品-1";
  course.CreatedBy = "E1001";
  course.CreatedAt = 1699999999;
  return course;
}

bool Same(const UserCourse& a, const UserCourse& b) {
  return std::tie(a.Id, a.SsoId, a.KhSizeCoding, a.OrderSn, a.Type, a.Source, a.StartTime,
                  a.EndTime, a.SkuId, a.SellGoodsCoding, a.CreatedBy, a.CreatedAt) ==
         std::tie(b.Id, b.SsoId, b.KhSizeCoding, b.OrderSn, b.Type, b.Source, b.StartTime,
                  b.EndTime, b.SkuId, b.SellGoodsCoding, b.CreatedBy, b.CreatedAt);
}

// Master and slave are two separate databases: where a row lands, and where a
// read finds it, shows which engine ran the statement.
class ModelsTest : public testing::Test {
 protected:
  void SetUp() override {
    auto env = testdb::TestDb::FromEnv();
    if (!env) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
    auto isolated = env->Isolated("models");
    ASSERT_TRUE(isolated.ok()) << isolated.status();
    db_ = *isolated;
    mysql::engineGroup =
        mysql::EngineGroup::Create({.master_dsn = db_.MasterDsn(), .slave_dsn = db_.SlaveDsn()});
  }
  void TearDown() override { mysql::engineGroup.reset(); }

  // Inserts a grant straight into one database (the slave stands for replication).
  void Seed(const std::string& database, const UserCourse& c) {
    ASSERT_TRUE(db_.Exec(database,
                         "INSERT INTO user_course (sso_id, kh_size_coding, order_sn, type, source, "
                         "start_time, end_time, sku_id, sell_goods_coding, created_by, created_at) "
                         "VALUES (" +
                             std::to_string(c.SsoId) + ",'" + c.KhSizeCoding + "','" + c.OrderSn +
                             "'," + std::to_string(c.Type) + "," + std::to_string(c.Source) + "," +
                             std::to_string(c.StartTime) + "," + std::to_string(c.EndTime) + ",'" +
                             c.SkuId + "','" + c.SellGoodsCoding + "','" + c.CreatedBy + "'," +
                             std::to_string(c.CreatedAt) + ")")
                    .ok());
  }
  int64_t Rows(const std::string& database, const std::string& table) {
    return db_.QueryInt(database, "SELECT COUNT(*) FROM " + table).value();
  }

  testdb::TestDb db_;
};

TEST_F(ModelsTest, AddUserCourseLogWritesEveryColumnOnTheMasterAndTheId) {
  UserCourseLog log;
  log.SsoId = 7;
  log.KhSizeCoding = "K1,K2";
  log.OrderSn = "ORD-1";
  log.Type = 0;
  log.Source = 1;
  log.SkuId = "";
  log.GoodsName = "";  // written as '', not left to a default
  log.IsSuccess = 0;
  log.OrderCreatedAt = 1700000000;
  auto count = log.AddUserCourseLog();
  ASSERT_TRUE(count.ok()) << count.status();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(log.Id, 1u);
  EXPECT_EQ(Rows(db_.slave, "user_course_log"), 0);
  auto row = db_.Query(db_.master,
                       "SELECT id, sso_id, kh_size_coding, order_sn, type, source, sku_id, "
                       "goods_name, is_success, order_created_at FROM user_course_log");
  ASSERT_TRUE(row.ok());
  ASSERT_EQ(row->size(), 1u);
  std::vector<std::string> values;
  for (const auto& v : row->front()) values.push_back(v.value_or("NULL"));
  EXPECT_THAT(values, testing::ElementsAre("1", "7", "K1,K2", "ORD-1", "0", "1", "", "", "0",
                                           "1700000000"));

  UserCourseLog second = log;
  second.Id = 0;
  ASSERT_TRUE(second.AddUserCourseLog().ok());
  EXPECT_EQ(second.Id, 2u);
  UserCourseLog explicit_id = log;
  explicit_id.Id = 40;
  ASSERT_TRUE(explicit_id.AddUserCourseLog().ok());
  EXPECT_EQ(explicit_id.Id, 40u);
  EXPECT_EQ(db_.QueryInt(db_.master, "SELECT MAX(id) FROM user_course_log").value(), 40);
}

TEST_F(ModelsTest, UpdateStatusByIdSetsOnlyIsSuccess) {
  UserCourseLog log;
  log.SsoId = 7;
  log.OrderSn = "ORD-1";
  ASSERT_TRUE(log.AddUserCourseLog().ok());
  const UserCourseLog before = log;
  UserCourseLog other;  // the record it is called on plays no part
  EXPECT_EQ(other.UpdateStatusByID(log.Id).value(), 1);
  EXPECT_EQ(other.UpdateStatusByID(log.Id).value(), 0);  // already 1: nothing changed
  EXPECT_EQ(other.UpdateStatusByID(999).value(), 0);
  EXPECT_EQ(db_.QueryInt(db_.master, "SELECT is_success FROM user_course_log").value(), 1);
  EXPECT_EQ(db_.QueryInt(db_.master, "SELECT sso_id FROM user_course_log").value(), 7);
  EXPECT_EQ(log.IsSuccess, before.IsSuccess);
}

TEST_F(ModelsTest, AddMultiUserCourseInsertsAllWithDistinctIdsInOrder) {
  std::vector<UserCourse> courses = {Grant(7, "K1"), Grant(7, "K2"), Grant(7, "K3")};
  InsertResult result = AddMultiUserCourse(courses);
  ASSERT_TRUE(result.status.ok()) << result.status;
  EXPECT_EQ(result.count, 3);
  EXPECT_EQ(courses[0].Id, 1u);
  EXPECT_EQ(courses[1].Id, 2u);
  EXPECT_EQ(courses[2].Id, 3u);
  EXPECT_EQ(Rows(db_.master, "user_course"), 3);
  EXPECT_EQ(Rows(db_.slave, "user_course"), 0);
  auto master = mysql::engineGroup->Master().Acquire();
  ASSERT_TRUE(master.ok()) << master.status();
  auto stored = GetOrderUserCourses(7, "ORD-1", *master);
  ASSERT_TRUE(stored.ok()) << stored.status();
  ASSERT_EQ(stored->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(Same((*stored)[i], courses[i])) << i;
}

TEST_F(ModelsTest, AddMultiUserCourseOfNothingInsertsNothing) {
  std::vector<UserCourse> none;
  InsertResult result = AddMultiUserCourse(none);
  EXPECT_TRUE(result.status.ok());
  EXPECT_EQ(result.count, 0);
}

TEST_F(ModelsTest, AFailingSecondInsertLeavesNothingAndReportsOne) {
  std::vector<UserCourse> courses = {Grant(7, "K1"), Grant(7, std::string(51, 'x')),
                                     Grant(7, "K3")};
  testing::internal::CaptureStdout();
  InsertResult result = AddMultiUserCourse(courses);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(result.count, 1);
  EXPECT_EQ(Message(result.status),
            "Error 1406 (22001): Data too long for column 'kh_size_coding' at row 1");
  EXPECT_EQ(printed, Message(result.status) + "\n");
  EXPECT_EQ(Rows(db_.master, "user_course"), 0);
  EXPECT_EQ(courses[2].Id, 0u);  // never attempted
}

TEST_F(ModelsTest, CountFiltersApplyNonEmptyValuesOnTheSlave) {
  UserCourse zero = Grant(0, "K0", "ORD-0");
  zero.Type = 0;
  zero.Source = 0;
  Seed(db_.slave, zero);
  Seed(db_.slave, Grant(7, "K1", "ORD-1"));
  Seed(db_.slave, Grant(7, "K2", "ORD-1"));
  Seed(db_.slave, Grant(7, "K1", "ORD-2"));
  Seed(db_.slave, Grant(8, "K1", "ORD-3"));
  Seed(db_.master, Grant(7, "K9", "ORD-9"));  // only the master has it

  const std::pair<Condition, int64_t> cases[] = {
      {{}, 5},
      {{{"sso_id", ""}, {"source", ""}, {"type", ""}, {"order_sn", ""}, {"kh_size_coding", ""}}, 5},
      {{{"unknown", "7"}}, 5},
      {{{"sso_id", "7"}}, 3},
      {{{"sso_id", "7"}, {"order_sn", ""}}, 3},
      {{{"sso_id", "7"}, {"order_sn", "ORD-1"}}, 2},
      {{{"sso_id", "7"}, {"order_sn", "ORD-9"}}, 0},
      {{{"sso_id", "0"}}, 1},
      {{{"source", "0"}}, 1},
      {{{"type", "0"}}, 1},
      {{{"type", "2"}, {"source", "3"}}, 4},
      {{{"kh_size_coding", "K1"}}, 3},
      {{{"sso_id", "7"}, {"kh_size_coding", "K1"}}, 2},
      {{{"order_sn", "x' OR '1'='1"}}, 0},  // bound, never spliced into the statement
  };
  for (const auto& [condition, expected] : cases) {
    auto count = GetUserCourseCount(condition);
    ASSERT_TRUE(count.ok()) << count.status();
    EXPECT_EQ(*count, expected) << testing::PrintToString(condition);
  }
  EXPECT_EQ(GetUserCourseCount({{"sso_id", "7"}}, mysql::Route::kMaster).value(), 1);
}

TEST_F(ModelsTest, ACountBeforeAnInsertAndAfterItReadsTheSlave) {
  const Condition order = {{"sso_id", "7"}, {"order_sn", "ORD-1"}};
  EXPECT_EQ(GetUserCourseCount(order).value(), 0);
  std::vector<UserCourse> courses = {Grant(7, "K1")};
  ASSERT_TRUE(AddMultiUserCourse(courses).status.ok());
  EXPECT_EQ(GetUserCourseCount(order).value(), 0);  // the slave does not have it yet
  EXPECT_EQ(GetUserCourseCount(order, mysql::Route::kMaster).value(), 1);
}

TEST_F(ModelsTest, GetUserCoursePagesNewestFirstWithTheFullTotal) {
  for (int i = 1; i <= 25; ++i) Seed(db_.slave, Grant(9, "K" + std::to_string(i)));
  Seed(db_.slave, Grant(10, "other"));
  auto page = Wait(GetUserCourse({{"sso_id", "9"}}, 10, 0));
  ASSERT_TRUE(page.ok()) << page.status();
  EXPECT_EQ(page->total, 25);
  ASSERT_EQ(page->rows.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(page->rows[i].Id, 25 - i);
  UserCourse expected = Grant(9, "K25");
  expected.Id = 25;
  EXPECT_TRUE(Same(page->rows[0], expected));

  auto last = Wait(GetUserCourse({{"sso_id", "9"}}, 10, 20));
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->rows.size(), 5u);
  EXPECT_EQ(last->rows.back().Id, 1u);
  EXPECT_EQ(last->total, 25);

  auto all = Wait(GetUserCourse({}, 10, 0));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->total, 26);
  EXPECT_EQ(all->rows.front().Id, 26u);

  // An empty page still tells how many rows match.
  auto pastTheEnd = Wait(GetUserCourse({{"sso_id", "9"}}, 10, 30));
  ASSERT_TRUE(pastTheEnd.ok());
  EXPECT_TRUE(pastTheEnd->rows.empty());
  EXPECT_EQ(pastTheEnd->total, 25);
  auto none = Wait(GetUserCourse({{"sso_id", "11"}}, 10, 0));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->total, 0);
}

// While another client inserts, a page at the end of the table and its total come from one
// view: an empty page never counts more rows than lie before it, and a page that found rows
// holds every row the total leaves past its offset, up to its size.
TEST_F(ModelsTest, APageAndItsTotalComeFromOneViewWhileRowsAreInserted) {
  std::atomic<bool> inserting{true};
  std::thread inserter([&] {
    for (int i = 0; inserting; ++i) Seed(db_.slave, Grant(12, "I" + std::to_string(i)));
  });
  for (int round = 0; round < 100; ++round) {
    const int64_t offset = Rows(db_.slave, "user_course");
    const absl::StatusOr<UserCoursePage> page = Wait(GetUserCourse({{"sso_id", "12"}}, 10, offset));
    ASSERT_TRUE(page.ok()) << page.status();
    if (page->rows.empty()) {
      EXPECT_LE(page->total, offset) << "round " << round;
    } else {
      EXPECT_EQ(static_cast<int64_t>(page->rows.size()),
                std::min<int64_t>(10, page->total - offset))
          << "round " << round;
    }
  }
  inserting = false;
  inserter.join();
}

TEST_F(ModelsTest, GetUserCourseBySsoIdReadsAllGrantsOfOneStudent) {
  Seed(db_.slave, Grant(4294967, "K1"));
  Seed(db_.slave, Grant(4294967, "K2"));
  Seed(db_.slave, Grant(5, "K3"));
  auto rows = Wait(GetUserCourseBySsoId(4294967));
  ASSERT_TRUE(rows.ok()) << rows.status();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].KhSizeCoding, "K1");
  EXPECT_EQ((*rows)[1].SellGoodsCoding, "货品-1");
  auto none = Wait(GetUserCourseBySsoId(6));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(ModelsTest, OrderLogsComeFromTheMasterNewestFirst) {
  for (int i = 0; i < 3; ++i) {
    UserCourseLog log;
    log.SsoId = 7;
    log.OrderSn = i < 2 ? "ORD-1" : "ORD-2";
    log.GoodsName = "try " + std::to_string(i);
    ASSERT_TRUE(log.AddUserCourseLog().ok());
  }
  auto master = mysql::engineGroup->Master().Acquire();
  ASSERT_TRUE(master.ok()) << master.status();
  auto logs = GetOrderLogs(7, "ORD-1", *master);
  ASSERT_TRUE(logs.ok()) << logs.status();
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_EQ((*logs)[0].GoodsName, "try 1");
  EXPECT_EQ((*logs)[1].Id, 1u);
}

// Order numbers and course codes are identifiers: every lookup matches them exactly, on
// the schema's binary columns and on tables made with the server's default collation,
// which ignores case and accents and pads trailing blanks.
class ExactIdentifiersTest : public ModelsTest, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    ModelsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const bool serverDefault = GetParam();
    for (const std::string& database : {db_.master, db_.slave}) {
      for (const char* table : {"user_course", "user_course_log"}) {
        if (!serverDefault) continue;
        const std::string sql =
            std::string("ALTER TABLE ") + table + " CONVERT TO CHARACTER SET utf8mb4";
        ASSERT_TRUE(db_.Exec(database, sql).ok());
      }
      EXPECT_EQ(db_.QueryInt(database,
                             "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE "
                             "TABLE_SCHEMA = DATABASE() AND COLLATION_NAME = 'utf8mb4_nopad_bin' "
                             "AND COLUMN_NAME IN ('order_sn', 'kh_size_coding')")
                    .value(),
                serverDefault ? 0 : 4);
    }
  }
};

TEST_P(ExactIdentifiersTest, OrderNumbersAndCourseCodesMatchExactly) {
  for (const std::string& database : {db_.master, db_.slave}) {
    Seed(database, Grant(123, "KH-1001", "ORD-1001"));
  }
  UserCourseLog log;
  log.SsoId = 123;
  log.OrderSn = "ORD-1001";
  ASSERT_TRUE(log.AddUserCourseLog().ok());

  auto master = mysql::engineGroup->Master().Acquire();
  ASSERT_TRUE(master.ok()) << master.status();
  for (const std::string order : {"ORD-1001", "ord-1001", "ORD-1001 ", "ÖRD-1001", "ORD-1001\t"}) {
    SCOPED_TRACE("order number '" + order + "'");
    const int64_t expected = order == "ORD-1001" ? 1 : 0;
    const Condition duplicate = {{"sso_id", "123"}, {"order_sn", order}};
    EXPECT_EQ(GetUserCourseCount(duplicate, mysql::Route::kMaster).value(), expected);
    EXPECT_EQ(Wait(GetUserCourse(duplicate, 10, 0)).value().total, expected);
    EXPECT_EQ(GetOrderUserCourses(123, order, *master).value().size(),
              static_cast<size_t>(expected));
    EXPECT_EQ(GetOrderLogs(123, order, *master).value().size(), static_cast<size_t>(expected));
  }
  for (const std::string code : {"KH-1001", "kh-1001", "KH-1001 ", "KH-1001\u00a0"}) {
    SCOPED_TRACE("course code '" + code + "'");
    const int64_t expected = code == "KH-1001" ? 1 : 0;
    EXPECT_EQ(GetUserCourseCount({{"sso_id", "123"}, {"kh_size_coding", code}}).value(), expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Collations, ExactIdentifiersTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "ServerDefault" : "Schema"; });

// The workflow's statements on the one master connection that holds its order lock: they
// see each other's rows at once, and no further connection is opened.
TEST_F(ModelsTest, OperationsOnAHeldMasterConnectionUseThatConnectionAlone) {
  auto master = mysql::engineGroup->Master().Acquire();
  ASSERT_TRUE(master.ok()) << master.status();
  const Condition order{{"sso_id", "7"}, {"order_sn", "ORD-1"}};
  EXPECT_EQ(GetUserCourseCount(order, *master).value(), 0);
  UserCourseLog log;
  log.SsoId = 7;
  log.OrderSn = "ORD-1";
  ASSERT_EQ(log.AddUserCourseLog(*master).value(), 1);
  std::vector<UserCourse> courses = {Grant(7, "K1"), Grant(7, "K2")};
  InsertResult inserted = AddMultiUserCourse(courses, *master);
  ASSERT_TRUE(inserted.status.ok()) << inserted.status;
  EXPECT_EQ(inserted.count, 2);
  EXPECT_EQ(courses[1].Id, 2u);
  EXPECT_EQ(GetUserCourseCount(order, *master).value(), 2);
  EXPECT_EQ(UserCourseLog{}.UpdateStatusByID(log.Id, *master).value(), 1);
  EXPECT_EQ(db_.QueryInt(db_.master, "SELECT is_success FROM user_course_log").value(), 1);
  EXPECT_EQ(Rows(db_.slave, "user_course"), 0);
  EXPECT_EQ(mysql::engineGroup->Master().Stats().open, 1);
}

// A failed transaction on the held connection is rolled back and leaves the connection, and
// the session state it carries (a named lock), in place.
TEST_F(ModelsTest, AFailedTransactionOnAHeldConnectionKeepsItsSession) {
  auto master = mysql::engineGroup->Master().Acquire();
  ASSERT_TRUE(master.ok()) << master.status();
  ASSERT_TRUE(master->Query("SELECT GET_LOCK('models-held', 0)").ok());
  std::vector<UserCourse> courses = {Grant(7, "K1"), Grant(4294967295u, "K2")};
  testing::internal::CaptureStdout();
  InsertResult result = AddMultiUserCourse(courses, *master);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(result.status.ok());
  EXPECT_EQ(result.count, 1);
  EXPECT_EQ(Rows(db_.master, "user_course"), 0);
  auto held = master->Query("SELECT IS_USED_LOCK('models-held') = CONNECTION_ID()");
  ASSERT_TRUE(held.ok()) << held.status();
  EXPECT_EQ(platform::sql::AsSigned(held->front().front()), 1);
}

TEST_F(ModelsTest, AValueBeyondTheColumnRangeIsTheDatabasesError) {
  std::vector<UserCourse> courses = {Grant(4294967295u, "K1")};
  testing::internal::CaptureStdout();
  InsertResult result = AddMultiUserCourse(courses);
  testing::internal::GetCapturedStdout();
  EXPECT_THAT(Message(result.status), testing::HasSubstr("Out of range value for column 'sso_id'"));
  EXPECT_EQ(result.count, 0);
}

TEST(ModelsDeadDatabaseTest, EveryOperationReturnsTheConnectionError) {
  mysql::engineGroup = mysql::EngineGroup::Create(
      {.master_dsn = "u:p@tcp(127.0.0.1:1)/m", .slave_dsn = "u:p@tcp(127.0.0.1:1)/s"});
  const auto refused = testing::StartsWith("Can't connect to server on '127.0.0.1'");
  EXPECT_THAT(Message(GetUserCourseCount({{"sso_id", "1"}}).status()), refused);
  EXPECT_THAT(Message(Wait(GetUserCourse({}, 10, 0)).status()), refused);
  EXPECT_THAT(Message(Wait(GetUserCourseBySsoId(1)).status()), refused);
  UserCourseLog log;
  EXPECT_THAT(Message(log.AddUserCourseLog().status()), refused);
  std::vector<UserCourse> courses = {Grant(1, "K1")};
  InsertResult result = AddMultiUserCourse(courses);
  EXPECT_EQ(result.count, 0);
  EXPECT_THAT(Message(result.status), refused);
  mysql::engineGroup.reset();
  EXPECT_EQ(Message(GetUserCourseCount({}).status()), "database engine group not initialised");
}

}  // namespace
}  // namespace tavrin::models
