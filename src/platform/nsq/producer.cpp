#include "platform/nsq/producer.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/nsq/connection.hpp"
#include "platform/nsq/protocol.hpp"
#include "platform/nsq/text.hpp"

namespace platform::nsq {

class ProducerImpl : public std::enable_shared_from_this<ProducerImpl> {
 public:
  using Done = std::function<void(const absl::Status&)>;

  ProducerImpl(std::string address, Config config, EventLoop& loop)
      : address_(std::move(address)),
        config_(std::move(config)),
        loop_(loop),
        context_(loop.context()),
        logger_(StderrLogger()) {}

  void SetLogger(Logger logger) {
    (void)RunOnLoop([&](Done done) {
      logger_ = std::move(logger);
      done(absl::OkStatus());
    });
  }
  absl::Status Ping() {
    if (auto written = SendOnOpenConnection(command::Nop(), nullptr)) return std::move(*written);
    return RunOnLoop([this](Done done) {
      WhenConnected([this, done = std::move(done)](const absl::Status& status) {
        if (!status.ok()) return done(status);
        std::lock_guard lock(mutex_);
        connection_->Send(command::Nop(), done);
      });
    });
  }
  absl::Status Publish(std::string_view topic, std::string_view body) {
    if (!IsValidTopicName(topic)) return absl::InvalidArgumentError("nsq: invalid topic name");
    std::string bytes = command::Publish(topic, body);
    std::promise<absl::Status> answer;
    if (SendOnOpenConnection(bytes, ResultSetter(answer))) return answer.get_future().get();
    return RunOnLoop([this, &bytes](Done done) {
      WhenConnected([this, bytes = std::move(bytes),
                     done = std::move(done)](const absl::Status& status) mutable {
        if (!status.ok()) return done(status);
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(done));
        connection_->Send(bytes);
      });
    });
  }
  void Stop() {
    (void)RunOnLoop([this](Done done) {
      stopped_ = true;
      const absl::Status stopped = absl::CancelledError(kStopped);
      // A hand-shake with an nsqd that does not answer would hold its callers until the
      // read timeout: it ends here, and they learn of the stop.
      if (opening_) opening_->Close(stopped);
      // The connection is let go here, so that its last owner is the loop: its statuses'
      // shared counts must not be dropped on two threads.
      if (connection_) {
        connection_->Close(stopped);
        DropConnection(stopped);
      }
      done(absl::OkStatus());
    });
  }
  bool Connected() {
    bool connected = false;
    (void)RunOnLoop([this, &connected](Done done) {
      connected = connection_ && !connection_->closed();
      done(absl::OkStatus());
    });
    return connected;
  }
  const std::string& address() const { return address_; }

 private:
  // A fresh status for the caller's thread: a shared copy's reference count lives in the
  // abseil library, which the thread checker cannot see.
  static Done ResultSetter(std::promise<absl::Status>& result) {
    return [&result](const absl::Status& status) {
      result.set_value(status.ok() ? absl::OkStatus()
                                   : absl::Status(status.code(), status.message()));
    };
  }

  // The caller's thread writes on an open connection itself, without waking the loop.
  // With `answer`, the bytes are a PUB and `answer` waits for nsqd's answer to it: it joins
  // the queue of answers in the same step as the bytes join the connection's, so that
  // nsqd's answers, which come in order, meet their PUBs. Without `answer`, returns how
  // the write went. Returns nothing when there is no open connection: the loop must
  // connect first.
  std::optional<absl::Status> SendOnOpenConnection(std::string_view bytes, Done answer) {
    if (loop_.InLoopThread()) return std::nullopt;  // RunOnLoop refuses it
    std::promise<absl::Status> written;
    {
      std::lock_guard lock(mutex_);
      if (!connection_ || connection_->closed()) return std::nullopt;
      if (answer) {
        answers_.push_back(std::move(answer));
        connection_->Send(bytes);
        return absl::OkStatus();
      }
      connection_->Send(bytes, ResultSetter(written));
    }
    return written.get_future().get();
  }

  // Runs `operation` on the loop and waits for the status it reports.
  template <typename Operation>
  absl::Status RunOnLoop(Operation operation) {
    if (loop_.InLoopThread()) {
      return absl::FailedPreconditionError("nsq: producer called on its loop thread");
    }
    std::promise<absl::Status> result;
    asio::post(context_, [&operation, &result, self = shared_from_this()] {
      operation(ResultSetter(result));
    });
    return result.get_future().get();
  }

