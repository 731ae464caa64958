#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "platform/nsq/config.hpp"

// NSQ TCP protocol, version 2: the client's commands and the server's frames.
namespace platform::nsq {

inline constexpr std::string_view kMagicV2 = "  V2";
inline constexpr std::string_view kHeartbeat = "_heartbeat_";
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kCloseWait = "CLOSE_WAIT";

enum class FrameType : uint32_t { kResponse = 0, kError = 1, kMessage = 2 };

// A frame is size (u32 big-endian, covering type and data) | type (u32) | data.
inline constexpr size_t kFrameHeaderSize = 8;
inline constexpr size_t kMaxFrameSize = 64 * 1024 * 1024;
// Message data: timestamp (i64 ns) | attempts (u16) | id (16 bytes) | body.
inline constexpr size_t kMessageHeaderSize = 8 + 2 + 16;
// The largest body of a message whose frame stays within kMaxFrameSize.
inline constexpr size_t kMaxMessageBodySize = kMaxFrameSize - 4 - kMessageHeaderSize;

using MessageId = std::array<char, 16>;

struct Message {
  MessageId id{};
  int64_t timestamp_ns = 0;
  uint16_t attempts = 0;  // 1 on the first delivery
  std::string body;
  // Set by the consumer: the nsqd ("host:port") that delivered the message, where an
  // answer or a copy of it can go.
  std::string nsqd;

  std::string_view IdView() const { return {id.data(), id.size()}; }
};

struct Frame {
  FrameType type;
  std::string_view data;
  // A message frame above kMaxFrameSize comes without its body: `data` holds the message
  // header alone, and `unread` counts the body's bytes that follow it on the wire, which
  // the reader skips. 0 for every other frame.
  size_t unread = 0;
};

// Reads one frame from the front of `buffer`. Returns the bytes it spans, or 0 when the
// buffer does not hold a whole frame yet; an impossible size or type is an error. A
// message frame above kMaxFrameSize spans its headers only (see Frame::unread); any other
// frame above it is an error.
absl::StatusOr<size_t> ParseFrame(std::string_view buffer, Frame& frame);

// Whether nsqd closes the connection after this error frame (all but the failures of
// FIN, REQ and TOUCH).
bool IsFatalError(std::string_view error);

// The id named by nsqd's answer to a FIN, REQ or TOUCH of a message that it no longer
// holds in flight for this client ("E_TOUCH_FAILED TOUCH <id> failed ID not in flight");
// nullopt for any other error.
std::optional<MessageId> FailedMessageId(std::string_view error);

// Message data, as kMessageHeaderSize describes it; data of the header alone gives an
// empty body.
absl::StatusOr<Message> DecodeMessage(std::string_view data);

// The IDENTIFY body (JSON) for the settings of `config`.
std::string IdentifyBody(const Config& config);

// Commands, byte for byte as nsqd reads them. Names are checked by the caller; none of
// these may carry a newline inside the command line.
namespace command {
std::string Identify(std::string_view json_body);
std::string Subscribe(std::string_view topic, std::string_view channel);
std::string Ready(int64_t count);
std::string Finish(const MessageId& id);
std::string Requeue(const MessageId& id, std::chrono::milliseconds delay);
std::string Touch(const MessageId& id);
std::string Nop();
std::string Publish(std::string_view topic, std::string_view body);
std::string Close();
}  // namespace command

}  // namespace platform::nsq
