/*
 * Runs a consumer's life from set-up to stop, behind the thin forwarding methods of Consumer. A
 * lookup yields nsqd addresses, each is connected and subscribed in turn, and the resulting node
 * gets its RDY and feeds frames to the message code; a closed node starts discovery again. Node,
 * discovery and alarm state belongs to the loop thread, so calls from other threads are posted
 * there and waited for. Work resumed after a wait checks Receiving() again, because a stop may
 * have come in between.
 */
#include "platform/nsq/consumer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <future>

#include "platform/nsq/consumer_impl.hpp"

namespace platform::nsq {
namespace {

// Completion handler for spawned coroutines: an exception that escaped one is thrown on into the
// loop instead of being lost.
void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

uint32_t SeedOf(const Config& config) {
  return config.random_seed != 0 ? config.random_seed : std::random_device{}();
}

}  // namespace

// clock_ and random_ read the member config_, since the parameter has been moved from by then;
// config_ must therefore stay declared before both.
ConsumerImpl::ConsumerImpl(std::string topic, std::string channel, Config config, EventLoop& loop)
    : topic_(std::move(topic)),
      channel_(std::move(channel)),
      config_(std::move(config)),
      loop_(loop),
      context_(loop.context()),
      clock_(config_.clock ? config_.clock : SteadyClock::Shared()),
      logger_(StderrLogger()),
      random_(SeedOf(config_)) {}

template <typename Work>
void ConsumerImpl::RunOnLoop(Work work) {
  // On the loop thread a posted task could not start while this call waits for it, so the work
  // runs directly.
  if (loop_.InLoopThread()) {
    work();
    return;
  }
  std::promise<void> done;
  // Capturing work and done by reference holds only because this frame waits below until the task
  // has run.
  asio::post(context_, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void ConsumerImpl::AddHandler(Consumer::Handler handler) {
  if (handler_thread_.joinable()) return;  // one handler per consumer
  handler_ = std::move(handler);
  // The handler is stored before the thread starts, so the thread sees it without a lock. The
  // thread holds a plain this, which is why Stop has to end it before the object goes.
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
    // Only the first nsqlookupd starts the poll and redistribute timers; later ones join the same
    // rotation. A second chain would replace the alarms of the first.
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
          // Set before rethrowing, so that the waiting caller is released even when discovery
          // threw.
          discovered.set_value();
          Rethrow(e);
        });
  });
  discovered.get_future().wait();
  return absl::OkStatus();
}

// One discovery runs at a time: a call that finds one running asks it for another round and
// returns at once. Each attempt takes the next nsqlookupd in turn, also across rounds: with two of
// them and next_lookupd_ at 3, the entry at index 1 is asked. The first good answer ends the
// round. The unnamed parameter keeps the consumer alive while the coroutine is suspended.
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
        // Tested for each address, because the connect before it suspends and a stop may have
        // happened meanwhile.
        if (!Receiving() || nodes_.contains(address) || connecting_.contains(address)) continue;
        co_await ConnectToNsqd(address);
      }
      break;
    }
  } while (discover_again_ && Receiving());
  discovering_ = false;
}

asio::awaitable<void> ConsumerImpl::ConnectToNsqd(std::string address) {
  Log(LogLevel::kInfo, "connecting to nsqd " + address);
  auto connection = std::make_shared<Connection>(context_, address, config_, logger_);
  // Held here while the hand-shake runs, so that a stop can cut it short.
  connecting_[address] = connection;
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
    if (!status.ok() && Receiving())
      Log(LogLevel::kError, text::Concat(address, ": ", status.message()));
    connection->Close(status);
    co_return;
  }
  const auto now = clock_->Now();
  // The node is entered before reading starts, so that the first frame finds it, and before
  // MaybeUpdateRdy, which divides by the number of nodes. Both times start at now, so idleness
  // counts from the connect.
  Node& node = nodes_[address] = Node{connection, 0, now, now, 0, false};
  // The consumer owns the connection and the connection keeps these handlers; a strong pointer
  // here would keep both alive in a cycle.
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

void ConsumerImpl::OnClose(const std::string& address, const absl::Status& reason) {
  auto it = nodes_.find(address);
  if (it == nodes_.end()) return;
  // Giving back the lost share lets the others grow: with max_in_flight 10 and two nodes at 5, the
  // total drops to 5 and the survivor is raised to 10. In a backoff nobody is raised here;
  // need_redistribute_ leaves the move to Redistribute.
  total_rdy_ -= it->second.rdy;
  ForgetDeliveries(*it->second.connection);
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

// Each firing arms the next, so only the first delay carries jitter. The alarm holds the consumer
// weakly and a pending poll does not prolong its life.
void ConsumerImpl::SchedulePoll(Config::Duration delay) {
  poll_alarm_ = clock_->After(context_, delay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->Receiving()) return;
    asio::co_spawn(self->context_, self->Discover(self), Rethrow);
    self->SchedulePoll(self->config_.lookupd_poll_interval);
  });
}

