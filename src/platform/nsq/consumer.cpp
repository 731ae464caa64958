#include "platform/nsq/consumer.hpp"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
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
        clock_(config_.clock ? config_.clock : SteadyClock::Shared()),
        logger_(StderrLogger()),
        random_(SeedOf(config_)) {}

  void SetLogger(Logger logger) { logger_ = std::move(logger); }
  void AddHandler(Consumer::Handler handler);
  void SetGiveUpHandler(Consumer::Handler handler) { give_up_handler_ = std::move(handler); }
  absl::Status ConnectToNSQLookupd(std::string_view address);
  void StopReceiving();
  int WaitForAnswers(std::chrono::steady_clock::time_point deadline);
  void Stop();
  Consumer::Stats GetStats();

 private:
  struct Delivery {
    uint64_t ticket = 0;  // names the delivery's TOUCH schedule
    std::string address;
    std::weak_ptr<Connection> connection;
    Connection* wire = nullptr;  // the same, for a FIN written from the handler thread
    Message message;
    bool over_attempts = false;  // for the give-up handler
  };
  struct Node {
    std::shared_ptr<Connection> connection;
    int64_t rdy = 0;
    Clock::TimePoint rdy_at;
    Clock::TimePoint last_message;
    int in_flight = 0;
    bool close_wait = false;  // nsqd answered CLS: close once in_flight is 0
  };

  // Loop thread.
  asio::awaitable<void> Discover(std::shared_ptr<ConsumerImpl> self);
  asio::awaitable<void> ConnectToNsqd(std::string address);
  void OnFrame(const std::string& address, const Frame& frame);
  void OnMessage(const std::string& address, std::string_view data);
  void OnClose(const std::string& address, const absl::Status& reason);
  void Respond(const Delivery& delivery, bool success);
  void Account(const Delivery& delivery, bool success, const std::shared_ptr<Connection>& live);
  Node* NodeOf(const Delivery& delivery, const std::shared_ptr<Connection>& live);
  void TakeDirectAnswers();
  bool TouchUnlessFinished(uint64_t ticket, Connection& connection, MessageId id);
  void AllowDirectAnswers();
  void AddWire(Connection* wire);
  void RemoveWire(Connection* wire);
  void Answered();
  void CloseIfDone(Node& node);
  void ScheduleTouch(uint64_t ticket, std::weak_ptr<Connection> connection, MessageId id,
                     Clock::Duration interval);
  bool Receiving() const { return !stopping_ && !receiving_stopped_; }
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
  bool FinishDirectly(Delivery& delivery, bool success);

  const std::string topic_;
  const std::string channel_;
  const Config config_;
  EventLoop& loop_;
  asio::io_context& context_;
  const std::shared_ptr<Clock> clock_;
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
  bool receiving_stopped_ = false;
  bool stopping_ = false;
  uint64_t received_ = 0, finished_ = 0, requeued_ = 0;
  uint64_t next_ticket_ = 0;
  std::unique_ptr<Clock::Alarm> poll_alarm_;
  std::unique_ptr<Clock::Alarm> redistribute_alarm_;
  std::unique_ptr<Clock::Alarm> backoff_alarm_;
  std::map<uint64_t, std::unique_ptr<Clock::Alarm>> touches_;

  Consumer::Handler handler_;
  Consumer::Handler give_up_handler_;
  std::thread handler_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Delivery> deliveries_;
  bool handler_stop_ = false;
  // A success is finished by the handler thread itself, without waking the loop, while the
  // loop allows it (receiving, no backoff: then a FIN changes nothing else on the wire) and
  // no answer handed to the loop waits ahead of it. The loop settles the accounts of those
  // messages (done_directly_) before it next uses them. wires_ are the connections the
  // loop holds; the handler writes only on those, under mutex_, so the loop cannot let one
  // go meanwhile.
  bool direct_answers_ = true;
  int posted_answers_ = 0;
  std::set<const Connection*> wires_;
  std::vector<Delivery> done_directly_;
  // Received and not yet answered on the wire (for WaitForAnswers). A mutex of its own: the
  // answer to a FIN written under mutex_ may come at once.
  std::mutex answer_mutex_;
  int unanswered_ = 0;
  std::condition_variable answered_;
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
          if (first && self->Receiving()) {
            // The first periodic poll comes a random share of the interval after the first
            // full interval, so that consumers started together do not poll together.
            const double jitter = std::uniform_real_distribution<double>(
                0, self->config_.lookupd_poll_jitter)(self->random_);
            self->SchedulePoll(std::chrono::duration_cast<Config::Duration>(
                self->config_.lookupd_poll_interval * (1 + jitter)));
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
    for (int attempt = 1; attempt <= config_.lookupd_tries && Receiving(); ++attempt) {
      const LookupdEndpoint& endpoint = lookupds_[next_lookupd_++ % lookupds_.size()];
      Log(LogLevel::kInfo, text::Concat("querying nsqlookupd ", endpoint.host, ":", endpoint.port));
      auto addresses =
          co_await QueryLookupd(context_, endpoint, topic_, config_.lookupd_poll_timeout);
      if (!addresses.ok()) {
        Log(LogLevel::kError, text::Concat(addresses.status().message()));
        continue;
      }
      for (const std::string& address : *addresses) {
        if (!Receiving() || nodes_.contains(address) || connecting_.contains(address)) continue;
        co_await ConnectToNsqd(address);
      }
      break;
    }
  } while (discover_again_ && Receiving());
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
  if (!status.ok() || !Receiving()) {
    if (!status.ok()) Log(LogLevel::kError, text::Concat(address, ": ", status.message()));
    connection->Close(status);
    co_return;
  }
  const auto now = clock_->Now();
  Node& node = nodes_[address] = Node{connection, 0, now, now, 0, false};
  AddWire(connection.get());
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
  TakeDirectAnswers();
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
      // After CLOSE_WAIT nsqd sends nothing new but still takes the answers in flight.
      if (auto it = nodes_.find(address); it != nodes_.end() && frame.data == kCloseWait) {
        it->second.close_wait = true;
        CloseIfDone(it->second);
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
  ++node.in_flight;
  node.last_message = clock_->Now();
  {
    std::lock_guard lock(answer_mutex_);
    ++unanswered_;
  }
  Delivery delivery{next_ticket_++, address, node.connection, node.connection.get(),
                    std::move(*message)};
  if (delivery.message.attempts > config_.max_attempts) {
    Log(LogLevel::kWarning, text::Concat("message ", delivery.message.IdView(), " attempted ",
                                         delivery.message.attempts, " times, giving up"));
    if (!give_up_handler_) {
      Respond(delivery, true);
      return;
    }
    delivery.over_attempts = true;
  }
  // Until it is answered, the message is touched every half of nsqd's message timeout, so
  // that a slow handler does not see it delivered a second time.
  ScheduleTouch(delivery.ticket, node.connection, delivery.message.id,
                node.connection->msg_timeout() / 2);
  {
    std::lock_guard lock(mutex_);
    deliveries_.push_back(std::move(delivery));
  }
  wake_.notify_one();
}

