#include "platform/nsq/consumer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "largest_allocation.hpp"
#include "manual_clock.hpp"
#include "nsq_broker/broker.hpp"
#include "support/eventually/eventually.hpp"

namespace platform::nsq {
namespace {

using namespace std::chrono_literals;
using nsq_test::Event;

using tavrin::testing::Eventually;

// The settings of the tests: the defaults, with a fixed identity, silent logging and
// nothing periodic unless a test asks for it.
Config TestConfig() {
  Config config;
  config.client_id = "c";
  config.hostname = "h";
  config.lookupd_poll_interval = 1h;
  config.rdy_redistribute_interval = 1h;
  return config;
}

class ConsumerTest : public ::testing::Test {
 protected:
  ConsumerTest() { lookupd_.AddNsqd(&nsqd_); }

  std::unique_ptr<Consumer> Start(Config config, Consumer::Handler handler,
                                  Logger logger = nullptr) {
    auto consumer = Consumer::Create("t1", "ch", std::move(config), &loop_);
    EXPECT_TRUE(consumer.ok()) << consumer.status();
    (*consumer)->SetLogger(std::move(logger));
    (*consumer)->AddHandler(std::move(handler));
    EXPECT_TRUE((*consumer)->ConnectToNSQLookupd(lookupd_.address()).ok());
    return std::move(*consumer);
  }

  static nsq_test::Nsqd::Options Fast() {
    nsq_test::Nsqd::Options options;
    options.time_scale = 0.0001;                           // a 90 s REQ comes back after 9 ms
    options.default_msg_timeout = std::chrono::hours(24);  // scaled: 8.6 s
    return options;
  }

  // Runs what the loop has queued, and what that queues in turn.
  void Settle() {
    for (int i = 0; i < 5; ++i) {
      std::promise<void> done;
      asio::post(loop_.context(), [&] { done.set_value(); });
      done.get_future().wait();
    }
  }

  static Logger CountLookups(std::atomic<int>& lookups) {
    return [&lookups](LogLevel, std::string_view line) {
      if (line.find("querying nsqlookupd") != std::string_view::npos) ++lookups;
    };
  }

  nsq_test::Nsqd nsqd_{Fast()};
  nsq_test::Lookupd lookupd_;
  EventLoop loop_;
};

TEST_F(ConsumerTest, HandshakeBytesAndFinishOnSuccess) {
  nsqd_.Publish("t1", "hello");  // the topic must exist for nsqlookupd to list the nsqd
  std::atomic<int> handled = 0;
  auto consumer = Start(TestConfig(), [&](const Message& message) {
    EXPECT_EQ(message.body, "hello");
    EXPECT_EQ(message.attempts, 1);
    ++handled;
    return absl::OkStatus();
  });
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 1));
  EXPECT_EQ(handled, 1);
  const std::vector<Event> events = nsqd_.Events();
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(events[1].raw, "  V2");
  const std::string identify =
      R"({"client_id":"c","hostname":"h","user_agent":"platform-nsq/1.0","feature_negotiation":true,)"
      R"("heartbeat_interval":30000,"output_buffer_size":16384,"output_buffer_timeout":250,)"
      R"("tls_v1":false,"deflate":false,"snappy":false,"sample_rate":0,"msg_timeout":0})";
  EXPECT_EQ(events[2].raw,
            std::string("IDENTIFY\n\0\0\0", 12) + static_cast<char>(identify.size()) + identify);
  EXPECT_EQ(events[3].raw, "SUB t1 ch\n");
  EXPECT_EQ(events[4].raw, "RDY 1\n");
  EXPECT_EQ(events[5].raw.substr(0, 4), "FIN ");
  EXPECT_EQ(events[5].raw.size(), 21u);
  // The lookup asked nsqlookupd in its own format.
  const auto requests = lookupd_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests[0].starts_with("GET /lookup?topic=t1 HTTP/1.1\r\n"));
  EXPECT_NE(requests[0].find("\r\nAccept: application/vnd.nsq; version=1.0\r\n"),
            std::string::npos);
}

TEST_F(ConsumerTest, RequeueDelaysGrowWithAttemptsAndHandlerMayFinishFailures) {
  nsqd_.Publish("t1", "order");
  Config config = TestConfig();
  config.backoff_multiplier = 1ms;  // keep the backoff pauses short
  std::vector<uint16_t> attempts;
  std::mutex mutex;
  auto consumer = Start(config, [&](const Message& message) {
    std::lock_guard lock(mutex);
    attempts.push_back(message.attempts);
    // Retry rule of a typical handler: the third delivery is finished whatever happens.
    return message.attempts < 3 ? absl::UnavailableError("down") : absl::OkStatus();
  });
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 1));
  const auto requeues = nsqd_.Commands("REQ");
  ASSERT_EQ(requeues.size(), 2u);
  EXPECT_TRUE(requeues[0].line.ends_with(" 90000"));
  EXPECT_TRUE(requeues[1].line.ends_with(" 180000"));
  std::lock_guard lock(mutex);
  EXPECT_EQ(attempts, (std::vector<uint16_t>{1, 2, 3}));
}

