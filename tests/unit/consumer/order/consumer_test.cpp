/*
 * Runs the order consumers against test brokers and checks the commands these record, the lines
 * printed and the metrics. A test loads the process-wide configuration, starts consumers with a
 * workflow that counts, blocks or fails, and usually joins the set-up threads before it waits for
 * FIN, REQ or CLS. The consumers keep running after that join and are process-wide too, so the
 * fixture stops them when a test ends.
 */
#include "consumer/order/consumer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "common/config/config.hpp"
#include "common/metrics/metrics.hpp"
#include "integration/platform/nsq/manual_clock.hpp"
#include "nsq_broker/broker.hpp"
#include "nsq_broker/silent_listener.hpp"
#include "support/eventually/eventually.hpp"

namespace tavrin::consumer::order {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets the configuration for the consumers started next. The assertions leave this helper alone:
// on failure the test is marked failed, but its caller goes on.
void LoadSettings(const std::string& yaml) {
  char path[] = "/tmp/consume-unit-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream closes at the end of the statement, so the whole text is on disk before
  // LoadConfig opens the file.
  std::ofstream(path) << yaml;
  ASSERT_TRUE(config::Config().LoadConfig(path).ok());
  std::remove(path);
}

// The count is put in without quotes so that YAML reads an integer. The topic and the address are
// quoted, so an empty topic stays an empty text and does not become null.
std::string Settings(const std::string& topic, const std::string& count,
                     const std::string& lookupd) {
  return "nsq:\n  order:\n    topic: \"" + topic + "\"\n    channel: \"tavrin\"\n" +
         "    consumer:\n      count: " + count + "\n  lookupd:\n    address: \"" + lookupd +
         "\"\n";
}

// Takes the threads by value, so a caller moves them in. Joining waits for the set-up alone; the
// consumers it started are still counted as running afterwards.
void JoinAll(std::vector<std::thread> tasks) {
  for (auto& task : tasks) task.join();
}

// Empty lines are dropped, so the newline at the end of the output gives no extra entry.
std::vector<std::string> Lines(const std::string& text) {
  return absl::StrSplit(text, '\n', absl::SkipEmpty());
}

size_t CountOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// A workflow made of a run alone: ok opens the order, an error is a failed run with runs
// left.
Workflow Runs(std::function<absl::Status(repositorires::Order)> run) {
  return [run = std::move(run)](repositorires::Order order,
                                const repositorires::GiveUpOrder&) -> repositorires::DeliveryOutcome {
    // An exception thrown by `run` is not caught here and reaches the consumer, which is how the
    // fault test gets its fault through.
    absl::Status status = run(std::move(order));
    if (status.ok()) return {repositorires::Verdict::kOpened, {}};
    return {repositorires::Verdict::kRetry, std::move(status)};
  };
}

// A workflow that holds every order until the test lets them go.
class HeldOrders {
 public:
  // The workflow keeps a pointer to this object, which therefore has to outlive the last run. Once
  // released, the gate stays open: an order delivered later passes without waiting.
  Workflow workflow() {
    return Runs([this](repositorires::Order) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      // The predicate covers a Release that came before the wait as well as spurious wake-ups.
      changed_.wait(lock, [this] { return released_; });
      return absl::OkStatus();
    });
  }
  // Counts entries and not orders still inside, since nothing lowers entered_. False after 10
  // seconds without enough of them.
  bool WaitEntered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= count; });
  }
  int entered() {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  void Release() {
    {
      // The flag changes under the mutex, so a run between its check and its sleep cannot miss the
      // notification.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  bool released_ = false;
};

// A future from std::async waits in its destructor, so a test that leaves early still waits for
// the stop to return.
std::future<int> StopInTheBackground(std::chrono::seconds grace) {
  return std::async(std::launch::async, [grace] { return StopConsumersGracefully(grace); });
}

class IntakeTest : public ::testing::Test {
 protected:
  IntakeTest() { lookupd_.AddNsqd(&nsqd_); }
  // Runs before the members are destroyed, so the consumers are stopped while the event loop and
  // the brokers they use still exist.
  ~IntakeTest() override { StopRunningConsumers(); }

  // The standard settings with short backoff pauses and nothing periodic.
  IntakeSeams Seams(Workflow workflow) {
    IntakeSeams seams;
    seams.clientConfig.backoff_multiplier = 1ms;
    // An hour is longer than a test lasts, so neither polling nor redistribution adds commands to
    // the ones a test counts.
    seams.clientConfig.lookupd_poll_interval = 1h;
    seams.clientConfig.rdy_redistribute_interval = 1h;
    seams.workflow = std::move(workflow);
    // The loop is lent, not handed over: it has to live until the consumers are stopped.
    seams.loop = &loop_;
    return seams;
  }

  static nsq_test::Nsqd::Options Fast() {
    nsq_test::Nsqd::Options options;
    options.time_scale = 0.0001;  // a 90 s REQ comes back after 9 ms
    // Long enough that an order held by a workflow is not timed out and delivered again in the
    // middle of a test.
    options.default_msg_timeout = 24h;
    return options;
  }

  // The order of these members matters: lookupd_ holds a pointer to nsqd_, and being declared
  // later it is destroyed first.
  nsq_test::Nsqd nsqd_{Fast()};
  nsq_test::Lookupd lookupd_;
  platform::nsq::EventLoop loop_;
};

TEST_F(IntakeTest, EachConsumerTracesItsOwnIndex) {
  LoadSettings(Settings("orders", "3", lookupd_.address()));
  for (int i = 0; i < 3; ++i) nsqd_.Publish("orders", "{}");
  // Each consumer holds one message at most: three orders in the workflow at once means
  // every consumer has one.
  std::mutex mutex;
  std::condition_variable arrived;
  int inside = 0;
  // Each run waits for the other two. If one consumer took two orders in turn, the wait would time
  // out and the error would show up as a REQ, which the last check refuses.
  Workflow workflow = Runs([&](repositorires::Order) {
    std::unique_lock lock(mutex);
    ++inside;
    arrived.notify_all();
    return arrived.wait_for(lock, 10s, [&] { return inside == 3; })
               ? absl::OkStatus()
               : absl::DeadlineExceededError("not three at once");
  });
  ::testing::internal::CaptureStdout();
  JoinAll(StartConsumers(Seams(workflow)));
  EXPECT_EQ(RunningConsumerCount(), 3u);
  // By the third FIN the trace lines are printed and the runs are over. That matters for the
  // locals captured by reference too: they are gone before the fixture stops the consumers.
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 3));
  const auto lines = Lines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(CountOf(lines, "connected nsqlookupd"), 3u);
  for (const char* trace : {"[start] (0) {}", "[start] (1) {}", "[start] (2) {}"}) {
    EXPECT_EQ(CountOf(lines, trace), 1u) << trace;
  }
  EXPECT_TRUE(nsqd_.Commands("REQ").empty());
}

