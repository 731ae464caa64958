// The real `tavrin serve` while its statements cannot end: held by a locked table, or sent to
// a slave that accepts connections and never answers. Calls that need no database are
// answered meanwhile, and a stop ends within its grace.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "service_def/usercourse/usercourse.grpc.pb.h"
#include "support/eventually/eventually.hpp"
#include "support/hung_server/hung_server.hpp"
#include "support/serve_process/serve_process.hpp"
#include "support/tcp_relay/tcp_relay.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
namespace reflection = grpc::reflection::v1alpha;

// More calls than serve has serving threads or database loops on any machine this runs on.
constexpr int kHeldCalls = 24;

// Established connections to a loopback port, as the kernel lists them.
int ConnectionsTo(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  char remote[16];
  std::snprintf(remote, sizeof(remote), "0100007F:%04X", port);
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, peer, state;
    fields >> slot >> local >> peer >> state;
    if (peer == remote && state == "01") ++count;
  }
  return count;
}

class ServeHeldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<testdb::TestDb> env = testdb::TestDb::FromEnv();
    if (!env) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
    auto own = env->Isolated("tavrin_serve_held");
    ASSERT_TRUE(own.ok()) << own.status();
    db_ = *std::move(own);
    ASSERT_TRUE(db_->Exec(db_->slave,
                          "INSERT INTO user_course (id, sso_id, order_sn) VALUES (1, 1001, 'A')")
                    .ok());
  }

  void TearDown() override {
    if (locker_.valid()) {
      (void)db_->Exec(db_->slave, "KILL " + std::to_string(LockerId()));
      locker_.wait();
    }
  }

  void Start(const std::string& slaveDsn, int graceSeconds) {
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    process_ = std::make_unique<ServeProcess>(
        ServeConfig(address_, db_->MasterDsn(), slaveDsn) +
            "shutdown:\n  graceSeconds: " + std::to_string(graceSeconds) + "\n",
        std::vector<std::string>{"serve", "-c", "{config}"});
    channel_ = WaitForServing(address_, *process_, 20s);
    ASSERT_TRUE(channel_) << process_->Stderr();
  }

  // Another client holds a write lock on the slave's grants until TearDown ends it.
  void LockGrants() {
    const std::string command = "mariadb --no-defaults -h" + db_->host + " -P" +
                                std::to_string(db_->port) + " -u" + db_->user + " -p" +
                                db_->password + " " + db_->slave +
                                " -e 'LOCK TABLES user_course WRITE; SELECT SLEEP(600);' "
                                ">/dev/null 2>&1";
    locker_ = std::async(std::launch::async, [command] { return std::system(command.c_str()); });
    ASSERT_TRUE(Eventually([&] { return LockerId() > 0; }));
  }

  int64_t LockerId() const {
    return db_
        ->QueryInt(db_->slave,
                   "SELECT COALESCE(MAX(ID), 0) FROM information_schema.PROCESSLIST "
                   "WHERE STATE = 'User sleep' AND DB = '" +
                       db_->slave + "'")
        .value_or(0);
  }

  int64_t WaitingOnTheLock() const {
    return db_
        ->QueryInt(db_->slave, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                                   db_->slave + "' AND STATE = 'Waiting for table metadata lock'")
        .value_or(-1);
  }

  // A page query, answered (or not) in the background.
  std::future<grpc::Status> Query(std::chrono::milliseconds timeout = 60s) {
    return std::async(std::launch::async, [channel = channel_, timeout] {
      auto stub = usercourse::UserCourseService::NewStub(channel);
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + timeout);
      usercourse::GetUserCourseRequest request;
      request.set_sso_id(1001);
      usercourse::GetUserCourseResponse response;
      grpc::Status status = stub->GetUserCourse(&context, request, &response);
      if (status.ok() && response.total() != 1)
        return grpc::Status(grpc::StatusCode::DATA_LOSS, "");
      return status;
    });
  }

  // `count` page queries at once, each with `timeout`; the codes they end with.
  std::vector<grpc::StatusCode> Burst(int count, std::chrono::milliseconds timeout) {
    struct Call {
      grpc::ClientContext context;
      usercourse::GetUserCourseResponse response;
      std::promise<grpc::StatusCode> code;
    };
    auto stub = usercourse::UserCourseService::NewStub(channel_);
    usercourse::GetUserCourseRequest request;
    request.set_sso_id(1001);
    std::vector<std::unique_ptr<Call>> calls;
    for (int i = 0; i < count; ++i) {
      auto call = std::make_unique<Call>();
      call->context.set_deadline(std::chrono::system_clock::now() + timeout);
      stub->async()->GetUserCourse(&call->context, &request, &call->response,
                                   [raw = call.get()](grpc::Status status) {
                                     const bool whole = !status.ok() || raw->response.total() == 1;
                                     raw->code.set_value(whole ? status.error_code()
                                                               : grpc::StatusCode::DATA_LOSS);
                                   });
      calls.push_back(std::move(call));
    }
    std::vector<grpc::StatusCode> codes;
    for (auto& call : calls) codes.push_back(call->code.get_future().get());
    return codes;
  }

  // A user of the slave that the server lets hold only `limit` connections at once.
  std::string LimitedSlaveDsn(int limit) {
    const std::string user = "lim" + std::to_string(::getpid());
    EXPECT_TRUE(db_->Exec(db_->slave, "CREATE USER IF NOT EXISTS '" + user + "'@'%' IDENTIFIED BY 'lim'" +
                                          " WITH MAX_USER_CONNECTIONS " + std::to_string(limit))
                    .ok());
    EXPECT_TRUE(db_->Exec(db_->slave, "GRANT SELECT ON `" + db_->slave + "`.* TO '" + user + "'@'%'")
                    .ok());
    return user + ":lim@tcp(" + db_->host + ":" + std::to_string(db_->port) + ")/" + db_->slave;
  }

  // AddUserCourse and reflection, each within `timeout`.
  void ExpectAnswersWithoutTheDatabase(std::chrono::milliseconds timeout) {
    auto stub = usercourse::UserCourseService::NewStub(channel_);
    grpc::ClientContext add;
    add.set_deadline(std::chrono::system_clock::now() + timeout);
    usercourse::AddUserCourseResponse added;
    const grpc::Status status = stub->AddUserCourse(&add, {}, &added);
    EXPECT_TRUE(status.ok()) << status.error_message();

    auto reflecting = reflection::ServerReflection::NewStub(channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + timeout);
    auto stream = reflecting->ServerReflectionInfo(&context);
    reflection::ServerReflectionRequest list;
    list.set_list_services("");
    reflection::ServerReflectionResponse services;
    EXPECT_TRUE(stream->Write(list));
    EXPECT_TRUE(stream->Read(&services));
    EXPECT_EQ(services.list_services_response().service_size(), 2);
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
  }

  std::optional<testdb::TestDb> db_;
  std::string address_;
  std::unique_ptr<ServeProcess> process_;
  std::shared_ptr<grpc::Channel> channel_;
  std::future<int> locker_;
};