TEST_F(ConsumerTest, RequeueDelayIsCappedAtTheMaximum) {
  nsqd_.Publish("t1", "late", 4);  // delivered as attempt 5
  nsqd_.Publish("t1", "later", 4);
  Config config = TestConfig();
  config.default_requeue_delay = 200s;  // attempt 5 asks 1000 s, capped at 900 s
  config.backoff_multiplier = 1ms;
  auto consumer = Start(config, [](const Message&) { return absl::InternalError("x"); });
  ASSERT_TRUE(nsqd_.WaitForCommands("REQ", 2));
  for (const Event& requeue : nsqd_.Commands("REQ")) {
    EXPECT_TRUE(requeue.line.ends_with(" 900000")) << requeue.line;
  }
}

TEST_F(ConsumerTest, MessagesAboveMaxAttemptsAreFinishedUnhandled) {
  nsqd_.Publish("t1", "tired", 5);  // arrives with attempts 6
  nsqd_.Publish("t1", "fresh", 4);  // arrives with attempts 5: still handled
  std::vector<std::string> handled;
  std::mutex mutex;
  auto consumer = Start(TestConfig(), [&](const Message& message) {
    std::lock_guard lock(mutex);
    handled.push_back(message.body);
    return absl::OkStatus();
  });
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 2));
  EXPECT_TRUE(nsqd_.Commands("REQ").empty());
  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, std::vector<std::string>{"fresh"});
}

TEST_F(ConsumerTest, BackoffRaisesLevelUpToTheMaximumAndProbesWithRdy1) {
  nsqd_.Publish("t1", "poison");
  auto clock = std::make_shared<ManualClock>();
  Config config = TestConfig();
  config.clock = clock;
  config.backoff_multiplier = 10ms;
  config.max_backoff_duration = 40ms;  // levels 1 and 2 only (20 ms, 40 ms)
  std::atomic<bool> succeed = false;
  auto consumer = Start(config, [&](const Message&) {
    return succeed ? absl::OkStatus() : absl::UnavailableError("x");
  });
  // Each failure pauses for its level's length, to the millisecond, then one trial RDY 1.
  const std::chrono::milliseconds pauses[] = {20ms, 40ms, 40ms};
  const int levels[] = {1, 2, 2};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(nsqd_.WaitForCommands("REQ", i + 1)) << i;
    ASSERT_TRUE(Eventually([&] { return consumer->GetStats().backoff_paused; })) << i;
    EXPECT_EQ(consumer->GetStats().backoff_level, levels[i]) << i;
    clock->Advance(pauses[i] - 1ms);
    Settle();
    EXPECT_TRUE(consumer->GetStats().backoff_paused) << i;
    EXPECT_EQ(consumer->GetStats().total_rdy, 0) << i;
    clock->Advance(1ms);
    ASSERT_TRUE(nsqd_.WaitForCommands("RDY 1", i + 2)) << i;
  }
  ASSERT_TRUE(nsqd_.WaitForCommands("REQ", 4));
  // On the wire: RDY 0 before each REQ, the trial RDY 1 after it.
  std::vector<std::string> rdy_and_req;
  for (const Event& event : nsqd_.Events()) {
    if (event.line.starts_with("RDY") || event.line.starts_with("REQ"))
      rdy_and_req.push_back(event.line.substr(0, 3) == "REQ" ? "REQ" : event.line);
  }
  const std::vector<std::string> expected = {"RDY 1", "RDY 0", "REQ", "RDY 1", "RDY 0", "REQ",
                                             "RDY 1", "RDY 0", "REQ", "RDY 1", "RDY 0", "REQ"};
  EXPECT_EQ(rdy_and_req, expected);
  // Each success lowers the level by one; at 0 the normal RDY comes back.
  succeed = true;
  nsqd_.ReleaseDeferred();
  nsqd_.Publish("t1", "ok");
  const auto advancing = [&](auto done) {
    return Eventually([&] {
      clock->Advance(10ms);
      return done();
    });
  };
  ASSERT_TRUE(advancing([&] { return nsqd_.Commands("FIN").size() == 2; }));
  ASSERT_TRUE(advancing([&] { return consumer->GetStats().backoff_level == 0; }));
  EXPECT_TRUE(Eventually([&] { return consumer->GetStats().total_rdy == 1; }));
  nsqd_.Publish("t1", "after");
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 3));
  EXPECT_EQ(consumer->GetStats().backoff_level, 0);
}

