// The admin listener of the real `tavrin serve`: what /metrics counts, and /readyz
// following a database of the test's own that stops and comes back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "service_def/usercourse/usercourse.grpc.pb.h"
#include "support/admin_probe/admin_probe.hpp"
#include "support/eventually/eventually.hpp"
#include "support/serve_process/serve_process.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "tavrin-test";  // scripts/testdb.sh's application user

// Gives master and slave the same DSN. An empty admin address adds no admin key at all, which is
// not the same config as a key with an empty address; the test of the silent listener builds that
// second form itself.
std::string AdminConfig(const std::string& grpcAddress, const std::string& dsn,
                        const std::string& adminAddress) {
  std::string yaml = ServeConfig(grpcAddress, dsn, dsn);
  if (!adminAddress.empty()) yaml += "admin:\n  address: \"" + adminAddress + "\"\n";
  return yaml;
}

// A MariaDB of this test alone (scripts/testdb.sh), so that it may be stopped.
class OwnDatabase {
 public:
  // Picks the port and the directory before the script runs, since both are on its command line. A
  // constructor cannot use the ASSERT macros, so the outcome is kept for the test to check through
  // started().
  OwnDatabase() : port_(FreePort()) {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array and not a pointer to a literal.
    char dir[] = "/tmp/tavrin-admin-db-XXXXXX";
    dir_ = mkdtemp(dir);
    started_ = Script("start") == 0;
  }
  ~OwnDatabase() {
    // Stopped first, so that the files are not removed under a running server. This runs even when
    // the start failed.
    Script("stop");
    std::filesystem::remove_all(dir_);
  }
  bool started() const { return started_; }
  // Returns what std::system gives: 0 when the script succeeded, something else when it or the
  // shell failed. The output is thrown away, so a caller sees only that result.
  int Script(const std::string& command) {
    const std::string line = std::string(TAVRIN_SOURCE_DIR) + "/scripts/testdb.sh " + command +
                             " " + dir_ + " " + std::to_string(port_) + " >/dev/null 2>&1";
    return std::system(line.c_str());
  }
  std::string SlaveDsn() const {
    return std::string("tavrin:") + kPassword + "@tcp(127.0.0.1:" + std::to_string(port_) +
           ")/tavrin_slave";
  }

 private:
  int port_;
  std::string dir_;
  bool started_ = false;
};

TEST(ServeAdminTest, CountsCallsByMethodAndCodeAndFollowsTheDatabase) {
  // The variable only tells whether database tests are wanted on this machine; the host it names
  // is not used, as the test starts its own server.
  if (std::getenv("TAVRIN_TEST_DB_HOST") == nullptr) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
  // Declared before the process, so it is destroyed after it, and the service never outlives its
  // database by the order of cleanup.
  OwnDatabase db;
  ASSERT_TRUE(db.started());
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  const int admin = FreePort();
  ServeProcess process(AdminConfig(address, db.SlaveDsn(), "127.0.0.1:" + std::to_string(admin)),
                       {"serve", "-c", "{config}"});
  auto channel = WaitForServing(address, process, 20s);
  ASSERT_TRUE(channel) << process.Stderr();
  EXPECT_EQ(ListeningSockets(process.Pid()), 2);  // gRPC and admin
  auto stub = usercourse::UserCourseService::NewStub(channel);

  auto ready = AdminGet(admin, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "ready\n");

  // Takes the stub method as a member pointer, so one helper serves all three calls. The context
  // is made anew each time because gRPC allows a ClientContext for one call only; the response is
  // dropped, as only the status matters.
  auto call = [&](auto method, auto request, auto response) {
    grpc::ClientContext context;
    return (stub.get()->*method)(&context, request, &response);
  };
  // The methods are called 3, 2 and 1 times, so a count booked under the wrong method shows up in
  // the metrics.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(call(&usercourse::UserCourseService::Stub::AddUserCourse,
                     usercourse::AddUserCourseRequest(), usercourse::AddUserCourseResponse())
                    .ok());
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(call(&usercourse::UserCourseService::Stub::GetUserCourse,
                     usercourse::GetUserCourseRequest(), usercourse::GetUserCourseResponse())
                    .ok());
  }
  EXPECT_TRUE(call(&usercourse::UserCourseService::Stub::GetUserCourseBySsoId,
                   usercourse::GetUserCourseBySsoIdRequest(),
                   usercourse::GetUserCourseBySsoIdResponse())
                  .ok());

  // Nothing waits after the stop: the very next /readyz must already report the loss, so the
  // answer cannot be a remembered one.
  ASSERT_EQ(db.Script("stop"), 0);
  ready = AdminGet(admin, "/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_TRUE(ready->body.starts_with("slave: ")) << ready->body;
  EXPECT_TRUE(ready->body.ends_with("\n")) << ready->body;
  // The answer may name the engine but must give away neither the password nor the database name,
  // both of which are in the DSN.
  EXPECT_EQ(ready->body.find(kPassword), std::string::npos) << ready->body;
  EXPECT_EQ(ready->body.find("tavrin_slave"), std::string::npos) << ready->body;
  // Liveness does not depend on the database: a 503 here could get a process restarted that only
  // has to wait.
  auto health = AdminGet(admin, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  // Also feeds the metrics below: it adds the one UNAVAILABLE sample and brings the timed
  // GetUserCourse calls to 2 + 1 = 3.
  const grpc::Status failed =
      call(&usercourse::UserCourseService::Stub::GetUserCourse, usercourse::GetUserCourseRequest(),
           usercourse::GetUserCourseResponse());
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNAVAILABLE);

  ASSERT_EQ(db.Script("resume"), 0);
  // Polled, because the server may need a moment before it accepts connections again. The service
  // is not restarted, so it has to reconnect by itself.
  EXPECT_TRUE(Eventually([&] {
    auto answer = AdminGet(admin, "/readyz");
    return answer && answer->status == 200 && answer->body == "ready\n";
  }));
  EXPECT_EQ(AdminGet(admin, "/healthz")->status, 200);

  auto answer = AdminGet(admin, "/metrics");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->content_type, "text/plain; version=0.0.4; charset=utf-8");
  auto samples = ParseExposition(answer->body);
  ASSERT_TRUE(samples.ok()) << samples.status() << "\n" << answer->body;
  // Labels stand in alphabetical order inside the key, code before method, and must match as text.
  // A counter cannot be negative, so -1 stands for a series that is not there: AddUserCourse never
  // failed and must have no UNAVAILABLE entry.
  const struct {
    std::string key;
    double value;
  } expected[] = {
      {R"(tavrin_grpc_requests_total{code="OK",method="AddUserCourse"})", 3},
      {R"(tavrin_grpc_requests_total{code="OK",method="GetUserCourse"})", 2},
      {R"(tavrin_grpc_requests_total{code="UNAVAILABLE",method="GetUserCourse"})", 1},
      {R"(tavrin_grpc_requests_total{code="OK",method="GetUserCourseBySsoId"})", 1},
      {R"(tavrin_grpc_request_seconds_count{method="AddUserCourse"})", 3},
      {R"(tavrin_grpc_request_seconds_count{method="GetUserCourse"})", 3},
      {R"(tavrin_grpc_request_seconds_count{method="GetUserCourseBySsoId"})", 1},
      {R"(tavrin_grpc_requests_total{code="UNAVAILABLE",method="AddUserCourse"})", -1},
      {R"(tavrin_db_connections{engine="master",state="in_use"})", 0},
      {R"(tavrin_db_waits_total{engine="slave"})", 0},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(Value(*samples, key), value) << key;
  // The first connection, and a new one after the restart.
  EXPECT_GE(Value(*samples, R"(tavrin_db_connects_total{engine="slave"})"), 2);
  // Lower bounds from here on, since these values depend on the pool and the machine. The start
  // time has to exceed 1.7e9, which holds for seconds since 1970 but not for an uptime.
  EXPECT_GE(Value(*samples, R"(tavrin_db_connections{engine="slave",state="idle"})"), 1);
  EXPECT_GT(Value(*samples, "process_cpu_seconds_total{}"), 0);
  EXPECT_GT(Value(*samples, "process_resident_memory_bytes{}"), 0);
  EXPECT_GT(Value(*samples, "process_start_time_seconds{}"), 1.7e9);
  EXPECT_EQ(AdminGet(admin, "/nothing")->status, 404);
}

