#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

namespace platform::nsq {

// One thread running an io_context: it owns every socket of the consumers and producers
// attached to it, so their state needs no lock.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return context_; }
  bool InLoopThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // The process-wide loop used when a client is given none; started on first use.
  static EventLoop& Default();

 private:
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace platform::nsq
