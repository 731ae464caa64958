#include "platform/signals/stop_signals.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace platform::signals {
namespace {

// Runs `child` in a forked process and returns its wait status.
template <typename Child>
int RunForked(Child child) {
  const pid_t pid = fork();
  if (pid == 0) {
    child();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

class StopSignalsTest : public ::testing::TestWithParam<int> {};

TEST_P(StopSignalsTest, FirstSignalIsReturnedSecondEndsTheProcessAsItsDefaultWould) {
  const int first = GetParam();
  const int second = first == SIGTERM ? SIGINT : SIGTERM;
  const int status = RunForked([&] {
    StopSignals signals;
    // A thread started afterwards inherits the mask: the signal does not end the process
    // through it, whichever thread the kernel picks.
    std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); }).detach();
    kill(getpid(), first);
    if (signals.WaitForFirst() != first) _exit(3);
    kill(getpid(), second);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    _exit(4);  // the second signal should have ended the process
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), second);
}

TEST_P(StopSignalsTest, WithoutASecondSignalTheProcessEndsAsItChooses) {
  const int status = RunForked([&] {
    StopSignals signals;
    kill(getpid(), GetParam());
    _exit(signals.WaitForFirst() == GetParam() ? 0 : 3);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(TermAndInt, StopSignalsTest, ::testing::Values(SIGTERM, SIGINT));

}  // namespace
}  // namespace platform::signals