// Covers both ways of leaving the listener off: an admin key with an empty address and no admin
// key. The DSN points to a port picked as free, so the service also has to come up without a
// database.
TEST(ServeAdminTest, WithoutTheKeyNothingMoreListens) {
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  const std::string dsn = "u:p@tcp(127.0.0.1:" + std::to_string(FreePort()) + ")/d";
  for (const std::string admin : {"", "absent"}) {
    std::string config = ServeConfig(address, dsn, dsn);
    if (admin.empty()) config += "admin:\n  address: \"\"\n";
    // Lives for one round of the loop, so the address is free again for the second process.
    ServeProcess process(config, {"serve", "-c", "{config}"});
    ASSERT_TRUE(WaitForServing(address, process, 20s)) << process.Stderr();
    EXPECT_EQ(ListeningSockets(process.Pid()), 1) << "admin.address " << admin;
    EXPECT_EQ(process.Stderr().find("admin"), std::string::npos) << process.Stderr();
  }
}

TEST(ServeAdminTest, APortThatCannotBeListenedOnStopsTheMode) {
  // Two processes share the admin port and nothing else: the second gets a gRPC port of its own,
  // so the admin listener is the only thing it can fail on.
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  const std::string dsn = "u:p@tcp(127.0.0.1:" + std::to_string(FreePort()) + ")/d";
  const int taken = FreePort();
  ServeProcess holder(AdminConfig(address, dsn, "127.0.0.1:" + std::to_string(taken)),
                      {"serve", "-c", "{config}"});
  // The first must be serving before the second starts, otherwise it would be open which of them
  // gets the port.
  ASSERT_TRUE(WaitForServing(address, holder, 20s)) << holder.Stderr();

  ServeProcess second(AdminConfig("127.0.0.1:" + std::to_string(FreePort()), dsn,
                                  "127.0.0.1:" + std::to_string(taken)),
                      {"serve", "-c", "{config}"});
  // A refused admin port ends the whole process with code 1; it does not go on serving gRPC
  // without the listener.
  EXPECT_EQ(second.WaitForExit(20s), 1);
  EXPECT_NE(second.Stderr().find(" failed to listen admin: listen tcp 127.0.0.1:" +
                                 std::to_string(taken) + ": bind: Address already in use\n"),
            std::string::npos)
      << second.Stderr();
}

}  // namespace
}  // namespace tavrin::testing
