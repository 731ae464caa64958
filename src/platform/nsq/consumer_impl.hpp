#pragma once

// The state behind Consumer, shared by its three parts: set-up, discovery and stop
// (consumer.cpp); messages and their answers (consumer_messages.cpp); flow control, RDY and
// backoff (consumer_flow.cpp).
//
// Threads: everything but the handler runs on the loop, which owns the state below without a
// lock and is the one writer of every connection (RDY, FIN, REQ, TOUCH, CLS). The handler
// thread takes deliveries from `deliveries_` and posts each answer back to the loop.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/nsq/clock.hpp"
#include "platform/nsq/connection.hpp"
#include "platform/nsq/consumer.hpp"
#include "platform/nsq/lookup.hpp"
#include "platform/nsq/text.hpp"

namespace platform::nsq {

class ConsumerImpl : public std::enable_shared_from_this<ConsumerImpl> {
 public:
  ConsumerImpl(std::string topic, std::string channel, Config config, EventLoop& loop);

  void SetLogger(Logger logger) { logger_ = std::move(logger); }
  void AddHandler(Consumer::Handler handler);
  void SetGiveUpHandler(Consumer::Handler handler) { give_up_handler_ = std::move(handler); }
  void SetOversizeHandler(Consumer::OversizeHandler handler) {
    oversize_handler_ = std::move(handler);
  }
  void SetTakenBackHandler(Consumer::TakenBackHandler handler) {
    taken_back_handler_ = std::move(handler);
  }
  absl::Status ConnectToNSQLookupd(std::string_view address);
  void StopReceiving();
  int WaitForAnswers(std::chrono::steady_clock::time_point deadline);
  int Close();
  void Stop();
  Consumer::Stats GetStats();

 private:
  struct Delivery {
    uint64_t ticket = 0;  // names the delivery's TOUCH schedule
    std::string address;
    std::weak_ptr<Connection> connection;
    Message message;
    bool over_attempts = false;  // for the give-up handler
  };
  // A delivery as the loop follows it, from its arrival until its answer can no longer
  // fail: nsqd tells of a message it took back only in the error that answers a later
  // TOUCH, FIN or REQ of it, on that connection, or by delivering it there again.
  struct Tracked {
    std::weak_ptr<Connection> connection;
    Message header;  // without the body
    bool answered = false;
    bool taken_back = false;  // reported; no TOUCH, no answer
  };
  struct Node {
    std::shared_ptr<Connection> connection;
    int64_t rdy = 0;
    Clock::TimePoint rdy_at;
    Clock::TimePoint last_message;
    int in_flight = 0;
    bool close_wait = false;  // nsqd answered CLS: close once in_flight is 0
  };

  // Runs `work` on the loop and returns when it has run.
  template <typename Work>
  void RunOnLoop(Work work);

  // Set-up, discovery and stop (loop thread).
  asio::awaitable<void> Discover(std::shared_ptr<ConsumerImpl> self);
  asio::awaitable<void> ConnectToNsqd(std::string address);
  void OnClose(const std::string& address, const absl::Status& reason);
  void SchedulePoll(Config::Duration delay);
  void CloseAll();
  bool Receiving() const { return !stopping_ && !receiving_stopped_; }

  // Messages and answers (loop thread).
  void OnFrame(const std::string& address, const Frame& frame);
  void OnMessage(const std::string& address, std::string_view data);
  void OnOversized(const std::string& address, const Frame& frame);
  void OnSoftError(const std::string& address, std::string_view error);
  void Track(const Delivery& delivery);
  void TakeBack(Tracked& tracked, uint64_t ticket, std::string_view reason);
  // Marks the delivery answered; returns whether nsqd took it back (it gets no answer).
  bool MarkAnswered(uint64_t ticket);
  void ForgetDeliveries(const Connection& connection);
  void Respond(const Delivery& delivery, bool success);
  Node* NodeOf(const Delivery& delivery, const std::shared_ptr<Connection>& live);
  void Answered();
  void CloseIfDone(Node& node);
  void ScheduleTouch(uint64_t ticket, std::weak_ptr<Connection> connection, MessageId id,
                     Clock::Duration interval);

  // Flow control (loop thread).
  void UpdateBackoff(bool success);
  void PauseForBackoff(Config::Duration pause);
  void ResumeAfterBackoff();
  void MaybeUpdateRdy(Node& node);
  void SetRdy(Node& node, int64_t count);
  void Redistribute();
  void ScheduleRedistribute();
  Config::Duration BackoffPause(int level) const;

  // Handler thread.
  void HandlerLoop();

  size_t RandomIndex(size_t size) {
    return std::uniform_int_distribution<size_t>(0, size - 1)(random_);
  }
  void Log(LogLevel level, std::string_view text) const {
    if (logger_) logger_(level, text::Concat("consumer ", topic_, "/", channel_, ": ", text));
  }

  const std::string topic_;
  const std::string channel_;
  const Config config_;
  EventLoop& loop_;
  asio::io_context& context_;
  const std::shared_ptr<Clock> clock_;
  Logger logger_;
  std::mt19937 random_;

  // Loop thread.
  std::vector<LookupdEndpoint> lookupds_;
  size_t next_lookupd_ = 0;
  bool discovering_ = false;
  bool discover_again_ = false;
  std::map<std::string, Node> nodes_;
  std::map<std::string, std::shared_ptr<Connection>> connecting_;  // hand-shake running
  int64_t total_rdy_ = 0;
  int in_flight_ = 0;
  int backoff_level_ = 0;
  bool backoff_paused_ = false;
  bool need_redistribute_ = false;
  bool receiving_stopped_ = false;
  bool stopping_ = false;
  uint64_t received_ = 0, finished_ = 0, requeued_ = 0, oversized_ = 0, taken_back_ = 0;
  int set_aside_ = 0;  // arrived after receiving stopped: not handled, left to nsqd
  uint64_t next_ticket_ = 0;
  std::unique_ptr<Clock::Alarm> poll_alarm_;
  std::unique_ptr<Clock::Alarm> redistribute_alarm_;
  std::unique_ptr<Clock::Alarm> backoff_alarm_;
  std::map<uint64_t, std::unique_ptr<Clock::Alarm>> touches_;
  std::map<uint64_t, Tracked> tracked_;  // by ticket: oldest first
  std::deque<uint64_t> answered_tickets_;  // tickets of answered deliveries still tracked
  Consumer::OversizeHandler oversize_handler_;    // set before connecting
  Consumer::TakenBackHandler taken_back_handler_;  // set before connecting

  // Between the loop and the handler thread, under mutex_.
  Consumer::Handler handler_;
  Consumer::Handler give_up_handler_;
  std::thread handler_thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Delivery> deliveries_;
  bool handler_stop_ = false;
  int unanswered_ = 0;  // handed to the handler and not yet answered on the wire
  std::condition_variable answered_;
};

}  // namespace platform::nsq
