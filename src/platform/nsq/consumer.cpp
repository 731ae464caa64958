#include "platform/nsq/consumer.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "platform/nsq/connection.hpp"
#include "platform/nsq/lookup.hpp"
#include "platform/nsq/text.hpp"

namespace platform::nsq {
namespace {

using Clock = std::chrono::steady_clock;

void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

uint32_t SeedOf(const Config& config) {
  return config.random_seed != 0 ? config.random_seed : std::random_device{}();
}

}  // namespace

class ConsumerImpl : public std::enable_shared_from_this<ConsumerImpl> {
 public:
  ConsumerImpl(std::string topic, std::string channel, Config config, EventLoop& loop)
      : topic_(std::move(topic)),
        channel_(std::move(channel)),
        config_(std::move(config)),
        loop_(loop),
        context_(loop.context()),
        logger_(StderrLogger()),
        random_(SeedOf(config_)),
        poll_timer_(context_),
        redistribute_timer_(context_),
        backoff_timer_(context_) {}

  void SetLogger(Logger logger) { logger_ = std::move(logger); }
  void AddHandler(Consumer::Handler handler);
  absl::Status ConnectToNSQLookupd(std::string_view address);
  void Stop();
  Consumer::Stats GetStats();

 private:
  struct Delivery {
    std::weak_ptr<Connection> connection;
    Message message;
  };
  struct Node {
    std::shared_ptr<Connection> connection;
    int64_t rdy = 0;
    Clock::time_point rdy_at;
    Clock::time_point last_message;
  };

  // Loop thread.
  asio::awaitable<void> Discover(std::shared_ptr<ConsumerImpl> self);
  asio::awaitable<void> ConnectToNsqd(std::string address);
  void OnFrame(const std::string& address, const Frame& frame);
  void OnMessage(const std::string& address, std::string_view data);
  void OnClose(const std::string& address, const absl::Status& reason);
  void Respond(const std::weak_ptr<Connection>& connection, const Message& message, bool success);
  void UpdateBackoff(bool success);
  void PauseForBackoff(Config::Duration pause);
  void ResumeAfterBackoff();
  void MaybeUpdateRdy(Node& node);
  void SetRdy(Node& node, int64_t count);
  void Redistribute();
  void SchedulePoll(Config::Duration delay);
  void ScheduleRedistribute();
  Config::Duration BackoffPause(int level) const;
  size_t RandomIndex(size_t size) {
    return std::uniform_int_distribution<size_t>(0, size - 1)(random_);
  }
  void Log(LogLevel level, std::string_view text) const {
    if (logger_) logger_(level, text::Concat("consumer ", topic_, "/", channel_, ": ", text));
  }

  // Handler thread.
  void HandlerLoop();

  const std::string topic_;
  const std::string channel_;
  const Config config_;
  EventLoop& loop_;
  asio::io_context& context_;
  Logger logger_;
  std::mt19937 random_;

  std::vector<LookupdEndpoint> lookupds_;
  size_t next_lookupd_ = 0;
  bool discovering_ = false;
  bool discover_again_ = false;
  std::map<std::string, Node> nodes_;
  std::set<std::string> connecting_;
  int64_t total_rdy_ = 0;
  int in_flight_ = 0;
  int backoff_level_ = 0;
  bool backoff_paused_ = false;
  bool need_redistribute_ = false;
  bool stopping_ = false;
  uint64_t received_ = 0, finished_ = 0, requeued_ = 0;
  asio::steady_timer poll_timer_;
  asio::steady_timer redistribute_timer_;
  asio::steady_timer backoff_timer_;

