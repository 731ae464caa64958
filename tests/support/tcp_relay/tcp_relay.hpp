#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace tavrin::testing {

// A loopback TCP relay to 127.0.0.1:`target`: every connection accepted on its own port is
// joined to a new connection to the target, and bytes pass both ways unchanged. Refuse()
// makes the port refuse new connections while those open go on; Cut() stands for the
// network between the two failing: forwarding stops, both sides of every connection are
// closed and new connections are refused. Its own thread; stops when destroyed.
class TcpRelay {
 public:
  explicit TcpRelay(uint16_t target);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The bytes passed on to the target so far, over every connection.
  uint64_t BytesToTarget() const;

  // Each returns once done: the port no longer listens (and, cut, every connection is closed).
  void Refuse();
  void Cut();

 private:
  class Listener;
  // Runs `action` on the relay's thread and waits for it.
  void OnRelayThread(void (Listener::*action)());

  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<Listener> listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tavrin::testing
