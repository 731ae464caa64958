#include "nsq_broker/broker.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "nsq_broker/http_server.hpp"
#include "nsq_broker/registration.hpp"

namespace nsq_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

constexpr int64_t kMaxRdyCount = 2500;
constexpr int64_t kMaxReqTimeoutMs = 3600000;
constexpr int64_t kMaxBodySize = 5242880;
constexpr int64_t kDefaultHeartbeatMs = 30000;
constexpr std::string_view kHeartbeat = "_heartbeat_";

enum FrameType : uint32_t { kResponse = 0, kError = 1, kMessage = 2 };

void AppendU32(std::string& out, uint32_t v) {
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(bytes, 4);
}

std::string EncodeFrame(FrameType type, std::string_view data) {
  std::string frame;
  AppendU32(frame, static_cast<uint32_t>(data.size() + 4));
  AppendU32(frame, type);
  frame.append(data);
  return frame;
}

bool IsValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  constexpr std::string_view kEphemeral = "#ephemeral";
  if (name.ends_with(kEphemeral)) name.remove_suffix(kEphemeral.size());
  if (name.empty()) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  bool negative = false;
  if (text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct StoredMessage {
  std::string id;  // 16 hex digits
  int64_t timestamp = 0;
  uint16_t attempts = 0;  // deliveries so far
  std::string body;
};

std::string EncodeMessage(const StoredMessage& m) {
  std::string data;
  AppendU32(data, static_cast<uint32_t>(static_cast<uint64_t>(m.timestamp) >> 32));
  AppendU32(data, static_cast<uint32_t>(m.timestamp));
  data += static_cast<char>(m.attempts >> 8);
  data += static_cast<char>(m.attempts);
  data += m.id;
  data += m.body;
  return EncodeFrame(kMessage, data);
}

}  // namespace

class Session;

struct Channel {
  struct InFlight {
    StoredMessage message;
    std::weak_ptr<Session> owner;
    std::shared_ptr<asio::steady_timer> timeout;
    std::chrono::steady_clock::time_point delivered_at;
  };
  std::string name;
  std::deque<StoredMessage> ready;
  std::map<std::string, InFlight> in_flight;
  std::map<std::string, std::pair<StoredMessage, std::shared_ptr<asio::steady_timer>>> deferred;
  std::vector<std::weak_ptr<Session>> sessions;
  size_t next_session = 0;
};

struct Topic {
  std::deque<StoredMessage> backlog;  // held until the first channel exists
  std::map<std::string, Channel> channels;
  std::vector<std::string> published;
};

class NsqdState : public std::enable_shared_from_this<NsqdState> {
 public:
  NsqdState(Nsqd& owner, asio::io_context& context, const Nsqd::Options& options)
      : owner_(owner),
        context_(context),
        options_(options),
        acceptor_(context,
                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.tcp_port)),
        http_(context, options.http_port, [this](const HttpRequest& r) { return OnHttp(r); },
              std::max<size_t>(16 * 1024 * 1024, static_cast<size_t>(options.max_msg_size) + 1)),
        next_id_(static_cast<uint64_t>(NowNs()) >> 8) {}

  void Start() { Accept(); }
  uint16_t tcp_port() const { return acceptor_.local_endpoint().port(); }
  uint16_t http_port() const { return http_.port(); }
  void Shutdown();

  void Publish(const std::string& topic_name, std::string body, uint16_t previous_attempts);
  void Finish(Channel& channel, Session& session, const std::string& id, bool requeue,
              int64_t delay_ms, std::string& error);
  void Touch(Channel& channel, Session& session, const std::string& id, std::string& error);
  Topic& CreateTopic(const std::string& topic);
  Channel& CreateChannel(const std::string& topic, const std::string& channel);
  Channel& Subscribe(const std::string& topic, const std::string& channel,
                     const std::shared_ptr<Session>& session);
  void Deliver(Channel& channel);
  void SendTo(Channel& channel, const std::shared_ptr<Session>& target, StoredMessage message);
  void PushIgnoringRdy(const std::string& topic_name, std::string body);
  void ReleaseDeferred();
  void CloseClients();
  void Record(Event event) { owner_.Record(std::move(event)); }
  int NextConnectionId() { return ++connections_; }
  void SessionEnded(Session* session) { sessions_.erase(session); }
  void ArmMessageTimeout(Channel& channel, const std::string& id, milliseconds timeout);
  milliseconds Scaled(int64_t ms) const {
    return milliseconds(static_cast<int64_t>(static_cast<double>(ms) * options_.time_scale));
  }
  const Nsqd::Options& options() const { return options_; }
  asio::io_context& context() { return context_; }
  std::map<std::string, Topic>& topics() { return topics_; }
  std::map<Session*, std::weak_ptr<Session>>& sessions() { return sessions_; }
  std::mutex& snapshot_mutex() { return snapshot_mutex_; }
  std::map<std::string, std::vector<std::string>>& snapshot() { return snapshot_; }

 private:
  void Accept();
  HttpResponse OnHttp(const HttpRequest& request);
  void UpdateSnapshot();

  Nsqd& owner_;
  asio::io_context& context_;
  Nsqd::Options options_;
  asio::ip::tcp::acceptor acceptor_;
  HttpServer http_;
  uint64_t next_id_;
  int connections_ = 0;
  std::map<std::string, Topic> topics_;
  std::map<Session*, std::weak_ptr<Session>> sessions_;
  std::mutex snapshot_mutex_;
  std::map<std::string, std::vector<std::string>> snapshot_;  // topic -> channels
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<NsqdState> state, asio::ip::tcp::socket socket)
      : state_(std::move(state)),
        socket_(std::move(socket)),
        heartbeat_timer_(state_->context()),
        deadline_timer_(state_->context()),
        id_(state_->NextConnectionId()) {}

  asio::awaitable<void> Run();
  void Send(std::string bytes);
  void Close();

  int64_t rdy = 0;
  int64_t in_flight = 0;
  int64_t msg_timeout_ms = 0;
  bool closing = false;

 private:
  enum class State { kInit, kSubscribed, kClosing };

  void Fatal(std::string text) {
    Send(EncodeFrame(kError, text));
    close_after_write_ = true;
  }
  void Dispatch(const std::vector<std::string_view>& params, const std::string& body,
                int64_t body_size);
  void Identify(const std::string& body, int64_t body_size);
  void Sub(const std::vector<std::string_view>& params);
  void Pub(const std::vector<std::string_view>& params, const std::string& body, int64_t size);
  void MessageCommand(const std::vector<std::string_view>& params);
  void StartHeartbeats();
  void NextHeartbeat();
  void ArmDeadline();

  std::shared_ptr<NsqdState> state_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer heartbeat_timer_;
  asio::steady_timer deadline_timer_;
  int id_;
  State state = State::kInit;
  int64_t heartbeat_ms_ = kDefaultHeartbeatMs;
  Clock::time_point last_read_ = Clock::now();
  Channel* channel_ = nullptr;
  std::string outbox_;
  std::string writing_;
  bool write_in_progress_ = false;
  bool close_after_write_ = false;
  bool closed_ = false;
};

