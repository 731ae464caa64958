// Flow control: how many messages each nsqd may send (RDY), and the backoff that holds
// them back after failures. RDY spreads max_in_flight over the connections; a failure
// raises the backoff level, sends RDY 0 everywhere for a pause that doubles with the level,
// then lets one connection, chosen at random, try one message (RDY 1); each success lowers
// the level, and level 0 restores the normal RDY.
#include "platform/nsq/consumer_impl.hpp"

namespace platform::nsq {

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
  backoff_alarm_ = clock_->After(context_, pause, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->Receiving()) self->ResumeAfterBackoff();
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

void ConsumerImpl::ScheduleRedistribute() {
  redistribute_alarm_ =
      clock_->After(context_, config_.rdy_redistribute_interval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->Receiving()) return;
        self->Redistribute();
        self->ScheduleRedistribute();
      });
}

}  // namespace platform::nsq
