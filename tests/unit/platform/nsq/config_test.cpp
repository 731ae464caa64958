#include "platform/nsq/config.hpp"

#include <gtest/gtest.h>

namespace platform::nsq {
namespace {

using namespace std::chrono_literals;

TEST(NsqConfigTest, DefaultsAreTheClientStandardSettings) {
  const Config config;
  EXPECT_EQ(config.max_in_flight, 1);
  EXPECT_EQ(config.max_attempts, 5);
  EXPECT_EQ(config.default_requeue_delay, 90s);
  EXPECT_EQ(config.max_requeue_delay, 15min);
  EXPECT_EQ(config.backoff_multiplier, 1s);
  EXPECT_EQ(config.max_backoff_duration, 2min);
  EXPECT_EQ(config.backoff_retry_pause, 1s);
  EXPECT_EQ(config.lookupd_poll_interval, 60s);
  EXPECT_DOUBLE_EQ(config.lookupd_poll_jitter, 0.3);
  EXPECT_EQ(config.lookupd_poll_timeout, 2s);
  EXPECT_EQ(config.lookupd_tries, 3);
  EXPECT_EQ(config.rdy_redistribute_interval, 5s);
  EXPECT_EQ(config.low_rdy_idle_timeout, 10s);
  EXPECT_EQ(config.low_rdy_timeout, 30s);
  EXPECT_EQ(config.dial_timeout, 1s);
  EXPECT_EQ(config.read_timeout, 60s);
  EXPECT_EQ(config.write_timeout, 1s);
  EXPECT_EQ(config.heartbeat_interval, 30s);
  EXPECT_EQ(config.output_buffer_size, 16384);
  EXPECT_EQ(config.output_buffer_timeout, 250ms);
  EXPECT_EQ(config.msg_timeout, 0ms);
  EXPECT_TRUE(config.Validate().ok());
}

TEST(NsqConfigTest, RefusesUnusableSettings) {
  const auto invalid = [](auto change) {
    Config config;
    change(config);
    return !config.Validate().ok();
  };
  EXPECT_TRUE(invalid([](Config& c) { c.max_in_flight = -1; }));
  EXPECT_TRUE(invalid([](Config& c) { c.read_timeout = 0ms; }));
  EXPECT_TRUE(invalid([](Config& c) { c.heartbeat_interval = c.read_timeout; }));
  EXPECT_TRUE(invalid([](Config& c) { c.lookupd_poll_jitter = 1.5; }));
  EXPECT_TRUE(invalid([](Config& c) { c.lookupd_tries = 0; }));
  EXPECT_TRUE(invalid([](Config& c) { c.user_agent = "a\nb"; }));
}

TEST(NsqNameTest, TopicAndChannelNames) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"t1", true},
      {"order.paid_v2-x", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {"bad topic", false},
      {"bad!topic", false},
      {"t\nSUB x y", false},
      {"orders#ephemeral", true},
      {"#ephemeral", false},
      {"a#b", false},
      {std::string(54, 'a') + "#ephemeral", true},
      {std::string(55, 'a') + "#ephemeral", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidTopicName(c.name), c.valid) << c.name;
    EXPECT_EQ(IsValidChannelName(c.name), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace platform::nsq
