#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/nsq/producer.hpp"
#include "nsq_broker/broker.hpp"
#include "nsq_broker/silent_listener.hpp"

namespace tavrin::nsq {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<platform::config::ConfigStore> Settings(const std::string& yaml) {
  static std::atomic<int> counter = 0;
  const auto path =
      std::filesystem::temp_directory_path() /
      ("nsq_pool_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + ".yaml");
  std::ofstream(path) << yaml;
  auto store = platform::config::New();
  EXPECT_TRUE(store->LoadConfig(path.string()).ok());
  std::filesystem::remove(path);
  return store;
}

std::string NsqdSettings(const std::string& address, const std::string& extra = "") {
  return "nsq:\n  nsqd:\n    address-main: \"" + address + "\"\n" + extra;
}

uint16_t FreePort() {
  nsq_test::Nsqd probe;
  return probe.tcp_port();
}

class PoolTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProducerPool> MakePool(const platform::config::ConfigStore& settings,
                                         ProducerPool::Factory create = nullptr) {
    ProducerPool::Seams seams;
    seams.config = &settings;
    seams.create = create ? create : [this](const std::string& address)
        -> absl::StatusOr<std::shared_ptr<platform::nsq::Producer>> {
      ++created_;
      auto producer = platform::nsq::Producer::Create(address, platform::nsq::Config{}, &loop_);
      if (!producer.ok()) return producer.status();
      (*producer)->SetLogger(nullptr);
      return std::shared_ptr<platform::nsq::Producer>(std::move(*producer));
    };
    seams.print = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    seams.pick = [](size_t) { return size_t{0}; };
    return std::make_unique<ProducerPool>(std::move(seams));
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // Publishing as the status publisher does: set up, then publish.
  static absl::Status Publish(ProducerPool& pool, const std::string& body) {
    pool.InitProducer();
    return pool.Produce(body, "status");
  }

  platform::nsq::EventLoop loop_;
  std::atomic<int> created_ = 0;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(PoolTest, ConcurrentFirstPublishesCreateOneProducerAndOneRefresher) {
  nsq_test::Nsqd nsqd;
  auto settings = Settings(NsqdSettings(nsqd.tcp_address(), "    poolInterval: 3600\n"));
  auto pool = MakePool(*settings);
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { ok += Publish(*pool, "order-" + std::to_string(i)).ok(); });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(created_, 1);
  EXPECT_EQ(pool->size(), 1u);
  EXPECT_TRUE(pool->refresher_started());
  EXPECT_EQ(Lines(), std::vector<std::string>{"[NSQ-d] " + nsqd.tcp_address()});
  EXPECT_EQ(nsqd.Published("status").size(), 4u);
  // Every publish was preceded by a ping, all over one connection.
  EXPECT_GE(nsqd.Commands("NOP").size(), 4u);
  EXPECT_EQ(nsqd.Commands("CONNECT").size(), 1u);
}

TEST_F(PoolTest, MissingOrEmptyAddressSetsNothingUp) {
  for (const std::string& yaml :
       {std::string("nsq:\n  nsqd:\n    poolInterval: 1\n"), NsqdSettings(""),
        std::string("nsq:\n  nsqd:\n    address-main: 5\n")}) {
    SCOPED_TRACE(yaml);
    auto settings = Settings(yaml);
    auto pool = MakePool(*settings);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Publish(*pool, "x").message(), kNoProducer);
    }
    EXPECT_FALSE(pool->refresher_started());
    EXPECT_EQ(created_, 0);
  }
  EXPECT_EQ(Lines(), std::vector<std::string>(6, "[produce] fail nsq address is none."));
}

TEST_F(PoolTest, RefusedCreationIsRetriedAtTheNextPublish) {
  auto settings = Settings(NsqdSettings("127.0.0.1:4150"));
  int attempts = 0;
  auto pool =
      MakePool(*settings,
               [&](const std::string&) -> absl::StatusOr<std::shared_ptr<platform::nsq::Producer>> {
                 ++attempts;
                 return absl::InvalidArgumentError("bad settings");
               });
  EXPECT_EQ(Publish(*pool, "x").message(), kNoProducer);
  EXPECT_EQ(Publish(*pool, "x").message(), kNoProducer);
  EXPECT_EQ(attempts, 2);
  EXPECT_FALSE(pool->refresher_started());
  EXPECT_EQ(Lines(),
            std::vector<std::string>(2, "[produce] fail [NSQ-d] 127.0.0.1:4150 bad settings"));
}