void ConsumerImpl::ScheduleTouch(uint64_t ticket, std::weak_ptr<Connection> connection,
                                 MessageId id, Clock::Duration interval) {
  if (interval <= Clock::Duration::zero()) return;
  touches_[ticket] = clock_->After(context_, interval,
                                   [weak = weak_from_this(), ticket, connection, id, interval] {
                                     auto self = weak.lock();
                                     if (!self) return;
                                     self->TakeDirectAnswers();
                                     if (!self->touches_.contains(ticket)) return;  // finished
                                     auto live = connection.lock();
                                     if (!live || live->closed()) {
                                       self->touches_.erase(ticket);
                                       return;
                                     }
                                     if (!self->TouchUnlessFinished(ticket, *live, id)) return;
                                     self->ScheduleTouch(ticket, connection, id, interval);
                                   });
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
      const auto& handler = delivery.over_attempts ? give_up_handler_ : handler_;
      success = handler(delivery.message).ok();
    } catch (...) {
      // A handler that throws is treated as a failed one; the consumer goes on.
    }
    if (FinishDirectly(delivery, success)) continue;
    asio::post(context_, [self = shared_from_this(), delivery = std::move(delivery), success] {
      self->Respond(delivery, success);
      std::lock_guard lock(self->mutex_);
      --self->posted_answers_;
    });
  }
}

