// Messages and their answers: a message goes from the loop to the handler thread, and its
// answer comes back to the loop, which writes it. One writer per connection keeps the
// order of the wire simple: a backoff's RDY 0 before the REQ that caused it, every TOUCH
// before the message's FIN or REQ.
#include <asio/post.hpp>

#include "platform/nsq/consumer_impl.hpp"

namespace platform::nsq {

void ConsumerImpl::OnFrame(const std::string& address, const Frame& frame) {
  switch (frame.type) {
    case FrameType::kMessage:
      frame.unread > 0 ? OnOversized(address, frame) : OnMessage(address, frame.data);
      break;
    case FrameType::kError:
      // E_FIN_FAILED and the like leave the connection open; fatal ones are followed by EOF.
      Log(LogLevel::kError, text::Concat(address, ": ", frame.data));
      if (!IsFatalError(frame.data)) {
        OnSoftError(address, frame.data);
      } else if (auto it = nodes_.find(address); it != nodes_.end()) {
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
  message->nsqd = address;
  if (!Receiving()) {
    // Sent by nsqd before it read RDY 0. The messages in hand were counted when receiving
    // stopped; this one is not handled, and nsqd delivers it again after its timeout.
    ++set_aside_;
    Log(LogLevel::kInfo,
        text::Concat("message ", message->IdView(), " arrived after the stop, left to nsqd"));
    return;
  }
  ++in_flight_;
  ++node.in_flight;
  node.last_message = clock_->Now();
  Delivery delivery{next_ticket_++, address, node.connection, std::move(*message)};
  Track(delivery);
  if (delivery.message.attempts > config_.max_attempts) {
    Log(LogLevel::kWarning, text::Concat("message ", delivery.message.IdView(), " attempted ",
                                         delivery.message.attempts, " times, giving up"));
    if (!give_up_handler_) {
      {
        std::lock_guard lock(mutex_);
        ++unanswered_;
      }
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
    ++unanswered_;
    deliveries_.push_back(std::move(delivery));
  }
  wake_.notify_one();
}

// Handled here, on the loop: the body is not in memory, and the message holds no place in
// max_in_flight beyond the FIN that follows at once.
void ConsumerImpl::OnOversized(const std::string& address, const Frame& frame) {
  Node& node = nodes_.at(address);
  auto header = DecodeMessage(frame.data);
  if (!header.ok()) {
    node.connection->Close(header.status());
    return;
  }
  ++received_;
  ++oversized_;
  header->nsqd = address;
  node.last_message = clock_->Now();
  Log(LogLevel::kWarning, text::Concat("message ", header->IdView(), " of ", frame.unread,
                                       " bytes is above the frame limit, finished unread"));
  if (oversize_handler_) oversize_handler_(*header, frame.unread);
  node.connection->Send(command::Finish(header->id));
}

void ConsumerImpl::Track(const Delivery& delivery) {
  const Message& message = delivery.message;
  // The same id again on this connection: nsqd took back the copy still in hand. An
  // answered one is settled: its answer reached nsqd, or it will fail and the new copy's
  // record stands for it.
  for (auto it = tracked_.begin(); it != tracked_.end();) {
    Tracked& earlier = it->second;
    if (earlier.connection.lock() != delivery.connection.lock() ||
        earlier.header.id != message.id) {
      ++it;
    } else if (earlier.answered) {
      it = tracked_.erase(it);
    } else {
      if (!earlier.taken_back) {
        TakeBack(earlier, it->first,
                 text::Concat("delivered again as attempt ", message.attempts));
      }
      ++it;
    }
  }
  Message header;
  header.id = message.id;
  header.timestamp_ns = message.timestamp_ns;
  header.attempts = message.attempts;
  header.nsqd = message.nsqd;
  tracked_[delivery.ticket] = Tracked{delivery.connection, std::move(header)};
}

void ConsumerImpl::TakeBack(Tracked& tracked, uint64_t ticket, std::string_view reason) {
  tracked.taken_back = true;
  touches_.erase(ticket);  // pointless now
  ++taken_back_;
  Log(LogLevel::kWarning,
      text::Concat("message ", tracked.header.IdView(), " taken back by nsqd: ", reason));
  if (taken_back_handler_) taken_back_handler_(tracked.header, reason);
}

// E_TOUCH_FAILED, E_FIN_FAILED, E_REQ_FAILED: the oldest delivery of that id on this
// connection not yet reported was taken back. Later failures of the same delivery (a TOUCH
// already on the way, its answer) find it reported.
void ConsumerImpl::OnSoftError(const std::string& address, std::string_view error) {
  const auto id = FailedMessageId(error);
  const auto node = nodes_.find(address);
  if (!id || node == nodes_.end()) return;
  for (auto& [ticket, tracked] : tracked_) {
    if (!tracked.taken_back && tracked.header.id == *id &&
        tracked.connection.lock() == node->second.connection) {
      TakeBack(tracked, ticket, error);
      return;
    }
  }
}

bool ConsumerImpl::MarkAnswered(uint64_t ticket) {
  const auto it = tracked_.find(ticket);
  if (it == tracked_.end()) return false;
  it->second.answered = true;
  const bool taken_back = it->second.taken_back;
  answered_tickets_.push_back(ticket);
  // The error that may answer a FIN or REQ comes within a round trip, before nsqd has read
  // the answers to every message in hand after it: twice max_in_flight is plenty.
  const size_t kept = std::max<size_t>(16, 2 * static_cast<size_t>(config_.max_in_flight));
  while (answered_tickets_.size() > kept) {
    tracked_.erase(answered_tickets_.front());
    answered_tickets_.pop_front();
  }
  return taken_back;
}

void ConsumerImpl::ForgetDeliveries(const Connection& connection) {
  std::erase_if(tracked_, [&connection](const auto& entry) {
    const auto live = entry.second.connection.lock();
    return live == nullptr || live.get() == &connection;
  });
  std::erase_if(answered_tickets_, [this](uint64_t ticket) { return !tracked_.contains(ticket); });
}

void ConsumerImpl::ScheduleTouch(uint64_t ticket, std::weak_ptr<Connection> connection,
                                 MessageId id, Clock::Duration interval) {
  if (interval <= Clock::Duration::zero()) return;
  touches_[ticket] = clock_->After(context_, interval,
                                   [weak = weak_from_this(), ticket, connection, id, interval] {
                                     auto self = weak.lock();
                                     if (!self || !self->touches_.contains(ticket)) return;
                                     auto live = connection.lock();
                                     if (!live || live->closed()) {
                                       self->touches_.erase(ticket);
                                       return;
                                     }
                                     live->Send(command::Touch(id));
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
    asio::post(context_, [self = shared_from_this(), delivery = std::move(delivery), success] {
      self->Respond(delivery, success);
    });
  }
}

void ConsumerImpl::Respond(const Delivery& delivery, bool success) {
  --in_flight_;
  success ? ++finished_ : ++requeued_;
  touches_.erase(delivery.ticket);  // no TOUCH after the answer
  const bool taken_back = MarkAnswered(delivery.ticket);
  auto live = delivery.connection.lock();
  Node* node = NodeOf(delivery, live);
  if (node != nullptr) --node->in_flight;
  if (stopping_ || !live || live->closed()) {
    Answered();
    return;
  }
  // Backoff first: its RDY 0 reaches nsqd before the FIN/REQ frees the slot.
  if (Receiving()) UpdateBackoff(success);
  const Message& message = delivery.message;
  const auto delay =
      std::min(config_.default_requeue_delay * message.attempts, config_.max_requeue_delay);
  if (taken_back) {
    // nsqd no longer holds it for this connection: the answer would fail, or finish a copy
    // that nsqd has delivered here since.
    Answered();
  } else {
    live->Send(success ? command::Finish(message.id) : command::Requeue(message.id, delay),
               [weak = weak_from_this()](const absl::Status&) {
                 if (auto self = weak.lock()) self->Answered();
               });
  }
  if (node != nullptr) CloseIfDone(*node);
}

// The node the delivery came from, while it still holds the same connection.
ConsumerImpl::Node* ConsumerImpl::NodeOf(const Delivery& delivery,
                                         const std::shared_ptr<Connection>& live) {
  const auto it = nodes_.find(delivery.address);
  return it != nodes_.end() && it->second.connection == live ? &it->second : nullptr;
}

void ConsumerImpl::Answered() {
  {
    std::lock_guard lock(mutex_);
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

}  // namespace platform::nsq
