#include "platform/sql/async_pool.hpp"

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <deque>
#include <optional>

namespace platform::sql {
namespace {

using std::chrono::milliseconds;

// The fake sessions' world: one loop run by the test, statements that end at once or, while
// held, when the test ends them.
struct World {
  asio::io_context loop{1};
  int connects = 0;
  int closed = 0;
  bool hold = false;
  bool hold_connects = false;
  bool refuse_connect = false;
  std::deque<AsyncConnection::Done> held;      // statements in progress, oldest first
  std::deque<AsyncConnection::Done> opening;   // connects in progress while held, oldest first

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
  void End(std::deque<AsyncConnection::Done>& calls, absl::Status status) {
    AsyncConnection::Done done = std::move(calls.front());
    calls.pop_front();
    asio::post(loop, [done = std::move(done), status]() mutable { std::move(done)(status); });
  }
};

const absl::Status kTooMany =
    absl::UnavailableError("Error 1040 (08004): Too many connections");

class FakeConnection final : public AsyncConnection {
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
  void Post(absl::AnyInvocable<void() &&> task) override {
    asio::post(world_.loop, [task = std::move(task)]() mutable { std::move(task)(); });
  }
  bool Broken() const override { return broken; }
  bool Alive() override { return true; }
  void Abort() override {
    broken = true;
    while (!world_.held.empty()) world_.EndOldest(absl::UnavailableError("Lost connection"));
  }

  bool broken = false;

 private:
  int id_;
  World& world_;
};

class FakeConnector final : public AsyncConnector {
 public:
  explicit FakeConnector(World& world) : world_(world) {}
  std::unique_ptr<AsyncConnection> New() override {
    return std::make_unique<FakeConnection>(++world_.connects, world_);
  }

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

class AsyncPoolTest : public ::testing::Test {
 protected:
  void Make(PoolOptions options) {
    pool_ = std::make_unique<AsyncPool>(std::make_unique<FakeConnector>(world_), options,
                                        world_.loop, clock_);
  }
  void TearDown() override {
    world_.hold = false;
    while (!world_.held.empty()) world_.EndOldest();
    world_.Run();
    pool_.reset();
  }

  Borrower& Call(std::shared_ptr<sql::Caller> party = nullptr) {
    Borrower& caller = callers_.emplace_back();
    pool_->Acquire([&caller](absl::StatusOr<AsyncLease> lease) {
      caller.acquired = lease.status();
      if (!lease.ok()) return;
      auto held = std::make_shared<AsyncLease>(*std::move(lease));
      held->QueryRows(
          "SELECT id", {}, [&caller](const RowView& row) { caller.session = row.Signed(0); },
          [&caller, held](absl::Status status) mutable {
            caller.done = status;
            held.reset();  // returned from inside the statement's end, as the services do
          });
    }, std::move(party));
    return caller;
  }

  World world_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<AsyncPool> pool_;
  std::deque<Borrower> callers_;
};

TEST_F(AsyncPoolTest, ABurstOfQuickStatementsSharesOneConnection) {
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
TEST_F(AsyncPoolTest, SlowStatementsGrowThePoolToItsLimitAndAReleaseServesTheLongestWaiter) {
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

class AsyncPoolWaveTest : public AsyncPoolTest, public ::testing::WithParamInterface<WaveCase> {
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

TEST_P(AsyncPoolWaveTest, ConnectionsReleasedPastTheIdleLimitLingerForTheNextWave) {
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
    Linger, AsyncPoolWaveTest,
    ::testing::Values(WaveCase{"closed_on_release_and_reopened", milliseconds(0), 14},
                      WaveCase{"reused", milliseconds(200), 8}),
    [](const ::testing::TestParamInfo<WaveCase>& info) { return std::string(info.param.name); });

// The pool goes right after a release asked its timer to wake: the wake-up, which runs later
// on the loop, finds no pool.
TEST_F(AsyncPoolTest, APoolDestroyedWhileItsTimerIsDueLeavesNothingBehind) {
  Make({.max_open = 200, .max_idle = 0, .idle_linger = milliseconds(5)});
  pool_->Acquire([this](absl::StatusOr<AsyncLease> lease) {
    ASSERT_TRUE(lease.ok());
    auto held = std::make_shared<AsyncLease>(*std::move(lease));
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

TEST_F(AsyncPoolTest, AConnectionPastItsMaximumLifeIsClosedInsteadOfReused) {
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

TEST_F(AsyncPoolTest, AFailedConnectReachesItsCallerAndFreesItsSlot) {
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
TEST_F(AsyncPoolTest, AReleaseServesTheWaitersWhileTheirConnectsAreInProgress) {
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
TEST_F(AsyncPoolTest, ARefusedConnectLeavesTheCallersWaitingForTheConnectionsOpen) {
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
  world_.Run(AsyncPool::kGrowthPause + milliseconds(50));
  EXPECT_EQ(world_.opening.size(), 1u);
  world_.ConnectOldest();
  world_.Run();
  EXPECT_TRUE(callers_[3].acquired.has_value() && callers_[3].acquired->ok());
}

// With nothing open or opening, a failed connect fails every caller waiting, with its error.
TEST_F(AsyncPoolTest, AFailedConnectWithNothingOpenFailsEveryWaitingCaller) {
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
TEST_F(AsyncPoolTest, ACallerWhoLeavesLeavesTheQueueAtOnce) {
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
TEST_F(AsyncPoolTest, StopEndsStatementsAndWaitsAndRefusesLaterCallers) {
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

}  // namespace
}  // namespace platform::sql
