#include "platform/sql/pool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::sql {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fake sessions' world: one loop run by the test, statements that end at once or, while
// held, when the test ends them.
struct World {
  asio::io_context loop{1};
  std::atomic<int> connects = 0;
  std::atomic<int> closed = 0;
  std::mutex mutex;
  std::vector<std::string> commands;  // "<session id>:<sql>" of the statements waited for here
  bool hold = false;
  bool hold_connects = false;
  bool refuse_connect = false;
  std::deque<Connection::Done> held;     // statements in progress, oldest first
  std::deque<Connection::Done> opening;  // connects in progress while held, oldest first

  // Runs what is ready, and the timers due within `time`.
  void Run(milliseconds time = milliseconds(0)) {
    loop.restart();
    if (time.count() > 0) loop.run_for(time);
    loop.restart();
    loop.poll();
  }
  void EndOldest(absl::Status status = absl::OkStatus()) { End(held, std::move(status)); }
  void ConnectOldest(absl::Status status = absl::OkStatus()) { End(opening, std::move(status)); }

 private:
  void End(std::deque<Connection::Done>& calls, absl::Status status) {
    Connection::Done done = std::move(calls.front());
    calls.pop_front();
    asio::post(loop, [done = std::move(done), status]() mutable { std::move(done)(status); });
  }
};

const absl::Status kTooMany = absl::UnavailableError("Error 1040 (08004): Too many connections");

class FakeConnection final : public Connection {
 public:
  FakeConnection(int id, World& world) : id_(id), world_(world) {}
  ~FakeConnection() override { ++world_.closed; }

  void Open(Done done) override {
    if (world_.hold_connects) {
      world_.opening.push_back(std::move(done));
      return;
    }
    const bool refused = world_.refuse_connect;
    Post([done = std::move(done), refused]() mutable {
      std::move(done)(refused ? absl::UnavailableError("Can't connect to server on '127.0.0.1'")
                              : absl::OkStatus());
    });
  }
  void QueryRows(std::string_view, Args, Visit visit, Done done) override {
    if (world_.hold) {
      world_.held.push_back(std::move(done));
      return;
    }
    Post([this, visit = std::move(visit), done = std::move(done)]() mutable {
      const Row row = {Value{int64_t{id_}}};
      visit(ValueRowView(row));
      std::move(done)(absl::OkStatus());
    });
  }
  absl::StatusOr<ExecResult> Run(std::string_view sql, Args, const Visit& visit) override {
    Record(sql);
    if (sql == "break") {
      broken = true;
      return absl::UnavailableError("Lost connection to server during query");
    }
    const Row row = {Value{int64_t{id_}}};
    if (visit) visit(ValueRowView(row));
    return ExecResult{1, static_cast<uint64_t>(id_)};
  }
  absl::Status Command(std::string_view sql) override {
    Record(sql);
    return absl::OkStatus();
  }
  bool Broken() const override { return broken; }
  bool Alive() override { return alive; }
  void Abort() override {
    broken = true;
    while (!world_.held.empty()) world_.EndOldest(absl::UnavailableError("Lost connection"));
  }

  bool broken = false;
  bool alive = true;

 private:
  void Post(absl::AnyInvocable<void() &&> task) {
    asio::post(world_.loop, [task = std::move(task)]() mutable { std::move(task)(); });
  }
  void Record(std::string_view sql) {
    std::lock_guard lock(world_.mutex);
    world_.commands.push_back(std::to_string(id_) + ":" + std::string(sql));
  }

  int id_;
  World& world_;
};

class FakeConnector final : public Connector {
 public:
  explicit FakeConnector(World& world) : world_(world) {}
  std::unique_ptr<Connection> New() override {
    auto connection = std::make_unique<FakeConnection>(++world_.connects, world_);
    last = connection.get();
    return connection;
  }
  FakeConnection* last = nullptr;