TEST_F(ConsumerTest, AFailureAnswersOnTheWireBeforeTheSuccessesHandledAfterIt) {
  // Four messages in hand at once; the first fails. Its backoff RDY 0 and its REQ must
  // reach nsqd before the FINs of the messages the handler finished after it.
  for (const char* body : {"fail", "ok1", "ok2", "ok3"}) nsqd_.Publish("t1", body);
  Config config = TestConfig();
  config.max_in_flight = 4;
  config.backoff_multiplier = 10s;  // no probe RDY 1 within the test
  std::vector<std::string> handled;
  auto consumer = Start(config, [&](const Message& message) {
    handled.push_back(message.body);
    return message.body == "fail" ? absl::UnavailableError("x") : absl::OkStatus();
  });
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 3));
  ASSERT_TRUE(nsqd_.WaitForCommands("REQ", 1));
  consumer->Stop();
  ASSERT_GE(handled.size(), 4u);
  ASSERT_EQ(handled[0], "fail");
  std::vector<std::string> answers;
  for (const Event& event : nsqd_.Events()) {
    if (event.line.starts_with("FIN") || event.line.starts_with("REQ") ||
        event.line.starts_with("RDY")) {
      answers.push_back(event.line.starts_with("RDY") ? event.line : event.line.substr(0, 3));
    }
  }
  EXPECT_EQ(answers, (std::vector<std::string>{"RDY 4", "RDY 0", "REQ", "FIN", "FIN", "FIN"}));
}

TEST_F(ConsumerTest, HeartbeatsAreAnsweredWithNop) {
  nsqd_.Publish("t1", "x");
  Config config = TestConfig();
  config.heartbeat_interval = 1s;  // nsqd's shortest
  auto consumer = Start(config, [](const Message&) { return absl::OkStatus(); });
  ASSERT_TRUE(nsqd_.WaitForCommands("NOP", 1, 3s));
  EXPECT_EQ(nsqd_.Commands("NOP")[0].raw, "NOP\n");
}

TEST_F(ConsumerTest, RediscoversAndReconnectsWhenNsqdClosesTheConnection) {
  nsqd_.Publish("t1", "first");
  auto consumer = Start(TestConfig(), [](const Message&) { return absl::OkStatus(); });
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 1));
  const size_t lookups = lookupd_.LookupCount();
  nsqd_.CloseClients();
  // The closed connection triggers a lookup at once, not after the 1 h poll interval.
  ASSERT_TRUE(nsqd_.WaitForCommands("SUB", 2));
  EXPECT_GT(lookupd_.LookupCount(), lookups);
  nsqd_.Publish("t1", "second");
  ASSERT_TRUE(nsqd_.WaitForCommands("FIN", 2));
}

TEST_F(ConsumerTest, LookupIsTriedThreeTimesAndPolledPeriodically) {
  nsqd_.Publish("t1", "x");
  lookupd_.FailNext(2);
  Config config = TestConfig();
  config.lookupd_poll_interval = 100ms;
  auto consumer = Start(config, [](const Message&) { return absl::OkStatus(); });
  // The third try of the first discovery succeeded before ConnectToNSQLookupd returned.
  EXPECT_EQ(lookupd_.LookupCount(), 3u);
  EXPECT_EQ(consumer->GetStats().connections, 1);
  ASSERT_TRUE(Eventually([&] { return lookupd_.LookupCount() >= 6; }, 2s));

  // Three failures in a row: no connection, and the consumer still exists and polls.
  nsq_test::Lookupd down_lookupd;
  down_lookupd.FailNext(1000);
  auto lonely = Consumer::Create("t1", "ch", config, &loop_);
  ASSERT_TRUE(lonely.ok());
  (*lonely)->SetLogger(nullptr);
  (*lonely)->AddHandler([](const Message&) { return absl::OkStatus(); });
  EXPECT_TRUE((*lonely)->ConnectToNSQLookupd(down_lookupd.address()).ok());
  EXPECT_EQ(down_lookupd.LookupCount(), 3u);
  EXPECT_EQ((*lonely)->GetStats().connections, 0);
  EXPECT_TRUE(Eventually([&] { return down_lookupd.LookupCount() >= 6; }, 2s));
}

TEST_F(ConsumerTest, LookupsAtStartThenAfterJitterPlusIntervalThenEveryInterval) {
  nsqd_.Publish("t1", "x");
  auto clock = std::make_shared<ManualClock>();
  Config config = TestConfig();
  config.clock = clock;
  config.lookupd_poll_interval = 60s;
  config.lookupd_poll_jitter = 0.3;  // the first periodic lookup comes at 60 s to 78 s
  std::atomic<int> lookups = 0;
  auto consumer = Start(
      config, [](const Message&) { return absl::OkStatus(); }, CountLookups(lookups));
  EXPECT_EQ(lookups, 1);
  int second_at = 0;
  for (int second = 1; second <= 79 && second_at == 0; ++second) {
    clock->Advance(1s);
    Settle();
    if (lookups == 2) second_at = second;
    ASSERT_LE(lookups, 2);
  }
  ASSERT_GE(second_at, 60);
  ASSERT_LE(second_at, 79);
  for (int second = 1; second < 60; ++second) {
    clock->Advance(1s);
    Settle();
  }
  EXPECT_EQ(lookups, 2);
  clock->Advance(1s);
  EXPECT_TRUE(Eventually([&] { return lookups == 3; }));
}

