#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/sql/mariadb.hpp"
#include "platform/sql/pool.hpp"
#include "support/testdb/testdb.hpp"

namespace platform::sql {
namespace {

using std::chrono::seconds;

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return now; }
  std::chrono::steady_clock::time_point now{};
};

class MariaDbPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    auto env = tavrin::testdb::TestDb::FromEnv();
    if (!env) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
    auto isolated = env->Isolated("sqlpool");
    ASSERT_TRUE(isolated.ok()) << isolated.status();
    db_ = *isolated;
  }

  std::unique_ptr<Pool> MakePool(PoolOptions options = {.max_open = 200, .max_idle = 5},
                                 std::shared_ptr<const StatementLog> log = nullptr) {
    return std::make_unique<Pool>(NewMariaDbConnector(db_.MasterDsn(), {}, loops_), options,
                                  loops_.Next(), clock_, log);
  }

  template <typename PoolOrLease>
  int64_t SessionOf(PoolOrLease& source) {
    auto rows = source.Query("SELECT CONNECTION_ID()");
    EXPECT_TRUE(rows.ok()) << rows.status();
    return rows.ok() ? AsSigned(rows->front().front()) : -1;
  }

  // A caller that asks `pool` for a connection and is now waiting for one; it
  // stores the session it gets in `session`.
  std::thread StartWaiter(Pool& pool, std::atomic<int64_t>& session) {
    std::thread waiter([&] { session = SessionOf(pool); });
    while (pool.Stats().waiting == 0) std::this_thread::yield();
    return waiter;
  }

  // Waits (up to 10 s) until the server has as many sessions on the database as expected.
  void ExpectSessions(int64_t expected) {
    absl::StatusOr<int64_t> sessions;
    for (int i = 0; i < 1000; ++i) {
      sessions = db_.SessionsOn(db_.master);
      if (sessions.ok() && *sessions == expected) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "sessions: " << (sessions.ok() ? std::to_string(*sessions) : "error");
  }

  tavrin::testdb::TestDb db_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  EventLoops loops_{1};
};

TEST_F(MariaDbPoolTest, ValuesRoundTripThroughBoundParameters) {
  ASSERT_TRUE(db_.Exec(db_.master,
                       "CREATE TABLE kinds (id INT AUTO_INCREMENT PRIMARY KEY, s BIGINT, "
                       "u BIGINT UNSIGNED, t TEXT, tiny TINYINT, d DOUBLE, n INT NULL)")
                  .ok());
  auto pool = MakePool();
  const std::string long_text(1000, 'x');
  const std::string texts[] = {"", "it's \"quoted\" 课货编码", long_text};
  for (const std::string& text : texts) {
    const Arg args[] = {int64_t{-9000000000}, uint64_t{18446744073709551615u},
                        std::string_view(text), int64_t{-128}};
    auto result = pool->Exec("INSERT INTO kinds (s, u, t, tiny, d) VALUES (?, ?, ?, ?, 2.5)", args);
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->affected_rows, 1);
    EXPECT_GT(result->insert_id, 0u);
  }
  auto rows = pool->Query("SELECT id, s, u, t, tiny, d, n FROM kinds ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.status();
  ASSERT_EQ(rows->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Row& row = (*rows)[i];
    EXPECT_EQ(row[0], Value(int64_t(i + 1)));
    EXPECT_EQ(row[1], Value(int64_t{-9000000000}));
    EXPECT_EQ(row[2], Value(uint64_t{18446744073709551615u}));
    EXPECT_EQ(row[3], Value(texts[i]));
    EXPECT_EQ(row[4], Value(int64_t{-128}));
    EXPECT_EQ(row[5], Value(2.5));
    EXPECT_EQ(row[6], Value(std::monostate{}));
  }
  const Arg wrong[] = {int64_t{1}};
  EXPECT_EQ(std::string(pool->Query("SELECT ? + ?", wrong).status().message()),
            "sql: expected 2 arguments, got 1");
}