 private:
  World& world_;
};

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return now; }
  std::chrono::steady_clock::time_point now{};
};

// One caller: it borrows a connection, runs a statement, and gives the connection back when
// the statement ends.
struct Borrower {
  std::optional<absl::Status> acquired;
  std::optional<absl::Status> done;
  int64_t session = 0;  // the connection's id, read from its row
};

class PoolTest : public ::testing::Test {
 protected:
  void Make(PoolOptions options) {
    auto connector = std::make_unique<FakeConnector>(world_);
    connector_ = connector.get();
    pool_ = std::make_unique<Pool>(std::move(connector), options, world_.loop, clock_);
  }
  void TearDown() override {
    world_.hold = false;
    while (!world_.held.empty()) world_.EndOldest();
    world_.Run();
    pool_.reset();
  }

  Borrower& Call(std::shared_ptr<sql::Caller> party = nullptr) {
    Borrower& caller = callers_.emplace_back();
    pool_->Acquire(
        [&caller](absl::StatusOr<Lease> lease) {
          caller.acquired = lease.status();
          if (!lease.ok()) return;
          auto held = std::make_shared<Lease>(*std::move(lease));
          held->QueryRows(
              "SELECT id", {}, [&caller](const RowView& row) { caller.session = row.Signed(0); },
              [&caller, held](absl::Status status) mutable {
                caller.done = status;
                held.reset();  // returned from inside the statement's end, as the services do
              });
        },
        std::move(party));
    return caller;
  }

  World world_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  FakeConnector* connector_ = nullptr;
  std::unique_ptr<Pool> pool_;
  std::deque<Borrower> callers_;
};

TEST_F(PoolTest, ABurstOfQuickStatementsSharesOneConnection) {
  Make({.max_open = 200, .max_idle = 5, .connect_wait = milliseconds(500)});
  for (int i = 0; i < 50; ++i) Call();
  world_.Run();
  for (const Borrower& caller : callers_) {
    ASSERT_TRUE(caller.done.has_value());
    EXPECT_TRUE(caller.done->ok());
    EXPECT_EQ(caller.session, 1);
  }
  const PoolStats stats = pool_->Stats();
  EXPECT_EQ(stats.connects, 1);
  EXPECT_EQ(stats.handoffs, 49);
  EXPECT_EQ(stats.idle, 1);
}

// Statements that stay in progress grow the pool, one connection per caller that has waited
// connect_wait, up to max_open; the callers past it wait, and a release goes to the longest
// waiting one, whose statement runs on the released connection.
TEST_F(PoolTest, SlowStatementsGrowThePoolToItsLimitAndAReleaseServesTheLongestWaiter) {
  Make({.max_open = 4, .max_idle = 2, .connect_wait = milliseconds(2)});
  world_.hold = true;
  for (int i = 0; i < 7; ++i) Call();
  world_.Run();
  EXPECT_EQ(world_.connects, 1);  // the others wait for a release first
  for (int i = 0; i < 20 && world_.connects < 4; ++i) world_.Run(milliseconds(5));
  world_.Run(milliseconds(10));
  PoolStats stats = pool_->Stats();
  EXPECT_EQ(stats.connects, 4);
  EXPECT_EQ(stats.open, 4);
  EXPECT_EQ(stats.waiting, 3);
  ASSERT_EQ(world_.held.size(), 4u);

  world_.EndOldest();
  world_.Run();
  EXPECT_TRUE(callers_[0].done.has_value());
  stats = pool_->Stats();
  EXPECT_EQ(stats.handoffs, 1);
  EXPECT_EQ(stats.waiting, 2);
  EXPECT_EQ(stats.open, 4);
  EXPECT_EQ(world_.held.size(), 4u);  // the waiter's statement, on the released connection

  // All end: at most max_idle stay open.
  world_.hold = false;
  while (!world_.held.empty()) {
    world_.EndOldest();
    world_.Run();
  }
  for (const Borrower& caller : callers_) EXPECT_TRUE(caller.done.has_value() && caller.done->ok());
  stats = pool_->Stats();
  EXPECT_EQ(stats.open, 2);
  EXPECT_EQ(stats.idle, 2);
  EXPECT_EQ(world_.closed, 2);
}