asio::awaitable<void> Session::Run() {
  auto self = shared_from_this();
  state_->Record({id_, Clock::now(), "CONNECT", "", ""});
  msg_timeout_ms = state_->options().default_msg_timeout.count();
  std::string buffer;
  auto [magic_error, magic_size] = co_await asio::async_read(socket_, asio::dynamic_buffer(buffer),
                                                             asio::transfer_exactly(4), kAwait);
  if (magic_error) co_return Close();
  state_->Record({id_, Clock::now(), "MAGIC " + buffer.substr(0, 4), "", buffer.substr(0, 4)});
  if (buffer.substr(0, 4) != "  V2") {
    Fatal("E_BAD_PROTOCOL");
    co_return;
  }
  buffer.erase(0, 4);
  StartHeartbeats();
  ArmDeadline();
  while (!closed_ && !close_after_write_) {
    auto [ec, line_size] = co_await asio::async_read_until(
        socket_, asio::dynamic_buffer(buffer, 1 << 20), '\n', kAwait);
    if (ec) break;
    last_read_ = Clock::now();
    std::string raw = buffer.substr(0, line_size);
    buffer.erase(0, line_size);
    std::string line = raw.substr(0, raw.size() - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string_view> params;
    std::string_view rest(line);
    while (true) {
      const size_t space = rest.find(' ');
      params.push_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    std::string body;
    int64_t body_size = -1;
    const std::string_view name = params[0];
    if (name == "IDENTIFY" || name == "PUB" || name == "DPUB" || name == "MPUB") {
      if (buffer.size() < 4) {
        auto [size_error, n] =
            co_await asio::async_read(socket_, asio::dynamic_buffer(buffer),
                                      asio::transfer_exactly(4 - buffer.size()), kAwait);
        if (size_error) break;
      }
      const auto* b = reinterpret_cast<const unsigned char*>(buffer.data());
      body_size = static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                                       (uint32_t{b[2]} << 8) | b[3]);
      raw += buffer.substr(0, 4);
      buffer.erase(0, 4);
      // A PUB body may be as big as a message; the others, IDENTIFY and MPUB, as big as a body.
      const int64_t limit = name == "PUB" ? state_->options().max_msg_size : kMaxBodySize;
      if (body_size > 0 && body_size <= limit) {
        const auto size = static_cast<size_t>(body_size);
        if (buffer.size() < size) {
          auto [body_error, n] = co_await asio::async_read(
              socket_, asio::dynamic_buffer(buffer, static_cast<size_t>(limit) + 4),
                                        asio::transfer_exactly(size - buffer.size()), kAwait);
          if (body_error) break;
        }
        body = buffer.substr(0, size);
        buffer.erase(0, size);
        raw += body;
      }
      last_read_ = Clock::now();
    }
    state_->Record({id_, Clock::now(), line, body, raw});
    Dispatch(params, body, body_size);
  }
  if (!close_after_write_) Close();
}

void Session::Dispatch(const std::vector<std::string_view>& params, const std::string& body,
                       int64_t body_size) {
  const std::string_view name = params[0];
  if (name == "NOP") return;
  if (name == "IDENTIFY") return Identify(body, body_size);
  if (name == "SUB") return Sub(params);
  if (name == "PUB") return Pub(params, body, body_size);
  if (name == "RDY" || name == "FIN" || name == "REQ" || name == "TOUCH" || name == "CLS") {
    // After CLS nsqd still takes the answers of the messages in flight and ignores RDY.
    const bool closing_allows = state == State::kClosing && name != "CLS";
    if (state != State::kSubscribed && !closing_allows) {
      return Fatal("E_INVALID cannot " + std::string(name) + " in current state");
    }
    if (state == State::kClosing && name == "RDY") return;
    if (name == "CLS") {
      state = State::kClosing;
      closing = true;
      return Send(EncodeFrame(kResponse, "CLOSE_WAIT"));
    }
    if (name == "RDY") {
      int64_t count = 1;
      if (params.size() > 1) {
        const auto parsed = ParseInt(params[1]);
        if (!parsed) {
          return Fatal("E_INVALID RDY could not parse count " + std::string(params[1]));
        }
        count = *parsed;
      }
      if (count < 0 || count > kMaxRdyCount) {
        return Fatal("E_INVALID RDY count " + std::to_string(count) + " out of range 0-" +
                     std::to_string(kMaxRdyCount));
      }
      rdy = count;
      return state_->Deliver(*channel_);
    }
    return MessageCommand(params);
  }
  Fatal("E_INVALID invalid command " + std::string(name));
}

void Session::Identify(const std::string& body, int64_t body_size) {
  if (state != State::kInit) return Fatal("E_INVALID cannot IDENTIFY in current state");
  if (body_size <= 0 || body_size > kMaxBodySize) {
    return Fatal("E_BAD_BODY IDENTIFY invalid body size " + std::to_string(body_size));
  }
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object()) return Fatal("E_BAD_BODY IDENTIFY failed to decode JSON body");
  const auto number = [&json](const char* key, int64_t fallback) {
    const auto it = json.find(key);
    return it != json.end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
  };
  const int64_t heartbeat = number("heartbeat_interval", 0);
  if (heartbeat == -1) {
    heartbeat_ms_ = -1;
  } else if (heartbeat == 0) {
    heartbeat_ms_ = kDefaultHeartbeatMs;
  } else if (heartbeat < 1000 || heartbeat > 60000) {
    return Fatal("E_BAD_BODY IDENTIFY heartbeat interval (" + std::to_string(heartbeat) +
                 ") is invalid");
  } else {
    heartbeat_ms_ = heartbeat;
  }
  const int64_t msg_timeout = number("msg_timeout", 0);
  if (msg_timeout != 0) {
    if (msg_timeout < 1000 || msg_timeout > state_->options().max_msg_timeout.count()) {
      return Fatal("E_BAD_BODY IDENTIFY msg timeout (" + std::to_string(msg_timeout) +
                   ") is invalid");
    }
    msg_timeout_ms = msg_timeout;
  }
  StartHeartbeats();
  ArmDeadline();
  const auto negotiation = json.find("feature_negotiation");
  if (negotiation == json.end() || !negotiation->is_boolean() || !negotiation->get<bool>()) {
    return Send(EncodeFrame(kResponse, "OK"));
  }
  int64_t buffer_size = number("output_buffer_size", 0);
  if (buffer_size <= 0) buffer_size = 16384;
  int64_t buffer_timeout = number("output_buffer_timeout", 0);
  if (buffer_timeout <= 0) buffer_timeout = 250;
  const std::string answer =
      "{\"max_rdy_count\":" + std::to_string(kMaxRdyCount) +
      ",\"version\":\"1.3.0\",\"max_msg_timeout\":" +
      std::to_string(state_->options().max_msg_timeout.count()) +
      ",\"msg_timeout\":" + std::to_string(msg_timeout_ms) +
      ",\"tls_v1\":false,\"deflate\":false,\"deflate_level\":6,\"max_deflate_level\":6,"
      "\"snappy\":false,\"sample_rate\":0,\"auth_required\":false,\"output_buffer_size\":" +
      std::to_string(buffer_size) + ",\"output_buffer_timeout\":" + std::to_string(buffer_timeout) +
      "}";
  Send(EncodeFrame(kResponse, answer));
}