TEST_F(ConsumerTest, IdleRuleCountsFromTheLastMessageNotFromTheGrant) {
  // Two nodes, one RDY. The holder gives RDY up 10 s after its last message; when the
  // random pick grants it back to the same idle node, that grant must not keep it another
  // 10 s while the other node's message waits.
  nsq_test::Nsqd second(Fast());
  lookupd_.AddNsqd(&second);
  nsq_test::Nsqd* nodes[] = {&nsqd_, &second};
  nodes[0]->Publish("t1", "0");
  nodes[1]->Publish("t1", "1");
  auto clock = std::make_shared<ManualClock>();
  Config config = TestConfig();
  config.clock = clock;
  config.rdy_redistribute_interval = 1s;  // the defaults: idle 10 s, grant 30 s
  std::mutex mutex;
  std::vector<int> handled;  // which node each message came from
  auto consumer = Start(config, [&](const Message& message) {
    std::lock_guard lock(mutex);
    handled.push_back(message.body[0] - '0');
    return absl::OkStatus();
  });
  auto handled_count = [&] {
    std::lock_guard lock(mutex);
    return handled.size();
  };
  auto rdy_count = [](const nsq_test::Nsqd* node, const std::string& line) {
    const auto commands = node->Commands("RDY");
    return std::count_if(commands.begin(), commands.end(),
                         [&](const Event& e) { return e.line == line; });
  };
  ASSERT_TRUE(Eventually([&] { return handled_count() == 1; }));
  int holder = handled[0];
  for (int round = 0; round < 20; ++round) {
    nsq_test::Nsqd* held = nodes[holder];
    nsq_test::Nsqd* waiting = nodes[1 - holder];
    const auto zeros = rdy_count(held, "RDY 0");
    const auto held_ones = rdy_count(held, "RDY 1");
    const auto waiting_ones = rdy_count(waiting, "RDY 1");
    for (int tick = 0; tick < 11; ++tick) {
      clock->Advance(1s);
      Settle();
    }
    // 11 s after its last message the holder gives RDY up and one node is picked.
    ASSERT_TRUE(Eventually([&] { return rdy_count(held, "RDY 0") > zeros; }, 5s)) << round;
    ASSERT_TRUE(Eventually(
        [&] {
          return rdy_count(held, "RDY 1") > held_ones || rdy_count(waiting, "RDY 1") > waiting_ones;
        },
        5s));
    if (rdy_count(held, "RDY 1") > held_ones) {
      // Granted back to the idle node: the next tick takes it away again.
      clock->Advance(1s);
      Settle();
      EXPECT_TRUE(Eventually([&] { return rdy_count(held, "RDY 0") > zeros + 1; }, 5s))
          << "the fresh grant restarted the idle time";
      return;
    }
    // The waiting message got through; the roles swap, with a new message to wait.
    ASSERT_TRUE(Eventually([&] { return handled_count() == static_cast<size_t>(round) + 2; }));
    holder = 1 - holder;
    nodes[1 - holder]->Publish("t1", std::to_string(1 - holder));
  }
  FAIL() << "the random pick never granted RDY back to the idle node";
}

TEST_F(ConsumerTest, SlowHandlerTouchesTheMessageAndGetsItOnce) {
  nsq_test::Nsqd::Options options;
  options.default_msg_timeout = 1s;  // announced in IDENTIFY: TOUCH every 500 ms
  nsq_test::Nsqd nsqd(options);
  nsq_test::Lookupd lookupd;
  lookupd.AddNsqd(&nsqd);
  nsqd.Publish("t1", "slow");
  std::atomic<int> handled = 0;
  auto consumer = Consumer::Create("t1", "ch", TestConfig(), &loop_);
  ASSERT_TRUE(consumer.ok());
  (*consumer)->SetLogger(nullptr);
  (*consumer)->AddHandler([&](const Message&) {
    ++handled;
    std::this_thread::sleep_for(2500ms);  // two and a half message timeouts
    return absl::OkStatus();
  });
  ASSERT_TRUE((*consumer)->ConnectToNSQLookupd(lookupd.address()).ok());
  ASSERT_TRUE(nsqd.WaitForCommands("FIN", 1));
  EXPECT_EQ(handled, 1);
  EXPECT_GE(nsqd.Commands("TOUCH").size(), 3u);
  // The FIN found the message still in flight: no E_FIN_FAILED came back, and nothing
  // was delivered again afterwards.
  EXPECT_EQ((*consumer)->GetStats().received, 1u);
  EXPECT_TRUE(nsqd.Commands("TOUCH").back().at < nsqd.Commands("FIN")[0].at);
}

// The id of the message carrying `body`, as the broker delivered it (its FIN or TOUCH names it).
std::string IdOf(const std::vector<Message>& messages, std::string_view body) {
  for (const Message& message : messages) {
    if (message.body == body) return std::string(message.IdView());
  }
  return "";
}

// Events on broker connection `connection` whose line is exactly `line`.
size_t CountOn(const std::vector<Event>& events, int connection, const std::string& line) {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const Event& e) {
    return e.connection == connection && e.line == line;
  }));
}

