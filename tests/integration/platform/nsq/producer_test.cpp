#include "platform/nsq/producer.hpp"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "nsq_broker/broker.hpp"

namespace platform::nsq {
namespace {

using namespace std::chrono_literals;

class ProducerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Producer> Make(const std::string& address, Config config = {}) {
    config.client_id = "c";
    config.hostname = "h";
    auto producer = Producer::Create(address, config, &loop_);
    EXPECT_TRUE(producer.ok()) << producer.status();
    (*producer)->SetLogger(nullptr);
    return std::move(*producer);
  }

  nsq_test::Nsqd nsqd_;
  EventLoop loop_;
};

TEST_F(ProducerTest, ConnectsOnDemandPingsAndPublishes) {
  auto producer = Make(nsqd_.tcp_address());
  EXPECT_EQ(nsqd_.ClientCount(), 0);  // creating a producer does not connect
  EXPECT_FALSE(producer->Connected());
  ASSERT_TRUE(producer->Ping().ok());
  EXPECT_TRUE(producer->Connected());
  ASSERT_TRUE(producer->Publish("t1", "world").ok());
  ASSERT_TRUE(producer->Publish("t1", "again").ok());
  const auto events = nsqd_.Events();
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1].raw, "  V2");
  EXPECT_TRUE(events[2].raw.starts_with("IDENTIFY\n"));
  EXPECT_EQ(events[3].raw, "NOP\n");
  EXPECT_EQ(events[4].raw, std::string("PUB t1\n\0\0\0\x05world", 16));
  EXPECT_EQ(nsqd_.Published("t1"), (std::vector<std::string>{"world", "again"}));
  EXPECT_EQ(nsqd_.ClientCount(), 1);  // one connection for everything
  producer->Stop();
  EXPECT_FALSE(producer->Connected());
}

TEST_F(ProducerTest, ErrorFrameFailsThePublishAndTheNextOneReconnects) {
  auto producer = Make(nsqd_.tcp_address());
  const absl::Status empty = producer->Publish("t1", "");
  EXPECT_EQ(empty.message(), "E_BAD_MESSAGE PUB invalid message body size 0");
  EXPECT_TRUE(producer->Publish("t1", "fine").ok());
  EXPECT_EQ(nsqd_.Commands("CONNECT").size(), 2u);
}

TEST_F(ProducerTest, InvalidTopicIsRefusedWithoutTouchingTheConnection) {
  auto producer = Make(nsqd_.tcp_address());
  for (const char* topic : {"bad topic", "t\nPUB x", "", "bad!t"}) {
    EXPECT_FALSE(producer->Publish(topic, "x").ok()) << topic;
  }
  EXPECT_TRUE(nsqd_.Events().empty());
}

TEST_F(ProducerTest, ConcurrentPublishesShareOneConnectionAndGetTheirOwnAnswers) {
  auto producer = Make(nsqd_.tcp_address());
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0, failed = 0, bad_accepted = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every fifth publish of thread 0 is refused by nsqd, which then closes the
        // connection: the others still get exactly their own answer.
        const bool bad = t == 0 && i % 5 == 4;
        const bool accepted = producer->Publish("t1", bad ? "" : "m").ok();
        (accepted ? ok : failed)++;
        if (bad && accepted) ++bad_accepted;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok + failed, kThreads * kEach);
  EXPECT_EQ(bad_accepted, 0);
  EXPECT_GE(failed, 10);
  // Every accepted publish reached nsqd. A good one may fail and still have reached it: nsqd
  // resets a connection it closes with commands unread, and the reset can drop its last
  // answers on the way back.
  const int published = static_cast<int>(nsqd_.Published("t1").size());
  EXPECT_GE(published, ok.load());
  EXPECT_LE(published, ok + failed - 10);
}

TEST_F(ProducerTest, PublishesSerialiseOverOneConnection) {
  auto producer = Make(nsqd_.tcp_address());
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) ok += producer->Publish("t1", "m").ok();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, 400);
  EXPECT_EQ(nsqd_.Commands("CONNECT").size(), 1u);
}