// A wave of releases past max_idle, then a wave of callers a moment later: with a linger the
// second wave reuses the first wave's connections; the ones nobody takes are closed once they
// have lingered, down to max_idle.
struct WaveCase {
  const char* name;
  milliseconds linger;
  int connects_after_second_wave;
};

class PoolWaveTest : public PoolTest, public ::testing::WithParamInterface<WaveCase> {
 protected:
  void Wave() {
    world_.hold = true;
    const int before = world_.connects;
    for (int i = 0; i < 8; ++i) Call();
    for (int i = 0; i < 20 && static_cast<int>(world_.held.size()) < 8; ++i) {
      world_.Run(milliseconds(2));
    }
    ASSERT_EQ(world_.held.size(), 8u) << "connects in this wave: " << world_.connects - before;
    world_.hold = false;
    while (!world_.held.empty()) world_.EndOldest();
    world_.Run();
  }
};

TEST_P(PoolWaveTest, ConnectionsReleasedPastTheIdleLimitLingerForTheNextWave) {
  const WaveCase& c = GetParam();
  Make({.max_open = 200, .max_idle = 2, .connect_wait = milliseconds(1), .idle_linger = c.linger});
  Wave();
  EXPECT_EQ(world_.connects, 8);
  Wave();
  EXPECT_EQ(world_.connects, c.connects_after_second_wave);
  for (const Borrower& caller : callers_) EXPECT_TRUE(caller.done.has_value() && caller.done->ok());

  world_.Run(c.linger + milliseconds(50));
  const PoolStats stats = pool_->Stats();
  EXPECT_EQ(stats.open, 2);
  EXPECT_EQ(stats.idle, 2);
  EXPECT_EQ(world_.closed, world_.connects - 2);
}

INSTANTIATE_TEST_SUITE_P(
    Linger, PoolWaveTest,
    ::testing::Values(WaveCase{"closed_on_release_and_reopened", milliseconds(0), 14},
                      WaveCase{"reused", milliseconds(200), 8}),
    [](const ::testing::TestParamInfo<WaveCase>& info) { return std::string(info.param.name); });

// The pool goes right after a release asked its timer to wake: the wake-up, which runs later
// on the loop, finds no pool.
TEST_F(PoolTest, APoolDestroyedWhileItsTimerIsDueLeavesNothingBehind) {
  Make({.max_open = 200, .max_idle = 0, .idle_linger = milliseconds(5)});
  pool_->Acquire([this](absl::StatusOr<Lease> lease) {
    ASSERT_TRUE(lease.ok());
    auto held = std::make_shared<Lease>(*std::move(lease));
    held->QueryRows(
        "SELECT id", {}, [](const RowView&) {},
        [this, held](absl::Status) mutable {
          held.reset();  // past max_idle: it lingers, and the timer is asked to wake
          pool_.reset();
        });
  });
  world_.Run(milliseconds(20));
  EXPECT_EQ(pool_, nullptr);
  EXPECT_EQ(world_.closed, 1);
}

TEST_F(PoolTest, AConnectionPastItsMaximumLifeIsClosedInsteadOfReused) {
  Make({.max_open = 10, .max_idle = 5, .max_life = std::chrono::seconds(60)});
  Call();
  world_.Run();
  clock_->now += std::chrono::seconds(61);
  Borrower& later = Call();
  world_.Run();
  EXPECT_EQ(later.session, 2);
  EXPECT_EQ(world_.closed, 1);

  // Too old when released: closed then, not kept.
  world_.hold = true;
  Borrower& last = Call();
  world_.Run();
  clock_->now += std::chrono::seconds(61);
  world_.EndOldest();
  world_.Run();
  EXPECT_EQ(last.session, 0);  // held statements read no row
  EXPECT_EQ(pool_->Stats().open, 0);
  EXPECT_EQ(world_.closed, 2);
}

