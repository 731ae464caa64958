#pragma once

#include <cstddef>
#include <thread>

// The largest single allocation one thread makes while it is watched: a bound on any buffer
// that thread grows. Linking largest_allocation.cpp replaces the global operator new and
// delete of the test binary (every plain form, so that allocations and releases still pair
// alike under the sanitizers); other threads pay one comparison per allocation.
namespace platform::nsq::testing {

// Starts watching `thread`, from a largest allocation of 0.
void WatchAllocationsOf(std::thread::id thread);
size_t LargestAllocation();

}  // namespace platform::nsq::testing