// The broker connection of the n-th SUB (1, 2, ...), that is of the n-th consumer to join.
int SubscriberConnection(const nsq_test::Nsqd& nsqd, size_t n) {
  const auto subs = nsqd.Commands("SUB");
  return subs.size() >= n ? subs[n - 1].connection : -1;
}

// nsqd allowed a bigger message (--max-msg-size) than the client's frame limit: the message
// is finished unread, its body never held, and the connection goes on with the next one.
TEST_F(ConsumerTest, AMessageAboveTheFrameLimitIsFinishedUnreadOnAConnectionThatStays) {
  nsq_test::Nsqd::Options options = Fast();
  options.max_msg_size = 100 * 1024 * 1024;
  nsq_test::Nsqd nsqd(options);
  nsq_test::Lookupd lookupd;
  lookupd.AddNsqd(&nsqd);
  constexpr size_t kBig = 70 * 1024 * 1024;
  nsqd.Publish("t1", std::string(kBig, 'x'));
  nsqd.Publish("t1", "small");
  std::promise<std::thread::id> loop_thread;
  asio::post(loop_.context(), [&] { loop_thread.set_value(std::this_thread::get_id()); });
  testing::WatchAllocationsOf(loop_thread.get_future().get());

  std::mutex mutex;
  std::vector<std::string> handled;
  std::vector<std::pair<Message, size_t>> oversized;
  std::vector<std::string> errors;
  auto consumer = Consumer::Create("t1", "ch", TestConfig(), &loop_);
  ASSERT_TRUE(consumer.ok());
  (*consumer)->SetLogger([&](LogLevel level, std::string_view line) {
    std::lock_guard lock(mutex);
    if (level == LogLevel::kError) errors.emplace_back(line);
  });
  (*consumer)->SetOversizeHandler([&](const Message& header, size_t size) {
    std::lock_guard lock(mutex);
    oversized.emplace_back(header, size);
  });
  (*consumer)->AddHandler([&](const Message& message) {
    std::lock_guard lock(mutex);
    handled.push_back(message.body);
    return absl::OkStatus();
  });
  ASSERT_TRUE((*consumer)->ConnectToNSQLookupd(lookupd.address()).ok());
  ASSERT_TRUE(nsqd.WaitForCommands("FIN", 2, 30s));
  EXPECT_LT(testing::LargestAllocation(), size_t{1} << 20) << "the body was read into memory";

  std::lock_guard lock(mutex);
  EXPECT_EQ(handled, std::vector<std::string>{"small"});
  ASSERT_EQ(oversized.size(), 1u);
  const auto& [header, size] = oversized[0];
  EXPECT_EQ(size, kBig);
  EXPECT_EQ(header.attempts, 1);
  EXPECT_EQ(header.body, "");
  EXPECT_EQ(header.nsqd, nsqd.tcp_address());
  const auto fins = nsqd.Commands("FIN");
  EXPECT_EQ(fins[0].line, "FIN " + std::string(header.IdView()));  // FIN, once, in time
  EXPECT_NE(fins[1].line, fins[0].line);
  EXPECT_TRUE(errors.empty()) << errors[0];                         // no E_FIN_FAILED
  EXPECT_EQ(nsqd.Commands("CONNECT").size(), 1u);
  EXPECT_TRUE(nsqd.Commands("DISCONNECT").empty());
  const Consumer::Stats stats = (*consumer)->GetStats();
  EXPECT_EQ(stats.connections, 1);
  EXPECT_EQ(stats.received, 2u);
  EXPECT_EQ(stats.oversized, 1u);
  EXPECT_EQ(stats.in_flight, 0);
}

