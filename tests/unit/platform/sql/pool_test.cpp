#include "platform/sql/pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform::sql {
namespace {

using std::chrono::seconds;

// What the fake sessions did, shared with the test.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> commands;  // "<session id>:<sql>"
  std::atomic<int> connects{0};
  std::atomic<int> closed{0};
};

class FakeConnection final : public Connection {
 public:
  FakeConnection(int id, Journal& journal) : id_(id), journal_(journal) {}
  ~FakeConnection() override { ++journal_.closed; }

  absl::StatusOr<ExecResult> Exec(std::string_view sql, Args) override {
    Record(sql);
    if (sql == "break") {
      broken = true;
      return absl::UnavailableError("Lost connection to server during query");
    }
    return ExecResult{1, static_cast<uint64_t>(id_)};
  }
  absl::Status QueryRows(std::string_view sql, Args, RowVisitor visit) override {
    Record(sql);
    const Row row = {Value{int64_t{id_}}};
    visit(ValueRowView(row));
    return absl::OkStatus();
  }
  absl::Status Command(std::string_view sql) override {
    Record(sql);
    return absl::OkStatus();
  }
  bool Broken() const override { return broken; }
  bool Alive() override { return alive; }

  bool broken = false;
  bool alive = true;

 private:
  void Record(std::string_view sql) {
    std::lock_guard lock(journal_.mutex);
    journal_.commands.push_back(std::to_string(id_) + ":" + std::string(sql));
  }
  int id_;
  Journal& journal_;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(Journal& journal) : journal_(journal) {}
  absl::StatusOr<std::unique_ptr<Connection>> Connect() override {
    if (fail) return absl::UnavailableError("Can't connect to server on '127.0.0.1' (111)");
    auto connection = std::make_unique<FakeConnection>(++journal_.connects, journal_);
    last = connection.get();
    return connection;
  }
  std::atomic<bool> fail{false};
  FakeConnection* last = nullptr;

 private:
  Journal& journal_;
};

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return now; }
  std::chrono::steady_clock::time_point now{};
};

// The session id a statement ran on (the fake answers it to every query).
int64_t SessionOf(Pool& pool) {
  auto rows = pool.Query("SELECT CONNECTION_ID()");
  EXPECT_TRUE(rows.ok()) << rows.status();
  return rows.ok() ? AsSigned(rows->front().front()) : -1;
}

class PoolTest : public testing::Test {
 protected:
  std::unique_ptr<Pool> MakePool(PoolOptions options,
                                 std::shared_ptr<const StatementLog> log = nullptr) {
    auto connector = std::make_unique<FakeConnector>(journal_);
    connector_ = connector.get();
    return std::make_unique<Pool>(std::move(connector), options, clock_, log);
  }

