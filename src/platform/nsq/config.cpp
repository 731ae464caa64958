/*
 * Validates topic and channel names and the client's settings, and supplies a logger that writes
 * tagged lines to stderr. Topics and channels share one naming rule. Config::Validate tests the
 * settings one after another and returns the first failure; it changes nothing and fills in no
 * empty values.
 */
#include "platform/nsq/config.hpp"

#include <unistd.h>

#include <string>

namespace platform::nsq {
namespace {

constexpr std::string_view kEphemeralSuffix = "#ephemeral";
constexpr size_t kMaxNameLength = 64;

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool IsValidName(std::string_view name) {
  // The limit covers the suffix too: "#ephemeral" takes 10 of the 64 characters, which leaves 54
  // for the rest.
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (name.ends_with(kEphemeralSuffix)) name.remove_suffix(kEphemeralSuffix.size());
  // The suffix alone is no name. Only one suffix is removed and IsNameChar refuses '#', so a
  // second one fails below.
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

const char* LevelTag(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "INF";
    case LogLevel::kWarning:
      return "WRN";
    case LogLevel::kError:
      return "ERR";
  }
  // Reached only by a value outside the enumerators, which is tagged as an error.
  return "ERR";
}

}  // namespace

Logger StderrLogger() {
  return [](LogLevel level, std::string_view text) {
    std::string line = LevelTag(level);
    line += ' ';
    line += text;
    line += '\n';
    // One write per line so that lines of different threads never mix.
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  };
}

bool IsValidTopicName(std::string_view name) { return IsValidName(name); }
bool IsValidChannelName(std::string_view name) { return IsValidName(name); }

bool IsEphemeralName(std::string_view name) { return name.ends_with(kEphemeralSuffix); }

absl::Status Config::Validate() const {
  using std::chrono::milliseconds;
  const auto positive = [](Duration d) { return d > Duration::zero(); };
  // Zero is accepted here, unlike for max_attempts.
  if (max_in_flight < 0) return absl::InvalidArgumentError("max_in_flight must not be negative");
  if (max_attempts == 0) return absl::InvalidArgumentError("max_attempts must be positive");
  if (!positive(default_requeue_delay) || !positive(max_requeue_delay) ||
      !positive(backoff_multiplier) || !positive(max_backoff_duration) ||
      !positive(backoff_retry_pause) || !positive(lookupd_poll_interval) ||
      !positive(lookupd_poll_timeout) || !positive(rdy_redistribute_interval) ||
      !positive(low_rdy_idle_timeout) || !positive(low_rdy_timeout) || !positive(dial_timeout) ||
      !positive(read_timeout) || !positive(write_timeout) || !positive(heartbeat_interval) ||
      !positive(output_buffer_timeout)) {
    return absl::InvalidArgumentError("durations must be positive");
  }
  // On an idle connection nsqd's heartbeats are the only incoming data, so an interval at or above
  // the read timeout would let a healthy but quiet connection time out. The defaults are 30 s and
  // 60 s.
  if (heartbeat_interval >= read_timeout) {
    return absl::InvalidArgumentError("heartbeat_interval must be below read_timeout");
  }
  if (lookupd_poll_jitter < 0 || lookupd_poll_jitter > 1) {
    return absl::InvalidArgumentError("lookupd_poll_jitter must be within 0 and 1");
  }
  if (lookupd_tries < 1) return absl::InvalidArgumentError("lookupd_tries must be positive");
  if (output_buffer_size < 64) {
    return absl::InvalidArgumentError("output_buffer_size must be at least 64");
  }
  if (msg_timeout < Duration::zero()) {
    return absl::InvalidArgumentError("msg_timeout must not be negative");
  }
  for (const std::string* text : {&client_id, &hostname, &user_agent}) {
    for (char c : *text) {
      // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
      // negative and refuse them.
      if (static_cast<unsigned char>(c) < 0x20) {
        return absl::InvalidArgumentError("identity values must not hold control characters");
      }
    }
  }
  return absl::OkStatus();
}

}  // namespace platform::nsq