void ConsumerImpl::StopReceiving() {
  RunOnLoop([this] {
    if (!Receiving()) return;
    // From here Receiving() is false, which stops new RDY and new connections. The nodes stay in
    // the map, since messages still with the handler need their connections for the answers.
    receiving_stopped_ = true;
    poll_alarm_.reset();
    redistribute_alarm_.reset();
    backoff_alarm_.reset();
    for (auto& [address, node] : nodes_) {
      node.rdy = 0;
      node.connection->Send(command::Ready(0));
      node.connection->Send(command::Close());
    }
    total_rdy_ = 0;
    // A connection still in its hand-shake holds no message: it ends here.
    for (auto& [address, connection] : connecting_) {
      connection->Close(absl::CancelledError("nsq: consumer stopped receiving"));
    }
  });
}

int ConsumerImpl::WaitForAnswers(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  answered_.wait_until(lock, deadline, [this] { return unanswered_ <= 0; });
  return unanswered_;
}

// Returns, for example, 3 when two messages await their answer and one arrived after receiving
// stopped. Once the consumer is stopped, a further call returns 0.
int ConsumerImpl::Close() {
  int left = 0;
  RunOnLoop([&] {
    if (stopping_) return;
    {
      // Counted before the connections close: a closing connection drops the answers it
      // has not written yet.
      std::lock_guard lock(mutex_);
      left = unanswered_ + set_aside_;
    }
    CloseAll();
  });
  return left;
}

void ConsumerImpl::CloseAll() {
  if (stopping_) return;
  stopping_ = true;
  poll_alarm_.reset();
  redistribute_alarm_.reset();
  backoff_alarm_.reset();
  touches_.clear();
  tracked_.clear();
  answered_tickets_.clear();
  // Emptied before closing, so that OnClose finds no node for these connections and cannot change
  // the map under the loop below.
  auto nodes = std::move(nodes_);
  nodes_.clear();
  total_rdy_ = 0;
  const absl::Status stopped = absl::CancelledError("nsq: consumer stopped");
  for (auto& [address, node] : nodes) node.connection->Close(stopped);
  for (auto& [address, connection] : connecting_) connection->Close(stopped);
}

// Connections close first, then the handler thread is told to end and joined, so the call lasts as
// long as the handler's current message. Repeating it is harmless: CloseAll returns early and the
// thread is no longer joinable.
void ConsumerImpl::Stop() {
  RunOnLoop([this] { CloseAll(); });
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that the handler thread cannot miss the wake-up between testing the
    // flag and going to sleep.
    handler_stop_ = true;
  }
  wake_.notify_all();
  if (handler_thread_.joinable()) {
    // A thread cannot join itself.
    if (handler_thread_.get_id() == std::this_thread::get_id()) {
      handler_thread_.detach();
    } else {
      handler_thread_.join();
    }
  }
}

Consumer::Stats ConsumerImpl::GetStats() {
  Consumer::Stats stats;
  // Copied in one task on the loop, so the figures belong to the same moment.
  RunOnLoop([&] {
    stats = Consumer::Stats{static_cast<int>(nodes_.size()),
                            total_rdy_,
                            in_flight_,
                            backoff_level_,
                            backoff_paused_,
                            received_,
                            finished_,
                            requeued_,
                            oversized_,
                            taken_back_};
  });
  return stats;
}

absl::StatusOr<std::unique_ptr<Consumer>> Consumer::Create(std::string topic, std::string channel,
                                                           Config config, EventLoop* loop) {
  if (!IsValidTopicName(topic)) return absl::InvalidArgumentError("nsq: invalid topic name");
  if (!IsValidChannelName(channel)) return absl::InvalidArgumentError("nsq: invalid channel name");
  if (auto status = config.Validate(); !status.ok()) return status;
  // The consumer keeps references to the loop and its context, so a loop passed in must outlive
  // it.
  EventLoop& chosen = loop != nullptr ? *loop : EventLoop::Default();
  return std::unique_ptr<Consumer>(new Consumer(std::make_shared<ConsumerImpl>(
      std::move(topic), std::move(channel), std::move(config), chosen)));
}

Consumer::Consumer(std::shared_ptr<ConsumerImpl> impl) : impl_(std::move(impl)) {}
// Running coroutines may hold the implementation longer than this object, so releasing impl_ alone
// would not end it.
Consumer::~Consumer() { Stop(); }
void Consumer::SetLogger(Logger logger) { impl_->SetLogger(std::move(logger)); }
void Consumer::AddHandler(Handler handler) { impl_->AddHandler(std::move(handler)); }
void Consumer::SetGiveUpHandler(Handler handler) { impl_->SetGiveUpHandler(std::move(handler)); }
void Consumer::SetOversizeHandler(OversizeHandler handler) {
  impl_->SetOversizeHandler(std::move(handler));
}
void Consumer::SetTakenBackHandler(TakenBackHandler handler) {
  impl_->SetTakenBackHandler(std::move(handler));
}
absl::Status Consumer::ConnectToNSQLookupd(std::string_view address) {
  return impl_->ConnectToNSQLookupd(address);
}
void Consumer::StopReceiving() { impl_->StopReceiving(); }
int Consumer::WaitForAnswers(std::chrono::steady_clock::time_point deadline) {
  return impl_->WaitForAnswers(deadline);
}
int Consumer::Close() { return impl_->Close(); }
void Consumer::Stop() { impl_->Stop(); }
Consumer::Stats Consumer::GetStats() const { return impl_->GetStats(); }

}  // namespace platform::nsq