TEST_F(PoolTest, AFailedConnectReachesItsCallerAndFreesItsSlot) {
  Make({.max_open = 1, .max_idle = 1});
  world_.refuse_connect = true;
  Borrower& refused = Call();
  world_.Run();
  ASSERT_TRUE(refused.acquired.has_value());
  EXPECT_TRUE(absl::IsUnavailable(*refused.acquired));
  EXPECT_EQ(pool_->Stats().open, 0);
  world_.refuse_connect = false;
  Borrower& next = Call();
  world_.Run();
  EXPECT_TRUE(next.done.has_value() && next.done->ok());
}

// A slow handshake: callers that waited connect_wait start connects, but the connection that
// is released first serves them all, in the order they came; the connects, once they
// complete, find no one waiting and stay idle.
TEST_F(PoolTest, AReleaseServesTheWaitersWhileTheirConnectsAreInProgress) {
  Make({.max_open = 200, .max_idle = 5, .connect_wait = milliseconds(2)});
  world_.hold = true;
  Call();
  world_.Run();
  ASSERT_EQ(world_.held.size(), 1u);
  world_.hold = false;
  world_.hold_connects = true;
  for (int i = 0; i < 5; ++i) Call();
  world_.Run(milliseconds(10));
  EXPECT_EQ(world_.opening.size(), 5u);

  world_.EndOldest();
  world_.Run();
  for (size_t i = 1; i < callers_.size(); ++i) {
    ASSERT_TRUE(callers_[i].done.has_value());
    EXPECT_TRUE(callers_[i].done->ok());
    EXPECT_EQ(callers_[i].session, 1);
  }
  EXPECT_EQ(pool_->Stats().handoffs, 5);

  while (!world_.opening.empty()) world_.ConnectOldest();
  world_.Run();
  const PoolStats stats = pool_->Stats();
  EXPECT_EQ(stats.idle, 5);
  EXPECT_EQ(stats.open, 5);  // the sixth, past max_idle, closed
  EXPECT_EQ(world_.closed, 1);
}

// A connect that fails while other connections are open fails no one: the server refused
// more connections than it has, so the callers wait for the ones it has, and the pool opens
// no more for a while, then tries one at a time.
TEST_F(PoolTest, ARefusedConnectLeavesTheCallersWaitingForTheConnectionsOpen) {
  Make({.max_open = 200, .max_idle = 5, .connect_wait = milliseconds(2)});
  world_.hold = true;
  for (int i = 0; i < 2; ++i) Call();
  for (int i = 0; i < 20 && world_.held.size() < 2; ++i) world_.Run(milliseconds(5));
  ASSERT_EQ(world_.held.size(), 2u);
  world_.hold_connects = true;
  for (int i = 0; i < 4; ++i) Call();
  world_.Run(milliseconds(10));
  ASSERT_EQ(world_.opening.size(), 4u);
  while (!world_.opening.empty()) world_.ConnectOldest(kTooMany);
  world_.Run(milliseconds(50));
  EXPECT_TRUE(world_.opening.empty()) << "no connect during the pause";
  PoolStats stats = pool_->Stats();
  EXPECT_EQ(stats.waiting, 4);
  EXPECT_EQ(stats.open, 2);
  for (size_t i = 2; i < callers_.size(); ++i) EXPECT_FALSE(callers_[i].acquired.has_value());

  // A release serves the longest waiter.
  world_.EndOldest();
  world_.Run();
  EXPECT_TRUE(callers_[0].done.has_value());
  EXPECT_TRUE(callers_[2].acquired.has_value() && callers_[2].acquired->ok());

  // After the pause, one connect at a time.
  world_.Run(Pool::kGrowthPause + milliseconds(50));
  EXPECT_EQ(world_.opening.size(), 1u);
  world_.ConnectOldest();
  world_.Run();
  EXPECT_TRUE(callers_[3].acquired.has_value() && callers_[3].acquired->ok());
}

