// Stopping the real `tavrin serve`: SIGTERM lets the calls in progress finish, refuses new
// ones and exits 0; a second signal ends the process at once.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "service_def/usercourse/usercourse.grpc.pb.h"
#include "support/eventually/eventually.hpp"
#include "support/serve_process/serve_process.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

class ServeStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<testdb::TestDb> env = testdb::TestDb::FromEnv();
    if (!env) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
    auto own = env->Isolated("tavrin_serve_stop");
    ASSERT_TRUE(own.ok()) << own.status();
    db_ = *std::move(own);
    ASSERT_TRUE(db_->Exec(db_->slave,
                          "INSERT INTO user_course (id, sso_id, order_sn) VALUES "
                          "(1, 1001, 'SN-A')")
                    .ok());
  }

  void TearDown() override {
    if (locker_.valid()) locker_.wait();
  }

  ServeProcess& Start(int graceSeconds) {
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    process_ = std::make_unique<ServeProcess>(
        ServeConfig(address_, db_->MasterDsn(), db_->SlaveDsn()) +
            "shutdown:\n  graceSeconds: " + std::to_string(graceSeconds) + "\n",
        std::vector<std::string>{"serve", "-c", "{config}"});
    channel_ = WaitForServing(address_, *process_, 20s);
    EXPECT_TRUE(channel_) << process_->Stderr();
    return *process_;
  }

  // Another client holds a write lock on the slave's grants for `seconds`: every read of
  // them waits that long.
  void HoldGrantsLocked(int seconds) {
    const std::string command = "mariadb --no-defaults -h" + db_->host + " -P" +
                                std::to_string(db_->port) + " -u" + db_->user + " -p" +
                                db_->password + " " + db_->slave +
                                " -e 'LOCK TABLES user_course WRITE; SELECT SLEEP(" +
                                std::to_string(seconds) + ");' >/dev/null 2>&1";
    locker_ = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
    ASSERT_TRUE(Eventually([&] { return Waiting("User sleep") == 1; }));
  }

  int64_t Waiting(const std::string& state) const {
    return db_
        ->QueryInt(db_->slave,
                   "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                   "WHERE DB = '" +
                       db_->slave + "' AND STATE = '" + state + "'")
        .value_or(-1);
  }

  std::future<grpc::Status> Call(std::shared_ptr<grpc::Channel> channel,
                                 std::chrono::milliseconds timeout = 60s) {
    return std::async(std::launch::async, [channel, timeout] {
      auto stub = usercourse::UserCourseService::NewStub(channel);
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + timeout);
      usercourse::GetUserCourseBySsoIdRequest request;
      request.set_sso_id(1001);
      usercourse::GetUserCourseBySsoIdResponse response;
      grpc::Status status = stub->GetUserCourseBySsoId(&context, request, &response);
      if (status.ok() && response.list_size() != 1) {
        return grpc::Status(grpc::StatusCode::DATA_LOSS, "wrong list");
      }
      return status;
    });
  }

  bool StderrHas(const std::string& text) const {
    return process_->Stderr().find(text) != std::string::npos;
  }

  std::optional<testdb::TestDb> db_;
  std::string address_;
  std::unique_ptr<ServeProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::future<int> locker_;
};

TEST_F(ServeStopTest, CallsInProgressFinishNewOnesAreRefusedAndTheExitIsClean) {
  ServeProcess& process = Start(30);
  ASSERT_TRUE(channel_);
  HoldGrantsLocked(6);  // longer than the refused call may take
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(Call(channel_));
  ASSERT_TRUE(Eventually([&] { return Waiting("Waiting for table metadata lock") == 3; }));

  ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return StderrHas("tavrin stopping ...\n"); }));
  // A new client is refused while the calls in progress still wait on the database.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const grpc::Status refused =
      Call(grpc::CreateCustomChannel(address_, grpc::InsecureChannelCredentials(), args), 2s).get();
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(Waiting("Waiting for table metadata lock"), 3);

  for (auto& call : calls) {
    const grpc::Status status = call.get();
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  EXPECT_EQ(process.WaitForExit(30s), 0);
  const std::string err = process.Stderr();
  EXPECT_LT(err.find("tavrin stopping ..."), err.find("tavrin stopped"));
  EXPECT_TRUE(err.ends_with("tavrin stopped\n")) << err;
}

TEST_F(ServeStopTest, SecondSignalEndsTheProcessAtOnce) {
  ServeProcess& process = Start(30);
  ASSERT_TRUE(channel_);
  HoldGrantsLocked(10);
  auto call = Call(channel_);
  ASSERT_TRUE(Eventually([&] { return Waiting("Waiting for table metadata lock") == 1; }));
  ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
  ASSERT_TRUE(Eventually([&] { return StderrHas("tavrin stopping ...\n"); }));
  ASSERT_EQ(kill(process.Pid(), SIGTERM), 0);
  // Ended by the signal itself, long before the lock goes.
  EXPECT_EQ(process.WaitForExit(5s), 128 + SIGTERM);
  EXPECT_FALSE(StderrHas("tavrin stopped"));
  EXPECT_FALSE(call.get().ok());
}

}  // namespace
}  // namespace tavrin::testing