TEST_F(IntakeTest, FailingOrderIsRequeuedUntilTheWorkflowGivesItUp) {
  LoadSettings(Settings("orders", "1", lookupd_.address()));
  nsqd_.Publish("orders", R"({"sso_id":1})");
  int runs = 0;
  Workflow workflow = [&](repositorires::Order, const repositorires::GiveUpOrder& giveUp)
      -> repositorires::DeliveryOutcome {
    const absl::Status down = absl::UnavailableError("down");
    // Runs 1 and 2 ask for a retry and run 3 gives the order up, which makes two REQ and one FIN.
    if (++runs < 3) return {repositorires::Verdict::kRetry, down};
    EXPECT_TRUE(giveUp(down).ok());  // no dead-letter topic: given up by finishing it
    return {repositorires::Verdict::kGivenUp, down};
  };
  ::testing::internal::CaptureStdout();
  JoinAll(StartConsumers(Seams(workflow)));
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 1));
  const auto requeues = nsqd_.Commands("REQ");
  ASSERT_EQ(requeues.size(), 2u);
  // The delay is in milliseconds and grows by 90 s per attempt: 90000 after the first, 180000
  // after the second. The test broker's scale shortens them to 9 ms and 18 ms.
  EXPECT_THAT(requeues[0].line, ::testing::EndsWith(" 90000"));
  EXPECT_THAT(requeues[1].line, ::testing::EndsWith(" 180000"));
  const std::string trace = R"([start] (0) {"sso_id":1})";
  // A consumer may handle its first message before it prints "connected nsqlookupd".
  auto lines = Lines(::testing::internal::GetCapturedStdout());
  // std::erase returns how many lines it removed, so this checks that the line came once and also
  // takes it out before the ordered comparison.
  EXPECT_EQ(std::erase(lines, "connected nsqlookupd"), 1u);
  EXPECT_THAT(lines, ElementsAre(trace, "down", trace, "down", trace, "down"));
}

