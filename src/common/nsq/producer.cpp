#include "common/nsq/producer.hpp"

#include <exception>
#include <random>

#include "common/config/config.hpp"
#include "common/log/log.hpp"

namespace tavrin::nsq {
namespace {

// Without a positive poolInterval the cycles would follow each other without a pause.
constexpr std::chrono::seconds kFallbackPause{1};

std::string Text(absl::Status status) {
  const auto message = status.message();
  return std::string(message.data(), message.size());
}

ProducerPool::Seams DefaultSeams() {
  ProducerPool::Seams seams;
  seams.config = &config::Config();
  seams.create =
      [](const std::string& address) -> absl::StatusOr<std::shared_ptr<platform::nsq::Producer>> {
    auto producer = platform::nsq::Producer::Create(address, platform::nsq::Config{});
    if (!producer.ok()) return producer.status();
    return std::shared_ptr<platform::nsq::Producer>(std::move(*producer));
  };
  seams.print = [](std::string_view line) { log::Plain(line); };
  seams.pick = [](size_t size) {
    thread_local std::mt19937 random{std::random_device{}()};
    return std::uniform_int_distribution<size_t>(0, size - 1)(random);
  };
  return seams;
}

}  // namespace

ProducerPool::ProducerPool(Seams seams) : seams_(std::move(seams)) {}

ProducerPool::~ProducerPool() { Stop(); }

void ProducerPool::Stop() {
  {
    std::lock_guard lock(refresher_mutex_);
    stopping_ = true;
  }
  refresher_wake_.notify_all();
  std::vector<std::shared_ptr<platform::nsq::Producer>> producers;
  {
    std::lock_guard lock(locker_);
    stopped_ = true;
    producers = producers_;
  }
  // First the producers: a refresher in a ping against an nsqd that never answers is cut
  // short, instead of holding the stop until its read timeout.
  for (const auto& producer : producers) producer->Stop();
  if (refresher_.joinable()) refresher_.join();
}

void ProducerPool::InitProducer() {
  absl::Status status;
  try {
    status = SetUp();
  } catch (const std::exception& fault) {
    status = absl::InternalError(fault.what());
  }
  if (!status.ok()) seams_.print("[produce] fail " + Text(status));
}

absl::Status ProducerPool::SetUp() {
  const auto address = seams_.config->GetString("nsq.nsqd.address-main");
  if (!address || address->empty()) return absl::FailedPreconditionError(kAddressNone);
  std::vector<std::string> addresses{*address};
  if (absl::Status status = refreshProducers(addresses); !status.ok()) return status;
  std::lock_guard lock(locker_);
  if (!refresher_started_) {
    refresher_started_ = true;
    refresher_ = std::thread([this, addresses] { Refresher(addresses); });
  }
  return absl::OkStatus();
}

absl::Status ProducerPool::refreshProducers(const std::vector<std::string>& addresses) {
  std::vector<std::shared_ptr<platform::nsq::Producer>> pool;
  {
    std::lock_guard lock(locker_);
    if (stopped_) return absl::OkStatus();  // no producer made or pinged after the stop
    if (producers_.empty()) {
      for (const std::string& address : addresses) {
        auto producer = seams_.create(address);
        if (!producer.ok()) {
          return absl::FailedPreconditionError("[NSQ-d] " + address + " " +
                                               Text(producer.status()));
        }
        seams_.print("[NSQ-d] " + address);
        producers_.push_back(std::move(*producer));
      }
    }
    pool = producers_;
  }
  if (pool.empty()) return absl::OkStatus();
  for (const auto& producer : pool) {
    if (absl::Status ping = producer->Ping(); !ping.ok()) {
      seams_.print("[NSQD-swap] ping " + Text(ping));
    }
  }
  const size_t selected = seams_.pick(pool.size());
  std::lock_guard lock(locker_);
  current_producer_ = pool[selected];
  return absl::OkStatus();
}

absl::Status ProducerPool::Produce(std::string_view value, const std::string& topic) {
  std::shared_ptr<platform::nsq::Producer> producer;
  {
    std::lock_guard lock(locker_);
    producer = current_producer_;
  }
  if (!producer) return absl::UnavailableError(kNoProducer);
  // The client's own error (refused connection, nsqd's error frame, lost connection) is
  // neither passed on nor printed.
  if (!producer->Publish(topic, value).ok()) return absl::UnavailableError(kPublishFailed);
  return absl::OkStatus();
}

void ProducerPool::Refresher(std::vector<std::string> addresses) {
  for (;;) {
    const int64_t seconds = seams_.config->GetInt("nsq.nsqd.poolInterval").value_or(0);
    const auto pause = seconds > 0 ? std::chrono::seconds(seconds) : kFallbackPause;
    {
      std::unique_lock lock(refresher_mutex_);
      if (refresher_wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
      ++refresh_cycles_;
    }
    (void)refreshProducers(addresses);  // the pool is filled by now: pings and picks again
  }
}

size_t ProducerPool::size() const {
  std::lock_guard lock(locker_);
  return producers_.size();
}

int ProducerPool::connected() const {
  int connected = 0;
  for (const auto& producer : Producers()) connected += producer->Connected() ? 1 : 0;
  return connected;
}

std::vector<std::shared_ptr<platform::nsq::Producer>> ProducerPool::Producers() const {
  std::lock_guard lock(locker_);
  return producers_;
}

bool ProducerPool::refresher_started() const {
  std::lock_guard lock(locker_);
  return refresher_started_;
}

int ProducerPool::refresh_cycles() const {
  std::lock_guard lock(const_cast<std::mutex&>(refresher_mutex_));
  return refresh_cycles_;
}

ProducerPool& Pool() {
  // Never destroyed: the refresher runs for the life of the process.
  static ProducerPool* const pool = new ProducerPool(DefaultSeams());
  return *pool;
}

void InitProducer() { Pool().InitProducer(); }

absl::Status refreshProducers(const std::vector<std::string>& addresses) {
  return Pool().refreshProducers(addresses);
}

absl::Status Produce(std::string_view value, const std::string& topic) {
  return Pool().Produce(value, topic);
}

void StopProducers() { Pool().Stop(); }

}  // namespace tavrin::nsq