// With nothing open or opening, a failed connect fails every caller waiting, with its error.
TEST_F(PoolTest, AFailedConnectWithNothingOpenFailsEveryWaitingCaller) {
  Make({.max_open = 200, .max_idle = 5, .connect_wait = milliseconds(2)});
  world_.hold_connects = true;
  for (int i = 0; i < 3; ++i) Call();
  world_.Run(milliseconds(10));
  while (!world_.opening.empty()) world_.ConnectOldest(kTooMany);
  world_.Run();
  for (const Borrower& caller : callers_) {
    ASSERT_TRUE(caller.acquired.has_value());
    EXPECT_EQ(*caller.acquired, kTooMany);
  }
  EXPECT_EQ(pool_->Stats().open, 0);
}

// A caller who leaves while it waits is answered Cancelled at once and leaves the queue; a
// release goes to the next caller, and nothing is started for the one who left.
TEST_F(PoolTest, ACallerWhoLeavesLeavesTheQueueAtOnce) {
  Make({.max_open = 1, .max_idle = 1});
  world_.hold = true;
  Call();
  world_.Run();
  auto leaving = std::make_shared<sql::Caller>();
  Borrower& gone = Call(leaving);
  Borrower& next = Call(std::make_shared<sql::Caller>());
  EXPECT_EQ(pool_->Stats().waiting, 2);
  leaving->Leave();
  ASSERT_TRUE(gone.acquired.has_value());
  EXPECT_TRUE(absl::IsCancelled(*gone.acquired));
  EXPECT_EQ(pool_->Stats().waiting, 1);

  world_.EndOldest();
  world_.Run();
  EXPECT_TRUE(next.acquired.has_value() && next.acquired->ok());
  EXPECT_EQ(world_.held.size(), 1u);  // the next caller's statement only

  // A caller gone before it asks gets nothing either.
  auto left = std::make_shared<sql::Caller>();
  left->Leave();
  Borrower& late = Call(left);
  EXPECT_TRUE(late.acquired.has_value() && absl::IsCancelled(*late.acquired));
  EXPECT_EQ(pool_->Stats().waiting, 0);
}

// The stop ends the statements in progress and the waits, Cancelled, and refuses later callers.
TEST_F(PoolTest, StopEndsStatementsAndWaitsAndRefusesLaterCallers) {
  Make({.max_open = 2, .max_idle = 2});
  world_.hold = true;
  for (int i = 0; i < 3; ++i) Call();
  world_.Run();
  ASSERT_EQ(world_.held.size(), 2u);
  pool_->Stop();
  world_.Run();
  EXPECT_TRUE(absl::IsCancelled(*callers_[0].done));
  EXPECT_TRUE(absl::IsCancelled(*callers_[1].done));
  EXPECT_TRUE(absl::IsCancelled(*callers_[2].acquired));
  Borrower& later = Call();
  EXPECT_TRUE(absl::IsCancelled(*later.acquired));
  EXPECT_EQ(pool_->Stats().open, 0);
  EXPECT_EQ(world_.closed, 2);
}

// The same pool with statements waited for on the calling thread (the workflow's way); its
// connects and timers run on a loop of their own.
class BlockingPoolTest : public PoolTest {
 protected:
  void SetUp() override {
    runner_ = std::thread([this] { world_.loop.run(); });
  }
  void TearDown() override {
    pool_.reset();
    work_.reset();
    runner_.join();
  }
  int64_t SessionOf() {
    auto rows = pool_->Query("SELECT id");
    return rows.ok() ? AsSigned(rows->front().front()) : -1;
  }