TEST_F(MariaDbPoolTest, ServerErrorsComeBackAndKeepTheSession) {
  auto pool = MakePool();
  const int64_t session = SessionOf(*pool);
  auto bad = pool->Query("SELEKT 1");
  EXPECT_THAT(std::string(bad.status().message()),
              testing::StartsWith("Error 1064 (42000): You have an error in your SQL syntax"));
  auto missing = pool->Exec("INSERT INTO nowhere VALUES (1)");
  EXPECT_THAT(
      std::string(missing.status().message()),
      testing::HasSubstr("Error 1146 (42S02): Table 'sqlpool_master.nowhere' doesn't exist"));
  EXPECT_EQ(SessionOf(*pool), session);
}

TEST_F(MariaDbPoolTest, LazyConnectFailsTheFirstStatementNotTheSetUp) {
  Pool dead(NewMariaDbConnector("u:p@tcp(127.0.0.1:1)/db", {}, loops_),
            {.max_open = 200, .max_idle = 5}, loops_.Next());
  EXPECT_EQ(dead.Stats().open, 0);
  EXPECT_THAT(std::string(dead.Query("SELECT 1").status().message()),
              testing::StartsWith("Can't connect to server on '127.0.0.1'"));
  EXPECT_EQ(dead.Stats().open, 0);

  Pool malformed(NewMariaDbConnector("no slash here", {}, loops_), {}, loops_.Next());
  EXPECT_EQ(std::string(malformed.Exec("SELECT 1").status().message()),
            "invalid DSN: missing the slash separating the database name");

  Pool wrong_password(NewMariaDbConnector(db_.user + ":wrong@tcp(" + db_.host + ":" +
                                              std::to_string(db_.port) + ")/" + db_.master,
                                          {}, loops_),
                      {}, loops_.Next());
  EXPECT_THAT(wrong_password.Exec("SELECT 1").status().message(),
              testing::HasSubstr("Access denied for user 'tavrin'"));
}

TEST_F(MariaDbPoolTest, DsnProtocolAndOptionsReachTheSession) {
  const std::string credentials = db_.user + ":" + db_.password + "@";
  auto text = [](Pool& pool, const char* sql) {
    auto rows = pool.Query(sql);
    return rows.ok() ? AsText(rows->front().front()) : std::string(rows.status().message());
  };
  Pool plain(NewMariaDbConnector(db_.MasterDsn(), {}, loops_), {}, loops_.Next());
  EXPECT_EQ(text(plain, "SELECT @@character_set_client"), "utf8mb4");
  EXPECT_EQ(text(plain, "SELECT DATABASE()"), db_.master);

  Pool latin(NewMariaDbConnector(db_.MasterDsn() + "?charset=latin1&readTimeout=30s", {}, loops_),
             {}, loops_.Next());
  EXPECT_EQ(text(latin, "SELECT @@character_set_client"), "latin1");

  if (!db_.socket.empty()) {
    Pool unix(
        NewMariaDbConnector(credentials + "unix(" + db_.socket + ")/" + db_.slave, {}, loops_), {},
        loops_.Next());
    EXPECT_EQ(text(unix, "SELECT DATABASE()"), db_.slave);
  }

  ASSERT_TRUE(db_.Exec(db_.master,
                       "CREATE TABLE flags (id INT PRIMARY KEY, v INT); "
                       "INSERT INTO flags VALUES (1, 1)")
                  .ok());
  Pool found(NewMariaDbConnector(db_.MasterDsn() + "?clientFoundRows=true", {}, loops_), {},
             loops_.Next());
  EXPECT_EQ(plain.Exec("UPDATE flags SET v = 1 WHERE id = 1")->affected_rows, 0);
  EXPECT_EQ(found.Exec("UPDATE flags SET v = 1 WHERE id = 1")->affected_rows, 1);
}

TEST_F(MariaDbPoolTest, TheTwoHundredAndFirstStatementWaitsForARelease) {
  auto pool = MakePool();
  std::vector<Transaction> held;
  for (int i = 0; i < 200; ++i) {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx.ok()) << tx.status();
    held.push_back(*std::move(tx));
  }
  ExpectSessions(200);
  std::atomic<bool> done{false};
  std::thread late([&] {
    EXPECT_TRUE(pool->Query("SELECT 1").ok());
    done = true;
  });
  while (pool->Stats().waits == 0) std::this_thread::yield();
  EXPECT_FALSE(done);
  EXPECT_EQ(pool->Stats().open, 200);
  held.pop_back();  // rolled back and returned
  late.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(pool->Stats().open, 200);
  held.clear();
  EXPECT_EQ(pool->Stats().open, 5);
  ExpectSessions(5);
}

