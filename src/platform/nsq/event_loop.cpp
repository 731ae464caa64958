/*
 * Starts the io_context's thread last, after the work guard that keeps an idle run() from
 * returning; destruction stops and joins it.
 */
#include "platform/nsq/event_loop.hpp"

namespace platform::nsq {

EventLoop::EventLoop()
    : work_(asio::make_work_guard(context_)), thread_([this] { context_.run(); }) {}

EventLoop::~EventLoop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

EventLoop& EventLoop::Default() {
  static EventLoop loop;
  return loop;
}

}  // namespace platform::nsq
