#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nsq_test {

// A hung nsqd: a listener on 127.0.0.1 that accepts connections and never answers (nor
// closes them until it is destroyed). `port` 0 picks a free port.
class SilentListener {
 public:
  explicit SilentListener(uint16_t port = 0);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until `count` connections were accepted.
  bool WaitForConnections(int count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable accepted_;
  std::vector<int> connections_;
  std::thread thread_;
};

}  // namespace nsq_test
