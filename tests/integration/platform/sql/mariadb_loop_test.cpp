#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/sql/mariadb.hpp"
#include "platform/sql/pool.hpp"
#include "support/eventually/eventually.hpp"
#include "support/hung_server/hung_server.hpp"
#include "support/testdb/testdb.hpp"

namespace platform::sql {
namespace {

using namespace std::chrono_literals;

struct Result {
  absl::Status status;
  std::vector<Row> rows;
};

class MariaDbLoopTest : public testing::Test {
 protected:
  void SetUp() override {
    auto env = tavrin::testdb::TestDb::FromEnv();
    if (!env) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
    auto isolated = env->Isolated("sqlasync");
    ASSERT_TRUE(isolated.ok()) << isolated.status();
    db_ = *isolated;
  }

  // Opens a session of `connector` and runs each statement on it in turn.
  std::vector<Result> RunAll(
      Connector& connector,
      const std::vector<std::pair<std::string, std::vector<Arg>>>& statements) {
    std::unique_ptr<Connection> connection = connector.New();
    std::promise<absl::Status> opened;
    connection->Open([&](absl::Status status) { opened.set_value(std::move(status)); });
    EXPECT_TRUE(opened.get_future().get().ok());
    std::vector<Result> results;
    for (const auto& [sql, args] : statements) {
      Result result;
      std::promise<void> done;
      connection->QueryRows(
          sql, args, [&](const RowView& row) { result.rows.push_back(Materialize(row)); },
          [&](absl::Status status) {
            result.status = std::move(status);
            done.set_value();
          });
      done.get_future().wait();
      results.push_back(std::move(result));
    }
    return results;
  }