TEST_F(PoolTest, NsqdDownAtFirstPublishThenBackWithoutRestart) {
  const uint16_t port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto settings = Settings(NsqdSettings(address, "    poolInterval: 3600\n"));
  auto pool = MakePool(*settings);
  EXPECT_EQ(Publish(*pool, "lost").message(), kPublishFailed);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[NSQ-d] " + address);
  EXPECT_TRUE(lines[1].starts_with("[NSQD-swap] ping dial tcp " + address + ": ")) << lines[1];
  EXPECT_TRUE(pool->refresher_started());

  nsq_test::Nsqd::Options options;
  options.tcp_port = port;
  nsq_test::Nsqd nsqd(options);
  EXPECT_TRUE(Publish(*pool, "found").ok());
  EXPECT_EQ(nsqd.Published("status"), std::vector<std::string>{"found"});
  EXPECT_EQ(created_, 1);
}

TEST_F(PoolTest, ConnectionLostIsRepairedByThePingBeforeThePublish) {
  nsq_test::Nsqd nsqd;
  auto settings = Settings(NsqdSettings(nsqd.tcp_address(), "    poolInterval: 3600\n"));
  auto pool = MakePool(*settings);
  ASSERT_TRUE(Publish(*pool, "one").ok());
  nsqd.CloseClients();
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(Publish(*pool, "two").ok());
  EXPECT_EQ(nsqd.Published("status"), (std::vector<std::string>{"one", "two"}));
}

TEST_F(PoolTest, InvalidTopicFailsWithoutReachingNsqd) {
  nsq_test::Nsqd nsqd;
  auto settings = Settings(NsqdSettings(nsqd.tcp_address(), "    poolInterval: 3600\n"));
  auto pool = MakePool(*settings);
  pool->InitProducer();
  for (const char* topic : {"bad topic", "", "t\nPUB x"}) {
    EXPECT_EQ(pool->Produce("x", topic).message(), kPublishFailed) << topic;
  }
  EXPECT_TRUE(nsqd.Commands("PUB").empty());
}

TEST_F(PoolTest, RefresherPingsEverySecondWhenTheIntervalIsNotPositive) {
  nsq_test::Nsqd nsqd;
  auto settings = Settings(NsqdSettings(nsqd.tcp_address(), "    poolInterval: -5\n"));
  auto pool = MakePool(*settings);
  ASSERT_TRUE(Publish(*pool, "x").ok());
  const size_t pings = nsqd.Commands("NOP").size();
  EXPECT_EQ(pool->refresh_cycles(), 0);
  // One cycle after about one second, not a busy loop.
  ASSERT_TRUE(nsqd.WaitForCommands("NOP", pings + 1, 3s));
  EXPECT_LE(pool->refresh_cycles(), 2);
  EXPECT_EQ(Lines().size(), 1u);  // no new producer, no failure
}

// The refresher may sit in a ping against an nsqd that accepts and never answers IDENTIFY
// (up to the 60 s read timeout): the stop cuts it short instead of waiting for it.
TEST_F(PoolTest, StopDoesNotWaitForARefresherStuckOnAHungNsqd) {
  const uint16_t port = FreePort();
  auto settings = Settings(NsqdSettings("127.0.0.1:" + std::to_string(port), ""));
  auto pool = MakePool(*settings);
  pool->InitProducer();  // refused at once; the refresher starts, one cycle a second
  ASSERT_TRUE(pool->refresher_started());
  nsq_test::SilentListener hung(port);
  ASSERT_TRUE(hung.WaitForConnections(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  pool->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(pool->Produce("late", "status").message(), kPublishFailed);
}

}  // namespace
}  // namespace tavrin::nsq
