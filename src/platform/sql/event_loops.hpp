#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace platform::sql {

// A few threads, each running an io_context of its own. Database sessions are spread over
// them; a session's waits and callbacks all run on its loop's thread.
class EventLoops {
 public:
  // `count` <= 0: one loop per core.
  explicit EventLoops(int count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // The loops in turn.
  asio::io_context& Next();
  size_t size() const { return loops_.size(); }
  // Lets each loop finish the work it has and joins the threads.
  void Stop();

 private:
  struct Loop {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
};

}  // namespace platform::sql
