// The test broker against the recordings of a real nsqd 1.3.0: the same client bytes must
// get the same answer bytes (message frames differ only in timestamp and id).
#include "nsq_broker/broker.hpp"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Takes two digits at a time, so "4f4b" gives two bytes. An odd last digit is dropped by the loop
// bound, an empty text gives an empty string, and std::stoi throws where a pair does not start
// with a number.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Builds the frame that ReadFrame() should return, so a test can compare the two whole. The size
// counts the type and the data but not itself: Frame(1, "abc") starts with size 7, then type 1,
// then the three characters.
std::string Frame(uint32_t type, std::string_view data) {
  std::string out;
  const uint32_t size = static_cast<uint32_t>(data.size() + 4);
  // Both numbers go out most significant byte first, whatever the byte order of the host.
  for (uint32_t v : {size, type}) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  }
  return out + std::string(data);
}

// Unlike Frame(), the size here counts the body alone and no type follows: WithBody("PUB t1\n",
// "x") puts 00 00 00 01 between the line and the x. An empty line leaves just size and data, which
// the lookup protocol's answers use.
std::string WithBody(std::string line, std::string_view body) {
  const auto size = static_cast<uint32_t>(body.size());
  line += static_cast<char>(size >> 24);
  line += static_cast<char>(size >> 16);
  line += static_cast<char>(size >> 8);
  line += static_cast<char>(size);
  return line + std::string(body);
}

// With feature_negotiation true the broker answers with its settings instead of a plain OK, so a
// test that sends this must read a longer frame before its next answer.
const std::string kIdentify = WithBody(
    "IDENTIFY\n",
    R"({"client_id":"x","hostname":"h","user_agent":"probe/1","feature_negotiation":true,)"
    R"("heartbeat_interval":30000,"output_buffer_size":16384,"output_buffer_timeout":250,"msg_timeout":0})");
// Compared byte for byte, so it fits only a broker with default options. A test that changes an
// option which shows up in the answer has to search for the part it needs.
const std::string kIdentifyAnswer = FromHex(
    "0000010c000000007b226d61785f7264795f636f756e74223a323530302c2276657273696f6e223a22312e"
    "332e30222c226d61785f6d73675f74696d656f7574223a3930303030302c226d73675f74696d656f7574223a"
    "36303030302c22746c735f7631223a66616c73652c226465666c617465223a66616c73652c226465666c6174"
    "655f6c6576656c223a362c226d61785f6465666c6174655f6c6576656c223a362c22736e61707079223a6661"
    "6c73652c2273616d706c655f72617465223a302c22617574685f7265717569726564223a66616c73652c226f"
    "75747075745f6275666665725f73697a65223a31363338342c226f75747075745f6275666665725f74696d65"
    "6f7574223a3235307d");
const std::string kOk = FromHex("00000006000000004f4b");