TEST_F(IntakeTest, FaultIsShownRequeuedAndTheConsumerGoesOn) {
  LoadSettings(Settings("orders", "1", lookupd_.address()));
  nsqd_.Publish("orders", R"({"sso_id":1})");
  nsqd_.Publish("orders", R"({"sso_id":2})");
  std::mutex mutex;
  std::vector<uint32_t> handled;
  Workflow workflow = Runs([&](repositorires::Order order) -> absl::Status {
    std::lock_guard lock(mutex);
    handled.push_back(order.SsoId);
    // Thrown on every delivery of order 1. A fault is judged by deliveries: the first two are
    // requeued and the third is finished, hence three fault lines, two REQ and, with order 2, two
    // FIN.
    if (order.SsoId == 1) throw std::out_of_range("index 3");
    return absl::OkStatus();
  });
  ::testing::internal::CaptureStdout();
  JoinAll(StartConsumers(Seams(workflow)));
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 2));
  const auto out = Lines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(CountOf(out, "[fault] index 3"), 3u);
  EXPECT_EQ(nsqd_.Commands("REQ").size(), 2u);
  // The consumer's thread filled `handled`, so the test reads it under the same mutex.
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(handled.begin(), handled.end(), 1u), 3);
  EXPECT_EQ(std::count(handled.begin(), handled.end(), 2u), 1);
}

// Above five deliveries an order is still opened (its runs count, not its deliveries);
// anything else is finished unhandled.
TEST_F(IntakeTest, MessageAboveFiveAttemptsIsHandledOnlyWhenItIsAnOrder) {
  LoadSettings(Settings("orders", "1", lookupd_.address()));
  nsqd_.Publish("orders", "not an order", 5);  // arrives as the sixth attempt
  nsqd_.Publish("orders", "{}", 5);
  std::atomic<int> calls = 0;
  ::testing::internal::CaptureStdout();
  JoinAll(StartConsumers(Seams(Runs([&](repositorires::Order) {
    ++calls;
    return absl::OkStatus();
  }))));
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 2));
  EXPECT_TRUE(nsqd_.Commands("REQ").empty());
  const auto lines = Lines(::testing::internal::GetCapturedStdout());
  EXPECT_EQ(CountOf(lines, "[start] (0) {}"), 1u);
  EXPECT_EQ(CountOf(lines, "[start] (0) not an order"), 1u);
  // Both messages were traced, but only "{}" decodes to an order and gets as far as the workflow.
  EXPECT_EQ(calls, 1);
}

// The stop reaches a consumer whose first discovery still waits on a second nsqd that
// accepts and never answers IDENTIFY, while it handles an order of the first: RDY 0 and CLS,
// then the order completes and is finished. Meanwhile its connection is counted.
TEST_F(IntakeTest, StopDuringTheFirstDiscoveryWaitsForTheOrderInHand) {
  nsq_test::SilentListener hung;
  lookupd_.AddSilentNode(hung.port(), "orders");  // listed after nsqd_
  LoadSettings(Settings("orders", "1", lookupd_.address()));
  nsqd_.Publish("orders", "{}");
  HeldOrders orders;
  std::vector<std::thread> tasks = StartConsumers(Seams(orders.workflow()));
  // Joins on every way out, because destroying a joinable thread ends the process. `stop` is
  // declared later and so destroyed earlier: its future has waited for the stop before the set-up
  // threads are joined.
  struct JoinAtExit {
    std::vector<std::thread>& tasks;
    ~JoinAtExit() { JoinAll(std::move(tasks)); }  // the set-up ends with the stop
  } join_at_exit{tasks};
  ASSERT_TRUE(orders.WaitEntered(1));
  ASSERT_TRUE(hung.WaitForConnections(1));
  // One and not two: the second node has accepted a connection but not answered IDENTIFY, and is
  // not counted.
  EXPECT_EQ(NsqdConnectionCount(), 1);

  auto stop = StopInTheBackground(30s);
  ASSERT_TRUE(nsqd_.WaitForCommands("CLS", 1));
  // Looked at after CLS has arrived, so the last RDY recorded is the one sent for the stop.
  EXPECT_EQ(nsqd_.Commands("RDY").back().line, "RDY 0");
  orders.Release();
  EXPECT_EQ(stop.get(), 0);
  EXPECT_TRUE(nsqd_.WaitForCommands("FIN", 1));
}