  asio::executor_work_guard<asio::io_context::executor_type> work_{world_.loop.get_executor()};
  std::thread runner_;
};

TEST_F(BlockingPoolTest, CreatingThePoolConnectsNothingAndReusesOneSession) {
  Make({.max_open = 200, .max_idle = 5});
  EXPECT_EQ(world_.connects, 0);
  EXPECT_EQ(SessionOf(), 1);
  EXPECT_EQ(SessionOf(), 1);
  EXPECT_EQ(world_.connects, 1);
  EXPECT_EQ(pool_->Stats().idle, 1);
}

TEST_F(BlockingPoolTest, ACallerFindingAllConnectionsInUseWaitsForARelease) {
  Make({.max_open = 2, .max_idle = 2});
  auto first = pool_->Acquire();
  auto second = pool_->Acquire();
  ASSERT_TRUE(first.ok() && second.ok());

  std::atomic<int64_t> waiter_session{0};
  std::thread waiter([&] { waiter_session = SessionOf(); });
  while (pool_->Stats().waits == 0) std::this_thread::yield();
  EXPECT_EQ(waiter_session, 0);  // still waiting
  *second = std::move(*first);   // returns the second session to the pool
  waiter.join();
  EXPECT_EQ(waiter_session, 2);
  EXPECT_EQ(world_.connects, 2);
  EXPECT_EQ(pool_->Stats().open, 2);
}

TEST_F(BlockingPoolTest, BrokenAndDeadConnectionsAreNotReused) {
  Make({.max_open = 200, .max_idle = 5});
  EXPECT_FALSE(pool_->Exec("break").ok());
  EXPECT_EQ(pool_->Stats().open, 0);
  EXPECT_EQ(SessionOf(), 2);
  connector_->last->alive = false;  // the server closed the idle session
  EXPECT_EQ(SessionOf(), 3);
  EXPECT_EQ(world_.closed, 2);
}

TEST_F(BlockingPoolTest, ATransactionRunsOnOneSessionAndRollsBackWhenDropped) {
  Make({.max_open = 200, .max_idle = 5});
  {
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(tx->Exec("INSERT a").ok());
    EXPECT_TRUE(tx->Commit().ok());
  }
  {
    auto other = pool_->Acquire();  // keeps session 1 busy
    auto tx = pool_->Begin();
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(tx->Exec("INSERT b").ok());
  }
  EXPECT_THAT(world_.commands, testing::ElementsAre("1:BEGIN", "1:INSERT a", "1:COMMIT", "2:BEGIN",
                                                    "2:INSERT b", "2:ROLLBACK"));
}

TEST_F(BlockingPoolTest, ATransactionOnAHeldLeaseLeavesTheLeaseHeld) {
  Make({.max_open = 200, .max_idle = 5});
  auto lease = pool_->Acquire();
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
  EXPECT_EQ(pool_->Stats().idle, 0);  // still lent
  EXPECT_THAT(world_.commands, testing::ElementsAre("1:BEGIN", "1:INSERT a", "1:COMMIT", "1:BEGIN",
                                                    "1:INSERT b", "1:ROLLBACK", "1:UPDATE c"));
}

TEST_F(BlockingPoolTest, StatementsAreLoggedWithTheirArguments) {
  std::vector<std::string> lines;
  pool_ = std::make_unique<Pool>(
      std::make_unique<FakeConnector>(world_), PoolOptions{.max_open = 1, .max_idle = 1},
      world_.loop, clock_,
      std::make_shared<StatementLog>("[t]", [&](std::string_view l) { lines.emplace_back(l); }));
  const Arg args[] = {std::string_view("x")};
  ASSERT_TRUE(pool_->Exec("UPDATE t SET a = ?", args).ok());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::EndsWith("[SQL] UPDATE t SET a = ? [\"x\"]"));
}

}  // namespace
}  // namespace platform::sql