// A blocking client that sends raw bytes and leaves the framing to the test. Reads have no
// timeout: an answer that does not come holds the test up rather than failing it, so each
// ReadFrame() must match a frame that is due.
class Client {
 public:
  explicit Client(uint16_t port)
      : context_(std::make_unique<asio::io_context>()), socket_(*context_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Returns exactly `size` bytes. If the connection ends earlier, asio::read throws and the test
  // fails with that exception.
  std::string Read(size_t size) {
    std::string bytes(size, '\0');
    asio::read(socket_, asio::buffer(bytes));
    return bytes;
  }
  // Reads one whole frame.
  std::string ReadFrame() {
    // The size bytes stay in the result, so that offsets in a frame count from its very start and
    // whole frames can be compared with Frame().
    std::string head = Read(4);
    // Plain char may be signed, and a byte from 0x80 up would then spoil the sum below by sign
    // extension. Bytes 00 00 01 02 give 258.
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    const size_t size = (size_t{b[0]} << 24) | (size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3];
    return head + Read(size);
  }
  // Blocks until a byte or the end arrives. A frame still unread makes this false, and so does a
  // reset, so read all expected frames first.
  bool AtEof() {
    char byte;
    std::error_code ec;
    asio::read(socket_, asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof;
  }
  // True when nothing arrives within `wait`.
  bool Silent(std::chrono::milliseconds wait) {
    // Waits the full time even if something arrives at once. The bytes are only counted, not
    // taken, so a later ReadFrame() still gets them.
    std::this_thread::sleep_for(wait);
    return socket_.available() == 0;
  }

 private:
  // On the heap because the socket refers to its context and an io_context cannot be moved: a
  // Client returned by value keeps the same context address. Declared before the socket, it is
  // also destroyed after it.
  std::unique_ptr<asio::io_context> context_;
  tcp::socket socket_;
};

// GoogleTest builds a new fixture for each test, so no topic, channel or message passes from one
// test to another. Tests that need other options start their own broker.
class BrokerTest : public ::testing::Test {
 protected:
  // Returns a client that has subscribed to t1 but sent no RDY, so the test decides when delivery
  // starts. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  Client Subscribed(std::string_view channel) {
    Client client(nsqd_.tcp_port());
    client.Send("  V2");
    client.Send(kIdentify);
    EXPECT_EQ(client.ReadFrame(), kIdentifyAnswer);
    client.Send("SUB t1 " + std::string(channel) + "\n");
    EXPECT_EQ(client.ReadFrame(), kOk);
    return client;
  }

  nsq_test::Nsqd nsqd_;
};

// Follows messages through one connection: delivery, finish, requeue, a second delivery, and the
// errors at the end. The order matters, since each read takes the next frame on the same socket.
TEST_F(BrokerTest, MainSessionLikeNsqd) {
  Client client = Subscribed("ch1");
  // Published before the client is ready, so the message has to wait in the channel for the RDY
  // below.
  nsqd_.Publish("t1", "hello");
  // Allows one message in flight, so "world" can come only after "hello" has been finished.
  client.Send("RDY 1\n");
  const std::string message = client.ReadFrame();
  // 4 bytes of size, 4 of type, 8 of timestamp, 2 of attempts, 16 of id and the 5 of "hello" make
  // 39. The substr offsets below rest on this layout, so a wrong size ends the test here.
  ASSERT_EQ(message.size(), 39u);
  EXPECT_EQ(message.substr(0, 8), FromHex("0000002300000002"));
  EXPECT_EQ(message.substr(16, 2), FromHex("0001"));  // attempts counted from 1
  EXPECT_EQ(message.substr(34), "hello");
  const std::string id = message.substr(18, 16);

  client.Send("FIN " + id + "\n");
  // A FIN that succeeds gets no answer; only a failure would send a frame.
  EXPECT_TRUE(client.Silent(50ms));

  client.Send(WithBody("PUB t1\n", "world"));
  EXPECT_EQ(client.ReadFrame(), kOk);  // the answer precedes the delivery
  const std::string world = client.ReadFrame();
  EXPECT_EQ(world.substr(34), "world");
  const std::string world_id = world.substr(18, 16);
  // A delay of 0 brings the message straight back with the same id and timestamp, and only the
  // attempts go up.
  client.Send("REQ " + world_id + " 0\n");
  const std::string again = client.ReadFrame();
  EXPECT_EQ(again.substr(16, 2), FromHex("0002"));
  EXPECT_EQ(again.substr(18, 16), world_id);
  EXPECT_EQ(again.substr(8, 8), world.substr(8, 8));  // same timestamp
  // None of these three commands is answered on success, so one check of silence covers them all.
  client.Send("TOUCH " + world_id + "\n");
  client.Send("FIN " + world_id + "\n");
  client.Send("NOP\n");
  EXPECT_TRUE(client.Silent(50ms));
  // The message is already finished, so this FIN fails. The connection survives it, as the CLS
  // that follows shows.
  client.Send("FIN " + world_id + "\n");
  EXPECT_EQ(client.ReadFrame(),
            Frame(1, "E_FIN_FAILED FIN " + world_id + " failed ID not in flight"));
  client.Send("CLS\n");
  EXPECT_EQ(client.ReadFrame(), FromHex("0000000e00000000434c4f53455f57414954"));
  // An unknown command is fatal even after CLS: the error frame comes first and then the end of
  // the connection.
  client.Send("FOO bar\n");
  EXPECT_EQ(client.ReadFrame(), FromHex("0000002100000001455f494e56414c494420696e76616c6964"
                                        "20636f6d6d616e6420464f4f"));
  EXPECT_TRUE(client.AtEof());
}

TEST_F(BrokerTest, RequeueDelayIsRecordedAndScaled) {
  nsq_test::Nsqd::Options options;
  // Turns the 90000 ms requested below into 90 ms of real waiting. The check for at least 80 ms
  // leaves 10 ms of slack.
  options.time_scale = 0.001;
  nsq_test::Nsqd fast(options);
  Client client(fast.tcp_port());
  client.Send("  V2");
  client.Send(kIdentify);
  client.ReadFrame();
  // Two commands in one write, which the broker must split at the newline. Only SUB is answered,
  // so a single OK is read.
  client.Send("SUB t1 ch1\nRDY 1\n");
  EXPECT_EQ(client.ReadFrame(), kOk);
  fast.Publish("t1", "x");
  const std::string id = client.ReadFrame().substr(18, 16);
  // Taken before the REQ is sent, so the measured time cannot come out shorter than the delay
  // itself.
  const auto start = std::chrono::steady_clock::now();
  client.Send("REQ " + id + " 90000\n");
  const std::string again = client.ReadFrame();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 80ms);
  EXPECT_EQ(again.substr(16, 2), FromHex("0002"));
  // The broker records the command as the client sent it, with the unscaled delay and without the
  // newline.
  EXPECT_EQ(fast.Commands("REQ").back().line, "REQ " + id + " 90000");
}

