#include "largest_allocation.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace platform::nsq::testing {
namespace {

std::atomic<std::thread::id> watched{};
std::atomic<size_t> largest{0};

void* Allocate(size_t size) {
  if (std::this_thread::get_id() == watched.load(std::memory_order_relaxed)) {
    size_t seen = largest.load(std::memory_order_relaxed);
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
  }
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void WatchAllocationsOf(std::thread::id thread) {
  largest = 0;
  watched = thread;
}

size_t LargestAllocation() { return largest; }

}  // namespace platform::nsq::testing

using platform::nsq::testing::Allocate;

void* operator new(size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
