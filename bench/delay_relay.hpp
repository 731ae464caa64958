#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>

namespace tavrin::bench {

// A loopback TCP relay to 127.0.0.1:`target` that holds every chunk it reads before passing
// it on, in order: `toServer` for what the client sends, `toClient` for what the server
// answers (zero: passed at once). Equal delays stand for a database that far away, on one
// machine; a delay of the answers alone for a database slow to reply. Its own thread; stops
// when destroyed.
class DelayRelay {
 public:
  DelayRelay(int target, std::chrono::microseconds toServer, std::chrono::microseconds toClient);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }

 private:
  class Listener;
  asio::io_context context_{1};
  std::shared_ptr<Listener> listener_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace tavrin::bench
