#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/nsq/config.hpp"
#include "platform/nsq/protocol.hpp"

namespace platform::nsq {

// One TCP connection to nsqd, owned by its loop thread: dial, magic, IDENTIFY, then a read
// loop that answers heartbeats itself and hands every other frame to its owner. Send may
// also be called from other threads (while the owner keeps the connection alive).
// Reads time out after read_timeout of silence, writes after write_timeout. A message
// above kMaxFrameSize reaches the owner as its header alone (Frame::unread): its body is
// read past and never held.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using FrameHandler = std::function<void(const Frame&)>;
  using CloseHandler = std::function<void(const absl::Status&)>;
  using WriteDone = std::function<void(const absl::Status&)>;

  Connection(asio::io_context& context, std::string address, const Config& config, Logger logger);

  // Dials within dial_timeout, sends the magic and IDENTIFY and checks nsqd's answer.
  asio::awaitable<absl::Status> Open();
  // Sends a command and reads its answer; for the hand-shake, before StartReading.
  asio::awaitable<absl::StatusOr<std::string>> Exchange(std::string command);
  // Starts the read loop. on_close runs once, on the loop, when the connection ends. The
  // handlers should hold their owner weakly: the connection keeps them until it is freed.
  void StartReading(FrameHandler on_frame, CloseHandler on_close);

  // Writes bytes behind every earlier Send; done (optional) learns whether they were
  // written. Any thread: when nothing is queued the bytes go out at once on the calling
  // thread, and done runs there; the rest is left to the loop.
  void Send(std::string_view bytes, WriteDone done = nullptr);
  // On the loop.
  void Close(const absl::Status& reason);

  bool closed() const { return closed_; }
  const std::string& address() const { return address_; }
  // The time nsqd gives a message before delivering it again, as its IDENTIFY answer
  // announced (without feature negotiation: the requested one, or nsqd's default 60 s).
  std::chrono::milliseconds msg_timeout() const { return msg_timeout_; }

 private:
  asio::awaitable<absl::Status> Dial();
  asio::awaitable<absl::StatusOr<Frame>> NextFrame();
  asio::awaitable<void> ReadLoop(std::shared_ptr<Connection> self);
  size_t WriteNow(std::string_view bytes);
  void StartWrite();
  void WriteDoneOnLoop(std::error_code ec);
  void ArmReadWatchdog();

  asio::io_context& context_;
  std::string address_;
  Config config_;
  Logger logger_;
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::resolver resolver_;
  asio::steady_timer dial_timer_;
  asio::steady_timer read_timer_;
  asio::steady_timer write_timer_;

  // Received bytes live in buffer_[begin_, end_); the frame last returned spans `consumed_`.
  // The body of an oversized message (Frame::unread) is dropped as it arrives: `unread_`
  // bytes of it are still to come, and never take room in the buffer.
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  size_t consumed_ = 0;
  size_t unread_ = 0;
  std::chrono::steady_clock::time_point last_read_;

  // Writes from any thread go through write_mutex_, which keeps them in order and keeps the
  // socket open while a thread writes on it. While the loop writes (write_in_progress_),
  // later bytes wait in pending_.
  std::mutex write_mutex_;
  int fd_ = -1;
  std::string pending_;
  std::vector<WriteDone> pending_done_;
  bool write_in_progress_ = false;
  std::string writing_;  // loop only
  std::vector<WriteDone> writing_done_;

  std::chrono::milliseconds msg_timeout_;
  bool dialing_ = false;
  bool dial_timed_out_ = false;
  std::atomic<bool> closed_ = false;
  absl::Status close_reason_;
  FrameHandler on_frame_;
  CloseHandler on_close_;
};

// "host:port" split at the last colon; IPv6 hosts come in brackets.
absl::Status SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace platform::nsq
