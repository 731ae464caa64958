#include "cmd/serve_mode.hpp"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "cmd/admin.hpp"
#include "cmd/grpc_credentials.hpp"
#include "cmd/init_db.hpp"
#include "cmd/root.hpp"
#include "cmd/stopping.hpp"
#include "common/config/config.hpp"
#include "common/log/log.hpp"
#include "common/mysql/engine_group.hpp"
#include "platform/admin/listen.hpp"
#include "platform/grpc_reflection/reflection_service.hpp"
#include "platform/sql/event_loops.hpp"
#include "services/usercourse_server.hpp"

namespace tavrin::cmd {
namespace {

// Threads that take calls off gRPC's queue and start them, and database loop threads that
// wait on the statements and answer the calls: one of each per core (0).
constexpr int kThreadsPerCore = 0;
// gRPC's own memory for buffers and calls (it refuses new work past it).
constexpr size_t kMemoryQuotaBytes = 64 << 20;
// A client that opens a connection and never finishes its TLS handshake holds it this long
// (gRPC's default is 120 s).
constexpr std::chrono::milliseconds kHandshakeTimeout{10'000};

// The gRPC form of a listen address: ":port" listens on every interface.
std::string GrpcAddress(const std::string& address) {
  return address.starts_with(":") ? "[::]" + address : address;
}

// The margin gRPC's own stop keeps after the grace: the calls still waiting on the database
// when the grace ends are answered CANCELLED within it, before gRPC cuts their connections.
constexpr std::chrono::seconds kAnswerMargin{1};

// Serves until the first stop signal, then "tavrin stopping ...": no new call is accepted
// and the calls in progress get the grace to finish. When the grace ends, the statements
// still running are ended with their connections and their calls answered CANCELLED,
// whatever the database does. Returns once the server has shut down.
void ServeUntilStopped(grpc::Server& server, platform::sql::AsyncPool& slave,
                       asio::io_context& loop) {
  WaitForStopSignal();
  log::Startup("tavrin stopping ...");
  const auto grace = ShutdownGrace();
  asio::steady_timer graceEnds(loop, grace);
  graceEnds.async_wait([&slave](const std::error_code& error) {
    if (!error) slave.Stop();
  });
  server.Shutdown(std::chrono::system_clock::now() + grace + kAnswerMargin);
  server.Wait();
  slave.Stop();
  // The timer is the loop's: cancelled there, and gone only once its handler has run.
  std::promise<void> cancelled;
  asio::post(loop, [&graceEnds, &cancelled] {
    graceEnds.cancel();
    cancelled.set_value();
  });
  cancelled.get_future().wait();
}

}  // namespace

void serveMain() {
  loadSecrets({"mysqlDb.master.dsn", "mysqlDb.slave.dsn"});
  BlockStopSignals();
  log::Startup("tavrin starting ...");
  log::Startup("tavrin start init db ...");
  initDb();
  log::Startup("tavrin init db finish.");
  startAdmin(Databases::kSlave);
  log::Startup("tavrin start grpc server ...");
  startGRPCServer();
  // Serving ended by an operator's stop: the mode is over.
  log::Startup("tavrin stopped");
  ::_exit(0);
}

void startGRPCServer() {
  const std::optional<std::string> address =
      config::Config().GetString("services.tavrinService.address");
  if (!address) log::Fatal("config not valid");
  if (const absl::Status probe = platform::admin::ProbeListen(*address); !probe.ok()) {
    log::Fatal("failed to listen: " + std::string(probe.message()));
  }

  grpc::ServerBuilder builder;
  // gRPC would otherwise share a port that another process holds.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(kHandshakeTimeout.count()));
  grpc::ResourceQuota quota("serve");
  quota.Resize(kMemoryQuotaBytes);
  builder.SetResourceQuota(quota);
  int port = 0;
  builder.AddListeningPort(GrpcAddress(*address), grpcServerCredentials(), &port);
  // Built before the server and stopped after it: calls in progress answer from the loops.
  platform::sql::EventLoops loops(kThreadsPerCore);
  mysql::engineGroup->StartAsyncSlave(loops);
  const std::unique_ptr<services::UserCourseServer> userCourse =
      services::RegisterUserCourseServer(builder, static_cast<int>(loops.size()));
  platform::grpc_reflection::ReflectionService reflection(
      {platform::grpc_reflection::v1alpha::ServerReflection::service_full_name(),
       usercourse::UserCourseService::service_full_name()});
  builder.RegisterService(&reflection);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    log::Fatal("failed to listen: listen tcp " + *address + ": the gRPC server could not bind");
  }
  userCourse->Start();
  ServeUntilStopped(*server, mysql::engineGroup->AsyncSlave(), loops.Next());
  userCourse->Drain();
  loops.Stop();
}

}  // namespace tavrin::cmd