  Consumer::Handler handler_;
  std::thread handler_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Delivery> deliveries_;
  bool handler_stop_ = false;
};

void ConsumerImpl::AddHandler(Consumer::Handler handler) {
  if (handler_thread_.joinable()) return;  // one handler per consumer
  handler_ = std::move(handler);
  handler_thread_ = std::thread([this] { HandlerLoop(); });
}

absl::Status ConsumerImpl::ConnectToNSQLookupd(std::string_view address) {
  if (!handler_) return absl::FailedPreconditionError("nsq: no handler added");
  if (loop_.InLoopThread()) {
    return absl::FailedPreconditionError("nsq: ConnectToNSQLookupd called on the loop thread");
  }
  auto endpoint = ParseLookupdAddress(address);
  if (!endpoint.ok()) return endpoint.status();
  std::promise<void> discovered;
  asio::post(context_, [this, self = shared_from_this(), endpoint = std::move(*endpoint),
                        &discovered]() mutable {
    const bool first = lookupds_.empty();
    lookupds_.push_back(std::move(endpoint));
    asio::co_spawn(
        context_,
        [](std::shared_ptr<ConsumerImpl> self, bool first) -> asio::awaitable<void> {
          co_await self->Discover(self);
          if (first && !self->stopping_) {
            // Periodic polls start after a random share of the interval, so that consumers
            // started together do not poll together.
            const double jitter = std::uniform_real_distribution<double>(
                0, self->config_.lookupd_poll_jitter)(self->random_);
            self->SchedulePoll(std::chrono::duration_cast<Config::Duration>(
                self->config_.lookupd_poll_interval * jitter));
            self->ScheduleRedistribute();
          }
        }(self, first),
        [&discovered](std::exception_ptr e) {
          discovered.set_value();
          Rethrow(e);
        });
  });
  discovered.get_future().wait();
  return absl::OkStatus();
}

asio::awaitable<void> ConsumerImpl::Discover(std::shared_ptr<ConsumerImpl> /*keep_alive*/) {
  if (discovering_) {
    discover_again_ = true;
    co_return;
  }
  discovering_ = true;
  do {
    discover_again_ = false;
    for (int attempt = 1; attempt <= config_.lookupd_tries && !stopping_; ++attempt) {
      const LookupdEndpoint& endpoint = lookupds_[next_lookupd_++ % lookupds_.size()];
      Log(LogLevel::kInfo, text::Concat("querying nsqlookupd ", endpoint.host, ":", endpoint.port));
      auto addresses =
          co_await QueryLookupd(context_, endpoint, topic_, config_.lookupd_poll_timeout);
      if (!addresses.ok()) {
        Log(LogLevel::kError, text::Concat(addresses.status().message()));
        continue;
      }
      for (const std::string& address : *addresses) {
        if (stopping_ || nodes_.contains(address) || connecting_.contains(address)) continue;
        co_await ConnectToNsqd(address);
      }
      break;
    }
  } while (discover_again_ && !stopping_);
  discovering_ = false;
}

asio::awaitable<void> ConsumerImpl::ConnectToNsqd(std::string address) {
  connecting_.insert(address);
  Log(LogLevel::kInfo, "connecting to nsqd " + address);
  auto connection = std::make_shared<Connection>(context_, address, config_, logger_);
  absl::Status status = co_await connection->Open();
  if (status.ok()) {
    auto answer = co_await connection->Exchange(command::Subscribe(topic_, channel_));
    if (!answer.ok()) {
      status = answer.status();
    } else if (*answer != kOk) {
      status = absl::DataLossError("nsq: unexpected SUB answer " + *answer);
    }
  }
  connecting_.erase(address);
  if (!status.ok() || stopping_) {
    if (!status.ok()) Log(LogLevel::kError, text::Concat(address, ": ", status.message()));
    connection->Close(status);
    co_return;
  }
  const auto now = Clock::now();
  Node& node = nodes_[address] = Node{connection, 0, now, now};
  std::weak_ptr<ConsumerImpl> weak = weak_from_this();
  connection->StartReading(
      [weak, address](const Frame& frame) {
        if (auto self = weak.lock()) self->OnFrame(address, frame);
      },
      [weak, address](const absl::Status& reason) {
        if (auto self = weak.lock()) self->OnClose(address, reason);
      });
  MaybeUpdateRdy(node);
}

void ConsumerImpl::OnFrame(const std::string& address, const Frame& frame) {
  switch (frame.type) {
    case FrameType::kMessage:
      OnMessage(address, frame.data);
      break;
    case FrameType::kError:
      // E_FIN_FAILED and the like leave the connection open; fatal ones are followed by EOF.
      Log(LogLevel::kError, text::Concat(address, ": ", frame.data));
      if (auto it = nodes_.find(address); it != nodes_.end() && IsFatalError(frame.data)) {
        it->second.connection->Close(absl::FailedPreconditionError(std::string(frame.data)));
      }
      break;
    case FrameType::kResponse:
      if (auto it = nodes_.find(address); it != nodes_.end() && frame.data == kCloseWait) {
        it->second.connection->Close(absl::CancelledError("nsq: closed by request"));
      }
      break;
  }
}

void ConsumerImpl::OnMessage(const std::string& address, std::string_view data) {
  Node& node = nodes_.at(address);
  auto message = DecodeMessage(data);
  if (!message.ok()) {
    node.connection->Close(message.status());
    return;
  }
  ++received_;
  ++in_flight_;
  node.last_message = Clock::now();
  if (message->attempts > config_.max_attempts) {
    Log(LogLevel::kWarning, text::Concat("message ", message->IdView(), " attempted ",
                                         message->attempts, " times, giving up"));
    Respond(node.connection, *message, true);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    deliveries_.push_back(Delivery{node.connection, std::move(*message)});
  }
  wake_.notify_one();
}

void ConsumerImpl::HandlerLoop() {
  for (;;) {
    Delivery delivery;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return handler_stop_ || !deliveries_.empty(); });
      if (handler_stop_) return;
      delivery = std::move(deliveries_.front());
      deliveries_.pop_front();
    }
    bool success = false;
    try {
      success = handler_(delivery.message).ok();
    } catch (...) {
      // A handler that throws is treated as a failed one; the consumer goes on.
    }
    asio::post(context_, [self = shared_from_this(), delivery = std::move(delivery), success] {
      self->Respond(delivery.connection, delivery.message, success);
    });
  }
}