void Session::Sub(const std::vector<std::string_view>& params) {
  if (state != State::kInit) return Fatal("E_INVALID cannot SUB in current state");
  if (heartbeat_ms_ <= 0) return Fatal("E_INVALID cannot SUB with heartbeats disabled");
  if (params.size() < 3) return Fatal("E_INVALID SUB insufficient number of parameters");
  const std::string topic(params[1]);
  const std::string channel(params[2]);
  if (!IsValidName(topic)) {
    return Fatal("E_BAD_TOPIC SUB topic name \"" + topic + "\" is not valid");
  }
  if (!IsValidName(channel)) {
    return Fatal("E_BAD_CHANNEL SUB channel name \"" + channel + "\" is not valid");
  }
  state = State::kSubscribed;
  Send(EncodeFrame(kResponse, "OK"));
  channel_ = &state_->Subscribe(topic, channel, shared_from_this());
}

void Session::Pub(const std::vector<std::string_view>& params, const std::string& body,
                  int64_t size) {
  if (params.size() < 2) return Fatal("E_INVALID PUB insufficient number of parameters");
  const std::string topic(params[1]);
  if (!IsValidName(topic)) {
    return Fatal("E_BAD_TOPIC PUB topic name \"" + topic + "\" is not valid");
  }
  if (size <= 0)
    return Fatal("E_BAD_MESSAGE PUB invalid message body size " + std::to_string(size));
  if (const int64_t max = state_->options().max_msg_size; size > max) {
    return Fatal("E_BAD_MESSAGE PUB message too big " + std::to_string(size) + " > " +
                 std::to_string(max));
  }
  // nsqd answers before it delivers: OK precedes the message on a subscribed connection.
  Send(EncodeFrame(kResponse, "OK"));
  state_->Publish(topic, body, 0);
}

