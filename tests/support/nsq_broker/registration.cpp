/*
 * Implements both ends of the registration link between an nsqd and an nsqlookupd. On the nsqd
 * side a Registrar thread uses blocking sockets: it connects, identifies, and then keeps comparing
 * a snapshot of topics and channels with what it has already told the lookupd. On the nsqlookupd
 * side each connection is a coroutine that reads commands, lets Execute apply them to a registry
 * guarded by a mutex, and writes the framed answer. A node's entry lives as long as its
 * connection, so a Registrar tells everything again after it reconnects.
 */
#include "nsq_broker/registration.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>

namespace nsq_test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kPingInterval = std::chrono::seconds(15);
constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr auto kCheckInterval = milliseconds(100);
constexpr size_t kMaxIdentify = 1 << 20;

// Big-endian, as the protocol's sizes are: 258 becomes the bytes 0, 0, 1, 2.
std::string U32(uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  return std::string(bytes, 4);
}

// Needs at least four bytes. They are read as unsigned char because a signed byte of 128 or more
// would spread its sign over the higher bits.
uint32_t ReadU32(const std::string& bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// False on a close, an error or the socket's receive timeout; `out` may then be partly filled.
bool ReceiveExactly(int fd, size_t size, std::string& out) {
  out.assign(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The lookupd sends nothing unasked: anything readable means it closed the connection.
bool PeerClosed(int fd) {
  char byte = 0;
  // MSG_PEEK leaves a byte in place and MSG_DONTWAIT returns at once, so an idle open connection
  // shows as EAGAIN, the one case that counts as still open.
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || n > 0;
}

int ConnectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = ::socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd >= 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return -1;
  // Bounds each later send and receive to 5 seconds, so a silent lookupd makes Command fail and
  // the session start over.
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  return fd;
}

// Flattens the topics to the arguments of REGISTER: topic T with channels a and b gives "T", "T a"
// and "T b". In the set's order a topic comes before its own channels.
std::set<std::string> Registrations(const std::map<std::string, std::vector<std::string>>& topics) {
  std::set<std::string> wanted;
  for (const auto& [topic, channels] : topics) {
    wanted.insert(topic);
    for (const auto& channel : channels) wanted.insert(topic + " " + channel);
  }
  return wanted;
}

}  // namespace

// ---- nsqd's side

Registrar::Registrar(std::string lookupd_address, NodeInfo node, Snapshot snapshot)
    : node_(std::move(node)), snapshot_(std::move(snapshot)) {
  // Splits at the last colon. An address without one is taken whole as the host, with nsqlookupd's
  // usual TCP port 4160.
  const size_t colon = lookupd_address.rfind(':');
  host_ = lookupd_address.substr(0, colon);
  port_ = colon == std::string::npos ? "4160" : lookupd_address.substr(colon + 1);
  // Started last, because Run reads host_ and port_ at once.
  thread_ = std::thread([this] { Run(); });
}

// Sets stopping_ under the mutex so that WaitOrStop cannot miss the notification. The socket is
// only shut down here; Run closes it after Serve has returned.
Registrar::~Registrar() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked read
  }
  stop_changed_.notify_all();
  thread_.join();
}

// True after the full pause, false as soon as the Registrar is stopping, which makes it the
// condition of both loops below.
bool Registrar::WaitOrStop(milliseconds pause) {
  std::unique_lock lock(mutex_);
  return !stop_changed_.wait_for(lock, pause, [this] { return stopping_; });
}

void Registrar::Run() {
  do {
    const int fd = ConnectTo(host_, port_);
    // In a do-while, continue goes to the condition, so a failed connect still waits kRetryPause
    // before the next try.
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      // If the stop came during the connect, the destructor saw no descriptor to shut down.
      // Leaving fd_ at -1 skips Serve, which would otherwise run with nothing to wake it.
      fd_ = stopping_ ? -1 : fd;
    }
    if (fd_ >= 0) Serve(fd);
    {
      std::lock_guard lock(mutex_);
      // Cleared before the close, so the destructor cannot shut down a descriptor number that the
      // system has already given to something else.
      fd_ = -1;
    }
    ::close(fd);
  } while (WaitOrStop(kRetryPause));
}

