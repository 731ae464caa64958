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
// Two kinds of message never reach the handler's answer, and are told through callbacks
// that run on the loop thread (they must not block): one above the client's frame limit,
// which the consumer finishes unread, and one that nsqd took back from the handler (past
// its --max-msg-timeout, TOUCH or not), which nsqd may already have given to another client.
class Consumer {
 public:
  using Handler = std::function<absl::Status(const Message&)>;
  // `header` is the message without its body; `body_size` counts the body's bytes.
  using OversizeHandler = std::function<void(const Message& header, size_t body_size)>;
  // `header` is the delivery without its body; `reason` is nsqd's error (E_TOUCH_FAILED,
  // E_FIN_FAILED, E_REQ_FAILED) or, when nsqd delivered the message again on the same
  // connection, the consumer's own words.
  using TakenBackHandler = std::function<void(const Message& header, std::string_view reason)>;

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
    uint64_t taken_back = 0;  // deliveries nsqd took back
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
  // Before connecting. Told once per delivery that nsqd took back while it was in the
  // handler's hands or its answer on the way. From then on the consumer sends no TOUCH for
  // it and does not answer it (an answer would fail, or finish a copy delivered since); the
  // handler goes on with its copy.
  void SetTakenBackHandler(TakenBackHandler handler);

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