void Session::MessageCommand(const std::vector<std::string_view>& params) {
  const std::string name(params[0]);
  const size_t needed = name == "REQ" ? 3 : 2;
  if (params.size() < needed) {
    return Fatal("E_INVALID " + name + " insufficient number of parameters");
  }
  const std::string id(params[1]);
  if (id.size() != 16) return Fatal("E_INVALID invalid message ID");
  std::string error;
  if (name == "FIN") {
    state_->Finish(*channel_, *this, id, false, 0, error);
  } else if (name == "TOUCH") {
    state_->Touch(*channel_, *this, id, error);
  } else {
    const auto delay = ParseInt(params[2]);
    if (!delay) return Fatal("E_INVALID REQ could not parse timeout " + std::string(params[2]));
    if (*delay < 0 || *delay > kMaxReqTimeoutMs) {
      return Fatal("E_INVALID REQ timeout " + std::to_string(*delay) + " out of range 0-" +
                   std::to_string(kMaxReqTimeoutMs));
    }
    const int64_t delay_ms = std::min<int64_t>(*delay, state_->options().max_req_timeout.count());
    state_->Finish(*channel_, *this, id, true, delay_ms, error);
  }
  if (!error.empty()) Send(EncodeFrame(kError, error));  // not fatal
}

void Session::StartHeartbeats() {
  heartbeat_timer_.cancel();
  if (heartbeat_ms_ <= 0) return;
  heartbeat_timer_.expires_after(milliseconds(heartbeat_ms_));
  NextHeartbeat();
}

void Session::NextHeartbeat() {
  heartbeat_timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    self->Send(EncodeFrame(kResponse, kHeartbeat));
    // A ticker: the next beat is due one interval after the last one was due.
    self->heartbeat_timer_.expires_at(self->heartbeat_timer_.expiry() +
                                      milliseconds(self->heartbeat_ms_));
    self->NextHeartbeat();
  });
}

void Session::ArmDeadline() {
  // A client that sends nothing for two heartbeat intervals is dropped.
  if (heartbeat_ms_ <= 0) return;
  deadline_timer_.expires_at(last_read_ + milliseconds(2 * heartbeat_ms_));
  deadline_timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_) return;
    if (Clock::now() - self->last_read_ >= milliseconds(2 * self->heartbeat_ms_)) {
      return self->Close();
    }
    self->ArmDeadline();
  });
}

void Session::Send(std::string bytes) {
  if (closed_) return;
  outbox_ += bytes;
  if (write_in_progress_) return;
  write_in_progress_ = true;
  writing_.swap(outbox_);
  outbox_.clear();
  asio::async_write(socket_, asio::buffer(writing_),
                    [self = shared_from_this()](std::error_code ec, size_t) {
                      self->write_in_progress_ = false;
                      if (ec) return self->Close();
                      if (!self->outbox_.empty()) return self->Send("");
                      if (self->close_after_write_) self->Close();
                    });
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  closing = true;
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  heartbeat_timer_.cancel();
  deadline_timer_.cancel();
  state_->Record({id_, Clock::now(), "DISCONNECT", "", ""});
  state_->SessionEnded(this);
}

void NsqdState::Accept() {
  acceptor_.async_accept(
      [self = shared_from_this()](std::error_code ec, asio::ip::tcp::socket socket) {
        if (ec) return;
        socket.set_option(asio::ip::tcp::no_delay(true));
        auto session = std::make_shared<Session>(self, std::move(socket));
        self->sessions_[session.get()] = session;
        asio::co_spawn(self->context_, session->Run(), asio::detached);
        self->Accept();
      });
}

void NsqdState::Shutdown() {
  std::error_code ignored;
  acceptor_.close(ignored);
  http_.Close();
  CloseClients();
  for (auto& [name, topic] : topics_) {
    for (auto& [channel_name, channel] : topic.channels) {
      for (auto& [id, entry] : channel.in_flight) entry.timeout->cancel();
      for (auto& [id, entry] : channel.deferred) entry.second->cancel();
    }
  }
}

void NsqdState::CloseClients() {
  auto sessions = sessions_;
  for (auto& [raw, weak] : sessions) {
    if (auto session = weak.lock()) session->Close();
  }
}

void NsqdState::UpdateSnapshot() {
  std::lock_guard lock(snapshot_mutex_);
  snapshot_.clear();
  for (const auto& [name, topic] : topics_) {
    auto& channels = snapshot_[name];
    for (const auto& [channel_name, channel] : topic.channels) channels.push_back(channel_name);
  }
}

