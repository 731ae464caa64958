#include "cmd/serve.hpp"

#include <grpcpp/grpcpp.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "cmd/init_db.hpp"
#include "cmd/stopping.hpp"
#include "common/config/config.hpp"
#include "common/log/log.hpp"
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

// A listen port is decimal digits only, 0 to 65535: the resolver would wrap a larger
// number around to another port and skip a leading blank.
absl::Status CheckPort(const std::string& port) {
  constexpr unsigned kMaxPort = 65535;
  const absl::Status invalid = absl::InvalidArgumentError("address " + port + ": invalid port");
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return invalid;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > kMaxPort) return invalid;
  }
  return absl::OkStatus();
}

// Binds the address once to learn whether it can be listened on, and why not:
// gRPC's own listener reports only that it failed.
absl::Status ProbeListen(const std::string& address) {
  const std::string where = "listen tcp " + address + ": ";
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return absl::InvalidArgumentError(where + "missing port in address");
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = address.substr(colon + 1);
  if (const absl::Status valid = CheckPort(port); !valid.ok()) {
    return absl::InvalidArgumentError(where + std::string(valid.message()));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (const int rc =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return absl::InvalidArgumentError(where + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return absl::UnavailableError(where + "socket: " + std::strerror(errno));
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::string failure;
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    failure = where + "bind: " + std::strerror(errno);
  } else if (listen(fd, 1) != 0) {
    failure = where + "listen: " + std::strerror(errno);
  }
  close(fd);
  return failure.empty() ? absl::OkStatus() : absl::UnavailableError(failure);
}

}  // namespace

platform::cli::Command serveCmd("serve", "start goods service", "start goods service",
                                [](const std::vector<std::string>&) { serveMain(); });

void serveMain() {
  BlockStopSignals();
  log::Startup("tavrin starting ...");
  log::Startup("tavrin start init db ...");
  initDb();
  log::Startup("tavrin init db finish.");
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
  if (const absl::Status probe = ProbeListen(*address); !probe.ok()) {
    log::Fatal("failed to listen: " + std::string(probe.message()));
  }

  grpc::ServerBuilder builder;
  // gRPC would otherwise share a port that another process holds.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  grpc::ResourceQuota quota("serve");
  quota.Resize(kMemoryQuotaBytes);
  builder.SetResourceQuota(quota);
  int port = 0;
  builder.AddListeningPort(GrpcAddress(*address), grpc::InsecureServerCredentials(), &port);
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
