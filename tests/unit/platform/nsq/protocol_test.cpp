#include "platform/nsq/protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform::nsq {
namespace {

std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

MessageId Id(std::string_view text) {
  MessageId id{};
  text.copy(id.data(), id.size());
  return id;
}

TEST(NsqCommandTest, BytesMatchNsqdRecordings) {
  const MessageId id = Id("18c2696c8ca69000");
  const struct {
    std::string actual;
    std::string expected_hex;
  } cases[] = {
      {command::Subscribe("t1", "ch1"), "535542207431206368310a"},
      {command::Ready(1), "52445920310a"},
      {command::Ready(0), "52445920300a"},
      {command::Finish(Id("18c26951b8669000")), "46494e20313863323639353162383636393030300a"},
      {command::Requeue(id, std::chrono::milliseconds(1000)),
       "524551203138633236393663386361363930303020313030300a"},
      {command::Requeue(id, std::chrono::milliseconds(0)),
       "524551203138633236393663386361363930303020300a"},
      {command::Touch(id), "544f55434820313863323639366338636136393030300a"},
      {command::Nop(), "4e4f500a"},
      {command::Publish("t1", "world"), "5055422074310a00000005776f726c64"},
      {command::Close(), "434c530a"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, FromHex(c.expected_hex));
}

TEST(NsqCommandTest, IdentifyCarriesTheSettingsAndFeatureNegotiation) {
  Config config;
  config.client_id = "x";
  config.hostname = "h";
  config.user_agent = "probe/1";
  const std::string body =
      R"({"client_id":"x","hostname":"h","user_agent":"probe/1","feature_negotiation":true,)"
      R"("heartbeat_interval":30000,"output_buffer_size":16384,"output_buffer_timeout":250,)"
      R"("tls_v1":false,"deflate":false,"snappy":false,"sample_rate":0,"msg_timeout":0})";
  EXPECT_EQ(IdentifyBody(config), body);
  std::string expected = "IDENTIFY\n";
  expected += FromHex("000000") + static_cast<char>(body.size());
  expected += body;
  EXPECT_EQ(command::Identify(body), expected);
}

TEST(NsqCommandTest, IdentifyEscapesIdentityValues) {
  Config config;
  config.hostname = "a\"b\nc";
  const std::string body = IdentifyBody(config);
  EXPECT_EQ(body.find('\n'), std::string::npos);
  EXPECT_NE(body.find(R"("hostname":"a\"b\nc")"), std::string::npos);
  EXPECT_NE(body.find(R"("client_id":"a\"b\nc")"), std::string::npos);
}

TEST(NsqFrameTest, ParsesRecordedMessageFrame) {
  const std::string raw =
      FromHex("000000230000000218f1e3249312958b00013138633236393531623836363930303068656c6c6f");
  Frame frame;
  auto size = ParseFrame(raw, frame);
  ASSERT_TRUE(size.ok());
  EXPECT_EQ(*size, raw.size());
  EXPECT_EQ(frame.type, FrameType::kMessage);
  auto message = DecodeMessage(frame.data);
  ASSERT_TRUE(message.ok());
  EXPECT_EQ(message->timestamp_ns, 1797467472523335051);
  EXPECT_EQ(message->attempts, 1);
  EXPECT_EQ(message->IdView(), "18c26951b8669000");
  EXPECT_EQ(message->body, "hello");
}

TEST(NsqFrameTest, WaitsForWholeFramesAndReadsSeveralInARow) {
  const std::string heartbeat = FromHex("0000000f000000005f6865617274626561745f");
  const std::string error =
      FromHex("0000002100000001455f494e56414c494420696e76616c696420636f6d6d616e6420464f4f");
  const std::string stream = heartbeat + error;
  Frame frame;
  for (size_t cut = 0; cut < heartbeat.size(); ++cut) {
    auto size = ParseFrame(std::string_view(stream).substr(0, cut), frame);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, 0u) << cut;
  }
  auto first = ParseFrame(stream, frame);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(frame.type, FrameType::kResponse);
  EXPECT_EQ(frame.data, kHeartbeat);
  auto second = ParseFrame(std::string_view(stream).substr(*first), frame);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(frame.type, FrameType::kError);
  EXPECT_EQ(frame.data, "E_INVALID invalid command FOO");
}

TEST(NsqFrameTest, RefusesImpossibleFramesAndMessages) {
  Frame frame;
  EXPECT_FALSE(ParseFrame(FromHex("0000000300000000"), frame).ok());      // size below type
  EXPECT_FALSE(ParseFrame(FromHex("7fffffff00000000"), frame).ok());      // absurd size
  EXPECT_FALSE(ParseFrame(FromHex("000000060000000700aa"), frame).ok());  // unknown type
  EXPECT_FALSE(DecodeMessage(std::string(25, 'a')).ok());                 // too short
  std::string message(26, 'a');
  message[12] = '\n';  // an id that would break the FIN line
  EXPECT_FALSE(DecodeMessage(message).ok());
}

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// nsqd may be allowed bigger messages than this client takes (--max-msg-size). Such a message
// comes as its header alone, with the size of the body to read past; any other frame above
// the limit is a broken stream.
TEST(NsqFrameTest, AMessageAboveTheFrameLimitComesAsItsHeaderAlone) {
  const std::string header = FromHex("18f1e3249312958b0002") + "18c26951b8669000";
  const struct {
    uint32_t size;  // the frame's size field
    uint32_t type;
    size_t unread;  // 0: read whole
    bool ok;
  } cases[] = {
      {static_cast<uint32_t>(kMaxFrameSize), 2, 0, true},
      {static_cast<uint32_t>(kMaxFrameSize) + 1, 2, kMaxMessageBodySize + 1, true},
      {70 * 1024 * 1024 + 30, 2, 70 * 1024 * 1024, true},
      {0xffffffff, 2, 0xffffffffull + 4 - 34, true},
      {static_cast<uint32_t>(kMaxFrameSize) + 1, 1, 0, false},
      {static_cast<uint32_t>(kMaxFrameSize) + 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string head = U32(c.size) + U32(c.type) + header;
    Frame frame;
    for (size_t cut = 0; cut < (c.ok ? head.size() : 8); ++cut) {
      auto size = ParseFrame(std::string_view(head).substr(0, cut), frame);
      ASSERT_TRUE(size.ok()) << cut;
      ASSERT_EQ(*size, 0u) << cut;
    }
    const std::string bytes = head + "the start of the body";
    auto size = ParseFrame(bytes, frame);
    if (!c.ok) {
      EXPECT_FALSE(size.ok());
      continue;
    }
    ASSERT_TRUE(size.ok());
    if (c.unread == 0) {
      EXPECT_EQ(*size, 0u);  // a frame within the limit waits for all of its bytes
      continue;
    }
    EXPECT_EQ(*size, head.size());
    EXPECT_EQ(frame.type, FrameType::kMessage);
    EXPECT_EQ(frame.unread, c.unread);
    auto message = DecodeMessage(frame.data);
    ASSERT_TRUE(message.ok());
    EXPECT_EQ(message->IdView(), "18c26951b8669000");
    EXPECT_EQ(message->attempts, 2);
    EXPECT_EQ(message->timestamp_ns, 1797467472523335051);
    EXPECT_EQ(message->body, "");
  }
}

TEST(NsqFrameTest, FailedMessageIdReadsTheAnswersToFinReqAndTouch) {
  const MessageId id = Id("18c2696c8ca69000");
  const struct {
    std::string error;
    std::optional<MessageId> id;
  } cases[] = {
      {"E_FIN_FAILED FIN 18c2696c8ca69000 failed ID not in flight", id},
      {"E_REQ_FAILED REQ 18c2696c8ca69000 failed client does not own message", id},
      {"E_TOUCH_FAILED TOUCH 18c2696c8ca69000 failed ID not in flight", id},
      {"E_TOUCH_FAILED TOUCH 18c2696c8ca69000", id},
      {"E_FIN_FAILED FIN 18c2696c8ca6900 failed ID not in flight", std::nullopt},
      {"E_FIN_FAILED FIN 18c2696c8ca690001 failed ID not in flight", std::nullopt},
      {"E_FIN_FAILED TOUCH 18c2696c8ca69000 failed ID not in flight", std::nullopt},
      {"E_INVALID invalid message ID", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(FailedMessageId(c.error), c.id) << c.error;
}

}  // namespace
}  // namespace platform::nsq
