#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/nsq/config.hpp"
#include "platform/nsq/event_loop.hpp"
#include "platform/nsq/protocol.hpp"

namespace platform::nsq {

class ConsumerImpl;

// Receives a topic's messages on one channel from every nsqd that nsqlookupd lists.
//
// The sockets live on an EventLoop thread, the one writer of every connection; the handler
// runs on the consumer's own thread, one message at a time, and may block without stalling
// heartbeats. An ok status finishes the message (FIN); an error requeues it (REQ,
// default_requeue_delay × attempts, at most max_requeue_delay) and backs the consumer off. A handler that wants a failed message
// gone for good returns ok. A message delivered more than max_attempts times is finished
// without reaching the handler. While a message waits for its answer the consumer sends
// TOUCH every half of the message timeout that nsqd announced.
//
// A message above the client's frame limit never reaches the handler: the consumer
// finishes it unread, and tells of it through a callback that runs on the loop thread (it
// must not block).
class Consumer {
 public:
  using Handler = std::function<absl::Status(const Message&)>;
  // `header` is the message without its body; `body_size` counts the body's bytes.
  using OversizeHandler = std::function<void(const Message& header, size_t body_size)>;

  struct Stats {
    int connections = 0;
    int64_t total_rdy = 0;
    int in_flight = 0;
    int backoff_level = 0;
    bool backoff_paused = false;
    uint64_t received = 0;
    uint64_t finished = 0;
    uint64_t requeued = 0;
    uint64_t oversized = 0;   // finished unread
  };

  // Refuses invalid topic or channel names and invalid settings. Without a loop, the
  // process-wide EventLoop::Default() is used.
  static absl::StatusOr<std::unique_ptr<Consumer>> Create(std::string topic, std::string channel,
                                                          Config config, EventLoop* loop = nullptr);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Before connecting. An empty logger switches the client's logging off.
  void SetLogger(Logger logger);
  void AddHandler(Handler handler);
  // Before connecting. Receives, on the handler thread, the messages delivered more than
  // max_attempts times instead of finishing them unhandled: ok finishes, an error requeues.
  void SetGiveUpHandler(Handler handler);
  // Before connecting. Told of each message above kMaxFrameSize as it arrives; the consumer
  // reads past its body and finishes it (FIN) itself, unhandled, whether or not this is set.
  void SetOversizeHandler(OversizeHandler handler);

  // Adds an nsqlookupd ("host:port" or an http URL) and runs a first discovery before
  // returning; unreachable nsqlookupd or nsqd is not an error (discovery goes on every
  // lookupd_poll_interval). Needs a handler. Not to be called on the loop thread.
  absl::Status ConnectToNSQLookupd(std::string_view address);

  // Graceful stop, first step: RDY 0 then CLS on every connection, and no new connection
  // or RDY (a connection still in its hand-shake is closed). Messages already handed to the
  // handler are still handled and answered; each connection closes once its messages are. A
  // message that arrives afterwards (sent by nsqd before it read RDY 0) is not handled: it
  // is left to nsqd, which delivers it again after its message timeout. Not to be called
  // from the handler or the loop thread.
  void StopReceiving();
  // Waits until every message handed to the handler is answered and its answer written, or
  // until `deadline`. Returns how many of them are still unanswered.
  int WaitForAnswers(std::chrono::steady_clock::time_point deadline);
  // Graceful stop, last step: closes every connection at once, so that nothing more
  // arrives, and returns how many received messages were left unanswered (nsqd delivers
  // them again). Does not wait for the handler: one still at work goes on, and its answer
  // goes nowhere.
  int Close();

  // Closes every connection and ends the handler thread after its current message.
  // Not to be called from the handler.
  void Stop();

  Stats GetStats() const;

 private:
  explicit Consumer(std::shared_ptr<ConsumerImpl> impl);
  std::shared_ptr<ConsumerImpl> impl_;
};

}  // namespace platform::nsq
