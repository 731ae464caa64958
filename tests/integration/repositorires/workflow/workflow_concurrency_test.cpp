// Copies of one order delivered at the same time store one set of grants: from threads of one
// process (the in-process lock and the named lock), and from workflows that share no
// in-process lock and hold the named lock on engine groups of their own, as separate
// processes would (the named lock alone).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/mysql/engine_group.hpp"
#include "workflow_fixture.hpp"

namespace tavrin::repositorires::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCopies = 4;
constexpr auto kBudget = std::chrono::seconds(3);
constexpr int kMaxRounds = 25;

class WorkflowConcurrencyTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    if (IsSkipped()) return;
    // A slow outline reply widens the window between the duplicate check and the inserts.
    tavrin::testing::FakeReply outline{200,
                                       R"({"code":0,"data":{"K1":["101","102"],"K2":["201"]}})"};
    outline.delay = std::chrono::milliseconds(15);
    Fake().SetReply(kOutlinePath, outline);
  }

  // Runs every repository on the same order at once; returns how many succeeded.
  int RunAtOnce(const std::vector<userCourseRepository>& repositories, const Order& order) {
    std::atomic<int> ready{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (const userCourseRepository& repository : repositories) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < static_cast<int>(repositories.size())) std::this_thread::yield();
        auto result = repository.AddUserCourseFromOrder(order);
        if (result.ok() && *result) {
          ++succeeded;
        } else {
          ADD_FAILURE() << result.status();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    return succeeded;
  }

  void ExpectOneRun(const std::string& orderSn) {
    EXPECT_EQ(Column("SELECT count(*) FROM user_course WHERE order_sn = '" + orderSn + "'"),
              std::vector<std::string>{"2"})
        << orderSn;
    EXPECT_EQ(Column("SELECT is_success FROM user_course_log WHERE order_sn = '" + orderSn + "'"),
              std::vector<std::string>{"1"})
        << orderSn;
    int outlines = 0;
    for (const auto& request : Fake().Requests()) outlines += request.path == kOutlinePath;
    EXPECT_EQ(outlines, 1) << orderSn;
    EXPECT_EQ(publications_.Attempts(), std::vector<std::string>{orderSn});
  }

  // Rounds of one new order each, until the time budget is spent.
  void Rounds(const std::vector<userCourseRepository>& repositories) {
    const auto end = Clock::now() + kBudget;
    int round = 0;
    do {
      const std::string orderSn = "SN-C" + std::to_string(round);
      Fake().ClearRequests();
      publications_.Clear();
      EXPECT_EQ(RunAtOnce(repositories, SampleOrder(orderSn)), kCopies);
      ExpectOneRun(orderSn);
      if (HasFailure()) return;
    } while (++round < kMaxRounds && Clock::now() < end);
  }
};

TEST_F(WorkflowConcurrencyTest, ThreadsOfOneProcessStoreOneSetOfGrants) {
  Rounds(std::vector<userCourseRepository>(kCopies, Repository()));
}

TEST_F(WorkflowConcurrencyTest, WorkflowsOnSeparateConnectionsStoreOneSetOfGrants) {
  std::vector<std::unique_ptr<OrderLocks>> locks;
  std::vector<std::unique_ptr<mysql::EngineGroup>> groups;
  std::vector<userCourseRepository> repositories;
  for (int i = 0; i < kCopies; ++i) {
    locks.push_back(std::make_unique<OrderLocks>());
    groups.push_back(
        mysql::EngineGroup::Create({.master_dsn = Db().MasterDsn(), .slave_dsn = Db().SlaveDsn()}));
    WorkflowSeams seams = Seams();
    seams.orderLocks = locks.back().get();
    seams.lockGroup = groups.back().get();
    repositories.emplace_back(seams);
  }
  Rounds(repositories);
}

}  // namespace
}  // namespace tavrin::repositorires::testing