TEST_F(ServeHeldTest, CallsWithoutTheDatabaseAnswerWhileManyWaitOnALockedTable) {
  Start(db_->SlaveDsn(), 30);
  LockGrants();
  std::vector<std::future<grpc::Status>> held;
  for (int i = 0; i < kHeldCalls; ++i) held.push_back(Query());
  ASSERT_TRUE(Eventually([&] { return WaitingOnTheLock() == kHeldCalls; })) << WaitingOnTheLock();
  ExpectAnswersWithoutTheDatabase(5s);

  ASSERT_TRUE(db_->Exec(db_->slave, "KILL " + std::to_string(LockerId())).ok());
  for (auto& call : held) {
    const grpc::Status status = call.get();
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
}

// Statements that never end: calls past their deadline fail alone, the rest is served, and
// a stop ends within its grace, every call answered, exit 0.
TEST_F(ServeHeldTest, AHungSlaveDelaysOnlyItsOwnCallsAndTheStopKeepsItsGrace) {
  HungServer hung;
  Start(db_->user + ":" + db_->password + "@tcp(127.0.0.1:" + std::to_string(hung.port()) + ")/" +
            db_->slave,
        1);
  std::vector<std::future<grpc::Status>> late;
  for (int i = 0; i < kHeldCalls; ++i) late.push_back(Query(1s));
  for (auto& call : late) EXPECT_EQ(call.get().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  ExpectAnswersWithoutTheDatabase(5s);

  std::vector<std::future<grpc::Status>> held;
  for (int i = 0; i < kHeldCalls; ++i) held.push_back(Query());
  // The late calls' connects are still in progress, and whoever waits when one completes is
  // served by it: the held calls open no more.
  ASSERT_TRUE(Eventually([&] { return ConnectionsTo(hung.port()) == kHeldCalls; }))
      << ConnectionsTo(hung.port());
  ExpectAnswersWithoutTheDatabase(5s);
  EXPECT_EQ(ConnectionsTo(hung.port()), kHeldCalls);
  ASSERT_EQ(kill(process_->Pid(), SIGTERM), 0);
  EXPECT_EQ(process_->WaitForExit(15s), 0) << process_->Stderr();
  for (auto& call : held) EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(process_->Stderr().ends_with("tavrin stopped\n")) << process_->Stderr();
}

TEST_F(ServeHeldTest, TheStopEndsStatementsStillHeldWhenTheGraceEnds) {
  Start(db_->SlaveDsn(), 1);
  LockGrants();
  std::vector<std::future<grpc::Status>> held;
  for (int i = 0; i < kHeldCalls; ++i) held.push_back(Query());
  ASSERT_TRUE(Eventually([&] { return WaitingOnTheLock() == kHeldCalls; }));
  ASSERT_EQ(kill(process_->Pid(), SIGTERM), 0);
  EXPECT_EQ(process_->WaitForExit(15s), 0) << process_->Stderr();
  for (auto& call : held) EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
  const std::string err = process_->Stderr();
  EXPECT_TRUE(err.ends_with("tavrin stopped\n")) << err;
  EXPECT_EQ(err.find("GetUserCourse:"), std::string::npos) << err;  // no database failure noted
}

// The server refuses connections past a user's limit while calls wait: they wait for the
// connections the server allowed, free or held by a locked table, and none fails.
TEST_F(ServeHeldTest, CallsPastTheConnectionsTheServerAllowsWaitForThem) {
  Start(LimitedSlaveDsn(12), 5);
  EXPECT_THAT(Burst(300, 60s), ::testing::Each(grpc::StatusCode::OK));

  LockGrants();
  std::future<std::vector<grpc::StatusCode>> held =
      std::async(std::launch::async, [this] { return Burst(300, 60s); });
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(db_->Exec(db_->slave, "KILL " + std::to_string(LockerId())).ok());
  EXPECT_THAT(held.get(), ::testing::Each(grpc::StatusCode::OK));
  EXPECT_EQ(process_->Stderr().find("Too many"), std::string::npos) << process_->Stderr();
}

// Callers whose deadlines pass while the table is locked leave the queue: once the lock goes,
// no statement is sent for them, and a fresh call is answered.
TEST_F(ServeHeldTest, CallsWhoseDeadlinesPassedSendNoStatementAfterTheLockGoes) {
  TcpRelay relay(static_cast<uint16_t>(db_->port));
  Start(db_->user + ":" + db_->password + "@tcp(" + relay.address() + ")/" + db_->slave, 5);
  LockGrants();
  const std::vector<grpc::StatusCode> codes = Burst(2000, 50ms);
  EXPECT_THAT(codes, ::testing::Each(grpc::StatusCode::DEADLINE_EXCEEDED));

  // Until the traffic settles: the statements started before their deadlines, and the
  // connects in progress (the lock holds statements, not handshakes), have been sent.
  uint64_t sent = relay.BytesToTarget();
  for (int quiet = 0; quiet < 5;) {
    std::this_thread::sleep_for(100ms);
    const uint64_t now = relay.BytesToTarget();
    quiet = now == sent ? quiet + 1 : 0;
    sent = now;
  }
  ASSERT_TRUE(db_->Exec(db_->slave, "KILL " + std::to_string(LockerId())).ok());
  EXPECT_TRUE(Query(10s).get().ok());
  // The fresh call's statement, a few hundred bytes at most; a statement per caller who left
  // would be far more.
  EXPECT_LT(relay.BytesToTarget() - sent, 4096u);
}

}  // namespace
}  // namespace tavrin::testing
