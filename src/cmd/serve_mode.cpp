#include "cmd/serve_mode.hpp"

#include <grpcpp/grpcpp.h>
#include <malloc.h>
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

// Glibc keeps the heap that a storm of calls has freed. Once serve has been quiet for a whole
// tick after some calls (none in progress, none begun since the last tick), the free heap goes
// back to the system.
class ReturnFreedHeapWhenQuiet {
 public:
  static constexpr std::chrono::seconds kTick{1};

  ReturnFreedHeapWhenQuiet(asio::io_context& loop, const services::UserCourseServer& server)
      : state_(std::make_shared<State>(loop, server)) {
    asio::post(loop, [state = state_] { Arm(state); });
  }
  // The timer is the loop's: stopped there. A tick already due finds it stopped; the state
  // goes with the last handler.
  ~ReturnFreedHeapWhenQuiet() {
    std::promise<void> stopped;
    asio::post(state_->timer.get_executor(), [state = state_, &stopped] {
      state->stopped = true;
      state->timer.cancel();
      stopped.set_value();
    });
    stopped.get_future().wait();
  }

 private:
  struct State {
    State(asio::io_context& loop, const services::UserCourseServer& s) : timer(loop), server(s) {}
    asio::steady_timer timer;
    const services::UserCourseServer& server;
    bool stopped = false;
    uint64_t seen = 0;
    uint64_t trimmed = 0;
  };

  static void Arm(const std::shared_ptr<State>& state) {
    if (state->stopped) return;
    state->timer.expires_after(kTick);
    state->timer.async_wait([state](const std::error_code&) {
      if (state->stopped) return;
      Tick(*state);
      Arm(state);
    });
  }
  static void Tick(State& state) {
    const auto calls = state.server.Calls();
    if (calls.in_progress == 0 && calls.begun == state.seen && calls.begun != state.trimmed) {
      ::malloc_trim(0);
      state.trimmed = calls.begun;
    }
    state.seen = calls.begun;
  }

  std::shared_ptr<State> state_;
};

// Serves until the first stop signal, then "tavrin stopping ...": no new call is accepted
// and the calls in progress get the grace to finish. When the grace ends, the statements
// still running are ended with their connections and their calls answered CANCELLED,
// whatever the database does. Returns once the server has shut down.
void ServeUntilStopped(grpc::Server& server, platform::sql::Pool& slave, asio::io_context& loop) {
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
  // The database's loops, which outlive the server: calls in progress answer from them.
  platform::sql::EventLoops& loops = mysql::engineGroup->Loops();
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
  {
    ReturnFreedHeapWhenQuiet trim(loops.Next(), *userCourse);
    ServeUntilStopped(*server, mysql::engineGroup->Slave(), loops.Next());
  }
  userCourse->Drain();
}

}  // namespace tavrin::cmd