// A handler holds a message past nsqd's --max-msg-timeout: TOUCH cannot keep it, nsqd
// takes it back and hands it to the next ready client. The consumer that held it hears of
// it from the error that answers its next TOUCH, or its FIN or REQ, and reports the delivery
// once; it sends no more TOUCH for it, and its other deliveries go on.
TEST_F(ConsumerTest, ADeliveryNsqdTookBackIsReportedOnceAndTheConsumerGoesOn) {
  enum class Then { kTouchAgain, kFinish, kRequeue };
  const struct {
    Then then;
    std::string error;  // the answer nsqd gives, up to the id
  } cases[] = {
      {Then::kTouchAgain, "E_TOUCH_FAILED TOUCH "},
      {Then::kFinish, "E_FIN_FAILED FIN "},
      {Then::kRequeue, "E_REQ_FAILED REQ "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    nsq_test::Nsqd::Options options;
    options.default_msg_timeout = 1h;  // only the maximum takes a message back
    options.max_msg_timeout = 300ms;
    nsq_test::Nsqd nsqd(options);
    nsq_test::Lookupd lookupd;
    lookupd.AddNsqd(&nsqd);

    std::mutex mutex;
    std::vector<Message> seen;  // by either consumer
    std::vector<std::pair<Message, std::string>> taken_back;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct ReleaseAtExit {  // a failed assertion must not leave the handler waiting
      std::promise<void>& release;
      bool done = false;
      void operator()() {
        if (!std::exchange(done, true)) release.set_value();
      }
      ~ReleaseAtExit() { (*this)(); }
    };
    auto seen_body = [&](std::string_view body) {
      std::lock_guard lock(mutex);
      return !IdOf(seen, body).empty();
    };
    // The broker serves its ready clients in turn, starting after the last one served:
    // `other` subscribes first and gets "warm-up", `holder` gets "slow", and the copy that
    // nsqd takes back from `holder` goes to `other`.
    nsqd.Publish("t1", "first");
    auto other = Consumer::Create("t1", "ch", TestConfig(), &loop_);
    ASSERT_TRUE(other.ok());
    (*other)->SetLogger(nullptr);
    (*other)->AddHandler([&](const Message& message) {
      std::lock_guard lock(mutex);
      seen.push_back(message);
      return absl::OkStatus();
    });
    ASSERT_TRUE((*other)->ConnectToNSQLookupd(lookupd.address()).ok());
    ASSERT_TRUE(nsqd.WaitForCommands("FIN", 1));
    auto clock = std::make_shared<ManualClock>();
    Config config = TestConfig();
    config.clock = clock;
    config.backoff_multiplier = 1ms;
    auto holder = Consumer::Create("t1", "ch", config, &loop_);
    ASSERT_TRUE(holder.ok());
    ReleaseAtExit release_at_exit{release};  // destroyed before the holder
    (*holder)->SetLogger(nullptr);
    (*holder)->SetTakenBackHandler([&](const Message& header, std::string_view reason) {
      std::lock_guard lock(mutex);
      taken_back.emplace_back(header, std::string(reason));
    });
    (*holder)->AddHandler([&](const Message& message) {
      {
        std::lock_guard lock(mutex);
        seen.push_back(message);
      }
      if (message.body != "slow") return absl::OkStatus();
      released.wait();
      return c.then == Then::kRequeue ? absl::UnavailableError("x") : absl::OkStatus();
    });
    ASSERT_TRUE((*holder)->ConnectToNSQLookupd(lookupd.address()).ok());
    const int holder_connection = SubscriberConnection(nsqd, 2);
    nsqd.Publish("t1", "warm-up");
    ASSERT_TRUE(nsqd.WaitForCommands("FIN", 2));
    nsqd.Publish("t1", "slow");
    ASSERT_TRUE(Eventually([&] { return seen_body("slow"); }));
    std::string slow_id;
    {
      std::lock_guard lock(mutex);
      slow_id = IdOf(seen, "slow");
    }
    // One TOUCH; in time or not, nsqd takes the message back at its maximum.
    clock->Advance(30min);
    ASSERT_TRUE(nsqd.WaitFor([&](const std::vector<Event>& events) {
      return std::any_of(events.begin(), events.end(), [&](const Event& e) {
        return e.connection != holder_connection && e.line == "FIN " + slow_id;
      });
    }));
    if (c.then == Then::kTouchAgain) {
      // The next TOUCH, or the first if it came late, is answered with the error; once the
      // holder has read it, later periods send nothing. (A TOUCH sent while the answer is
      // still on the wire is no fault, so the test waits for it before going on.)
      clock->Advance(30min);
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(mutex);
        return !taken_back.empty();
      }));
      for (int i = 0; i < 3; ++i) {
        clock->Advance(30min);
        Settle();
      }
    }
    release_at_exit();
    // A message after it is handled and finished on the same connection; by then the
    // holder has read every error that came before it.
    (*other)->Stop();
    nsqd.Publish("t1", "after");
    ASSERT_TRUE(Eventually([&] {
      clock->Advance(10ms);  // past a backoff pause
      return seen_body("after");
    }));
    std::string after_id;
    {
      std::lock_guard lock(mutex);
      after_id = IdOf(seen, "after");
    }
    ASSERT_TRUE(nsqd.WaitFor([&](const std::vector<Event>& events) {
      return CountOn(events, holder_connection, "FIN " + after_id) == 1;
    }));
    Settle();

    const auto events = nsqd.Events();
    const auto requeues = nsqd.Commands("REQ " + slow_id);
    std::lock_guard lock(mutex);
    ASSERT_EQ(taken_back.size(), 1u);
    EXPECT_EQ(taken_back[0].first.IdView(), slow_id);
    EXPECT_EQ(taken_back[0].first.attempts, 1);
    EXPECT_EQ(taken_back[0].first.body, "");
    EXPECT_TRUE(taken_back[0].second.starts_with(c.error + slow_id + " failed "))
        << taken_back[0].second;
    EXPECT_LE(CountOn(events, holder_connection, "TOUCH " + slow_id), 2u);
    // Once nsqd said so, the delivery gets no answer either.
    EXPECT_EQ(CountOn(events, holder_connection, "FIN " + slow_id),
              c.then == Then::kFinish ? 1u : 0u);
    EXPECT_EQ(requeues.size(), c.then == Then::kRequeue ? 1u : 0u);
    EXPECT_EQ(CountOn(events, holder_connection, "DISCONNECT"), 0u);
    const Consumer::Stats stats = (*holder)->GetStats();
    EXPECT_EQ(stats.taken_back, 1u);
    EXPECT_EQ(stats.connections, 1);
  }
}