// A grace far beyond what the clock can count waits for the order in hand like any other.
TEST_F(IntakeTest, HugeGraceWaitsForTheOrderInHand) {
  LoadSettings(Settings("orders", "1", lookupd_.address()));
  nsqd_.Publish("orders", "{}");
  HeldOrders orders;
  JoinAll(StartConsumers(Seams(orders.workflow())));
  ASSERT_TRUE(orders.WaitEntered(1));
  // 10'000'000'000 seconds are 10^19 nanoseconds, more than the roughly 9.22 * 10^18 an int64_t
  // holds. In the second pass the order is already released and the CLS already recorded, so that
  // pass checks that the largest value returns 0 as well.
  for (const int64_t seconds : {int64_t{10'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    SCOPED_TRACE(seconds);
    auto stop = StopInTheBackground(std::chrono::seconds(seconds));
    ASSERT_TRUE(nsqd_.WaitForCommands("CLS", 1));
    if (seconds != std::numeric_limits<int64_t>::max()) {
      // A deadline that had overflowed into the past would let the stop return at once, so still
      // waiting after 200 ms is the proof.
      EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout) << "the stop did not wait";
      orders.Release();
    }
    EXPECT_EQ(stop.get(), 0);
  }
  EXPECT_TRUE(nsqd_.WaitForCommands("FIN", 1));
}

// A well-formed address that nobody answers is no set-up error: the consumer exists and is
// counted. An address without a port is refused, as the next test shows.
TEST_F(IntakeTest, UnreachableLookupdStillGivesAConsumer) {
  LoadSettings(Settings("orders", "1", "127.0.0.1:1"));
  ::testing::internal::CaptureStdout();
  JoinAll(StartConsumers(Seams(CourseOpeningWorkflow())));
  EXPECT_THAT(Lines(::testing::internal::GetCapturedStdout()), ElementsAre("connected nsqlookupd"));
  EXPECT_EQ(RunningConsumerCount(), 1u);
}

// A consumer whose set-up is refused does not exist, says why on stderr, and leaves the
// process running.
TEST_F(IntakeTest, RefusedSetUpIsReportedOnStderr) {
  struct Case {
    std::string topic, lookupd, reason;
  };
  // The topics are a name with a space, an empty one and one of 65 characters, one more than NSQ
  // allows. The last case has a valid topic but an address without a port.
  const std::vector<Case> cases = {
      {"order paid", lookupd_.address(), "topic"},
      {"", lookupd_.address(), "topic"},
      {std::string(65, 't'), lookupd_.address(), "topic"},
      {"orders", "localhost", "localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic + " " + c.lookupd);
    LoadSettings(Settings(c.topic, "1", c.lookupd));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    JoinAll(StartConsumers(Seams(CourseOpeningWorkflow())));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_THAT(err, HasSubstr("nsq consumer 0 not started: "));
    EXPECT_THAT(err, HasSubstr(c.reason));
    // Exactly one newline: with one consumer configured, the whole reason has to fit on one line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(RunningConsumerCount(), 0u);
  }
}

TEST_F(IntakeTest, CountMissingNotIntegerOrNotPositiveStartsNothing) {
  const std::string head = "nsq:\n  order:\n    topic: t\n    channel: c\n";
  // The quoted "2" is text in YAML and is not converted, so it starts nothing, just like a missing
  // count, a word, zero or a negative number.
  for (const std::string consumer :
       {"", "    consumer:\n      count: three\n", "    consumer:\n      count: \"2\"\n",
        "    consumer:\n      count: 0\n", "    consumer:\n      count: -2\n"}) {
    SCOPED_TRACE(consumer);
    LoadSettings(head + consumer);  // no nsqlookupd either: a started consumer would stop us
    EXPECT_TRUE(StartConsumers(Seams(CourseOpeningWorkflow())).empty());
  }
}

// nsqd allowed an order above the client's frame limit: one line names it, and it counts.
TEST_F(IntakeTest, AnOrderAboveTheFrameLimitIsPrintedCountedAndFinishedUnread) {
  nsq_test::Nsqd::Options options = Fast();
  // Raised on the broker's side so that it passes on the 70 MiB order; the client's own limit is
  // then what refuses it.
  options.max_msg_size = 100 * 1024 * 1024;
  nsq_test::Nsqd nsqd(options);
  nsq_test::Lookupd lookupd;
  lookupd.AddNsqd(&nsqd);
  LoadSettings(Settings("orders", "1", lookupd.address()));
  // 70 * 1024 * 1024 is 73400320 bytes, the size in the expected line and more than the 67108834
  // bytes allowed.
  nsqd.Publish("orders", std::string(70 * 1024 * 1024, ' '));
  nsqd.Publish("orders", "{}");
  prometheus::Counter& oversized = metrics::Process().Messages().oversized;
  // The counter belongs to the process and may already have been raised, so the test compares the
  // difference.
  const double before = oversized.Value();
  int calls = 0;
  ::testing::internal::CaptureStdout();
  JoinAll(StartConsumers(Seams(Runs([&](repositorires::Order) {
    ++calls;
    return absl::OkStatus();
  }))));
  ASSERT_TRUE(nsqd.WaitForCommands("FIN", 2, 30s));
  // The text after "FIN " is the message id. One consumer takes the messages in turn, so the first
  // FIN belongs to the large one published first.
  const std::string id = nsqd.Commands("FIN")[0].line.substr(4);
  EXPECT_THAT(Lines(::testing::internal::GetCapturedStdout()),
              ::testing::UnorderedElementsAre(
                  "connected nsqlookupd",
                  "message " + id +
                      " of 73400320 bytes is above the 67108834-byte limit, finished unread",
                  "[start] (0) {}"));
  EXPECT_EQ(oversized.Value() - before, 1);
  // The large order is finished without a run; the one call comes from "{}", which also shows that
  // the consumer went on.
  EXPECT_EQ(calls, 1);
}

// nsqd took an order back from a consumer that held it past --max-msg-timeout and, no other
// client being ready, delivered it to the same one: one line, one count, and the copy is
// handled and finished.
TEST_F(IntakeTest, AnOrderNsqdTookBackIsPrintedAndCountedOnce) {
  nsq_test::Nsqd::Options options;
  options.default_msg_timeout = 1h;
  // Of the two timeouts this is the one that ends the hold: a TOUCH cannot stretch it, while the
  // default of one hour would not run out during the test.
  options.max_msg_timeout = 300ms;
  nsq_test::Nsqd nsqd(options);
  nsq_test::Lookupd lookupd;
  lookupd.AddNsqd(&nsqd);
  LoadSettings(Settings("orders", "1", lookupd.address()));
  nsqd.Publish("orders", "{}");
  prometheus::Counter& taken_back = metrics::Process().Messages().taken_back;
  const double before = taken_back.Value();
  HeldOrders orders;
  // Declared after the brokers and `orders`, so it runs before they are destroyed. The release
  // comes first because a held run would keep the stop waiting.
  struct StopAtExit {  // a failed assertion must not leave the order held
    HeldOrders& orders;
    ~StopAtExit() {
      orders.Release();
      StopRunningConsumers();
    }
  } stop_at_exit{orders};
  IntakeSeams seams = Seams(orders.workflow());
  auto clock = std::make_shared<platform::nsq::ManualClock>();
  // The client's time moves only when the test advances it, so the TOUCH comes at a chosen moment
  // while nsqd goes by its own clock.
  seams.clientConfig.clock = clock;
  ::testing::internal::CaptureStdout();
  JoinAll(StartConsumers(seams));
  ASSERT_TRUE(orders.WaitEntered(1));
  clock->Advance(30min);  // one TOUCH: nsqd still takes the order back at its maximum
  ASSERT_TRUE(nsqd.WaitForCommands("TOUCH", 1));
  const std::string id = nsqd.Commands("TOUCH")[0].line.substr(6);
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return taken_back.Value() - before == 1; }));
  // Has to follow the count: released earlier, the first delivery could be finished before nsqd
  // took it back. The copy then passes the open gate without being held.
  orders.Release();
  ASSERT_TRUE(nsqd.WaitForCommands("FIN", 1));
  const std::string line = "message " + id + " taken back by nsqd: delivered again as attempt 2";
  EXPECT_EQ(CountOf(Lines(::testing::internal::GetCapturedStdout()), line), 1u);
  EXPECT_EQ(taken_back.Value() - before, 1);
  // Two deliveries of the order end in a single FIN.
  EXPECT_EQ(nsqd.Commands("FIN").size(), 1u);
}

TEST(IntakeDeathTest, MissingSettingsStopTheProcess) {
  // This style runs the test program again for the child process instead of continuing from a bare
  // fork, which matters because other tests in this program start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string yaml, fatal;
  };
  const std::vector<Case> cases = {
      {"nsq:\n  order:\n    channel: c\n", "nsq order topic missing"},
      {"nsq:\n  order:\n    topic: 5\n    channel: c\n", "nsq order topic missing"},
      {"nsq:\n  order:\n    topic: t\n", "nsq order channel missing"},
      {"nsq:\n  order:\n    topic: t\n    channel: c\n    consumer:\n      count: 2\n",
       "nsq lookupd address missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    LoadSettings(c.yaml);
    // The join is part of the tested statement, so an exit from a set-up thread is caught as well
    // as one from StartConsumers itself. The pattern demands a date and time before the message
    // and nothing after it.
    EXPECT_EXIT(JoinAll(StartConsumers(IntakeSeams{})), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + c.fatal + "\n");
  }
}

}  // namespace
}  // namespace tavrin::consumer::order