// Otherwise the answer is left to the loop, and counted until it is given.
bool ConsumerImpl::FinishDirectly(Delivery& delivery, bool success) {
  std::lock_guard lock(mutex_);
  if (!success || !direct_answers_ || posted_answers_ > 0 || !wires_.contains(delivery.wire)) {
    ++posted_answers_;
    return false;
  }
  delivery.wire->Send(command::Finish(delivery.message.id),
                      [weak = weak_from_this()](const absl::Status&) {
                        if (auto self = weak.lock()) self->Answered();
                      });
  done_directly_.push_back(std::move(delivery));
  return true;
}

void ConsumerImpl::Respond(const Delivery& delivery, bool success) {
  TakeDirectAnswers();
  auto live = delivery.connection.lock();
  Account(delivery, success, live);
  if (stopping_ || !live || live->closed()) {
    Answered();
  } else {
    // Backoff first: its RDY 0 reaches nsqd before the FIN/REQ frees the slot.
    if (Receiving()) UpdateBackoff(success);
    const Message& message = delivery.message;
    const auto delay =
        std::min(config_.default_requeue_delay * message.attempts, config_.max_requeue_delay);
    live->Send(success ? command::Finish(message.id) : command::Requeue(message.id, delay),
               [weak = weak_from_this()](const absl::Status&) {
                 if (auto self = weak.lock()) self->Answered();
               });
    if (Node* node = NodeOf(delivery, live)) CloseIfDone(*node);
  }
}

// The loop's share of an answer: counts, TOUCH schedule, the node's messages in flight.
void ConsumerImpl::Account(const Delivery& delivery, bool success,
                           const std::shared_ptr<Connection>& live) {
  --in_flight_;
  success ? ++finished_ : ++requeued_;
  touches_.erase(delivery.ticket);
  if (Node* node = NodeOf(delivery, live)) --node->in_flight;
}

// The node the delivery came from, while it still holds the same connection.
ConsumerImpl::Node* ConsumerImpl::NodeOf(const Delivery& delivery,
                                         const std::shared_ptr<Connection>& live) {
  const auto it = nodes_.find(delivery.address);
  return it != nodes_.end() && it->second.connection == live ? &it->second : nullptr;
}

void ConsumerImpl::TakeDirectAnswers() {
  std::vector<Delivery> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(done_directly_);
  }
  for (const Delivery& delivery : done) {
    auto live = delivery.connection.lock();
    Account(delivery, true, live);
    if (!live || live->closed()) continue;
    if (Receiving()) UpdateBackoff(true);
    if (Node* node = NodeOf(delivery, live)) CloseIfDone(*node);
  }
}

// A FIN the handler writes meanwhile is written under mutex_ too: the TOUCH either goes
// before it or not at all.
bool ConsumerImpl::TouchUnlessFinished(uint64_t ticket, Connection& connection, MessageId id) {
  std::lock_guard lock(mutex_);
  for (const Delivery& done : done_directly_) {
    if (done.ticket == ticket) return false;
  }
  connection.Send(command::Touch(id));
  return true;
}

// After any change of receiving or backoff.
void ConsumerImpl::AllowDirectAnswers() {
  const bool allow = Receiving() && backoff_level_ == 0 && !backoff_paused_;
  std::lock_guard lock(mutex_);
  direct_answers_ = allow;
}

void ConsumerImpl::AddWire(Connection* wire) {
  std::lock_guard lock(mutex_);
  wires_.insert(wire);
}

// Before the loop lets the connection go.
void ConsumerImpl::RemoveWire(Connection* wire) {
  std::lock_guard lock(mutex_);
  wires_.erase(wire);
}

void ConsumerImpl::Answered() {
  {
    std::lock_guard lock(answer_mutex_);
    --unanswered_;
  }
  answered_.notify_all();
}

void ConsumerImpl::CloseIfDone(Node& node) {
  // Close after the queued answers are written: Close would drop them.
  if (!node.close_wait || node.in_flight > 0) return;
  node.connection->Send("", [connection = node.connection](const absl::Status&) {
    connection->Close(absl::CancelledError("nsq: closed by request"));
  });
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
  AllowDirectAnswers();
}