// With no other client ready, nsqd hands the message it took back to the same connection:
// the copy in hand is reported then, and only the new copy is answered, so that the old
// one's FIN does not finish the new one under its handler.
TEST_F(ConsumerTest, AMessageDeliveredAgainOnTheSameConnectionReportsTheCopyInHand) {
  nsq_test::Nsqd::Options options;
  options.default_msg_timeout = 1h;
  options.max_msg_timeout = 300ms;
  nsq_test::Nsqd nsqd(options);
  nsq_test::Lookupd lookupd;
  lookupd.AddNsqd(&nsqd);
  nsqd.Publish("t1", "slow");
  auto clock = std::make_shared<ManualClock>();
  Config config = TestConfig();
  config.clock = clock;
  std::mutex mutex;
  std::vector<uint16_t> attempts;
  std::vector<std::pair<Message, std::string>> taken_back;
  std::vector<std::string> errors;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto consumer = Consumer::Create("t1", "ch", config, &loop_);
  ASSERT_TRUE(consumer.ok());
  (*consumer)->SetLogger([&](LogLevel level, std::string_view line) {
    std::lock_guard lock(mutex);
    if (level == LogLevel::kError) errors.emplace_back(line);
  });
  (*consumer)->SetTakenBackHandler([&](const Message& header, std::string_view reason) {
    std::lock_guard lock(mutex);
    taken_back.emplace_back(header, std::string(reason));
  });
  (*consumer)->AddHandler([&](const Message& message) {
    {
      std::lock_guard lock(mutex);
      attempts.push_back(message.attempts);
    }
    released.wait();
    return absl::OkStatus();
  });
  ASSERT_TRUE((*consumer)->ConnectToNSQLookupd(lookupd.address()).ok());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mutex);
    return attempts.size() == 1;
  }));
  clock->Advance(30min);  // one TOUCH; nsqd takes the message back at its maximum
  ASSERT_TRUE(Eventually([&] { return (*consumer)->GetStats().received == 2; }));
  release.set_value();
  ASSERT_TRUE(nsqd.WaitForCommands("FIN", 1));
  ASSERT_TRUE(Eventually([&] { return (*consumer)->GetStats().in_flight == 0; }));
  // A later message shows what came before it was read: no E_FIN_FAILED.
  nsqd.Publish("t1", "next");
  ASSERT_TRUE(nsqd.WaitForCommands("FIN", 2));
  Settle();

  std::lock_guard lock(mutex);
  EXPECT_EQ(attempts, (std::vector<uint16_t>{1, 2, 1}));
  ASSERT_EQ(taken_back.size(), 1u);
  EXPECT_EQ(taken_back[0].first.attempts, 1);
  EXPECT_EQ(taken_back[0].second, "delivered again as attempt 2");
  const auto fins = nsqd.Commands("FIN");
  EXPECT_EQ(fins[0].line, "FIN " + std::string(taken_back[0].first.IdView()));
  EXPECT_TRUE(errors.empty()) << errors[0];
}

TEST_F(ConsumerTest, StopReceivingLetsTheMessageInHandFinishThenCloses) {
  nsqd_.Publish("t1", "in hand");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> handled = 0;
  auto consumer = Start(TestConfig(), [&](const Message&) {
    ++handled;
    released.wait();
    return absl::OkStatus();
  });
  ASSERT_TRUE(Eventually([&] { return handled == 1; }));
  consumer->StopReceiving();
  ASSERT_TRUE(nsqd_.WaitForCommands("CLS", 1));
  const auto events = nsqd_.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].line, "RDY 0");  // RDY 0, then CLS
  EXPECT_EQ(events.back().line, "CLS");
  nsqd_.Publish("t1", "after the stop");  // not delivered any more
  const auto deadline = std::chrono::steady_clock::now() + 100ms;
  EXPECT_EQ(consumer->WaitForAnswers(deadline), 1);  // the grace ends with one in hand
  release.set_value();
  EXPECT_EQ(consumer->WaitForAnswers(std::chrono::steady_clock::now() + 10s), 0);
  // Written before WaitForAnswers returned; the broker reads it in its own time.
  EXPECT_TRUE(nsqd_.WaitForCommands("FIN", 1));
  EXPECT_EQ(nsqd_.Commands("FIN").size(), 1u);
  EXPECT_TRUE(nsqd_.WaitFor([](const std::vector<Event>& all) {
    return !all.empty() && all.back().line == "DISCONNECT";
  }));
  EXPECT_EQ(handled, 1);
  EXPECT_EQ(nsqd_.Commands("REQ").size(), 0u);
}