// Runs one session and returns when the connection fails, the lookupd answers an error or the
// Registrar stops. The caller owns fd.
void Registrar::Serve(int fd) {
  if (!SendAll(fd, "  V1")) return;
  const nlohmann::json identity = {{"broadcast_address", node_.broadcast_address},
                                   {"hostname", node_.hostname},
                                   {"http_port", node_.http_port},
                                   {"tcp_port", node_.tcp_port},
                                   {"version", node_.version}};
  if (!Command(fd, "IDENTIFY", identity.dump(), true)) return;
  // Starts empty for each connection, since the lookupd forgot this node when the last one closed.
  std::set<std::string> told;
  auto last_ping = Clock::now();
  do {
    if (PeerClosed(fd)) return;
    // Only differences are sent: with "T" and "T a" told and "T" and "T b" wanted, it sends
    // REGISTER T b and then UNREGISTER T a.
    const std::set<std::string> wanted = Registrations(snapshot_());
    for (const auto& entry : wanted) {
      if (!told.contains(entry) && !Command(fd, "REGISTER " + entry)) return;
    }
    for (const auto& entry : told) {
      if (!wanted.contains(entry) && !Command(fd, "UNREGISTER " + entry)) return;
    }
    // Reached only when every command was accepted; a failure leaves the session, and the next one
    // starts from nothing.
    told = wanted;
    if (Clock::now() - last_ping >= kPingInterval) {
      if (!Command(fd, "PING")) return;
      last_ping = Clock::now();
    }
  } while (WaitOrStop(kCheckInterval));
}

// Sends one command and waits for its answer, so commands never overlap on the connection. The
// answer is a 4-byte size and then the data, and one that starts with "E_" counts as failure just
// like a lost connection.
bool Registrar::Command(int fd, const std::string& line, const std::string& body, bool with_body) {
  std::string bytes = line + "\n";
  if (with_body) bytes += U32(static_cast<uint32_t>(body.size())) + body;
  std::string size, answer;
  if (!SendAll(fd, bytes) || !ReceiveExactly(fd, 4, size)) return false;
  if (!ReceiveExactly(fd, ReadU32(size), answer)) return false;
  return !answer.starts_with("E_");
}

// ---- nsqlookupd's side