void ConsumerImpl::Respond(const std::weak_ptr<Connection>& connection, const Message& message,
                           bool success) {
  --in_flight_;
  success ? ++finished_ : ++requeued_;
  if (stopping_) return;
  // Backoff first: its RDY 0 reaches nsqd before the FIN/REQ frees the slot.
  UpdateBackoff(success);
  auto live = connection.lock();
  if (!live || live->closed()) return;
  if (success) {
    live->Send(command::Finish(message.id));
    return;
  }
  const auto delay =
      std::min(config_.default_requeue_delay * message.attempts, config_.max_requeue_delay);
  live->Send(command::Requeue(message.id, delay));
}

Config::Duration ConsumerImpl::BackoffPause(int level) const {
  return config_.backoff_multiplier * (int64_t{1} << std::min(level, 40));
}

void ConsumerImpl::UpdateBackoff(bool success) {
  // Messages that end while a pause runs leave the level alone.
  if (backoff_paused_) return;
  bool changed = false;
  if (success) {
    if (backoff_level_ > 0) {
      --backoff_level_;
      changed = true;
    }
  } else if (BackoffPause(backoff_level_ + 1) <= config_.max_backoff_duration) {
    ++backoff_level_;
    changed = true;
  }
  if (backoff_level_ == 0 && changed) {
    Log(LogLevel::kInfo, "backoff complete, resuming normal RDY");
    for (auto& [address, node] : nodes_) MaybeUpdateRdy(node);
  } else if (backoff_level_ > 0) {
    PauseForBackoff(std::min(BackoffPause(backoff_level_), config_.max_backoff_duration));
  }
}

void ConsumerImpl::PauseForBackoff(Config::Duration pause) {
  backoff_paused_ = true;
  Log(LogLevel::kWarning,
      text::Concat("backing off for ", pause.count(), " ms (level ", backoff_level_, ")"));
  for (auto& [address, node] : nodes_) SetRdy(node, 0);
  backoff_timer_.expires_after(pause);
  backoff_timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (!ec && self && !self->stopping_) self->ResumeAfterBackoff();
  });
}

void ConsumerImpl::ResumeAfterBackoff() {
  if (nodes_.empty()) {
    Log(LogLevel::kWarning, "no connection to test the backoff with");
    PauseForBackoff(config_.backoff_retry_pause);
    return;
  }
  // One connection, chosen at random, may try one message.
  auto it = std::next(nodes_.begin(), static_cast<long>(RandomIndex(nodes_.size())));
  backoff_paused_ = false;
  SetRdy(it->second, 1);
}

void ConsumerImpl::MaybeUpdateRdy(Node& node) {
  if (backoff_paused_ || backoff_level_ > 0) return;
  const int64_t per_connection =
      std::max<int64_t>(1, config_.max_in_flight / static_cast<int64_t>(nodes_.size()));
  const int64_t possible = config_.max_in_flight - total_rdy_ + node.rdy;
  const int64_t count = std::min(per_connection, possible);
  if (count <= 0) {
    need_redistribute_ = true;
    return;
  }
  SetRdy(node, count);
}

void ConsumerImpl::SetRdy(Node& node, int64_t count) {
  if (node.rdy == count || node.connection->closed()) return;
  total_rdy_ += count - node.rdy;
  node.rdy = count;
  node.rdy_at = Clock::now();
  node.connection->Send(command::Ready(count));
}