// nsqd may have sent a message before it read RDY 0. It reaches the consumer after the stop
// counted the messages in hand: it is not handled (its order would outlast the grace and
// its answer be dropped) but left to nsqd, and Close counts it.
TEST_F(ConsumerTest, AMessageArrivingAfterStopReceivingIsLeftToNsqd) {
  nsqd_.Publish("t1", "in hand");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mutex;
  std::vector<std::string> handled;
  auto consumer = Start(TestConfig(), [&](const Message& message) {
    {
      std::lock_guard lock(mutex);
      handled.push_back(message.body);
    }
    released.wait();
    return absl::OkStatus();
  });
  const auto handled_bodies = [&] {
    std::lock_guard lock(mutex);
    return handled;
  };
  ASSERT_TRUE(Eventually([&] { return handled_bodies().size() == 1; }));
  consumer->StopReceiving();
  ASSERT_TRUE(nsqd_.WaitForCommands("CLS", 1));
  nsqd_.PushIgnoringRdy("t1", "late");
  ASSERT_TRUE(Eventually([&] { return consumer->GetStats().received == 2; }));
  release.set_value();
  EXPECT_EQ(consumer->WaitForAnswers(std::chrono::steady_clock::now() + 5s), 0);
  EXPECT_EQ(consumer->Close(), 1);  // the late one
  consumer->Stop();                 // at once: the handler has nothing left
  EXPECT_EQ(handled_bodies(), std::vector<std::string>{"in hand"});
  EXPECT_TRUE(nsqd_.WaitForCommands("FIN", 1));
  EXPECT_EQ(nsqd_.Commands("FIN").size(), 1u);
  EXPECT_TRUE(nsqd_.Commands("REQ").empty());
}

TEST_F(ConsumerTest, MaxInFlightOneAcrossTwoNsqdAndRdyMovesToTheIdleOne) {
  nsq_test::Nsqd second(Fast());
  lookupd_.AddNsqd(&second);
  nsqd_.Publish("t1", "a0");
  second.Publish("t1", "b0");
  Config config = TestConfig();
  config.rdy_redistribute_interval = 20ms;
  config.low_rdy_idle_timeout = 50ms;
  config.low_rdy_timeout = 150ms;
  std::atomic<int> running = 0, most = 0, handled = 0;
  auto consumer = Start(config, [&](const Message&) {
    most = std::max(most.load(), ++running);
    std::this_thread::sleep_for(5ms);
    --running;
    ++handled;
    return absl::OkStatus();
  });
  for (int i = 1; i < 5; ++i) {
    nsqd_.Publish("t1", "a" + std::to_string(i));
    second.Publish("t1", "b" + std::to_string(i));
  }
  ASSERT_TRUE(Eventually([&] { return handled == 10; }));
  EXPECT_EQ(most, 1);
  EXPECT_EQ(consumer->GetStats().connections, 2);
  // The right to receive really moved: both connections were given RDY 1 at some point.
  // (When the two brokers read RDY 0 and RDY 1 is not ordered across two sockets, so the
  // one-in-flight rule is proven by the handler above, not by the brokers' clocks.)
  for (const auto* node : {&nsqd_, &second}) {
    const auto rdy = node->Commands("RDY");
    EXPECT_TRUE(std::any_of(rdy.begin(), rdy.end(),
                            [](const Event& event) { return event.line == "RDY 1"; }));
  }
  // Written when the handler returned; each broker reads them in its own time.
  EXPECT_TRUE(nsqd_.WaitForCommands("FIN", 5));
  EXPECT_TRUE(second.WaitForCommands("FIN", 5));
}

TEST_F(ConsumerTest, RefusesInvalidNamesAndAddresses) {
  for (const auto& [topic, channel] : std::vector<std::pair<std::string, std::string>>{
           {"bad topic", "ch"}, {"t", ""}, {"t", "a\nb"}, {std::string(65, 't'), "ch"}}) {
    EXPECT_FALSE(Consumer::Create(topic, channel, TestConfig(), &loop_).ok()) << topic;
  }
  auto consumer = Consumer::Create("t1", "ch", TestConfig(), &loop_);
  ASSERT_TRUE(consumer.ok());
  (*consumer)->SetLogger(nullptr);
  EXPECT_FALSE((*consumer)->ConnectToNSQLookupd(lookupd_.address()).ok());  // no handler yet
  (*consumer)->AddHandler([](const Message&) { return absl::OkStatus(); });
  for (const char* address : {"lookupd", "lookupd:", "ftp://h:1/", "http://h:1/a b"}) {
    EXPECT_FALSE((*consumer)->ConnectToNSQLookupd(address).ok()) << address;
  }
  EXPECT_EQ(lookupd_.LookupCount(), 0u);
}

TEST_F(ConsumerTest, UnreachableLookupdIsNotAnError) {
  Config config = TestConfig();
  config.lookupd_poll_timeout = 200ms;
  auto consumer = Consumer::Create("t1", "ch", config, &loop_);
  ASSERT_TRUE(consumer.ok());
  (*consumer)->SetLogger(nullptr);
  (*consumer)->AddHandler([](const Message&) { return absl::OkStatus(); });
  EXPECT_TRUE((*consumer)->ConnectToNSQLookupd("127.0.0.1:1").ok());
  EXPECT_EQ((*consumer)->GetStats().connections, 0);
}

}  // namespace
}  // namespace platform::nsq