void NsqdState::Publish(const std::string& topic_name, std::string body,
                        uint16_t previous_attempts) {
  Topic& topic = CreateTopic(topic_name);
  topic.published.push_back(body);
  char id[17];
  std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(next_id_++));
  StoredMessage message{std::string(id, 16), NowNs(), previous_attempts, std::move(body)};
  if (topic.channels.empty()) {
    topic.backlog.push_back(std::move(message));
    return;
  }
  for (auto& [name, channel] : topic.channels) {
    channel.ready.push_back(message);
    Deliver(channel);
  }
}

Topic& NsqdState::CreateTopic(const std::string& topic_name) {
  const bool created = !topics_.contains(topic_name);
  Topic& topic = topics_[topic_name];
  if (created) UpdateSnapshot();
  return topic;
}

Channel& NsqdState::CreateChannel(const std::string& topic_name, const std::string& channel_name) {
  Topic& topic = topics_[topic_name];
  const bool created = !topic.channels.contains(channel_name);
  Channel& channel = topic.channels[channel_name];
  channel.name = channel_name;
  if (created) {
    if (topic.channels.size() == 1) {
      for (auto& message : topic.backlog) channel.ready.push_back(std::move(message));
      topic.backlog.clear();
    }
    UpdateSnapshot();
  }
  return channel;
}

Channel& NsqdState::Subscribe(const std::string& topic_name, const std::string& channel_name,
                              const std::shared_ptr<Session>& session) {
  Channel& channel = CreateChannel(topic_name, channel_name);
  channel.sessions.push_back(session);
  return channel;
}

void NsqdState::Deliver(Channel& channel) {
  while (!channel.ready.empty()) {
    std::shared_ptr<Session> target;
    const size_t count = channel.sessions.size();
    for (size_t i = 0; i < count && !target; ++i) {
      auto candidate = channel.sessions[(channel.next_session + i) % count].lock();
      if (candidate && !candidate->closing && candidate->in_flight < candidate->rdy) {
        target = candidate;
        channel.next_session = (channel.next_session + i + 1) % count;
      }
    }
    if (!target) return;
    StoredMessage message = std::move(channel.ready.front());
    channel.ready.pop_front();
    SendTo(channel, target, std::move(message));
  }
}

void NsqdState::SendTo(Channel& channel, const std::shared_ptr<Session>& target,
                       StoredMessage message) {
  ++message.attempts;
  ++target->in_flight;
  target->Send(EncodeMessage(message));
  const std::string id = message.id;
  auto timer = std::make_shared<asio::steady_timer>(context_);
  channel.in_flight[id] =
      Channel::InFlight{std::move(message), target, timer, std::chrono::steady_clock::now()};
  ArmMessageTimeout(channel, id, Scaled(target->msg_timeout_ms));
}

void NsqdState::PushIgnoringRdy(const std::string& topic_name, std::string body) {
  Topic& topic = CreateTopic(topic_name);
  topic.published.push_back(body);
  char id[17];
  std::snprintf(id, sizeof(id), "%016llx", static_cast<unsigned long long>(next_id_++));
  for (auto& [name, channel] : topic.channels) {
    for (const auto& weak : channel.sessions) {
      if (auto session = weak.lock()) {
        return SendTo(channel, session, StoredMessage{std::string(id, 16), NowNs(), 0, body});
      }
    }
  }
}

// An unanswered message goes back to the channel when its timeout ends, attempts counted.
void NsqdState::ArmMessageTimeout(Channel& channel, const std::string& id, milliseconds timeout) {
  auto& timer = *channel.in_flight.at(id).timeout;
  timer.expires_after(timeout);
  timer.async_wait([self = shared_from_this(), &channel, id](std::error_code ec) {
    if (ec) return;
    auto it = channel.in_flight.find(id);
    if (it == channel.in_flight.end()) return;
    if (auto owner = it->second.owner.lock()) --owner->in_flight;
    channel.ready.push_back(std::move(it->second.message));
    channel.in_flight.erase(it);
    self->Deliver(channel);
  });
}

namespace {

// Why a FIN, REQ or TOUCH of `id` from `session` fails, as nsqd words it; empty when the
// message is in flight for that session.
std::string NotInFlight(const Channel& channel, const Session& session, const std::string& id) {
  const auto it = channel.in_flight.find(id);
  if (it == channel.in_flight.end()) return "ID not in flight";
  if (it->second.owner.lock().get() != &session) return "client does not own message";
  return "";
}

}  // namespace

void NsqdState::Finish(Channel& channel, Session& session, const std::string& id, bool requeue,
                       int64_t delay_ms, std::string& error) {
  if (const std::string why = NotInFlight(channel, session, id); !why.empty()) {
    error = std::string(requeue ? "E_REQ_FAILED REQ " : "E_FIN_FAILED FIN ") + id + " failed " +
            why;
    return;
  }
  auto it = channel.in_flight.find(id);
  it->second.timeout->cancel();
  StoredMessage message = std::move(it->second.message);
  channel.in_flight.erase(it);
  --session.in_flight;
  if (requeue && delay_ms == 0) {
    channel.ready.push_back(std::move(message));
  } else if (requeue) {
    auto timer = std::make_shared<asio::steady_timer>(context_, Scaled(delay_ms));
    timer->async_wait([self = shared_from_this(), &channel, id](std::error_code ec) {
      if (ec) return;
      auto deferred = channel.deferred.find(id);
      if (deferred == channel.deferred.end()) return;
      channel.ready.push_back(std::move(deferred->second.first));
      channel.deferred.erase(deferred);
      self->Deliver(channel);
    });
    channel.deferred[id] = {std::move(message), std::move(timer)};
  }
  Deliver(channel);
}