void ConsumerImpl::Redistribute() {
  if (backoff_paused_ || nodes_.empty()) return;
  if (static_cast<int64_t>(nodes_.size()) > config_.max_in_flight ||
      (backoff_level_ > 0 && nodes_.size() > 1)) {
    need_redistribute_ = true;
  }
  // While a message is unfinished the right to receive stays put, so that a moved RDY
  // never lets a second message in flight.
  if (!need_redistribute_ || in_flight_ > 0) return;
  need_redistribute_ = false;

  const auto now = Clock::now();
  std::vector<Node*> candidates;
  for (auto& [address, node] : nodes_) {
    const auto idle_since = std::max(node.last_message, node.rdy_at);
    if (node.rdy > 0 && (now - idle_since > config_.low_rdy_idle_timeout ||
                         now - node.rdy_at > config_.low_rdy_timeout)) {
      SetRdy(node, 0);
    }
    if (node.rdy == 0) candidates.push_back(&node);
  }
  int64_t available = (backoff_level_ > 0 ? 1 : config_.max_in_flight) - total_rdy_;
  while (available > 0 && !candidates.empty()) {
    const size_t pick = RandomIndex(candidates.size());
    SetRdy(*candidates[pick], 1);
    candidates.erase(candidates.begin() + static_cast<long>(pick));
    --available;
  }
}

void ConsumerImpl::OnClose(const std::string& address, const absl::Status& reason) {
  auto it = nodes_.find(address);
  if (it == nodes_.end()) return;
  total_rdy_ -= it->second.rdy;
  nodes_.erase(it);
  need_redistribute_ = true;
  if (stopping_) return;
  Log(LogLevel::kWarning, text::Concat(address, " closed: ", reason.message()));
  if (backoff_level_ == 0) {
    for (auto& [other, node] : nodes_) MaybeUpdateRdy(node);
  }
  if (!lookupds_.empty()) {
    asio::co_spawn(context_, Discover(shared_from_this()), Rethrow);
  }
}

void ConsumerImpl::SchedulePoll(Config::Duration delay) {
  poll_timer_.expires_after(delay);
  poll_timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopping_) return;
    asio::co_spawn(self->context_, self->Discover(self), Rethrow);
    self->SchedulePoll(self->config_.lookupd_poll_interval);
  });
}

void ConsumerImpl::ScheduleRedistribute() {
  redistribute_timer_.expires_after(config_.rdy_redistribute_interval);
  redistribute_timer_.async_wait([weak = weak_from_this()](std::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopping_) return;
    self->Redistribute();
    self->ScheduleRedistribute();
  });
}

void ConsumerImpl::Stop() {
  auto close_all = [this] {
    if (stopping_) return;
    stopping_ = true;
    poll_timer_.cancel();
    redistribute_timer_.cancel();
    backoff_timer_.cancel();
    auto nodes = std::move(nodes_);
    nodes_.clear();
    total_rdy_ = 0;
    for (auto& [address, node] : nodes) {
      node.connection->Close(absl::CancelledError("nsq: consumer stopped"));
    }
  };
  if (loop_.InLoopThread()) {
    close_all();
  } else {
    std::promise<void> closed;
    asio::post(context_, [&] {
      close_all();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  {
    std::lock_guard lock(mutex_);
    handler_stop_ = true;
  }
  wake_.notify_all();
  if (handler_thread_.joinable()) {
    if (handler_thread_.get_id() == std::this_thread::get_id()) {
      handler_thread_.detach();
    } else {
      handler_thread_.join();
    }
  }
}

Consumer::Stats ConsumerImpl::GetStats() {
  std::promise<Consumer::Stats> result;
  asio::post(context_, [&] {
    result.set_value(Consumer::Stats{static_cast<int>(nodes_.size()), total_rdy_, in_flight_,
                                     backoff_level_, backoff_paused_, received_, finished_,
                                     requeued_});
  });
  return result.get_future().get();
}

absl::StatusOr<std::unique_ptr<Consumer>> Consumer::Create(std::string topic, std::string channel,
                                                           Config config, EventLoop* loop) {
  if (!IsValidTopicName(topic)) return absl::InvalidArgumentError("nsq: invalid topic name");
  if (!IsValidChannelName(channel)) return absl::InvalidArgumentError("nsq: invalid channel name");
  if (auto status = config.Validate(); !status.ok()) return status;
  EventLoop& chosen = loop != nullptr ? *loop : EventLoop::Default();
  return std::unique_ptr<Consumer>(new Consumer(std::make_shared<ConsumerImpl>(
      std::move(topic), std::move(channel), std::move(config), chosen)));
}

Consumer::Consumer(std::shared_ptr<ConsumerImpl> impl) : impl_(std::move(impl)) {}
Consumer::~Consumer() { Stop(); }
void Consumer::SetLogger(Logger logger) { impl_->SetLogger(std::move(logger)); }
void Consumer::AddHandler(Handler handler) { impl_->AddHandler(std::move(handler)); }
absl::Status Consumer::ConnectToNSQLookupd(std::string_view address) {
  return impl_->ConnectToNSQLookupd(address);
}
void Consumer::Stop() { impl_->Stop(); }
Consumer::Stats Consumer::GetStats() const { return impl_->GetStats(); }

}  // namespace platform::nsq