  tavrin::testdb::TestDb db_;
  EventLoops loops_{1};
};

// Rows, values and error texts are the same whether a statement waits on the loop or on the
// calling thread, statement for statement.
TEST_F(MariaDbLoopTest, RowsAndErrorsAreTheSameWhereverTheStatementWaits) {
  ASSERT_TRUE(db_.Exec(db_.master,
                       "CREATE TABLE kinds (id INT PRIMARY KEY, s BIGINT, u BIGINT UNSIGNED, "
                       "t TEXT, d DOUBLE, n INT NULL);"
                       "INSERT INTO kinds VALUES (1, -9000000000, 18446744073709551615, "
                       "REPEAT('x', 1000), 2.5, NULL), (2, 7, 0, '', -1, 3)")
                  .ok());
  const std::string text = "课货编码";
  const std::vector<std::pair<std::string, std::vector<Arg>>> statements = {
      {"SELECT id, s, u, t, d, n FROM kinds ORDER BY id", {}},
      {"SELECT id, t FROM kinds WHERE id = ? AND t <> ?", {int64_t{2}, std::string_view(text)}},
      {"SELECT id FROM kinds WHERE id > ?", {uint64_t{5}}},
      {"SELECT id FROM kinds WHERE id = ?", {}},
      {"SELECT nothing FROM missing", {}},
      {"SELEC 1", {}},
      {"SELECT id, s, u, t, d, n FROM kinds ORDER BY id", {}},  // prepared, from the cache
  };
  Pool blocking(NewMariaDbConnector(db_.MasterDsn(), {}, loops_), {.max_open = 1, .max_idle = 1},
                loops_.Next());
  auto lease = blocking.Acquire();
  ASSERT_TRUE(lease.ok());
  auto connector = NewMariaDbConnector(db_.MasterDsn(), {}, loops_);
  const std::vector<Result> results = RunAll(*connector, statements);
  for (size_t i = 0; i < statements.size(); ++i) {
    auto expected = lease->Query(statements[i].first, statements[i].second);
    EXPECT_EQ(results[i].status, expected.status()) << statements[i].first;
    if (expected.ok()) {
      EXPECT_EQ(results[i].rows, *expected) << statements[i].first;
    }
  }
  EXPECT_EQ(results[0].rows.size(), 2u);
}

TEST_F(MariaDbLoopTest, AFailedConnectReportsTheServersErrorAndLeavesTheSessionBroken) {
  const std::string dsn =
      db_.user + ":wrong@tcp(" + db_.host + ":" + std::to_string(db_.port) + ")/" + db_.master;
  std::unique_ptr<Connection> connection = NewMariaDbConnector(dsn, {}, loops_)->New();
  std::promise<absl::Status> opened;
  connection->Open([&](absl::Status status) { opened.set_value(std::move(status)); });
  EXPECT_THAT(std::string(opened.get_future().get().message()),
              testing::StartsWith("Error 1045 (28000): Access denied for user"));
  EXPECT_TRUE(connection->Broken());
}

// A server that never answers holds the connect until the session is aborted, whether its
// kernel completed the TCP handshake or not.
TEST_F(MariaDbLoopTest, AnAbortEndsAConnectToAServerThatNeverAnswers) {
  tavrin::testing::HungServer hung(0);
  const std::string dsn =
      db_.user + ":" + db_.password + "@tcp(127.0.0.1:" + std::to_string(hung.port()) + ")/x";
  auto connector = NewMariaDbConnector(dsn, {}, loops_);
  constexpr int kSessions = 4;
  std::vector<std::unique_ptr<Connection>> connections;
  std::vector<std::promise<absl::Status>> opened(kSessions);
  for (auto& open : opened) {
    connections.push_back(connector->New());
    connections.back()->Open([&open](absl::Status status) { open.set_value(std::move(status)); });
  }
  std::vector<std::future<absl::Status>> results;
  for (auto& open : opened) results.push_back(open.get_future());
  EXPECT_EQ(results.front().wait_for(300ms), std::future_status::timeout);
  for (auto& connection : connections) connection->Abort();
  for (auto& result : results) {
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(absl::IsUnavailable(result.get()));
  }
}

// The pool's stop can land after a connection was counted and before its open reached the
// loop: the open then finds the session aborted and starts nothing, so it cannot hang on a
// server that never answers.
TEST_F(MariaDbLoopTest, ASessionAbortedBeforeItsOpenNeverStartsIt) {
  tavrin::testing::HungServer hung(0);
  const std::string dsn =
      db_.user + ":" + db_.password + "@tcp(127.0.0.1:" + std::to_string(hung.port()) + ")/x";
  auto connector = NewMariaDbConnector(dsn, {}, loops_);
  std::unique_ptr<Connection> connection = connector->New();
  connection->Abort();
  std::promise<absl::Status> opened;
  connection->Open([&opened](absl::Status status) { opened.set_value(std::move(status)); });
  std::future<absl::Status> result = opened.get_future();
  const bool ended = result.wait_for(5s) == std::future_status::ready;
  if (!ended) connection->Abort();  // lets the test end on a build with the fault
  ASSERT_TRUE(ended) << "the open started after the abort";
  EXPECT_TRUE(absl::IsUnavailable(result.get()));
}

// Statements held by a locked table grow the pool past the idle limit, one connection per
// caller; the stop ends them, Cancelled, and closes their connections.
// A statement starts on its caller's thread, and the next one, started from the first one's
// callback, on the loop: several callers at once, each on its own session, every statement
// ending once with its own rows.
TEST_F(MariaDbLoopTest, StatementsStartedOnCallersThreadsAndFromCallbacksEachEndOnce) {
  std::unique_ptr<Connector> connector = NewMariaDbConnector(db_.MasterDsn(), {}, loops_);
  constexpr int kCallers = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&connector] {
      std::unique_ptr<Connection> connection = connector->New();
      std::promise<absl::Status> opened;
      connection->Open([&](absl::Status status) { opened.set_value(std::move(status)); });
      ASSERT_TRUE(opened.get_future().get().ok());
      for (int64_t i = 0; i < kRounds; ++i) {
        const std::vector<Arg> args = {i};
        int64_t first = -1;
        int64_t second = -1;
        std::promise<absl::Status> ended;
        connection->QueryRows(
            "SELECT ?", args, [&](const RowView& row) { first = row.Signed(0); },
            [&](absl::Status status) {
              if (!status.ok()) return ended.set_value(std::move(status));
              connection->QueryRows(
                  "SELECT ? + 1", args, [&](const RowView& row) { second = row.Signed(0); },
                  [&](absl::Status status) { ended.set_value(std::move(status)); });
            });
        ASSERT_TRUE(ended.get_future().get().ok());
        EXPECT_EQ(first, i);
        EXPECT_EQ(second, i + 1);
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
}

// An abort from another thread while a statement is being started ends that statement once,
// and the session stays broken.
TEST_F(MariaDbLoopTest, AnAbortRacingTheStartOfAStatementEndsItOnce) {
  std::unique_ptr<Connector> connector = NewMariaDbConnector(db_.MasterDsn(), {}, loops_);
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<Connection> connection = connector->New();
    std::promise<absl::Status> opened;
    connection->Open([&](absl::Status status) { opened.set_value(std::move(status)); });
    ASSERT_TRUE(opened.get_future().get().ok());
    std::atomic<int> ends = 0;
    std::promise<absl::Status> ended;
    std::thread aborter([&] { connection->Abort(); });
    connection->QueryRows(
        "SELECT SLEEP(0.05)", {}, [](const RowView&) {},
        [&](absl::Status status) {
          if (++ends == 1) ended.set_value(std::move(status));
        });
    aborter.join();
    auto status = ended.get_future();
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
    static_cast<void>(status.get());  // ended either way: before the abort came, or by it
    EXPECT_TRUE(tavrin::testing::Eventually([&] { return connection->Broken(); }));
    // A statement on the broken session ends on the loop, after what the loop still holds
    // for this session has run.
    std::promise<void> drained;
    connection->QueryRows("SELECT 1", {}, nullptr, [&](absl::Status) { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_EQ(ends, 1);
  }
}

TEST_F(MariaDbLoopTest, HeldStatementsGrowThePoolAndTheStopEndsThem) {
  ASSERT_TRUE(db_.Exec(db_.master, "CREATE TABLE held (id INT); INSERT INTO held VALUES (1)").ok());
  Pool side(NewMariaDbConnector(db_.MasterDsn(), {}, loops_), {.max_open = 1, .max_idle = 1},
            loops_.Next());
  auto locker = side.Acquire();
  ASSERT_TRUE(locker.ok());
  ASSERT_TRUE(locker->Command("LOCK TABLES held WRITE").ok());

  Pool pool(NewMariaDbConnector(db_.MasterDsn(), {}, loops_),
            {.max_open = 200, .max_idle = 2, .connect_wait = 2ms}, loops_.Next());
  constexpr int kCalls = 6;
  std::vector<std::promise<absl::Status>> ended(kCalls);
  for (auto& end : ended) {
    pool.Acquire([&end](absl::StatusOr<Lease> lease) {
      if (!lease.ok()) return end.set_value(std::move(lease).status());
      auto held = std::make_shared<Lease>(*std::move(lease));
      held->QueryRows(
          "SELECT id FROM held", {}, [](const RowView&) {},
          [&end, held](absl::Status status) mutable {
            held.reset();
            end.set_value(std::move(status));
          });
    });
  }
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return pool.Stats().in_use == kCalls; }));
  EXPECT_EQ(pool.Stats().connects, kCalls);
  pool.Stop();
  for (auto& end : ended) {
    auto status = end.get_future();
    ASSERT_EQ(status.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(absl::IsCancelled(status.get()));
  }
  // The answer may come before the acquiring callback has let go of its copy of the lease.
  EXPECT_TRUE(tavrin::testing::Eventually([&] { return pool.Stats().open == 0; }));
  loops_.Stop();
}

}  // namespace
}  // namespace platform::sql
