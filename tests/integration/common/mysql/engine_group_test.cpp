#include "common/mysql/engine_group.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include "common/mysql/named_lock.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin::mysql {
namespace {

using platform::sql::Arg;
using platform::sql::AsSigned;

class ManualClock final : public platform::sql::Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return now; }
  std::chrono::steady_clock::time_point now{};
};

class EngineGroupTest : public testing::Test {
 protected:
  void SetUp() override {
    auto env = testdb::TestDb::FromEnv();
    if (!env) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
    auto isolated = env->Isolated("engine");
    ASSERT_TRUE(isolated.ok()) << isolated.status();
    db_ = *isolated;
    // Each database says who it is, so a read shows where it ran.
    for (const std::string& database : {db_.master, db_.slave}) {
      ASSERT_TRUE(db_.Exec(database,
                           "CREATE TABLE whoami (name VARCHAR(20)); "
                           "INSERT INTO whoami VALUES ('" +
                               database + "')")
                      .ok());
    }
  }

  std::unique_ptr<EngineGroup> Group(bool show_sql = false,
                                     platform::sql::LineSink sink = nullptr) {
    EngineSettings settings{.master_dsn = db_.MasterDsn(), .slave_dsn = db_.SlaveDsn()};
    settings.show_sql = show_sql;
    return EngineGroup::Create(settings, std::move(sink));
  }

  static std::string Name(absl::StatusOr<std::vector<platform::sql::Row>> rows) {
    if (!rows.ok()) return std::string(rows.status().message());
    return platform::sql::AsText(rows->front().front());
  }

  testdb::TestDb db_;
};

TEST_F(EngineGroupTest, ReadsGoToTheSlaveWritesAndTransactionsToTheMaster) {
  auto group = Group();
  EXPECT_EQ(Name(group->Query("SELECT name FROM whoami")), db_.slave);
  EXPECT_EQ(Name(group->Query("SELECT name FROM whoami", {}, Route::kMaster)), db_.master);

  const Arg args[] = {std::string_view("written")};
  ASSERT_TRUE(group->Exec("INSERT INTO whoami VALUES (?)", args).ok());
  EXPECT_EQ(db_.QueryInt(db_.master, "SELECT COUNT(*) FROM whoami").value(), 2);
  EXPECT_EQ(db_.QueryInt(db_.slave, "SELECT COUNT(*) FROM whoami").value(), 1);

  auto tx = group->Begin();
  ASSERT_TRUE(tx.ok()) << tx.status();
  EXPECT_EQ(Name(tx->Query("SELECT name FROM whoami ORDER BY name LIMIT 1")), db_.master);
  ASSERT_TRUE(tx->Rollback().ok());
}

TEST_F(EngineGroupTest, EqualDsnsShareOneDatabaseThroughTwoPools) {
  EngineSettings settings{.master_dsn = db_.MasterDsn(), .slave_dsn = db_.MasterDsn()};
  auto group = EngineGroup::Create(settings);
  const Arg args[] = {std::string_view("both")};
  ASSERT_TRUE(group->Exec("INSERT INTO whoami VALUES (?)", args).ok());
  auto rows = group->Query("SELECT COUNT(*) FROM whoami");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(AsSigned(rows->front().front()), 2);
  EXPECT_NE(&group->Master(), &group->Slave());
}

// A maximum life too long to count in the pool's clock means connections live on;
// a life that overflowed would retire them within seconds.
TEST_F(EngineGroupTest, AHugeMaximumLifeKeepsConnections) {
  for (const int64_t life :
       {int64_t{36028797018963973}, int64_t{9223372036}, std::numeric_limits<int64_t>::max()}) {
    auto clock = std::make_shared<ManualClock>();
    EngineSettings settings{.master_dsn = db_.MasterDsn(), .slave_dsn = db_.SlaveDsn()};
    settings.max_life_seconds = life;
    auto group = EngineGroup::Create(settings, nullptr, clock);
    auto session = [&] {
      return AsSigned(group->Query("SELECT CONNECTION_ID()")->front().front());
    };
    const int64_t first = session();
    for (const std::chrono::seconds step :
         {std::chrono::seconds(10), std::chrono::seconds(std::chrono::hours(24 * 365 * 200))}) {
      clock->now += step;
      EXPECT_EQ(session(), first) << "life " << life << " s, after " << step.count() << " s more";
    }
  }
}

TEST_F(EngineGroupTest, ShowSqlWritesEachStatementOnlyWhenOn) {
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) { lines.emplace_back(line); };
  const Arg args[] = {std::string_view("7")};
  ASSERT_TRUE(Group(false, sink)->Query("SELECT name FROM whoami WHERE name <> ?", args).ok());
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(Group(true, sink)->Query("SELECT name FROM whoami WHERE name <> ?", args).ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(
      lines[0],
      testing::MatchesRegex(
          R"(\[mysql\] \[info\] [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:)"
          R"([0-9]{2}\.[0-9]{6} \[SQL\] SELECT name FROM whoami WHERE name <> \? \["7"\])"));
}

TEST_F(EngineGroupTest, NamedLockIsExclusiveUntilReleased) {
  auto group = Group();
  auto first = NamedLock::Acquire(*group, "engine-test-lock", 1);
  ASSERT_TRUE(first.ok()) << first.status();
  auto second = NamedLock::Acquire(*group, "engine-test-lock", 0);
  EXPECT_EQ(second.status().code(), absl::StatusCode::kDeadlineExceeded);
  ASSERT_TRUE(first->Release().ok());
  auto third = NamedLock::Acquire(*group, "engine-test-lock", 0);
  EXPECT_TRUE(third.ok()) << third.status();
  NamedLock moved = *std::move(third);
  EXPECT_EQ(db_.QueryInt("", "SELECT IS_FREE_LOCK('engine-test-lock')").value(), 0);
  EXPECT_TRUE(moved.Release().ok());
  EXPECT_EQ(db_.QueryInt("", "SELECT IS_FREE_LOCK('engine-test-lock')").value(), 1);
}

TEST_F(EngineGroupTest, NamedLockIsFreedWhenItsHolderGoesOutOfScope) {
  auto group = Group();
  {
    auto held = NamedLock::Acquire(*group, "engine-scope-lock", 1);
    ASSERT_TRUE(held.ok());
  }
  EXPECT_EQ(db_.QueryInt("", "SELECT IS_FREE_LOCK('engine-scope-lock')").value(), 1);
}

TEST(EngineGroupDeadTest, SetUpContactsNoDatabaseAndStatementsReturnTheConnectionError) {
  EngineSettings settings{.master_dsn = "u:p@tcp(127.0.0.1:1)/m",
                          .slave_dsn = "u:p@tcp(127.0.0.1:1)/s"};
  auto group = EngineGroup::Create(settings);
  ASSERT_NE(group, nullptr);
  EXPECT_THAT(std::string(group->Query("SELECT 1").status().message()),
              testing::StartsWith("Can't connect to server on '127.0.0.1'"));
  EXPECT_FALSE(group->Exec("SELECT 1").ok());
  EXPECT_FALSE(NamedLock::Acquire(*group, "x", 0).ok());
}

}  // namespace
}  // namespace tavrin::mysql
