#include "platform/admin/server.hpp"

#include <httplib.h>

#include <charconv>
#include <utility>

#include "platform/admin/listen.hpp"

namespace platform::admin {
namespace {

constexpr char kTextPlain[] = "text/plain; charset=utf-8";
constexpr char kExposition[] = "text/plain; version=0.0.4; charset=utf-8";
// Enough for a scrape, two probes and a readiness check at once; each thread sleeps
// until a request comes.
constexpr size_t kServingThreads = 4;

struct HostPort {
  std::string host;
  int port = -1;
};

HostPort Split(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return {};
  HostPort out;
  out.host = address.substr(0, colon);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) out.host = "0.0.0.0";
  const std::string port = address.substr(colon + 1);
  int value = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error == std::errc() && end == port.data() + port.size() && value >= 0 && value <= 65535) {
    out.port = value;
  }
  return out;
}

void Route(httplib::Server& http, Endpoints endpoints) {
  http.Get("/healthz", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok\n", kTextPlain);
  });
  http.Get("/readyz", [ready = std::move(endpoints.ready)](const httplib::Request&,
                                                           httplib::Response& response) {
    const absl::Status status = ready();
    if (status.ok()) {
      response.set_content("ready\n", kTextPlain);
      return;
    }
    response.status = 503;
    response.set_content(std::string(status.message()) + "\n", kTextPlain);
  });
  http.Get("/metrics", [metrics = std::move(endpoints.metrics)](const httplib::Request&,
                                                                httplib::Response& response) {
    response.set_content(metrics(), kExposition);
  });
}

}  // namespace

absl::StatusOr<std::unique_ptr<Server>> Server::Start(const std::string& address,
                                                      Endpoints endpoints) {
  if (absl::Status probe = ProbeListen(address); !probe.ok()) return probe;
  const HostPort where = Split(address);
  if (where.port < 0) {
    return absl::InvalidArgumentError("listen tcp " + address + ": invalid port");
  }
  auto http = std::make_unique<httplib::Server>();
  http->new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  http->set_keep_alive_timeout(2);
  Route(*http, std::move(endpoints));
  const int port = where.port == 0 ? http->bind_to_any_port(where.host)
                                   : (http->bind_to_port(where.host, where.port) ? where.port : -1);
  if (port <= 0) {
    return absl::UnavailableError("listen tcp " + address + ": the HTTP server could not bind");
  }
  std::unique_ptr<Server> server(new Server(std::move(http), port));
  server->thread_ = std::make_unique<std::thread>([raw = server.get()] {
    raw->http_->listen_after_bind();
    raw->listening_over_ = true;
  });
  return server;
}

Server::Server(std::unique_ptr<httplib::Server> http, int port)
    : http_(std::move(http)), port_(port) {}

Server::~Server() {
  // A stop that comes before the listening thread got going would be lost.
  while (!http_->is_running() && !listening_over_) std::this_thread::yield();
  http_->stop();
  if (thread_ != nullptr && thread_->joinable()) thread_->join();
}

}  // namespace platform::admin
