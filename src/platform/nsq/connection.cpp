/*
 * Runs one TCP connection to nsqd on an io_context. Open dials and performs the IDENTIFY exchange;
 * StartReading then spawns a loop that hands frames to on_frame_, while NextFrame answers
 * heartbeats itself. Send writes straight to the socket when nothing is queued, and otherwise
 * leaves the bytes in pending_, which StartWrite and WriteDoneOnLoop drain in batches on the loop.
 * write_mutex_ guards that queue and fd_, since senders may be on other threads. Read and write
 * failures and timeouts in this phase end in Close, which keeps the first reason and makes later
 * sends fail.
 */
#include "platform/nsq/connection.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>

namespace platform::nsq {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr std::chrono::milliseconds kDefaultMsgTimeout = std::chrono::seconds(60);
// Errors come back as a value beside the result instead of being thrown, so each co_await must be
// followed by a check of the code.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks nsqd's IDENTIFY answer and learns its message timeout (left alone by a plain OK).
absl::Status CheckIdentifyAnswer(std::string_view answer, std::chrono::milliseconds& msg_timeout) {
  if (answer == kOk) return absl::OkStatus();
  // The false turns parse exceptions off: malformed text yields a discarded value, which fails the
  // is_object test.
  const auto json = nlohmann::json::parse(answer, nullptr, false);
  if (!json.is_object()) {
    return absl::DataLossError("nsq: invalid IDENTIFY answer");
  }
  for (const char* feature : {"tls_v1", "deflate", "snappy", "auth_required"}) {
    const auto it = json.find(feature);
    if (it != json.end() && it->is_boolean() && it->get<bool>()) {
      return absl::UnimplementedError(std::string("nsq: nsqd asks for unsupported ") + feature);
    }
  }
  if (const auto it = json.find("msg_timeout");
      it != json.end() && it->is_number_integer() && it->get<int64_t>() > 0) {
    msg_timeout = std::chrono::milliseconds(it->get<int64_t>());
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  // The last colon splits off the port, so "[::1]:4150" gives "::1" and "4150", while an
  // unbracketed "::1:4150" is refused because its host part still holds colons.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return absl::InvalidArgumentError("missing port in address " + std::string(address));
  }
  std::string_view h = address.substr(0, colon);
  const std::string_view p = address.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return absl::InvalidArgumentError("too many colons in address " + std::string(address));
  }
  // The order matters: stoi runs only on one to five digits, so it can neither throw nor overflow.
  if (h.empty() || !IsDigits(p) || p.size() > 5 || std::stoi(std::string(p)) > 65535) {
    return absl::InvalidArgumentError("invalid address " + std::string(address));
  }
  for (char c : h) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '[' || c == ']') {
      return absl::InvalidArgumentError("invalid host in address " + std::string(address));
    }
  }
  host.assign(h);
  port.assign(p);
  return absl::OkStatus();
}

Connection::Connection(asio::io_context& context, std::string address, const Config& config,
                       Logger logger)
    : context_(context),
      address_(std::move(address)),
      config_(config),
      logger_(std::move(logger)),
      socket_(context),
      resolver_(context),
      dial_timer_(context),
      read_timer_(context),
      write_timer_(context),
      buffer_(kReadChunk),
      msg_timeout_(config.msg_timeout > std::chrono::milliseconds::zero() ? config.msg_timeout
                                                                          : kDefaultMsgTimeout) {}

asio::awaitable<absl::Status> Connection::Dial() {
  std::string host, port;
  if (auto status = SplitHostPort(address_, host, port); !status.ok()) co_return status;

  dialing_ = true;
  // One deadline covers resolving and connecting together. On expiry the handler cancels the
  // lookup and closes the socket, which makes the pending step return with an error.
  dial_timer_.expires_after(config_.dial_timeout);
  dial_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->closed_ || !self->dialing_) return;
    self->dial_timed_out_ = true;
    self->resolver_.cancel();
    std::error_code ignored;
    self->socket_.close(ignored);
  });
  auto [resolve_error, endpoints] = co_await resolver_.async_resolve(host, port, kAwait);
  std::error_code connect_error = resolve_error;
  // Closed meanwhile (a stop): the connect would open the socket again.
  if (!resolve_error && !dial_timed_out_ && !closed_) {
    auto [ec, endpoint] = co_await asio::async_connect(socket_, endpoints, kAwait);
    connect_error = ec;
  }
  dialing_ = false;
  dial_timer_.cancel();
  // A close or a timeout also surfaces as an aborted operation, so these flags are tested before
  // connect_error to report the real cause.
  if (closed_) co_return close_reason_;
  if (dial_timed_out_)
    co_return absl::DeadlineExceededError("dial tcp " + address_ + ": i/o timeout");
  if (connect_error) {
    co_return absl::UnavailableError("dial tcp " + address_ + ": " + connect_error.message());
  }
  socket_.set_option(asio::ip::tcp::no_delay(true));
  {
    // From here on WriteNow may use the socket directly, perhaps on another thread, hence the
    // lock.
    std::lock_guard lock(write_mutex_);
    fd_ = socket_.native_handle();
  }
  co_return absl::OkStatus();
}