TEST_F(ProducerTest, PublishesTheSocketCannotTakeAtOnceKeepTheirBytesAndAnswers) {
  // A server that answers IDENTIFY, then reads nothing until every publish is under way:
  // each PUB is larger than the socket buffers, so the writes stall half-way and queue.
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  constexpr int kPublishes = 3;
  constexpr size_t kBodySize = 3 * 1024 * 1024;
  std::atomic<bool> all_started = false;
  std::vector<char> read_order;  // the first byte of each body, as the server read them
  auto serve = [&] {
    asio::ip::tcp::socket socket = acceptor.accept();
    auto read_exactly = [&](size_t n) {
      std::string bytes(n, '\0');
      asio::read(socket, asio::buffer(bytes));
      return bytes;
    };
    auto read_line = [&] {
      std::string line;
      for (char c = 0; (c = read_exactly(1)[0]) != '\n';) line += c;
      return line;
    };
    auto read_size = [&] {
      const std::string raw = read_exactly(4);
      const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
      return (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    };
    auto answer = [&](int32_t type, std::string_view data) {
      std::string frame(8, '\0');
      const uint32_t size = static_cast<uint32_t>(data.size() + 4);
      for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(size >> (24 - 8 * i));
      frame[7] = static_cast<char>(type);
      frame += data;
      asio::write(socket, asio::buffer(frame));
    };
    EXPECT_EQ(read_exactly(4), "  V2");
    EXPECT_EQ(read_line(), "IDENTIFY");
    read_exactly(read_size());
    answer(0, "OK");
    while (!all_started) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read_line(), "NOP");
    for (int i = 0; i < kPublishes; ++i) {
      EXPECT_EQ(read_line(), "PUB t1");
      const std::string body = read_exactly(read_size());
      ASSERT_EQ(body.size(), kBodySize);
      // A body interleaved with another's bytes would hold two letters.
      EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos);
      read_order.push_back(body[0]);
      // The last one read is refused: only its own publisher may see that.
      i + 1 < kPublishes ? answer(0, "OK") : answer(1, "E_PUB_FAILED refused");
    }
  };
  std::thread server([&] {
    try {
      serve();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "server: " << e.what();
    }
  });
  Config config;
  config.write_timeout = 60s;  // the stalled writes wait for the server, however slow
  auto producer = Make("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), config);
  ASSERT_TRUE(producer->Ping().ok());
  std::map<char, absl::Status> results;
  std::mutex results_mutex;
  std::vector<std::thread> publishers;
  for (char letter : {'a', 'b', 'c'}) {
    publishers.emplace_back([&, letter] {
      const absl::Status status = producer->Publish("t1", std::string(kBodySize, letter));
      std::lock_guard lock(results_mutex);
      results[letter] = status;
    });
  }
  all_started = true;
  for (auto& publisher : publishers) publisher.join();
  server.join();
  ASSERT_EQ(read_order.size(), size_t{kPublishes});
  for (int i = 0; i < kPublishes; ++i) {
    EXPECT_EQ(results[read_order[i]].ok(), i + 1 < kPublishes) << read_order[i];
  }
  EXPECT_EQ(results[read_order.back()].message(), "E_PUB_FAILED refused");
}

TEST_F(ProducerTest, ReconnectsAfterTheConnectionIsLost) {
  auto producer = Make(nsqd_.tcp_address());
  ASSERT_TRUE(producer->Publish("t1", "one").ok());
  nsqd_.CloseClients();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(producer->Publish("t1", "two").ok());
  EXPECT_EQ(nsqd_.Published("t1"), (std::vector<std::string>{"one", "two"}));
}

TEST_F(ProducerTest, NsqdDownThenBack) {
  uint16_t port = 0;
  {
    nsq_test::Nsqd probe;
    port = probe.tcp_port();
  }
  auto producer = Make("127.0.0.1:" + std::to_string(port));
  EXPECT_FALSE(producer->Ping().ok());
  EXPECT_FALSE(producer->Publish("t1", "lost").ok());
  nsq_test::Nsqd::Options options;
  options.tcp_port = port;
  nsq_test::Nsqd back(options);
  EXPECT_TRUE(producer->Ping().ok());
  EXPECT_TRUE(producer->Publish("t1", "found").ok());
  EXPECT_EQ(back.Published("t1"), std::vector<std::string>{"found"});
}

TEST_F(ProducerTest, SilentServerHitsTheReadTimeout) {
  // Accepts and never answers the IDENTIFY.
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Config config;
  config.read_timeout = 300ms;
  config.heartbeat_interval = 200ms;
  auto producer = Producer::Create("127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()),
                                   config, &loop_);
  ASSERT_TRUE(producer.ok());
  (*producer)->SetLogger(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const absl::Status ping = (*producer)->Ping();
  EXPECT_TRUE(absl::IsDeadlineExceeded(ping)) << ping;
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
}

TEST_F(ProducerTest, AddressWithoutPortFailsAtConnect) {
  for (const char* address : {"nsqd", "nsqd:", ":4150", "a b:4150"}) {
    auto producer = Make(address);
    EXPECT_FALSE(producer->Ping().ok()) << address;
    EXPECT_FALSE(producer->Publish("t1", "x").ok()) << address;
  }
}

}  // namespace
}  // namespace platform::nsq
