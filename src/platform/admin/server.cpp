#include "platform/admin/server.hpp"

#include <httplib.h>

#include <utility>

#include "platform/admin/listen.hpp"

namespace platform::admin {
namespace {

constexpr char kTextPlain[] = "text/plain; charset=utf-8";
constexpr char kExposition[] = "text/plain; version=0.0.4; charset=utf-8";
// Enough for a scrape, two probes and a readiness check at once; each thread sleeps
// until a request comes.
constexpr size_t kServingThreads = 4;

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
  const absl::StatusOr<ListenAddress> where = ParseListenAddress(address);
  if (!where.ok()) return where.status();
  const std::string host = where->host.empty() ? "0.0.0.0" : where->host;
  auto http = std::make_unique<httplib::Server>();
  http->new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  http->set_keep_alive_timeout(2);
  // cpp-httplib's own options include SO_REUSEPORT: the port is bound for this server only,
  // in the one bind below.
  http->set_socket_options(SetExclusiveListenerOptions);
  Route(*http, std::move(endpoints));
  const int port = where->port == 0 ? http->bind_to_any_port(host)
                                    : (http->bind_to_port(host, where->port) ? where->port : -1);
  if (port <= 0) {
    // cpp-httplib says only that binding failed; a bind of our own tells why.
    absl::Status why = ProbeListen(address);
    if (why.ok())
      why = absl::UnavailableError("listen tcp " + address + ": the HTTP server could not bind");
    return why;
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