  Journal journal_;
  FakeConnector* connector_ = nullptr;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(PoolTest, CreatingThePoolConnectsNothingAndReusesOneSession) {
  auto pool = MakePool({.max_open = 200, .max_idle = 5});
  EXPECT_EQ(journal_.connects, 0);
  EXPECT_EQ(SessionOf(*pool), 1);
  EXPECT_EQ(SessionOf(*pool), 1);
  EXPECT_EQ(journal_.connects, 1);
  EXPECT_EQ(pool->Stats().idle, 1);
}

TEST_F(PoolTest, AFailedConnectReturnsTheErrorAndFreesItsSlot) {
  auto pool = MakePool({.max_open = 1, .max_idle = 1});
  connector_->fail = true;
  EXPECT_EQ(pool->Query("SELECT 1").status().message(),
            "Can't connect to server on '127.0.0.1' (111)");
  EXPECT_EQ(pool->Stats().open, 0);
  connector_->fail = false;  // the database is back
  EXPECT_EQ(SessionOf(*pool), 1);
}

TEST_F(PoolTest, ACallerFindingAllConnectionsInUseWaitsForARelease) {
  auto pool = MakePool({.max_open = 2, .max_idle = 2});
  auto first = pool->Acquire();
  auto second = pool->Acquire();
  ASSERT_TRUE(first.ok() && second.ok());

  std::atomic<int64_t> waiter_session{0};
  std::thread waiter([&] { waiter_session = SessionOf(*pool); });
  while (pool->Stats().waits == 0) std::this_thread::yield();
  EXPECT_EQ(waiter_session, 0);  // still blocked
  *second = std::move(*first);   // returns the second session to the pool
  waiter.join();
  EXPECT_EQ(waiter_session, 2);
  EXPECT_EQ(journal_.connects, 2);
  EXPECT_EQ(pool->Stats().open, 2);
}

TEST_F(PoolTest, IdleConnectionsBeyondTheLimitAreClosedOnRelease) {
  auto pool = MakePool({.max_open = 200, .max_idle = 2});
  {
    std::vector<Lease> leases;
    for (int i = 0; i < 4; ++i) leases.push_back(*pool->Acquire());
  }
  EXPECT_EQ(pool->Stats().idle, 2);
  EXPECT_EQ(pool->Stats().open, 2);
  EXPECT_EQ(journal_.closed, 2);
}

TEST_F(PoolTest, AConnectionPastItsMaximumLifeIsReplaced) {
  auto pool = MakePool({.max_open = 200, .max_idle = 5, .max_life = seconds(3600)});
  EXPECT_EQ(SessionOf(*pool), 1);
  clock_->now += seconds(3599);
  EXPECT_EQ(SessionOf(*pool), 1);
  clock_->now += seconds(1);
  EXPECT_EQ(SessionOf(*pool), 2);
  EXPECT_EQ(journal_.closed, 1);

  // Expiring while in use: closed on release instead of kept idle.
  auto lease = pool->Acquire();
  clock_->now += seconds(3600);
  lease = pool->Acquire();  // a fresh one, the old lease is returned and closed
  EXPECT_EQ(journal_.closed, 2);
  EXPECT_EQ(pool->Stats().idle, 0);
}

TEST_F(PoolTest, NoMaximumLifeKeepsConnectionsForever) {
  auto pool = MakePool({.max_open = 200, .max_idle = 5, .max_life = seconds(0)});
  EXPECT_EQ(SessionOf(*pool), 1);
  clock_->now += seconds(1000000);
  EXPECT_EQ(SessionOf(*pool), 1);
}

TEST_F(PoolTest, BrokenAndDeadConnectionsAreNotReused) {
  auto pool = MakePool({.max_open = 200, .max_idle = 5});
  EXPECT_FALSE(pool->Exec("break").ok());
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(SessionOf(*pool), 2);
  connector_->last->alive = false;  // the server closed the idle session
  EXPECT_EQ(SessionOf(*pool), 3);
  EXPECT_EQ(journal_.closed, 2);
}

TEST_F(PoolTest, TransactionRunsOnOneSessionAndRollsBackWhenDropped) {
  auto pool = MakePool({.max_open = 200, .max_idle = 5});
  {
    auto tx = pool->Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(tx->Exec("INSERT a").ok());
    EXPECT_TRUE(tx->Commit().ok());
  }
  {
    auto other = pool->Acquire();  // keeps session 1 busy
    auto tx = pool->Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(tx->Exec("INSERT b").ok());
  }
  EXPECT_THAT(journal_.commands, testing::ElementsAre("1:BEGIN", "1:INSERT a", "1:COMMIT",
                                                      "2:BEGIN", "2:INSERT b", "2:ROLLBACK"));
}

TEST_F(PoolTest, ATransactionOnAHeldLeaseLeavesTheLeaseHeld) {
  auto pool = MakePool({.max_open = 200, .max_idle = 5});
  auto lease = pool->Acquire();
  ASSERT_TRUE(lease.ok());
  {
    auto tx = lease->Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(tx->Exec("INSERT a").ok());
    EXPECT_TRUE(tx->Commit().ok());
  }
  {
    auto tx = lease->Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(tx->Exec("INSERT b").ok());
  }
  EXPECT_TRUE(lease->Exec("UPDATE c").ok());
  EXPECT_EQ(pool->Stats().idle, 0);  // still lent
  EXPECT_THAT(journal_.commands,
              testing::ElementsAre("1:BEGIN", "1:INSERT a", "1:COMMIT", "1:BEGIN", "1:INSERT b",
                                   "1:ROLLBACK", "1:UPDATE c"));
}

TEST_F(PoolTest, StatementsAreLoggedWithTheirArguments) {
  std::vector<std::string> lines;
  auto log =
      std::make_shared<StatementLog>("[t]", [&](std::string_view l) { lines.emplace_back(l); });
  auto pool = MakePool({.max_open = 1, .max_idle = 1}, log);
  const Arg args[] = {std::string_view("x")};
  ASSERT_TRUE(pool->Exec("UPDATE t SET a = ?", args).ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith("[SQL] UPDATE t SET a = ? [\"x\"]"));
}

}  // namespace
}  // namespace platform::sql