void NsqdState::Touch(Channel& channel, Session& session, const std::string& id,
                      std::string& error) {
  if (const std::string why = NotInFlight(channel, session, id); !why.empty()) {
    error = "E_TOUCH_FAILED TOUCH " + id + " failed " + why;
    return;
  }
  // TOUCH restarts the client's message timeout, but never past nsqd's maximum counted
  // from the delivery: then the message times out, and goes back to the channel.
  const auto now = std::chrono::steady_clock::now();
  const auto latest =
      channel.in_flight.at(id).delivered_at + Scaled(options_.max_msg_timeout.count());
  const auto wanted = now + Scaled(session.msg_timeout_ms);
  ArmMessageTimeout(channel, id,
                    std::chrono::duration_cast<milliseconds>(std::min(wanted, latest) - now));
}

void NsqdState::ReleaseDeferred() {
  for (auto& [name, topic] : topics_) {
    for (auto& [channel_name, channel] : topic.channels) {
      for (auto& [id, entry] : channel.deferred) {
        entry.second->cancel();
        channel.ready.push_back(std::move(entry.first));
      }
      channel.deferred.clear();
      Deliver(channel);
    }
  }
}

HttpResponse NsqdState::OnHttp(const HttpRequest& request) {
  const auto param = [&request](const char* key) -> const std::string* {
    auto it = request.query.find(key);
    return it == request.query.end() ? nullptr : &it->second;
  };
  if (request.path == "/ping") return OkResponse(false);
  if (request.path == "/pub" || request.path == "/test/pub") {
    const std::string* topic = param("topic");
    if (topic == nullptr) return JsonResponse(400, R"({"message":"MISSING_ARG_TOPIC"})");
    if (!IsValidName(*topic)) return JsonResponse(400, R"({"message":"INVALID_TOPIC"})");
    if (request.body.empty()) return JsonResponse(400, R"({"message":"MSG_EMPTY"})");
    if (static_cast<int64_t>(request.body.size()) > options_.max_msg_size) {
      return JsonResponse(413, R"({"message":"MSG_TOO_BIG"})");
    }
    uint16_t attempts = 0;
    if (const std::string* value = param("attempts")) {
      attempts = static_cast<uint16_t>(ParseInt(*value).value_or(0));
    }
    Publish(*topic, request.body, attempts);
    return OkResponse(true);
  }
  if (request.path == "/topic/create" || request.path == "/channel/create") {
    const std::string* topic = param("topic");
    if (topic == nullptr) return JsonResponse(400, R"({"message":"MISSING_ARG_TOPIC"})");
    if (!IsValidName(*topic)) return JsonResponse(400, R"({"message":"INVALID_TOPIC"})");
    if (request.path == "/topic/create") {
      CreateTopic(*topic);
    } else {
      const std::string* channel = param("channel");
      if (channel == nullptr) return JsonResponse(400, R"({"message":"MISSING_ARG_CHANNEL"})");
      if (!IsValidName(*channel)) return JsonResponse(400, R"({"message":"INVALID_CHANNEL"})");
      CreateTopic(*topic);
      CreateChannel(*topic, *channel);
    }
    return JsonResponse(200, "");
  }
  if (request.path == "/test/events") {
    std::string lines;
    const auto start = owner_.Events().empty() ? Clock::now() : owner_.Events().front().at;
    for (const Event& event : owner_.Events()) {
      nlohmann::ordered_json line = {
          {"conn", event.connection},
          {"ms", std::chrono::duration_cast<milliseconds>(event.at - start).count()},
          {"line", event.line},
          {"body", event.body}};
      lines += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    HttpResponse response;
    response.body = std::move(lines);
    response.sniffed_content_type = "text/plain; charset=utf-8";
    return response;
  }
  if (request.path == "/test/published") {
    const std::string* topic = param("topic");
    nlohmann::json bodies = nlohmann::json::array();
    if (topic != nullptr && topics_.contains(*topic)) {
      for (const auto& body : topics_[*topic].published) bodies.push_back(body);
    }
    return JsonResponse(200, bodies.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  if (request.path == "/test/release") {
    ReleaseDeferred();
    return OkResponse(false);
  }
  if (request.path == "/test/close") {
    CloseClients();
    return OkResponse(false);
  }
  if (request.path == "/test/stats") {
    size_t in_flight = 0, deferred = 0, ready = 0;
    for (const auto& [name, topic] : topics_) {
      ready += topic.backlog.size();
      for (const auto& [channel_name, channel] : topic.channels) {
        in_flight += channel.in_flight.size();
        deferred += channel.deferred.size();
        ready += channel.ready.size();
      }
    }
    nlohmann::ordered_json stats = {{"clients", sessions_.size()},
                                    {"in_flight", in_flight},
                                    {"deferred", deferred},
                                    {"ready", ready}};
    return JsonResponse(200, stats.dump());
  }
  return JsonResponse(404, R"({"message":"NOT_FOUND"})");
}

namespace {

template <typename Result, typename Function>
Result RunOn(asio::io_context& context, Function function) {
  std::promise<Result> result;
  asio::post(context, [&] {
    if constexpr (std::is_void_v<Result>) {
      function();
      result.set_value();
    } else {
      result.set_value(function());
    }
  });
  return result.get_future().get();
}

}  // namespace

Nsqd::Nsqd() : Nsqd(Options{}) {}

Nsqd::Nsqd(Options options) : options_(std::move(options)) {
  state_ = std::make_shared<NsqdState>(*this, context_, options_);
  tcp_port_ = state_->tcp_port();
  http_port_ = state_->http_port();
  state_->Start();
  thread_ = std::thread([this] { context_.run(); });
  const NodeInfo node{.broadcast_address = options_.broadcast_address,
                      .tcp_port = tcp_port_,
                      .http_port = http_port_};
  for (const std::string& address : options_.lookupd_tcp_addresses) {
    registrars_.push_back(std::make_unique<Registrar>(address, node, [this] {
      std::lock_guard lock(state_->snapshot_mutex());
      return state_->snapshot();
    }));
  }
}

Nsqd::~Nsqd() {
  registrars_.clear();
  RunOn<void>(context_, [this] { state_->Shutdown(); });
  context_.stop();
  thread_.join();
  state_.reset();
}

std::string Nsqd::tcp_address() const { return "127.0.0.1:" + std::to_string(tcp_port_); }

void Nsqd::Publish(const std::string& topic, const std::string& body, uint16_t previous_attempts,
                   int copies) {
  if (static_cast<int64_t>(body.size()) > options_.max_msg_size) {
    throw std::length_error("message too big " + std::to_string(body.size()) + " > " +
                            std::to_string(options_.max_msg_size));
  }
  RunOn<void>(context_, [&] {
    for (int i = 0; i < copies; ++i) state_->Publish(topic, body, previous_attempts);
  });
}

void Nsqd::PushIgnoringRdy(const std::string& topic, const std::string& body) {
  RunOn<void>(context_, [&] { state_->PushIgnoringRdy(topic, body); });
}

void Nsqd::Record(Event event) {
  {
    std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(event));
  }
  events_changed_.notify_all();
}

std::vector<Event> Nsqd::Events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

std::vector<Event> Nsqd::Commands(std::string_view prefix) const {
  std::vector<Event> matching;
  for (Event& event : Events()) {
    if (std::string_view(event.line).starts_with(prefix)) matching.push_back(std::move(event));
  }
  return matching;
}

bool Nsqd::WaitFor(const std::function<bool(const std::vector<Event>&)>& ready,
                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(events_mutex_);
  return events_changed_.wait_for(lock, timeout, [&] { return ready(events_); });
}

bool Nsqd::WaitForCommands(std::string_view prefix, size_t count,
                           std::chrono::milliseconds timeout) const {
  return WaitFor(
      [&](const std::vector<Event>& events) {
        size_t seen = 0;
        for (const Event& event : events) seen += std::string_view(event.line).starts_with(prefix);
        return seen >= count;
      },
      timeout);
}

std::vector<std::string> Nsqd::Published(const std::string& topic) const {
  return RunOn<std::vector<std::string>>(const_cast<asio::io_context&>(context_), [&] {
    auto& topics = state_->topics();
    auto it = topics.find(topic);
    return it == topics.end() ? std::vector<std::string>{} : it->second.published;
  });
}

void Nsqd::ReleaseDeferred() {
  RunOn<void>(context_, [this] { state_->ReleaseDeferred(); });
}

void Nsqd::CloseClients() {
  RunOn<void>(context_, [this] { state_->CloseClients(); });
}

int Nsqd::ClientCount() const {
  return RunOn<int>(const_cast<asio::io_context&>(context_),
                    [this] { return static_cast<int>(state_->sessions().size()); });
}

bool Nsqd::HasTopic(const std::string& topic) const {
  std::lock_guard lock(state_->snapshot_mutex());
  return state_->snapshot().contains(topic);
}

std::vector<std::string> Nsqd::Topics() const {
  std::lock_guard lock(state_->snapshot_mutex());
  std::vector<std::string> names;
  for (const auto& [name, channels] : state_->snapshot()) names.push_back(name);
  return names;
}

std::vector<std::string> Nsqd::Channels(const std::string& topic) const {
  std::lock_guard lock(state_->snapshot_mutex());
  auto it = state_->snapshot().find(topic);
  return it == state_->snapshot().end() ? std::vector<std::string>{} : it->second;
}

// A node as nsqlookupd lists it: one added in process, or one registered over TCP.
struct ListedNode {
  NodeInfo node;
  std::string remote_address;
  std::map<std::string, std::vector<std::string>> topics;
};

class LookupdState {
 public:
  LookupdState(asio::io_context& context, uint16_t port, int tcp_port)
      : http_(context, port, [this](const HttpRequest& r) { return OnHttp(r); }) {
    if (tcp_port >= 0) {
      registrations_ =
          std::make_unique<RegistrationServer>(context, static_cast<uint16_t>(tcp_port));
    }
  }

  std::vector<ListedNode> Listed() const {
    std::vector<ListedNode> listed;
    for (const Nsqd* nsqd : nodes) {
      ListedNode& entry = listed.emplace_back();
      entry.node = {.broadcast_address = nsqd->broadcast_address(),
                    .tcp_port = nsqd->tcp_port(),
                    .http_port = nsqd->http_port()};
      entry.remote_address = "127.0.0.1:" + std::to_string(40000 + nsqd->tcp_port() % 20000);
      for (const auto& topic : nsqd->Topics()) entry.topics[topic] = nsqd->Channels(topic);
    }
    for (const auto& [tcp_port, topic] : silent_nodes) {
      ListedNode& entry = listed.emplace_back();
      entry.node = {.tcp_port = tcp_port};
      entry.remote_address = "127.0.0.1:" + std::to_string(40000 + tcp_port % 20000);
      entry.topics[topic] = {};
    }
    if (registrations_ == nullptr) return listed;
    for (RegisteredNode& registered : registrations_->Nodes()) {
      ListedNode& entry = listed.emplace_back();
      entry.node = registered.node;
      entry.remote_address = registered.remote_address;
      for (auto& [topic, channels] : registered.topics) {
        entry.topics[topic].assign(channels.begin(), channels.end());
      }
    }
    return listed;
  }

  HttpResponse OnHttp(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    requests.push_back(request.head);
    if (request.path == "/ping") return OkResponse(false);
    if (request.path == "/test/fail") {
      auto count = request.query.find("count");
      fail_next =
          count == request.query.end() ? 1 : static_cast<int>(ParseInt(count->second).value_or(1));
      return OkResponse(false);
    }
    if (request.path == "/test/requests") {
      HttpResponse response;
      for (const auto& head : requests) response.body += nlohmann::json(head).dump() + "\n";
      response.sniffed_content_type = "text/plain; charset=utf-8";
      return response;
    }
    if (request.path == "/topics") {
      std::set<std::string> topics;
      for (const ListedNode& listed : Listed()) {
        for (const auto& [name, channels] : listed.topics) topics.insert(name);
      }
      return JsonResponse(200, nlohmann::json{{"topics", topics}}.dump());
    }
    if (request.path != "/lookup") return JsonResponse(404, R"({"message":"NOT_FOUND"})");
    ++lookups;
    if (fail_next > 0) {
      --fail_next;
      return JsonResponse(500, R"({"message":"INTERNAL_ERROR"})");
    }
    auto topic = request.query.find("topic");
    if (topic == request.query.end())
      return JsonResponse(400, R"({"message":"MISSING_ARG_TOPIC"})");
    std::set<std::string> channels;
    nlohmann::ordered_json producers = nlohmann::ordered_json::array();
    for (const ListedNode& listed : Listed()) {
      const auto held = listed.topics.find(topic->second);
      if (held == listed.topics.end()) continue;
      for (const auto& channel : held->second) channels.insert(channel);
      producers.push_back({{"remote_address", listed.remote_address},
                           {"hostname", listed.node.hostname},
                           {"broadcast_address", listed.node.broadcast_address},
                           {"tcp_port", listed.node.tcp_port},
                           {"http_port", listed.node.http_port},
                           {"version", listed.node.version}});
    }
    if (producers.empty()) return JsonResponse(404, R"({"message":"TOPIC_NOT_FOUND"})");
    nlohmann::ordered_json answer = {{"channels", channels}, {"producers", producers}};
    return JsonResponse(200, answer.dump());
  }

  HttpServer http_;
  std::unique_ptr<RegistrationServer> registrations_;
  std::mutex mutex_;
  std::vector<const Nsqd*> nodes;
  std::vector<std::pair<uint16_t, std::string>> silent_nodes;  // tcp port, topic
  std::vector<std::string> requests;
  size_t lookups = 0;
  int fail_next = 0;
};

Lookupd::Lookupd(uint16_t http_port, int tcp_port) {
  state_ = std::make_shared<LookupdState>(context_, http_port, tcp_port);
  http_port_ = state_->http_.port();
  if (state_->registrations_) tcp_port_ = state_->registrations_->port();
  thread_ = std::thread([this] { context_.run(); });
}

Lookupd::~Lookupd() {
  RunOn<void>(context_, [this] {
    state_->http_.Close();
    if (state_->registrations_) state_->registrations_->Close();
  });
  context_.stop();
  thread_.join();
  state_.reset();
}

void Lookupd::AddNsqd(const Nsqd* nsqd) {
  std::lock_guard lock(state_->mutex_);
  state_->nodes.push_back(nsqd);
}

void Lookupd::AddSilentNode(uint16_t tcp_port, const std::string& topic) {
  std::lock_guard lock(state_->mutex_);
  state_->silent_nodes.emplace_back(tcp_port, topic);
}

void Lookupd::RemoveNsqd(const Nsqd* nsqd) {
  std::lock_guard lock(state_->mutex_);
  std::erase(state_->nodes, nsqd);
}

void Lookupd::FailNext(int count) {
  std::lock_guard lock(state_->mutex_);
  state_->fail_next = count;
}

std::vector<std::string> Lookupd::Requests() const {
  std::lock_guard lock(state_->mutex_);
  return state_->requests;
}

size_t Lookupd::LookupCount() const {
  std::lock_guard lock(state_->mutex_);
  return state_->lookups;
}

}  // namespace nsq_test
