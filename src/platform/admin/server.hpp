#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace httplib {
class Server;
}

namespace platform::admin {

// What the admin listener answers besides GET /healthz ("ok\n" while the process runs).
struct Endpoints {
  // GET /metrics: the body, in the Prometheus text exposition format 0.0.4.
  std::function<std::string()> metrics;
  // GET /readyz: ok answers 200 "ready\n"; an error answers 503 with its message on one line.
  std::function<absl::Status()> ready;
};

// A small HTTP listener for operators: /metrics, /healthz and /readyz; any other path
// is 404. Requests are served on a few threads of its own, so a slow readiness check
// does not hold up a scrape or a liveness probe.
class Server {
 public:
  // Listens on "host:port" (an empty host: every interface; port 0: any free port).
  // A failure says why: "listen tcp <address>: bind: Address already in use".
  static absl::StatusOr<std::unique_ptr<Server>> Start(const std::string& address,
                                                       Endpoints endpoints);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (the chosen one when asked for port 0).
  int port() const { return port_; }

 private:
  Server(std::unique_ptr<httplib::Server> http, int port);

  std::unique_ptr<httplib::Server> http_;
  int port_;
  std::unique_ptr<std::thread> thread_;
  std::atomic<bool> listening_over_{false};
};

}  // namespace platform::admin