asio::awaitable<absl::Status> Connection::Open() {
  if (auto status = co_await Dial(); !status.ok()) {
    closed_ = true;
    co_return status;
  }
  last_read_ = std::chrono::steady_clock::now();
  // Armed before the hand-shake, so that an nsqd which accepts the connection but stays silent
  // ends it with a read timeout.
  ArmReadWatchdog();
  std::string hello(kMagicV2);
  hello += command::Identify(IdentifyBody(config_));
  auto answer = co_await Exchange(std::move(hello));
  if (!answer.ok()) co_return answer.status();
  co_return CheckIdentifyAnswer(*answer, msg_timeout_);
}

asio::awaitable<absl::StatusOr<std::string>> Connection::Exchange(std::string command) {
  Send(std::move(command));
  auto frame = co_await NextFrame();
  if (!frame.ok()) co_return frame.status();
  if (frame->type == FrameType::kError) {
    co_return absl::FailedPreconditionError(std::string(frame->data));
  }
  if (frame->type != FrameType::kResponse) {
    co_return absl::DataLossError("nsq: unexpected frame during hand-shake");
  }
  co_return std::string(frame->data);
}

asio::awaitable<absl::StatusOr<Frame>> Connection::NextFrame() {
  // The previous frame's bytes are released only now, so they stay in place until the next call;
  // after that the buffer may shift or grow.
  begin_ += consumed_;
  consumed_ = 0;
  for (;;) {
    const size_t skipped = std::min(unread_, end_ - begin_);
    begin_ += skipped;
    unread_ -= skipped;
    Frame frame;
    // A size of 0 means that more input is needed. With unread_ = 100 and 30 bytes buffered, 30
    // are dropped, 70 remain, and parsing waits until those have been skipped too.
    auto parsed = unread_ > 0 ? absl::StatusOr<size_t>(0)
                              : ParseFrame({buffer_.data() + begin_, end_ - begin_}, frame);
    if (!parsed.ok()) co_return parsed.status();
    if (*parsed > 0) {
      consumed_ = *parsed;
      if (frame.type == FrameType::kResponse && frame.data == kHeartbeat) {
        Send(command::Nop());
        begin_ += consumed_;
        consumed_ = 0;
        continue;
      }
      unread_ = frame.unread;  // skipped from the next call on, behind this frame's bytes
      co_return frame;
    }
    if (closed_) co_return close_reason_;
    // Keep the partial frame at the front and room for one more chunk behind it.
    if (begin_ > 0) {
      std::copy(buffer_.begin() + begin_, buffer_.begin() + end_, buffer_.begin());
      end_ -= begin_;
      begin_ = 0;
    }
    // While a body is skipped the buffer is empty: it needs no more room.
    if (unread_ == 0 && buffer_.size() - end_ < kReadChunk / 2) buffer_.resize(buffer_.size() * 2);
    auto [ec, n] = co_await socket_.async_read_some(
        asio::buffer(buffer_.data() + end_, buffer_.size() - end_), kAwait);
    if (closed_) co_return close_reason_;  // closed here, e.g. by the read timeout
    if (ec) {
      co_return absl::UnavailableError(ec == asio::error::eof ? "nsq: EOF"
                                                              : "nsq: " + ec.message());
    }
    end_ += n;
    last_read_ = std::chrono::steady_clock::now();
  }
}

// Reads only update last_read_ and leave the timer alone; on expiry it is armed again if data came
// in recently enough. With a 60 s timeout, a read at 50 s makes the expiry at 60 s re-arm for 110
// s.
void Connection::ArmReadWatchdog() {
  read_timer_.expires_at(last_read_ + config_.read_timeout);
  read_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec || self->closed_) return;
    if (std::chrono::steady_clock::now() - self->last_read_ >= self->config_.read_timeout) {
      self->Close(absl::DeadlineExceededError("nsq: read timeout"));
      return;
    }
    self->ArmReadWatchdog();
  });
}

