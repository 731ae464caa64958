#include "cmd/serve_mode.hpp"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "cmd/admin.hpp"
#include "cmd/grpc_credentials.hpp"
#include "cmd/init_db.hpp"
#include "cmd/stopping.hpp"
#include "common/config/config.hpp"
#include "common/log/log.hpp"
#include "platform/admin/listen.hpp"
#include "platform/grpc_reflection/reflection_service.hpp"
#include "services/usercourse_server.hpp"

namespace tavrin::cmd {
namespace {

// Threads that run calls, each from its start to its answer. A call holds its
// thread while its statements run, so these bound the calls in progress;
// further calls wait in the queue. Every thread switch costs here, and more
// threads than the pool keeps idle connections would make the pool churn.
constexpr int kServingThreads = 4;
// gRPC's own memory for buffers and calls (it refuses new work past it).
constexpr size_t kMemoryQuotaBytes = 64 << 20;

// The gRPC form of a listen address: ":port" listens on every interface.
std::string GrpcAddress(const std::string& address) {
  return address.starts_with(":") ? "[::]" + address : address;
}

// Serves until the first stop signal, then "tavrin stopping ...": no new call is accepted
// and the calls in progress get the grace to finish. Returns once the server has shut down.
void ServeUntilStopped(grpc::Server& server) {
  WaitForStopSignal();
  log::Startup("tavrin stopping ...");
  // After the deadline gRPC cancels the calls still running.
  server.Shutdown(std::chrono::system_clock::now() + ShutdownGrace());
  server.Wait();
}

}  // namespace

void serveMain() {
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
  grpc::ResourceQuota quota("serve");
  quota.Resize(kMemoryQuotaBytes);
  builder.SetResourceQuota(quota);
  int port = 0;
  builder.AddListeningPort(GrpcAddress(*address), grpcServerCredentials(), &port);
  const std::unique_ptr<services::UserCourseServer> userCourse =
      services::RegisterUserCourseServer(builder, kServingThreads);
  platform::grpc_reflection::ReflectionService reflection(
      {platform::grpc_reflection::v1alpha::ServerReflection::service_full_name(),
       usercourse::UserCourseService::service_full_name()});
  builder.RegisterService(&reflection);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    log::Fatal("failed to listen: listen tcp " + *address + ": the gRPC server could not bind");
  }
  userCourse->Start();
  ServeUntilStopped(*server);
  userCourse->Drain();
}

}  // namespace tavrin::cmd
