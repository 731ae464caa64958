#include "platform/sql/event_loops.hpp"

#include <algorithm>

namespace platform::sql {

EventLoops::EventLoops(int count) {
  if (count <= 0) count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (int i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    loop->thread = std::thread([context = &loop->context] { context->run(); });
    loops_.push_back(std::move(loop));
  }
}

EventLoops::~EventLoops() { Stop(); }

asio::io_context& EventLoops::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->context;
}

void EventLoops::Stop() {
  for (auto& loop : loops_) loop->work.reset();
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace platform::sql
