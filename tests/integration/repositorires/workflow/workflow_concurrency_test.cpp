// Copies of one order delivered at the same time store one set of grants: from threads of one
// process (the in-process lock and the named lock), from workflows that share no in-process
// lock and hold the named lock on engine groups of their own, and from separate processes
// (the named lock alone). The test binary runs itself as the child process.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "common/config/config.hpp"
#include "common/mysql/engine_group.hpp"
#include "workflow_fixture.hpp"

// Each test gives Rounds a way to run kCopies copies of a fresh order. Rounds clears the recorded
// requests and publications, runs the copies, and has ExpectOneRun check the tables, the outline
// requests and the publications. Threads go through RunAtOnce, which releases them together.
// Processes go through RunProcesses, which starts WorkflowChild.OpenOrder with its inputs in
// environment variables. The children append their publications to one shared file, which the
// parent replays into publications_, so the same checks serve threads and processes.
extern char** environ;

namespace tavrin::repositorires::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the parent tells a child process.
constexpr char kChildOrder[] = "TAVRIN_WORKFLOW_CHILD_ORDER";
constexpr char kChildConfig[] = "TAVRIN_WORKFLOW_CHILD_CONFIG";
constexpr char kChildMaster[] = "TAVRIN_WORKFLOW_CHILD_MASTER";
constexpr char kChildSlave[] = "TAVRIN_WORKFLOW_CHILD_SLAVE";
constexpr char kChildStartMs[] = "TAVRIN_WORKFLOW_CHILD_START_MS";     // system clock
constexpr char kChildPublished[] = "TAVRIN_WORKFLOW_CHILD_PUBLISHED";  // file of publications