TEST_F(MariaDbPoolTest, ManyThreadsShareASmallPool) {
  ASSERT_TRUE(db_.Exec(db_.master, "CREATE TABLE hits (thread INT, n INT)").ok());
  auto pool = MakePool({.max_open = 3, .max_idle = 2});
  constexpr int kThreads = 12;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kRounds; ++n) {
        const Arg args[] = {int64_t{t}, int64_t{n}};
        if (!pool->Exec("INSERT INTO hits VALUES (?, ?)", args).ok()) ++failures;
        const Arg mine[] = {int64_t{t}};
        auto rows = pool->Query("SELECT COUNT(*) FROM hits WHERE thread = ?", mine);
        if (!rows.ok() || AsSigned(rows->front().front()) != n + 1) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool->Stats().open, 3);
  EXPECT_EQ(db_.QueryInt(db_.master, "SELECT COUNT(*) FROM hits").value(), kThreads * kRounds);
}

TEST_F(MariaDbPoolTest, AtMostFiveIdleConnectionsAreKept) {
  auto pool = MakePool();
  {
    std::vector<Lease> leases;
    for (int i = 0; i < 12; ++i) leases.push_back(*pool->Acquire());
    ExpectSessions(12);
  }
  EXPECT_EQ(pool->Stats().idle, 5);
  ExpectSessions(5);
}

TEST_F(MariaDbPoolTest, ConnectionsRetireAfterTheirMaximumLife) {
  auto pool = MakePool({.max_open = 200, .max_idle = 5, .max_life = seconds(3600)});
  const int64_t first = SessionOf(*pool);
  clock_->now += seconds(3599);
  EXPECT_EQ(SessionOf(*pool), first);
  clock_->now += seconds(1);
  const int64_t second = SessionOf(*pool);
  EXPECT_NE(second, first);
  ExpectSessions(1);
}

// A wait long enough that a test never sees it pass by a loaded machine's luck.
constexpr auto kPatient = std::chrono::hours(1);

