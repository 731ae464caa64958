// The in-process order locks and the named lock's name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "repositorires/usercourse.hpp"

namespace tavrin::repositorires {
namespace {

using std::chrono::milliseconds;

TEST(OrderLocksTest, OneHolderPerOrderOthersTimeOut) {
  OrderLocks locks;
  auto held = locks.TryLock({7001, "SN-1"}, milliseconds(0));
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(locks.TryLock({7001, "SN-1"}, milliseconds(0)).has_value());
  // Another order, or the same number of another student, is free.
  EXPECT_TRUE(locks.TryLock({7001, "SN-2"}, milliseconds(0)).has_value());
  EXPECT_TRUE(locks.TryLock({7002, "SN-1"}, milliseconds(0)).has_value());
  held.reset();
  EXPECT_TRUE(locks.TryLock({7001, "SN-1"}, milliseconds(0)).has_value());
}

TEST(OrderLocksTest, AMovedGuardReleasesOnce) {
  OrderLocks locks;
  {
    auto first = locks.TryLock({1, "a"}, milliseconds(0));
    ASSERT_TRUE(first.has_value());
    OrderLocks::Guard moved = std::move(*first);
    first.reset();
    EXPECT_FALSE(locks.TryLock({1, "a"}, milliseconds(0)).has_value());
  }
  EXPECT_TRUE(locks.TryLock({1, "a"}, milliseconds(0)).has_value());
}

TEST(OrderLocksTest, WaitersGetTheOrderOneAtATime) {
  OrderLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> entered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto guard = locks.TryLock({9, "same"}, milliseconds(10'000));
        ASSERT_TRUE(guard.has_value());
        const int now = ++inside;
        most = std::max(most.load(), now);
        ++entered;
        --inside;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(entered, 300);
  EXPECT_EQ(most, 1);
}

TEST(OrderLockNameTest, FitsMySqlsLimitAndSeparatesStudentFromOrder) {
  const std::string longOrder(200, '9');
  const std::string name = OrderLockName(7001, longOrder);
  EXPECT_LE(name.size(), 64u);
  EXPECT_EQ(name, OrderLockName(7001, longOrder));
  EXPECT_NE(OrderLockName(1, "23"), OrderLockName(12, "3"));
  EXPECT_NE(OrderLockName(7001, "SN-1"), OrderLockName(7001, "SN-2"));
}

}  // namespace
}  // namespace tavrin::repositorires
