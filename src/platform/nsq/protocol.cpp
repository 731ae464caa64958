#include "platform/nsq/protocol.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

namespace platform::nsq {
namespace {

uint32_t ReadU32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

void AppendU32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

std::string WithBody(std::string line, std::string_view body) {
  line.reserve(line.size() + 4 + body.size());
  AppendU32(line, static_cast<uint32_t>(body.size()));
  line.append(body);
  return line;
}

std::string LocalHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) return "localhost";
  return name;
}

}  // namespace

absl::StatusOr<size_t> ParseFrame(std::string_view buffer, Frame& frame) {
  if (buffer.size() < 4) return 0;
  const uint32_t size = ReadU32(buffer.data());
  if (size < 4) return absl::DataLossError("nsq: invalid frame size " + std::to_string(size));
  if (size > kMaxFrameSize) {
    // nsqd may be allowed bigger messages than this client takes (--max-msg-size): such a
    // message is told from a broken stream by its type, and passed on as its header only.
    if (buffer.size() < kFrameHeaderSize) return 0;
    const size_t head = kFrameHeaderSize + kMessageHeaderSize;
    if (ReadU32(buffer.data() + 4) != static_cast<uint32_t>(FrameType::kMessage)) {
      return absl::DataLossError("nsq: invalid frame size " + std::to_string(size));
    }
    if (buffer.size() < head) return 0;
    frame.type = FrameType::kMessage;
    frame.data = buffer.substr(kFrameHeaderSize, kMessageHeaderSize);
    frame.unread = size_t{4} + size - head;
    return head;
  }
  if (buffer.size() < 4 + size) return 0;
  const uint32_t type = ReadU32(buffer.data() + 4);
  if (type > static_cast<uint32_t>(FrameType::kMessage)) {
    return absl::DataLossError("nsq: unknown frame type " + std::to_string(type));
  }
  frame.type = static_cast<FrameType>(type);
  frame.data = buffer.substr(kFrameHeaderSize, size - 4);
  frame.unread = 0;
  return 4 + size;
}

bool IsFatalError(std::string_view error) {
  for (std::string_view soft : {"E_FIN_FAILED", "E_REQ_FAILED", "E_TOUCH_FAILED"}) {
    if (error.starts_with(soft)) return false;
  }
  return true;
}

std::optional<MessageId> FailedMessageId(std::string_view error) {
  for (std::string_view prefix :
       {"E_FIN_FAILED FIN ", "E_REQ_FAILED REQ ", "E_TOUCH_FAILED TOUCH "}) {
    if (!error.starts_with(prefix)) continue;
    error.remove_prefix(prefix.size());
    MessageId id;
    if (error.size() < id.size() || (error.size() > id.size() && error[id.size()] != ' ')) {
      return std::nullopt;
    }
    error.copy(id.data(), id.size());
    return id;
  }
  return std::nullopt;
}

absl::StatusOr<Message> DecodeMessage(std::string_view data) {
  if (data.size() < kMessageHeaderSize) {
    return absl::DataLossError("nsq: message frame too short");
  }
  Message message;
  const auto high = static_cast<uint64_t>(ReadU32(data.data()));
  const auto low = static_cast<uint64_t>(ReadU32(data.data() + 4));
  message.timestamp_ns = static_cast<int64_t>((high << 32) | low);
  const auto* attempts = reinterpret_cast<const unsigned char*>(data.data() + 8);
  message.attempts = static_cast<uint16_t>((attempts[0] << 8) | attempts[1]);
  data.copy(message.id.data(), message.id.size(), 10);
  // The id goes back verbatim in FIN/REQ/TOUCH: it must not break the command line.
  for (char c : message.id) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return absl::DataLossError("nsq: invalid message id");
    }
  }
  message.body.assign(data.substr(kMessageHeaderSize));
  return message;
}

std::string IdentifyBody(const Config& config) {
  const std::string host = config.hostname.empty() ? LocalHostName() : config.hostname;
  std::string client_id = config.client_id;
  if (client_id.empty()) client_id = host.substr(0, host.find('.'));
  // An ordered object keeps the member order stable on the wire.
  nlohmann::ordered_json body = {
      {"client_id", client_id},
      {"hostname", host},
      {"user_agent", config.user_agent},
      {"feature_negotiation", true},
      {"heartbeat_interval", config.heartbeat_interval.count()},
      {"output_buffer_size", config.output_buffer_size},
      {"output_buffer_timeout", config.output_buffer_timeout.count()},
      {"tls_v1", false},
      {"deflate", false},
      {"snappy", false},
      {"sample_rate", 0},
      {"msg_timeout", config.msg_timeout.count()},
  };
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace command {

std::string Identify(std::string_view json_body) { return WithBody("IDENTIFY\n", json_body); }

std::string Subscribe(std::string_view topic, std::string_view channel) {
  std::string line = "SUB ";
  line.append(topic).append(" ").append(channel).append("\n");
  return line;
}

std::string Ready(int64_t count) { return "RDY " + std::to_string(count) + "\n"; }

std::string Finish(const MessageId& id) {
  std::string line = "FIN ";
  line.append(id.data(), id.size()).append("\n");
  return line;
}

std::string Requeue(const MessageId& id, std::chrono::milliseconds delay) {
  std::string line = "REQ ";
  line.append(id.data(), id.size()).append(" ").append(std::to_string(delay.count())).append("\n");
  return line;
}

std::string Touch(const MessageId& id) {
  std::string line = "TOUCH ";
  line.append(id.data(), id.size()).append("\n");
  return line;
}

std::string Nop() { return "NOP\n"; }

std::string Publish(std::string_view topic, std::string_view body) {
  std::string line = "PUB ";
  line.append(topic).append("\n");
  return WithBody(std::move(line), body);
}

std::string Close() { return "CLS\n"; }

}  // namespace command
}  // namespace platform::nsq