TEST_F(BrokerTest, HeartbeatsAndDropOfASilentClient) {
  Client client(nsqd_.tcp_port());
  client.Send("  V2");
  client.Send(WithBody("IDENTIFY\n", R"({"heartbeat_interval":1000})"));
  EXPECT_EQ(client.ReadFrame(), kOk);  // no feature negotiation: plain OK
  // The interval may already be running when the clock is read here, hence 900 ms rather than the
  // full 1000 below.
  const auto start = std::chrono::steady_clock::now();
  const std::string heartbeat = FromHex("0000000f000000005f6865617274626561745f");
  EXPECT_EQ(client.ReadFrame(), heartbeat);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  // Sent at about 1 s. The next heartbeats come at about 2 s and 3 s, and the connection ends at
  // about 3 s, which the last check bounds from below with 100 ms of slack.
  client.Send("NOP\n");
  // Then silent: two more heartbeats, and the connection ends two intervals after the NOP.
  EXPECT_EQ(client.ReadFrame(), heartbeat);
  EXPECT_EQ(client.ReadFrame(), heartbeat);
  EXPECT_TRUE(client.AtEof());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
}

TEST_F(BrokerTest, ErrorFramesLikeNsqd) {
  // `identify` tells whether the IDENTIFY exchange comes before `send`, and `fatal` whether the
  // broker must close the connection after the error. Each case may have at most one command
  // answered with OK before the failing one.
  const struct {
    bool identify;
    std::string send;
    std::string error;
    bool fatal;
  } cases[] = {
      {false, "FOO\n", "E_INVALID invalid command FOO", true},
      {true, "RDY 1\n", "E_INVALID cannot RDY in current state", true},
      {true, "FIN 0000000000000000\n", "E_INVALID cannot FIN in current state", true},
      {true, WithBody("PUB bad!topic\n", "x"),
       "E_BAD_TOPIC PUB topic name \"bad!topic\" is not valid", true},
      {true, "SUB t1 bad!chan\n", "E_BAD_CHANNEL SUB channel name \"bad!chan\" is not valid", true},
      {true, "SUB t1\n", "E_INVALID SUB insufficient number of parameters", true},
      {true, "SUB t1 chx\nRDY 999999\n", "E_INVALID RDY count 999999 out of range 0-2500", true},
      {true, WithBody("PUB t1\n", ""), "E_BAD_MESSAGE PUB invalid message body size 0", true},
      {true, "SUB t1 chy\nFIN 0123456789abcdef\n",
       "E_FIN_FAILED FIN 0123456789abcdef failed ID not in flight", false},
      {true, "SUB t1 chz\nFIN abc\n", "E_INVALID invalid message ID", true},
      {true, "SUB t1 cha\nSUB t1 chb\n", "E_INVALID cannot SUB in current state", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.send);
    // A new connection for each case, since a fatal error ends it. The broker is shared by all of
    // them, and the cases that subscribe successfully use different channels.
    Client client(nsqd_.tcp_port());
    client.Send("  V2");
    if (c.identify) {
      client.Send(kIdentify);
      ASSERT_EQ(client.ReadFrame(), kIdentifyAnswer);
    }
    client.Send(c.send);
    std::string frame = client.ReadFrame();
    // A second OK would not be skipped and would fail the comparison below.
    if (frame == kOk) frame = client.ReadFrame();  // the SUB before the failing command
    EXPECT_EQ(frame, Frame(1, c.error));
    if (c.fatal) {
      EXPECT_TRUE(client.AtEof());
    } else {
      EXPECT_TRUE(client.Silent(50ms));
    }
  }
}

