#include "platform/admin/bounded_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace platform::admin {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(BoundedCheckTest, GivesTheResultOfAQuickCheck) {
  BoundedCheck check(
      [](BoundedCheck::Report report) {
        std::move(report)(absl::UnavailableError("master: down"));
      },
      "master: late");
  check.Start();
  EXPECT_EQ(check.Await(steady_clock::now() + seconds(30)).message(), "master: down");
}

TEST(BoundedCheckTest, AHungCheckIsLateAndIsNotStartedTwice) {
  // The check's report is held until the test lets it go; it may outlive the BoundedCheck.
  auto held = std::make_shared<BoundedCheck::Report>();
  auto runs = std::make_shared<std::atomic<int>>(0);
  {
    BoundedCheck check(
        [held, runs](BoundedCheck::Report report) {
          if (++*runs == 1) {
            *held = std::move(report);
          } else {
            std::move(report)(absl::OkStatus());
          }
        },
        "slave: no answer within 1s");
    for (int i = 0; i < 3; ++i) {
      check.Start();
      const absl::Status status = check.Await(steady_clock::now() + milliseconds(20));
      EXPECT_TRUE(absl::IsDeadlineExceeded(status));
      EXPECT_EQ(status.message(), "slave: no answer within 1s");
    }
    EXPECT_EQ(*runs, 1);
    // The report goes with its call: kept, it would keep the check's state alive.
    std::thread([report = std::move(*held)]() mutable {
      std::move(report)(absl::OkStatus());
    }).join();
    EXPECT_TRUE(check.Await(steady_clock::now() + seconds(30)).ok());
    check.Start();  // a new run once the last one ended
    EXPECT_TRUE(check.Await(steady_clock::now() + seconds(30)).ok());
  }
  EXPECT_EQ(*runs, 2);
}

}  // namespace
}  // namespace platform::admin