// Runs `rounds` statements on each of `threads` threads at once; the highest
// number of open connections seen meanwhile is returned.
int Burst(Pool& pool, int threads, int rounds, std::atomic<int>& failures) {
  std::atomic<bool> running{true};
  std::atomic<int> peak{0};
  std::thread watcher([&] {
    while (running) {
      peak = std::max(peak.load(), pool.Stats().open);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      for (int n = 0; n < rounds; ++n) {
        const Arg args[] = {int64_t{t}};
        auto rows = pool.Query("SELECT ?", args);
        if (!rows.ok() || AsSigned(rows->front().front()) != t) ++failures;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  running = false;
  watcher.join();
  return std::max(peak.load(), pool.Stats().open);
}

TEST_F(MariaDbPoolTest, ABurstAboveTheIdleLimitWaitsForReleasesInsteadOfConnecting) {
  auto pool = MakePool({.max_open = 200, .max_idle = 5, .connect_wait = kPatient});
  std::atomic<int> failures{0};
  const int peak = Burst(*pool, 24, 40, failures);
  EXPECT_EQ(failures, 0);
  // Only a caller that finds nothing busy connects; everyone else is handed a
  // released connection.
  EXPECT_EQ(pool->Stats().connects, 1);
  EXPECT_EQ(peak, 1);
  EXPECT_GT(pool->Stats().handoffs, 0);
  ExpectSessions(1);
}

TEST_F(MariaDbPoolTest, ShortConnectWaitsKeepTheLimits) {
  auto pool =
      MakePool({.max_open = 3, .max_idle = 2, .connect_wait = std::chrono::milliseconds(1)});
  std::atomic<int> failures{0};
  EXPECT_LE(Burst(*pool, 16, 40, failures), 3);
  EXPECT_EQ(failures, 0);
  EXPECT_LE(pool->Stats().idle, 2);
  EXPECT_EQ(pool->Stats().in_use, 0);
  ExpectSessions(pool->Stats().idle);
}

TEST_F(MariaDbPoolTest, AReleaseGoesStraightToTheWaitingCaller) {
  auto pool = MakePool({.max_open = 200, .max_idle = 5, .connect_wait = kPatient});
  auto held = pool->Acquire();
  ASSERT_TRUE(held.ok()) << held.status();
  const int64_t session = SessionOf(*held);
  std::atomic<int64_t> waiter_session{0};
  std::thread waiter = StartWaiter(*pool, waiter_session);
  EXPECT_EQ(waiter_session, 0);
  { Lease returned = *std::move(held); }
  waiter.join();
  EXPECT_EQ(waiter_session, session);
  EXPECT_EQ(pool->Stats().connects, 1);
  EXPECT_EQ(pool->Stats().handoffs, 1);
}

TEST_F(MariaDbPoolTest, AWaitThatPassesItsBoundOpensANewConnection) {
  auto pool =
      MakePool({.max_open = 200, .max_idle = 5, .connect_wait = std::chrono::milliseconds(20)});
  auto first = pool->Acquire();
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(pool->Stats().waits, 0);  // nothing was busy: opened at once
  auto second = pool->Acquire();      // nothing will be released: opens after the wait
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_EQ(pool->Stats().waits, 1);
  EXPECT_EQ(pool->Stats().connects, 2);
  EXPECT_EQ(pool->Stats().waiting, 0);
  ExpectSessions(2);
}

TEST_F(MariaDbPoolTest, AnExpiredReleaseLetsTheWaitingCallerOpenAFreshConnection) {
  auto pool =
      MakePool({.max_open = 1, .max_idle = 5, .max_life = seconds(3600), .connect_wait = kPatient});
  auto held = pool->Acquire();
  ASSERT_TRUE(held.ok()) << held.status();
  const int64_t old_session = SessionOf(*held);
  std::atomic<int64_t> waiter_session{0};
  std::thread waiter = StartWaiter(*pool, waiter_session);
  clock_->now += seconds(3600);
  { Lease returned = *std::move(held); }  // too old: closed, its slot goes to the waiter
  waiter.join();
  EXPECT_NE(waiter_session, old_session);
  EXPECT_GT(waiter_session, 0);
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(pool->Stats().handoffs, 0);
  ExpectSessions(1);
}

TEST_F(MariaDbPoolTest, TransactionsCommitOrRollBackOnTheirOwnSession) {
  ASSERT_TRUE(db_.Exec(db_.master, "CREATE TABLE t (v INT)").ok());
  auto pool = MakePool();
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (1)").ok());
    EXPECT_EQ(db_.QueryInt(db_.master, "SELECT COUNT(*) FROM t").value(), 0);  // not yet visible
    EXPECT_EQ(AsSigned(tx->Query("SELECT COUNT(*) FROM t")->front().front()), 1);
    ASSERT_TRUE(tx->Commit().ok());
  }
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx->Exec("INSERT INTO t VALUES (2)").ok());
  }  // dropped: rolled back
  EXPECT_EQ(db_.QueryInt(db_.master, "SELECT COALESCE(SUM(v), 0) FROM t").value(), 1);
}

TEST_F(MariaDbPoolTest, StatementLogLines) {
  std::vector<std::string> lines;
  auto log =
      std::make_shared<StatementLog>("[mysql]", [&](std::string_view l) { lines.emplace_back(l); });
  auto pool = MakePool({.max_open = 2, .max_idle = 2}, log);
  const Arg args[] = {std::string_view("7"), int64_t{3}};
  ASSERT_TRUE(pool->Query("SELECT ? + ?", args).ok());
  ASSERT_TRUE(pool->Begin()->Commit().ok());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0],
              testing::MatchesRegex(R"(\[mysql\] \[info\] [0-9/]{10} [0-9:]{8}\.[0-9]{6} )"
                                    R"(\[SQL\] SELECT \? \+ \? \["7" 3\])"));
  EXPECT_THAT(lines[1], testing::EndsWith("[SQL] BEGIN"));
  EXPECT_THAT(lines[2], testing::EndsWith("[SQL] COMMIT"));
}

}  // namespace
}  // namespace platform::sql