  void WhenConnected(Done next) {
    // A connection that closed since the last call: its unanswered publishes fail now, so
    // that a new connection's answers never reach them.
    if (connection_ && connection_->closed()) {
      DropConnection(absl::UnavailableError("nsq: connection closed"));
    }
    if (stopped_) return next(absl::CancelledError(kStopped));
    if (connection_ && !connecting_) return next(absl::OkStatus());
    waiting_.push_back(std::move(next));
    if (connecting_) return;
    connecting_ = true;
    asio::co_spawn(context_, Connect(shared_from_this()), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }

  asio::awaitable<void> Connect(std::shared_ptr<ProducerImpl> /*keep_alive*/) {
    Log(LogLevel::kInfo, "connecting to nsqd");
    auto connection = std::make_shared<Connection>(context_, address_, config_, logger_);
    opening_ = connection;
    absl::Status status = co_await connection->Open();
    opening_.reset();
    connecting_ = false;
    if (status.ok() && stopped_) status = absl::CancelledError(kStopped);
    if (status.ok()) {
      {
        std::lock_guard lock(mutex_);
        connection_ = connection;
      }
      std::weak_ptr<ProducerImpl> weak = weak_from_this();
      connection->StartReading(
          [weak](const Frame& frame) {
            if (auto self = weak.lock()) self->OnFrame(frame);
          },
          [weak, raw = connection.get()](const absl::Status& reason) {
            if (auto self = weak.lock()) self->OnClose(raw, reason);
          });
    } else {
      if (!stopped_) Log(LogLevel::kError, text::Concat(status.message()));
      connection->Close(status);
    }
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& next : waiting) next(status);
  }

  void OnFrame(const Frame& frame) {
    if (frame.type == FrameType::kMessage) return;
    Done answer;
    {
      std::lock_guard lock(mutex_);
      if (!answers_.empty()) {
        answer = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (!answer) {
      Log(LogLevel::kWarning, text::Concat("unexpected answer: ", frame.data));
      return;
    }
    if (frame.type == FrameType::kError) {
      Log(LogLevel::kError, frame.data);
      const absl::Status error = absl::FailedPreconditionError(std::string(frame.data));
      // nsqd closes the connection after this: the next publish, which may follow as soon
      // as the answer is given, must not use it.
      if (IsFatalError(frame.data) && connection_) connection_->Close(error);
      answer(error);
    } else {
      answer(absl::OkStatus());
    }
  }

  void OnClose(const Connection* closed, const absl::Status& reason) {
    if (connection_.get() != closed) return;
    Log(LogLevel::kError, text::Concat("connection closed: ", reason.message()));
    DropConnection(reason);
  }

  void DropConnection(const absl::Status& reason) {
    std::deque<Done> answers;
    std::shared_ptr<Connection> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped = std::move(connection_);
      answers.swap(answers_);
    }
    for (auto& answer : answers) answer(reason);
  }

  void Log(LogLevel level, std::string_view text) const {
    if (logger_) logger_(level, text::Concat("producer ", address_, ": ", text));
  }

  const std::string address_;
  const Config config_;
  EventLoop& loop_;
  asio::io_context& context_;
  Logger logger_;
  static constexpr char kStopped[] = "nsq: producer stopped";

  bool connecting_ = false;
  bool stopped_ = false;                 // for good: later calls fail
  std::shared_ptr<Connection> opening_;  // while connecting
  std::vector<Done> waiting_;
  // Set and reset on the loop, used by callers too: under mutex_, which also makes a PUB's
  // answer and its bytes join their queues together.
  std::mutex mutex_;
  std::shared_ptr<Connection> connection_;
  std::deque<Done> answers_;  // one per PUB sent, in order
};

absl::StatusOr<std::unique_ptr<Producer>> Producer::Create(std::string address, Config config,
                                                           EventLoop* loop) {
  if (auto status = config.Validate(); !status.ok()) return status;
  EventLoop& chosen = loop != nullptr ? *loop : EventLoop::Default();
  return std::unique_ptr<Producer>(
      new Producer(std::make_shared<ProducerImpl>(std::move(address), std::move(config), chosen)));
}

Producer::Producer(std::shared_ptr<ProducerImpl> impl) : impl_(std::move(impl)) {}
Producer::~Producer() { impl_->Stop(); }
void Producer::SetLogger(Logger logger) { impl_->SetLogger(std::move(logger)); }
absl::Status Producer::Ping() { return impl_->Ping(); }
absl::Status Producer::Publish(std::string_view topic, std::string_view body) {
  return impl_->Publish(topic, body);
}
void Producer::Stop() { impl_->Stop(); }
bool Producer::Connected() const { return impl_->Connected(); }
const std::string& Producer::address() const { return impl_->address(); }

}  // namespace platform::nsq