int64_t SystemMs() {
  return std::chrono::duration_cast<milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A file that cannot be opened gives an empty list, which RunProcesses then treats as no
// publications.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// One copy of the order, in a process of its own.
TEST(WorkflowChild, OpenOrder) {
  const char* orderSn = std::getenv(kChildOrder);
  if (orderSn == nullptr) GTEST_SKIP() << "runs only as a child of the process test";
  auto db = testdb::TestDb::FromEnv();
  ASSERT_TRUE(db.has_value());
  ASSERT_TRUE(config::Config().LoadConfig(std::getenv(kChildConfig)).ok());
  // Replaced before the DSNs are built, so the child writes to the databases in which the parent
  // later counts rows. The remaining settings stay as FromEnv gave them.
  db->master = std::getenv(kChildMaster);
  db->slave = std::getenv(kChildSlave);
  mysql::engineGroup =
      mysql::EngineGroup::Create({.master_dsn = db->MasterDsn(), .slave_dsn = db->SlaveDsn()});
  const std::string published = std::getenv(kChildPublished);
  WorkflowSeams seams{.now = &FixedNow, .publishStatus = [&](const std::string& sn) {
                        // Append mode lets the children share the file: each publication adds a
                        // line and none truncates another's.
                        std::ofstream(published, std::ios::app) << sn << "\n";
                        return absl::OkStatus();
                      }};
  // A start time of 10700 reached at 10450 waits 250 ms. A child that is late gets a negative wait
  // and goes on at once.
  std::this_thread::sleep_for(milliseconds(std::atoll(std::getenv(kChildStartMs)) - SystemMs()));
  auto result = userCourseRepository(seams).AddUserCourseFromOrder(SampleOrder(orderSn));
  ASSERT_TRUE(result.ok()) << result.status();
}

constexpr int kCopies = 4;
// Looked at only between rounds, so a round that began in time still runs to its end.
constexpr auto kBudget = std::chrono::seconds(3);
constexpr int kMaxRounds = 25;

class WorkflowConcurrencyTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    // GTEST_SKIP in the base SetUp returns only from that function. Without this check Fake()
    // would dereference a null pointer when no database is configured.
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
        // Each thread counts itself in, then spins until all are counted. With four repositories
        // the first three wait until the last raises ready to 4, so slow thread creation does not
        // spread the calls out.
        ++ready;
        while (ready.load() < static_cast<int>(repositories.size())) std::this_thread::yield();
        auto result = repository.AddUserCourseFromOrder(order);
        // Rounds expects every copy to succeed, so a copy that finds the order already handled
        // must also return true, not just an ok status.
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
    // Two rows however many copies ran; grants stored twice would count 4.
    EXPECT_EQ(Column("SELECT count(*) FROM user_course WHERE order_sn = '" + orderSn + "'"),
              std::vector<std::string>{"2"})
        << orderSn;
    // Comparing the whole column also requires that the order has exactly one log row.
    EXPECT_EQ(Column("SELECT is_success FROM user_course_log WHERE order_sn = '" + orderSn + "'"),
              std::vector<std::string>{"1"})
        << orderSn;
    // One outline request for all copies shows that the others stopped before asking the outside
    // service.
    int outlines = 0;
    for (const auto& request : Fake().Requests()) outlines += request.path == kOutlinePath;
    EXPECT_EQ(outlines, 1) << orderSn;
    EXPECT_EQ(publications_.Attempts(), std::vector<std::string>{orderSn});
  }

  // Rounds of one new order each, until the time budget is spent.
  void Rounds(const std::function<void(const std::string& orderSn)>& runCopies) {
    const auto end = Clock::now() + kBudget;
    int round = 0;
    do {
      const std::string orderSn = "SN-C" + std::to_string(round);
      Fake().ClearRequests();
      publications_.Clear();
      runCopies(orderSn);
      ExpectOneRun(orderSn);
      // This also catches an ASSERT that failed inside runCopies, since such an assertion leaves
      // only the function it stands in.
      if (HasFailure()) return;
    } while (++round < kMaxRounds && Clock::now() < end);
  }

  // The list must hold exactly kCopies repositories, as that is the number of successes expected.
  void Rounds(const std::vector<userCourseRepository>& repositories) {
    Rounds([&](const std::string& orderSn) {
      EXPECT_EQ(RunAtOnce(repositories, SampleOrder(orderSn)), kCopies);
    });
  }

  // Starts kCopies child processes on the order, all set to begin at the same moment, and
  // waits for them; their publications are copied into publications_.
  void RunProcesses(const std::string& orderSn) {
    const std::string published = Db().dir + "/workflow-published-" + orderSn;
    // Order numbers repeat from one test run to the next, and the children append, so lines left
    // in an old file would count as extra publications.
    std::remove(published.c_str());
    std::vector<std::string> env;
    // The children call TestDb::FromEnv too, so they need the parent's whole environment and not
    // just the variables added below.
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    env.push_back(std::string(kChildOrder) + "=" + orderSn);
    env.push_back(std::string(kChildConfig) + "=" + ConfigPath());
    env.push_back(std::string(kChildMaster) + "=" + Db().master);
    env.push_back(std::string(kChildSlave) + "=" + Db().slave);
    env.push_back(std::string(kChildStartMs) + "=" + std::to_string(SystemMs() + 700));
    env.push_back(std::string(kChildPublished) + "=" + published);
    std::vector<char*> envp;
    // The pointers lead into the strings of env, so env must be complete before this loop and
    // unchanged until the last spawn.
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string name = "repo_workflow_test";
    std::string filter = "--gtest_filter=WorkflowChild.OpenOrder";
    char* argv[] = {name.data(), filter.data(), nullptr};

    std::vector<std::pair<pid_t, std::string>> children;
    for (int i = 0; i < kCopies; ++i) {
      const std::string output = Db().dir + "/workflow-child-" + std::to_string(i) + ".log";
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // Each child has its own output file, so the text shown for a failed child is not mixed with
      // that of the others.
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
      pid_t pid = 0;
      const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
      posix_spawn_file_actions_destroy(&actions);
      ASSERT_EQ(spawned, 0);
      children.emplace_back(pid, output);
    }
    for (const auto& [pid, output] : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // A child ended by a signal fails here as well, because WIFEXITED is false for it.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::ifstream(output).rdbuf();
    }
    auto publish = publications_.Seam();
    for (const std::string& sn : Lines(published)) (void)publish(sn);
  }
};

TEST_F(WorkflowConcurrencyTest, ThreadsOfOneProcessStoreOneSetOfGrants) {
  // The copies share one set of seams, which leaves orderLocks and lockGroup unset.
  Rounds(std::vector<userCourseRepository>(kCopies, Repository()));
}

TEST_F(WorkflowConcurrencyTest, WorkflowsOnSeparateConnectionsStoreOneSetOfGrants) {
  // The seams hold raw pointers to these objects. Declaring the owners before the repositories
  // destroys them later, and unique_ptr keeps each address fixed while the vectors grow.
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

TEST_F(WorkflowConcurrencyTest, SeparateProcessesStoreOneSetOfGrants) {
  // The configuration handed to the children names the parent's HTTP fake, so the outline count
  // covers the requests of all processes.
  Rounds([&](const std::string& orderSn) { RunProcesses(orderSn); });
}

}  // namespace
}  // namespace tavrin::repositorires::testing
