#include "consumer/order/consumer.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "common/config/config.hpp"
#include "common/log/log.hpp"
#include "common/metrics/metrics.hpp"
#include "platform/nsq/consumer.hpp"

namespace tavrin::consumer::order {
namespace {

constexpr char kTopicKey[] = "nsq.order.topic";
constexpr char kChannelKey[] = "nsq.order.channel";
constexpr char kCountKey[] = "nsq.order.consumer.count";
constexpr char kLookupdKey[] = "nsq.lookupd.address";

// Consumers run until the process ends; the registry is never destroyed, so that no
// consumer thread outlives it at exit. A consumer joins it before its first discovery, so
// that a stop meanwhile reaches the connections that discovery has opened so far.
class Registry {
 public:
  static Registry& Process() {
    static auto* registry = new Registry;
    return *registry;
  }

  void Keep(std::shared_ptr<platform::nsq::Consumer> consumer) {
    std::lock_guard lock(mutex_);
    consumers_.push_back(std::move(consumer));
  }

  void Forget(const platform::nsq::Consumer* consumer) {
    std::lock_guard lock(mutex_);
    std::erase_if(consumers_, [consumer](const auto& kept) { return kept.get() == consumer; });
  }

  // A consumer whose handler still runs when the process ends: stopping it would wait for
  // that handler.
  void Abandon(std::shared_ptr<platform::nsq::Consumer> consumer) {
    std::lock_guard lock(mutex_);
    abandoned_.push_back(std::move(consumer));
  }

  size_t Count() const {
    std::lock_guard lock(mutex_);
    return consumers_.size();
  }

  int Connections() const {
    std::lock_guard lock(mutex_);
    int connections = 0;
    for (const auto& consumer : consumers_) connections += consumer->GetStats().connections;
    return connections;
  }

  std::vector<std::shared_ptr<platform::nsq::Consumer>> TakeAll() {
    std::lock_guard lock(mutex_);
    return std::exchange(consumers_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<platform::nsq::Consumer>> consumers_;
  std::vector<std::shared_ptr<platform::nsq::Consumer>> abandoned_;
};

// A grace longer than the clock can represent means waiting as long as the messages in
// hand take: the deadline saturates instead of overflowing into the past.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::seconds grace) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (grace <= grace.zero()) return now;
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  return grace >= room ? Clock::time_point::max() : now + grace;
}

std::string RequiredText(const char* key, std::string_view missing) {
  auto value = config::Config().GetString(key);
  if (!value) log::Fatal(missing);
  return *std::move(value);
}

// Creates the consumer and runs its first discovery, as a member of the registry.
absl::Status Connect(std::string topic, std::string channel, Order handler,
                     const std::string& lookupd, const IntakeSeams& seams) {
  auto created = platform::nsq::Consumer::Create(std::move(topic), std::move(channel),
                                                 seams.clientConfig, seams.loop);
  if (!created.ok()) return created.status();
  std::shared_ptr<platform::nsq::Consumer> consumer = *std::move(created);
  consumer->SetLogger({});
  // Above the client's attempt limit the message ends, but not unseen: dead-lettered when a
  // dead-letter topic is set, counted either way.
  consumer->SetGiveUpHandler(
      [handler](const platform::nsq::Message& msg) { return handler.OverAttempts(msg); });
  // The two ends a message meets without the handler's answer: one line and one count each.
  consumer->SetOversizeHandler([](const platform::nsq::Message& header, size_t size) {
    log::Plain(absl::StrCat("message ", std::string(header.IdView()), " of ", size,
                            " bytes is above the ", platform::nsq::kMaxMessageBodySize,
                            "-byte limit, finished unread"));
    metrics::Process().Messages().oversized.Increment();
  });
  consumer->SetTakenBackHandler(
      [](const platform::nsq::Message& header, std::string_view reason) {
        log::Plain(absl::StrCat("message ", std::string(header.IdView()),
                                " taken back by nsqd: ", std::string(reason)));
        metrics::Process().Messages().taken_back.Increment();
      });
  consumer->AddHandler([handler = std::move(handler)](const platform::nsq::Message& msg) {
    return handler.HandleMessage(msg);
  });
  Registry::Process().Keep(consumer);
  absl::Status status;
  try {
    status = consumer->ConnectToNSQLookupd(lookupd);
  } catch (...) {
    Registry::Process().Forget(consumer.get());
    throw;
  }
  if (!status.ok()) Registry::Process().Forget(consumer.get());
  return status;
}

}  // namespace

void RegisterConsumeJobs(const std::function<void()>& waitForStop) {
  Consume();
  waitForStop();
}

void Consume() {
  for (auto& task : StartConsumers(IntakeSeams{})) task.detach();
}

std::vector<std::thread> StartConsumers(IntakeSeams seams) {
  std::string topic = RequiredText(kTopicKey, "nsq order topic missing");
  std::string channel = RequiredText(kChannelKey, "nsq order channel missing");
  const int64_t count = config::Config().GetInt(kCountKey).value_or(0);
  if (!seams.deadLetters) seams.deadLetters = ConfiguredDeadLetters(topic);
  std::vector<std::thread> tasks;
  for (int64_t i = 0; i < count; ++i) {
    tasks.emplace_back(newConsumer, topic, channel, Order(i, seams.workflow, *seams.deadLetters),
                       seams);
  }
  return tasks;
}

void newConsumer(std::string topic, std::string channel, Order handler, IntakeSeams seams) {
  const std::string lookupd = RequiredText(kLookupdKey, "nsq lookupd address missing");
  const int64_t index = handler.Index();
  std::string failure;
  try {
    const absl::Status status =
        Connect(std::move(topic), std::move(channel), std::move(handler), lookupd, seams);
    if (status.ok()) {
      log::Plain("connected nsqlookupd");
      return;
    }
    failure = std::string(status.message());
  } catch (...) {
    failure = FaultText(std::current_exception());
  }
  log::Startup(absl::StrCat("nsq consumer ", index, " not started: ", failure));
}

size_t RunningConsumerCount() { return Registry::Process().Count(); }

int NsqdConnectionCount() { return Registry::Process().Connections(); }

void StopRunningConsumers() {
  for (auto& consumer : Registry::Process().TakeAll()) consumer->Stop();
}

int StopConsumersGracefully(std::chrono::seconds grace) {
  auto consumers = Registry::Process().TakeAll();
  for (auto& consumer : consumers) consumer->StopReceiving();
  // A delivery waiting for another one of the same order has nothing to finish: it is
  // requeued at once instead of holding the stop up.
  StopWaitingForOrders();
  const auto deadline = DeadlineAfter(grace);
  int left = 0;
  for (auto& consumer : consumers) {
    const bool handling = consumer->WaitForAnswers(deadline) > 0;
    // Nothing arrives after this; what arrived and is unanswered stays with nsqd.
    left += consumer->Close();
    if (handling) {
      Registry::Process().Abandon(std::move(consumer));  // the process ends instead
    } else {
      consumer->Stop();
    }
  }
  return left;
}

}  // namespace tavrin::consumer::order