TEST_F(BrokerTest, BadMagicAndHeartbeatsDisabled) {
  Client bad_magic(nsqd_.tcp_port());
  bad_magic.Send("  V1");
  EXPECT_EQ(bad_magic.ReadFrame(), FromHex("0000001200000001455f4241445f50524f544f434f4c"));
  EXPECT_TRUE(bad_magic.AtEof());

  Client no_heartbeat(nsqd_.tcp_port());
  no_heartbeat.Send("  V2");
  // An interval of -1 switches heartbeats off. IDENTIFY itself is accepted, and the refusal comes
  // only with the SUB.
  no_heartbeat.Send(
      WithBody("IDENTIFY\n", R"({"feature_negotiation":true,"heartbeat_interval":-1})"));
  no_heartbeat.ReadFrame();
  no_heartbeat.Send("SUB t1 chd\n");
  EXPECT_EQ(no_heartbeat.ReadFrame(), Frame(1, "E_INVALID cannot SUB with heartbeats disabled"));
  EXPECT_TRUE(no_heartbeat.AtEof());
}

// nsqd's --max-msg-timeout: TOUCH moves a message's timeout on, but never past the maximum
// after its delivery; then nsqd takes it back and hands it to the next ready client. The
// first client's FIN, REQ and TOUCH of it fail without closing the connection, worded by
// whether another client holds the message now.
TEST(NsqdMaxMsgTimeoutTest, TouchCannotKeepAMessagePastTheMaximum) {
  nsq_test::Nsqd::Options options;
  options.max_msg_timeout = 300ms;  // the message timeout stays nsqd's 60 s
  nsq_test::Nsqd nsqd(options);
  // Also checks that the answer shows the lowered maximum next to the unchanged 60000 ms timeout;
  // kIdentifyAnswer holds the default maximum and would not match.
  const auto subscribe = [&] {
    Client client(nsqd.tcp_port());
    client.Send("  V2");
    client.Send(kIdentify);
    const std::string answer = client.ReadFrame();
    EXPECT_NE(answer.find(R"("max_msg_timeout":300,"msg_timeout":60000,)"), std::string::npos)
        << answer;
    client.Send("SUB t1 ch1\nRDY 1\n");
    EXPECT_EQ(client.ReadFrame(), kOk);
    return client;
  };
  // The first client is subscribed and ready before the second connects, and the test relies on
  // the message going to it.
  Client first = subscribe();
  Client second = subscribe();
  nsqd.Publish("t1", "long");
  const std::string id = first.ReadFrame().substr(18, 16);
  first.Send("TOUCH " + id + "\n");
  EXPECT_TRUE(first.Silent(100ms));  // touched
  // Sent about 100 ms after delivery. Moved on by 60 s the timeout would be far away, but the 300
  // ms maximum cuts it short, so the second client's read below returns after about 200 ms more.
  first.Send("TOUCH " + id + "\n");
  const std::string again = second.ReadFrame();
  EXPECT_EQ(again.substr(16, 2), FromHex("0002"));
  EXPECT_EQ(again.substr(18, 16), id);
  // REQ alone takes a delay after the id. The message is in flight with the second client here, so
  // all three fail on ownership.
  for (const std::string command : {"TOUCH", "FIN", "REQ"}) {
    first.Send(command + " " + id + (command == "REQ" ? " 0\n" : "\n"));
    EXPECT_EQ(first.ReadFrame(), Frame(1, "E_" + command + "_FAILED " + command + " " + id +
                                              " failed client does not own message"));
  }
  second.Send("FIN " + id + "\n");
  // The two clients use separate connections, whose commands have no fixed order between them.
  // This pause lets the broker handle the FIN before the first client's TOUCH, which must now find
  // no message in flight.
  EXPECT_TRUE(second.Silent(50ms));
  first.Send("TOUCH " + id + "\n");
  EXPECT_EQ(first.ReadFrame(),
            Frame(1, "E_TOUCH_FAILED TOUCH " + id + " failed ID not in flight"));
  EXPECT_TRUE(first.Silent(50ms));  // still open
}