namespace {

// Size and data only, without the frame type that nsqd puts in its own frames.
std::string Frame(std::string_view data) {
  return U32(static_cast<uint32_t>(data.size())) + std::string(data);
}

// Returns at least one word, an empty one for an empty line, so words[0] is valid for the callers.
// Two spaces in a row or a trailing space give an empty word.
std::vector<std::string> Words(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= line.size()) {
    const size_t space = line.find(' ', start);
    words.push_back(line.substr(start, space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  return words;
}

// One registering nsqd. The answer to each command, and whether the connection ends after it.
struct Answer {
  std::string data;
  bool fatal = false;
};

// Applies one command and takes the registry's lock itself, so the caller must not hold it.
// `identified` belongs to the connection: IDENTIFY sets it once, and REGISTER and UNREGISTER need
// it.
Answer Execute(RegistrationServer::Registry& registry, int id, bool& identified,
               const std::vector<std::string>& words, const std::string& body) {
  const std::string& name = words[0];
  if (name == "PING") return {"OK"};
  if (name == "IDENTIFY") {
    if (identified) return {"E_INVALID cannot IDENTIFY again", true};
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the
    // is_object check just as an array or a number does.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    if (!json.is_object()) return {"E_BAD_BODY IDENTIFY failed to decode JSON body", true};
    std::lock_guard lock(registry.mutex);
    NodeInfo& node = registry.nodes[id].node;
    node.broadcast_address = json.value("broadcast_address", "");
    node.hostname = json.value("hostname", "");
    node.tcp_port = json.value("tcp_port", uint16_t{0});
    node.http_port = json.value("http_port", uint16_t{0});
    node.version = json.value("version", "");
    // An absent field has taken its default above, so an empty string or port 0 means missing. The
    // hostname alone may be empty.
    if (node.broadcast_address.empty() || node.tcp_port == 0 || node.http_port == 0 ||
        node.version.empty()) {
      return {"E_BAD_BODY IDENTIFY missing fields", true};
    }
    identified = true;
    return {nlohmann::json{
        {"tcp_port", node.tcp_port},
        {"http_port", node.http_port},
        {"version", "1.3.0"},
        {"broadcast_address", "vm"},
        {"hostname",
         "vm"}}.dump()};
  }
  if (name == "REGISTER" || name == "UNREGISTER") {
    if (!identified) return {"E_INVALID client must IDENTIFY", true};
    if (words.size() < 2 || words[1].empty()) {
      return {"E_INVALID " + name + " insufficient number of parameters", true};
    }
    std::lock_guard lock(registry.mutex);
    auto& topics = registry.nodes[id].topics;
    const std::string& topic = words[1];
    const bool with_channel = words.size() > 2 && !words[2].empty();
    if (name == "REGISTER") {
      // Creates the topic if it is new, so a REGISTER without a channel still lists it; repeating
      // one changes nothing.
      auto& channels = topics[topic];
      if (with_channel) channels.insert(words[2]);
    } else if (with_channel) {
      // Uses find because operator[] would bring back a topic just removed: a Registrar that drops
      // a topic sends UNREGISTER T before UNREGISTER T a, and the second must still answer OK.
      if (auto it = topics.find(topic); it != topics.end()) it->second.erase(words[2]);
    } else {
      topics.erase(topic);
    }
    return {"OK"};
  }
  return {"E_INVALID invalid command " + name, true};
}

// Serves one node from its magic to its disconnect. It shares ownership of the registry, which
// therefore lasts as long as the connection needs it.
asio::awaitable<void> ServeNode(std::shared_ptr<RegistrationServer::Registry> registry,
                                asio::ip::tcp::socket socket, int id) {
  std::string buffer;
  auto [magic_error, magic_size] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                             asio::transfer_exactly(4), kAwait);
  std::error_code ignored;
  // The error_code overload keeps a peer that has already gone from throwing here.
  const auto remote = socket.remote_endpoint(ignored);
  {
    // The block releases the lock before the next co_await; held across one, it could stall the
    // thread that has to resume this coroutine.
    std::lock_guard lock(registry->mutex);
    registry->nodes[id].remote_address =
        remote.address().to_string() + ":" + std::to_string(remote.port());
  }
  bool identified = false;
  bool open = !magic_error && buffer.substr(0, 4) == "  V1";
  if (!magic_error && !open) {
    co_await asio::async_write(socket, asio::buffer(Frame("E_BAD_PROTOCOL")), kAwait);
  }
  buffer.erase(0, std::min<size_t>(buffer.size(), 4));
  while (open) {
    auto [ec, line_size] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, kMaxIdentify), '\n', kAwait);
    if (ec) break;
    const std::vector<std::string> words = Words(buffer.substr(0, line_size - 1));
    buffer.erase(0, line_size);
    std::string body;
    if (words[0] == "IDENTIFY") {
      // The read up to the newline may already have brought in the size and some of the body, so
      // each step awaits only what is missing.
      if (buffer.size() < 4) {
        auto [size_error, n] =
            co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                      asio::transfer_exactly(4 - buffer.size()), kAwait);
        if (size_error) break;
      }
      const size_t size = ReadU32(buffer.substr(0, 4));
      buffer.erase(0, 4);
      // A larger body ends the connection without an answer.
      if (size > kMaxIdentify) break;
      if (buffer.size() < size) {
        auto [body_error, n] =
            co_await asio::async_read(socket, asio::dynamic_buffer(buffer, kMaxIdentify + 4),
                                      asio::transfer_exactly(size - buffer.size()), kAwait);
        if (body_error) break;
      }
      body = buffer.substr(0, size);
      buffer.erase(0, size);
    }
    const Answer answer = Execute(*registry, id, identified, words, body);
    auto [write_error, n] =
        co_await asio::async_write(socket, asio::buffer(Frame(answer.data)), kAwait);
    // A fatal error is still written to the node before the loop ends.
    open = !write_error && !answer.fatal;
  }
  // Every break above leads here, so a node leaves the registry however its connection ended.
  std::lock_guard lock(registry->mutex);
  registry->nodes.erase(id);
}

}  // namespace

RegistrationServer::RegistrationServer(asio::io_context& context, uint16_t port)
    : context_(context),
      acceptor_(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
  Accept();
}

void RegistrationServer::Accept() {
  acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    // Each connection gets a new id, so when a node reconnects before its old connection has
    // ended, the old one's cleanup cannot erase the new entry.
    asio::co_spawn(context_, ServeNode(registry_, std::move(socket), ++connections_),
                   asio::detached);
    Accept();
  });
}

std::vector<RegisteredNode> RegistrationServer::Nodes() const {
  std::lock_guard lock(registry_->mutex);
  std::vector<RegisteredNode> nodes;
  for (const auto& [id, node] : registry_->nodes) {
    // A connection has an entry before its IDENTIFY; its port is still 0 then, and it is left out.
    // The result is a copy, usable after the lock is released.
    if (node.node.tcp_port != 0) nodes.push_back(node);
  }
  return nodes;
}

// Stops new connections only; nodes already connected stay registered until they disconnect.
void RegistrationServer::Close() {
  std::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace nsq_test