void ConsumerImpl::PauseForBackoff(Config::Duration pause) {
  backoff_paused_ = true;
  Log(LogLevel::kWarning,
      text::Concat("backing off for ", pause.count(), " ms (level ", backoff_level_, ")"));
  AllowDirectAnswers();
  for (auto& [address, node] : nodes_) SetRdy(node, 0);
  backoff_alarm_ = clock_->After(context_, pause, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->TakeDirectAnswers();
    if (self->Receiving()) self->ResumeAfterBackoff();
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
  AllowDirectAnswers();
  SetRdy(it->second, 1);
}

void ConsumerImpl::MaybeUpdateRdy(Node& node) {
  if (backoff_paused_ || backoff_level_ > 0 || !Receiving()) return;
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
  node.rdy_at = clock_->Now();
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

  const auto now = clock_->Now();
  std::vector<Node*> candidates;
  for (auto& [address, node] : nodes_) {
    // Idle counts from the last message only: a fresh grant to a quiet node must not hold
    // the right to receive back from a node whose messages wait.
    if (node.rdy > 0 && (now - node.last_message > config_.low_rdy_idle_timeout ||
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
  TakeDirectAnswers();
  auto it = nodes_.find(address);
  if (it == nodes_.end()) return;
  total_rdy_ -= it->second.rdy;
  RemoveWire(it->second.connection.get());
  nodes_.erase(it);
  need_redistribute_ = true;
  if (!Receiving()) return;
  Log(LogLevel::kWarning, text::Concat(address, " closed: ", reason.message()));
  if (backoff_level_ == 0) {
    for (auto& [other, node] : nodes_) MaybeUpdateRdy(node);
  }
  if (!lookupds_.empty()) {
    asio::co_spawn(context_, Discover(shared_from_this()), Rethrow);
  }
}

void ConsumerImpl::SchedulePoll(Config::Duration delay) {
  poll_alarm_ = clock_->After(context_, delay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->Receiving()) return;
    asio::co_spawn(self->context_, self->Discover(self), Rethrow);
    self->SchedulePoll(self->config_.lookupd_poll_interval);
  });
}

void ConsumerImpl::ScheduleRedistribute() {
  redistribute_alarm_ =
      clock_->After(context_, config_.rdy_redistribute_interval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->Receiving()) return;
        self->TakeDirectAnswers();
        self->Redistribute();
        self->ScheduleRedistribute();
      });
}

void ConsumerImpl::StopReceiving() {
  auto stop_receiving = [this] {
    TakeDirectAnswers();
    if (!Receiving()) return;
    receiving_stopped_ = true;
    AllowDirectAnswers();
    poll_alarm_.reset();
    redistribute_alarm_.reset();
    backoff_alarm_.reset();
    for (auto& [address, node] : nodes_) {
      node.rdy = 0;
      node.connection->Send(command::Ready(0));
      node.connection->Send(command::Close());
    }
    total_rdy_ = 0;
  };
  std::promise<void> done;
  asio::post(context_, [&] {
    stop_receiving();
    done.set_value();
  });
  done.get_future().wait();
}

int ConsumerImpl::WaitForAnswers(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(answer_mutex_);
  answered_.wait_until(lock, deadline, [this] { return unanswered_ <= 0; });
  return unanswered_;
}

void ConsumerImpl::Stop() {
  auto close_all = [this] {
    TakeDirectAnswers();
    if (stopping_) return;
    stopping_ = true;
    AllowDirectAnswers();
    {
      std::lock_guard lock(mutex_);
      wires_.clear();
    }
    poll_alarm_.reset();
    redistribute_alarm_.reset();
    backoff_alarm_.reset();
    touches_.clear();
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
    TakeDirectAnswers();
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
void Consumer::SetGiveUpHandler(Handler handler) { impl_->SetGiveUpHandler(std::move(handler)); }
absl::Status Consumer::ConnectToNSQLookupd(std::string_view address) {
  return impl_->ConnectToNSQLookupd(address);
}
void Consumer::StopReceiving() { impl_->StopReceiving(); }
int Consumer::WaitForAnswers(std::chrono::steady_clock::time_point deadline) {
  return impl_->WaitForAnswers(deadline);
}
void Consumer::Stop() { impl_->Stop(); }
Consumer::Stats Consumer::GetStats() const { return impl_->GetStats(); }

}  // namespace platform::nsq