// Reads until the server closes, so `head` must ask for "Connection: close" and carry the right
// Content-Length for `body`. The error code takes the expected end of file, which would otherwise
// be thrown; after another error the result is what had arrived so far.
std::string HttpRequest(uint16_t port, const std::string& head, std::string_view body = "") {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(head));
  asio::write(socket, asio::buffer(body));
  std::string response;
  std::error_code ec;
  asio::read(socket, asio::dynamic_buffer(response), ec);
  return response;
}

// nsqd's --max-msg-size bounds a message's body however it is published; raised, a message
// above the default goes through and is delivered whole.
TEST(NsqdMaxMsgSizeTest, BoundsEveryPublishAndCanBeRaised) {
  // 2 MiB, between the two limits of the loop: above 1 MiB, so refused, and below 4 MiB, so
  // delivered.
  const std::string body(2 * 1024 * 1024, 'b');
  for (const int64_t max : {int64_t{1} << 20, int64_t{4} << 20}) {
    SCOPED_TRACE(max);
    const bool fits = static_cast<int64_t>(body.size()) <= max;
    nsq_test::Nsqd::Options options;
    options.max_msg_size = max;
    nsq_test::Nsqd nsqd(options);
    const std::string answer = HttpRequest(
        nsqd.http_port(),
        "POST /pub?topic=t1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n",
        body);
    EXPECT_TRUE(answer.starts_with(fits ? "HTTP/1.1 200 OK\r\n"
                                        : "HTTP/1.1 413 Request Entity Too Large\r\n"))
        << answer.substr(0, 40);
    EXPECT_TRUE(answer.ends_with(fits ? "OK" : R"({"message":"MSG_TOO_BIG"})"));
    if (!fits) {
      // A publish from within the test has no answer to carry the refusal, so it throws instead.
      EXPECT_THROW(nsqd.Publish("t1", body), std::length_error);
      continue;
    }
    Client client(nsqd.tcp_port());
    client.Send("  V2");
    client.Send(kIdentify);
    client.ReadFrame();
    // The first message is never finished, so a second slot is needed for the one published over
    // TCP.
    client.Send("SUB t1 ch1\nRDY 2\n");
    EXPECT_EQ(client.ReadFrame(), kOk);
    EXPECT_EQ(client.ReadFrame().substr(34), body);  // published over HTTP
    client.Send(WithBody("PUB t1\n", body));
    EXPECT_EQ(client.ReadFrame(), kOk);
    EXPECT_EQ(client.ReadFrame().substr(34), body);  // and over TCP
  }
}

