#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/config/config_store.hpp"
#include "platform/nsq/producer.hpp"

// The order-status producers: a process-wide pool of NSQ producers for nsqd, the one
// publishes go through, and a refresher that pings nsqd between publishes.
namespace tavrin::nsq {

inline constexpr char kNoProducer[] = "no producer can used.";
inline constexpr char kPublishFailed[] = "publish failed.";
inline constexpr char kAddressNone[] = "nsq address is none.";

// Makes sure the pool exists, refreshes it and starts the refresher once. Never fails
// towards its caller: a failed set-up prints "[produce] fail <text>".
void InitProducer();
// Fills an empty pool from `addresses`, pings every producer and picks the current one.
absl::Status refreshProducers(const std::vector<std::string>& addresses);
// Publishes on the current producer: "no producer can used." or "publish failed.".
absl::Status Produce(std::string_view value, const std::string& topic);
// Stops the pool at the end of a graceful stop.
void StopProducers();

// The state behind the functions above; tests build their own with seams.
class ProducerPool {
 public:
  using Factory = std::function<absl::StatusOr<std::shared_ptr<platform::nsq::Producer>>(
      const std::string& address)>;

  struct Seams {
    const platform::config::ConfigStore* config = nullptr;  // the settings
    Factory create;                                         // a producer with default settings
    std::function<void(std::string_view)> print;            // one plain line on stdout
    std::function<size_t(size_t)> pick;                     // uniform in [0, size)
  };

  explicit ProducerPool(Seams seams);
  // Stops the refresher (the process-wide pool is never destroyed).
  ~ProducerPool();
  ProducerPool(const ProducerPool&) = delete;
  ProducerPool& operator=(const ProducerPool&) = delete;

  void InitProducer();
  absl::Status refreshProducers(const std::vector<std::string>& addresses);
  absl::Status Produce(std::string_view value, const std::string& topic);
  // Ends the refresher and closes every producer's connection.
  void Stop();

  size_t size() const;
  // Producers whose connection to nsqd is open now.
  int connected() const;
  bool refresher_started() const;
  int refresh_cycles() const;

 private:
  absl::Status SetUp();
  void Refresher(std::vector<std::string> addresses);
  // A copy of the producer list, to work on outside the lock.
  std::vector<std::shared_ptr<platform::nsq::Producer>> Producers() const;

  Seams seams_;
  mutable std::mutex locker_;
  std::vector<std::shared_ptr<platform::nsq::Producer>> producers_;
  std::shared_ptr<platform::nsq::Producer> current_producer_;
  bool refresher_started_ = false;
  bool stopped_ = false;  // by Stop: no more producers or pings

  // The refresher's own state: its thread and the wake-up used to stop it.
  std::thread refresher_;
  std::mutex refresher_mutex_;
  std::condition_variable refresher_wake_;
  bool stopping_ = false;
  int refresh_cycles_ = 0;
};

// The process-wide pool, reading tavrin's configuration store.
ProducerPool& Pool();

}  // namespace tavrin::nsq
