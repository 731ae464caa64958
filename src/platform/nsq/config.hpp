#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "platform/nsq/clock.hpp"

namespace platform::nsq {

enum class LogLevel { kInfo, kWarning, kError };

// Receives the client's own log lines; an empty Logger switches logging off.
using Logger = std::function<void(LogLevel, std::string_view)>;

// The default logger: one "INF ..."/"WRN ..."/"ERR ..." line per call on stderr.
Logger StderrLogger();

// Every setting of the client. The defaults are the client's standard settings; tests
// shorten the durations instead of sleeping through them.
struct Config {
  using Duration = std::chrono::milliseconds;

  // Delivery: at most this many unfinished messages per consumer, over all connections.
  int max_in_flight = 1;
  // A message delivered more often than this is finished without being handled.
  uint16_t max_attempts = 5;
  // A failed message is requeued after default_requeue_delay × attempts, at most max_requeue_delay.
  Duration default_requeue_delay = std::chrono::seconds(90);
  Duration max_requeue_delay = std::chrono::minutes(15);
  // Backoff after a failure pauses backoff_multiplier × 2^level; the level rises only while
  // that pause stays within max_backoff_duration.
  Duration backoff_multiplier = std::chrono::seconds(1);
  Duration max_backoff_duration = std::chrono::minutes(2);
  // Extra pause when a backoff ends and no connection can take the trial RDY 1.
  Duration backoff_retry_pause = std::chrono::seconds(1);

  // Discovery through nsqlookupd.
  Duration lookupd_poll_interval = std::chrono::seconds(60);
  double lookupd_poll_jitter = 0.3;  // fraction of the interval before the first periodic poll
  Duration lookupd_poll_timeout = std::chrono::seconds(2);  // per HTTP try
  int lookupd_tries = 3;

  // Moving RDY between connections when there are more connections than max_in_flight.
  Duration rdy_redistribute_interval = std::chrono::seconds(5);
  Duration low_rdy_idle_timeout = std::chrono::seconds(10);
  Duration low_rdy_timeout = std::chrono::seconds(30);

  // nsqd connections.
  Duration dial_timeout = std::chrono::seconds(1);
  Duration read_timeout = std::chrono::seconds(60);
  Duration write_timeout = std::chrono::seconds(1);
  Duration heartbeat_interval = std::chrono::seconds(30);
  int64_t output_buffer_size = 16384;
  Duration output_buffer_timeout = std::chrono::milliseconds(250);
  Duration msg_timeout = Duration::zero();  // zero: nsqd's own message timeout applies

  // Identity sent in IDENTIFY; empty values are filled from the host name.
  std::string client_id;
  std::string hostname;
  std::string user_agent = "platform-nsq/1.0";

  // The time source of the consumer's schedules; null: the real steady clock.
  std::shared_ptr<Clock> clock;

  // Seed of the random choices (poll jitter, which connection gets RDY); 0 picks one.
  uint32_t random_seed = 0;

  absl::Status Validate() const;
};

// NSQ topic and channel names: 1 to 64 of [.a-zA-Z0-9_-], optionally ending in "#ephemeral".
bool IsValidTopicName(std::string_view name);
bool IsValidChannelName(std::string_view name);
// True for a topic or channel that nsqd keeps in memory only ("#ephemeral").
bool IsEphemeralName(std::string_view name);

}  // namespace platform::nsq