// The whole HTTP answer, without its Date header.
std::string HttpGet(uint16_t port, const std::string& target) {
  asio::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // "Connection: close" is what ends the read below, which runs until end of file.
  asio::write(socket,
              asio::buffer("GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  std::string response;
  std::error_code ec;
  asio::read(socket, asio::dynamic_buffer(response), ec);
  // The date changes from run to run and would break comparisons of whole answers. The erased
  // length includes the line's own CRLF: with the header at 100 and its CRLF at 135, 37 characters
  // go. An answer without the header makes erase throw.
  const size_t date = response.find("Date: ");
  return response.erase(date, response.find("\r\n", date) + 2 - date);
}

TEST(LookupdFakeTest, AnswersLikeNsqlookupd) {
  nsq_test::Nsqd nsqd;
  nsq_test::Lookupd lookupd;
  // Adds the broker directly, without registration over TCP, so it can be looked up at once. The
  // broker is declared first and therefore outlives the lookupd that was given its address.
  lookupd.AddNsqd(&nsqd);
  nsqd.Publish("t1", "x");
  const auto get = [&](std::string target) { return HttpGet(lookupd.http_port(), target); };
  // Stops before the remote port, which the test cannot know. The headers are likewise compared
  // only up to the Content-Length value, as the length varies with the digits of the ports.
  const std::string producers = R"({"channels":[],"producers":[{"remote_address":"127.0.0.1:)";
  const std::string found = get("/lookup?topic=t1");
  EXPECT_TRUE(
      found.starts_with("HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                        "X-Nsq-Content-Type: nsq; version=1.0\r\nContent-Length: "))
      << found;
  EXPECT_NE(found.find("\r\n\r\n" + producers), std::string::npos);
  EXPECT_NE(found.find(R"("hostname":"vm","broadcast_address":"127.0.0.1","tcp_port":)" +
                       std::to_string(nsqd.tcp_port()) + R"(,"http_port":)" +
                       std::to_string(nsqd.http_port()) + R"(,"version":"1.3.0"}]})"),
            std::string::npos);
  // The error answers hold no ports, so they are compared whole. The body
  // {"message":"TOPIC_NOT_FOUND"} has 29 characters, as its Content-Length says.
  EXPECT_EQ(
      get("/lookup?topic=nope"),
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\n"
      "X-Nsq-Content-Type: nsq; version=1.0\r\nContent-Length: 29\r\nConnection: close\r\n\r\n"
      R"({"message":"TOPIC_NOT_FOUND"})");
  EXPECT_EQ(
      get("/lookup"),
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json; charset=utf-8\r\n"
      "X-Nsq-Content-Type: nsq; version=1.0\r\nContent-Length: 31\r\nConnection: close\r\n\r\n"
      R"({"message":"MISSING_ARG_TOPIC"})");
}

// Registration runs on its own schedule (a check every 100 ms): wait for the listing.
bool LookupSoon(const nsq_test::Lookupd& lookupd, const std::string& topic,
                const std::function<bool(const std::string&)>& ready) {
  // Up to 200 tries with 50 ms between them, so about 10 s plus the requests before giving up.
  for (int i = 0; i < 200; ++i) {
    if (ready(HttpGet(lookupd.http_port(), "/lookup?topic=" + topic))) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The predicate accepts an answer that contains every part, wherever and in whatever order. It
// holds its own copy of the parts because it outlives this call.
std::function<bool(const std::string&)> Lists(std::vector<std::string> parts) {
  return [parts](const std::string& answer) {
    for (const auto& part : parts) {
      if (answer.find(part) == std::string::npos) return false;
    }
    return true;
  };
}

// The closing comma keeps port 4150 from matching inside 41501.
std::string TcpPort(const nsq_test::Nsqd& nsqd) {
  return "\"tcp_port\":" + std::to_string(nsqd.tcp_port()) + ",";
}

TEST(LookupdFakeTest, ListsTheNodesThatRegisterOverTcpUntilTheyGo) {
  // Started before the brokers because their options need its TCP port.
  nsq_test::Lookupd lookupd(0, 0);
  nsq_test::Nsqd::Options options;
  options.lookupd_tcp_addresses = {"127.0.0.1:" + std::to_string(lookupd.tcp_port())};
  nsq_test::Nsqd first(options);
  // Held by pointer so that the test can stop this broker halfway through.
  auto second = std::make_unique<nsq_test::Nsqd>(options);
  first.Publish("t1", "x");
  second->Publish("t1", "y");
  second->Publish("t2", "z");
  Client subscriber(first.tcp_port());
  subscriber.Send("  V2SUB t1 ch1\n");
  EXPECT_EQ(subscriber.ReadFrame(), kOk);

  EXPECT_TRUE(LookupSoon(lookupd, "t1",
                         Lists({R"({"channels":["ch1"],"producers":[)", TcpPort(first),
                                TcpPort(*second), R"("broadcast_address":"127.0.0.1")"})));
  EXPECT_TRUE(LookupSoon(lookupd, "t2", Lists({TcpPort(*second)})));
  // Asked only once the second broker is listed for t2. The first never had that topic and must
  // not appear.
  const std::string t2 = HttpGet(lookupd.http_port(), "/lookup?topic=t2");
  EXPECT_EQ(t2.find(TcpPort(first)), std::string::npos) << t2;

  // Stopping the broker must remove its entries. It was the only one with t2, so that topic
  // becomes unknown, while t1 stays listed through the first.
  second.reset();
  EXPECT_TRUE(LookupSoon(lookupd, "t2", Lists({R"({"message":"TOPIC_NOT_FOUND"})"})));
  const std::string t1 = HttpGet(lookupd.http_port(), "/lookup?topic=t1");
  EXPECT_NE(t1.find(TcpPort(first)), std::string::npos) << t1;
}

TEST(LookupdFakeTest, LookupProtocolLikeNsqlookupd) {
  nsq_test::Lookupd lookupd(0, 0);
  // The lookup protocol frames an answer as size | data, without a frame type.
  const auto answer = [](std::string_view data) { return WithBody("", data); };
  {
    Client unidentified(lookupd.tcp_port());
    unidentified.Send("  V1REGISTER t1\n");
    EXPECT_EQ(unidentified.ReadFrame(), answer("E_INVALID client must IDENTIFY"));
    EXPECT_TRUE(unidentified.AtEof());
  }
  Client node(lookupd.tcp_port());
  node.Send("  V1");
  // The node exists only in this message: the ports it names need no server behind them. The
  // answer describes the lookupd itself, so its broadcast address is not the one sent here.
  node.Send(WithBody("IDENTIFY\n", R"({"broadcast_address":"10.0.0.7","hostname":"n1",)"
                                   R"("http_port":4151,"tcp_port":4150,"version":"1.3.0"})"));
  EXPECT_EQ(node.ReadFrame(),
            answer(R"({"broadcast_address":"vm","hostname":"vm","http_port":4151,)"
                   R"("tcp_port":4150,"version":"1.3.0"})"));
  for (const char* command : {"REGISTER t1\n", "REGISTER t1 ch1\n", "PING\n"}) {
    node.Send(command);
    EXPECT_EQ(node.ReadFrame(), answer("OK")) << command;
  }
  EXPECT_TRUE(LookupSoon(lookupd, "t1",
                         Lists({R"({"channels":["ch1"],"producers":[{"remote_address":"127.0.0.1:)",
                                R"("hostname":"n1","broadcast_address":"10.0.0.7","tcp_port":4150,)"
                                R"("http_port":4151,"version":"1.3.0"}]})"})));
  // Without a channel this withdraws the whole topic, although ch1 was registered under it, and
  // the lookup then no longer finds it.
  node.Send("UNREGISTER t1\n");
  EXPECT_EQ(node.ReadFrame(), answer("OK"));
  EXPECT_TRUE(LookupSoon(lookupd, "t1", Lists({"TOPIC_NOT_FOUND"})));
  node.Send("BOGUS\n");
  EXPECT_EQ(node.ReadFrame(), answer("E_INVALID invalid command BOGUS"));
  EXPECT_TRUE(node.AtEof());
}

}  // namespace