void Connection::StartReading(FrameHandler on_frame, CloseHandler on_close) {
  on_frame_ = std::move(on_frame);
  on_close_ = std::move(on_close);
  // The shared pointer is a parameter of the coroutine and keeps the connection alive until the
  // loop ends. An exception, such as one thrown by on_frame_, leaves through the context's run
  // call.
  asio::co_spawn(context_, ReadLoop(shared_from_this()), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

asio::awaitable<void> Connection::ReadLoop(std::shared_ptr<Connection> /*keep_alive*/) {
  while (!closed_) {
    auto frame = co_await NextFrame();
    if (!frame.ok()) {
      Close(frame.status());
      break;
    }
    on_frame_(*frame);
  }
}

void Connection::Send(std::string_view bytes, WriteDone done) {
  std::unique_lock lock(write_mutex_);
  if (closed_) {
    lock.unlock();
    if (done) done(absl::UnavailableError("nsq: connection closed"));
    return;
  }
  // Nothing queued ahead: these bytes may go out now, and a write that completes at once
  // needs neither the loop nor a write timer.
  if (!write_in_progress_) {
    // If the socket takes 60 of 100 bytes, the other 40 are queued below. The lock is held
    // throughout, so another thread's bytes cannot get in between.
    bytes.remove_prefix(WriteNow(bytes));
    if (bytes.empty()) {
      // Unlocked first, so that done may call Send again; it runs on the caller's thread before
      // Send returns.
      lock.unlock();
      if (done) done(absl::OkStatus());
      return;
    }
  }
  pending_.append(bytes);
  if (done) pending_done_.push_back(std::move(done));
  if (write_in_progress_) return;
  // Set under the lock, so only one Send starts a write and later ones just append.
  write_in_progress_ = true;
  lock.unlock();
  if (context_.get_executor().running_in_this_thread()) {
    StartWrite();
  } else {
    asio::post(context_, [self = shared_from_this()] { self->StartWrite(); });
  }
}

// Under write_mutex_. Returns how much the socket took without blocking; what is left (a
// full send buffer, or an error the loop's write will meet and report) waits for the loop.
size_t Connection::WriteNow(std::string_view bytes) {
  size_t written = 0;
  while (written < bytes.size() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, which by
    // default would end the process.
    const ssize_t n =
        ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return written;
}

void Connection::StartWrite() {
  {
    std::lock_guard lock(write_mutex_);
    if (closed_) return;  // Close has answered the pending callbacks
    // writing_ must stay untouched while async_write runs, so new bytes gather in pending_;
    // swapping lets both buffers keep their memory.
    writing_.swap(pending_);
    pending_.clear();
    writing_done_.swap(pending_done_);
    pending_done_.clear();
  }
  write_timer_.expires_after(config_.write_timeout);
  write_timer_.async_wait([self = shared_from_this()](std::error_code ec) {
    if (!ec) self->Close(absl::DeadlineExceededError("nsq: write timeout"));
  });
  asio::async_write(
      socket_, asio::buffer(writing_),
      [self = shared_from_this()](std::error_code ec, size_t) { self->WriteDoneOnLoop(ec); });
}

void Connection::WriteDoneOnLoop(std::error_code ec) {
  write_timer_.cancel();
  const absl::Status status =
      ec ? absl::UnavailableError("nsq: write: " + ec.message()) : absl::OkStatus();
  // After a close, the callbacks of the batch under way are still answered here, once the aborted
  // write completes; Close answers only the queued ones.
  auto done = std::move(writing_done_);
  writing_done_.clear();
  for (auto& callback : done) callback(status);
  if (ec) {
    Close(status);
    return;
  }
  {
    std::lock_guard lock(write_mutex_);
    if (closed_) return;
    // Testing for emptiness and clearing the flag under one lock leaves no gap in which a Send
    // could queue bytes that nobody writes.
    if (pending_.empty() && pending_done_.empty()) {
      write_in_progress_ = false;
      return;
    }
  }
  StartWrite();
}

void Connection::Close(const absl::Status& reason) {
  if (closed_) return;
  std::vector<WriteDone> dropped;
  {
    // Under the write lock: no thread is writing on the socket while it closes.
    std::lock_guard lock(write_mutex_);
    closed_ = true;
    fd_ = -1;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    dropped.swap(pending_done_);
    pending_.clear();
  }
  close_reason_ = reason.ok() ? absl::CancelledError("nsq: connection closed") : reason;
  resolver_.cancel();
  dial_timer_.cancel();
  read_timer_.cancel();
  for (auto& callback : dropped) callback(reason);
  if (auto on_close = std::move(on_close_)) {
    on_close_ = nullptr;
    // Posted rather than called, so the handler never runs inside the call that closed the
    // connection; having been moved out of on_close_, it runs at most once.
    asio::post(context_, [on_close = std::move(on_close), reason] { on_close(reason); });
  }
}

}  // namespace platform::nsq
