#include "consumer/order/consumer.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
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
// consumer thread outlives it at exit.
class Registry {
 public:
  static Registry& Process() {
    static auto* registry = new Registry;
    return *registry;
  }

  void Keep(std::unique_ptr<platform::nsq::Consumer> consumer) {
    std::lock_guard lock(mutex_);
    consumers_.push_back(std::move(consumer));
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

  std::vector<std::unique_ptr<platform::nsq::Consumer>> TakeAll() {
    std::lock_guard lock(mutex_);
    return std::exchange(consumers_, {});
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<platform::nsq::Consumer>> consumers_;
};

std::string RequiredText(const char* key, std::string_view missing) {
  auto value = config::Config().GetString(key);
  if (!value) log::Fatal(missing);
  return *std::move(value);
}

absl::StatusOr<std::unique_ptr<platform::nsq::Consumer>> Connect(std::string topic,
                                                                 std::string channel, Order handler,
                                                                 const std::string& lookupd,
                                                                 const IntakeSeams& seams) {
  auto consumer = platform::nsq::Consumer::Create(std::move(topic), std::move(channel),
                                                  seams.clientConfig, seams.loop);
  if (!consumer.ok()) return consumer.status();
  (*consumer)->SetLogger({});
  // Above the client's attempt limit the message ends, but not unseen: dead-lettered when a
  // dead-letter topic is set, counted either way.
  (*consumer)->SetGiveUpHandler(
      [handler](const platform::nsq::Message& msg) { return handler.OverAttempts(msg); });
  (*consumer)->AddHandler([handler = std::move(handler)](const platform::nsq::Message& msg) {
    return handler.HandleMessage(msg);
  });
  if (auto status = (*consumer)->ConnectToNSQLookupd(lookupd); !status.ok()) return status;
  return consumer;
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
    auto consumer =
        Connect(std::move(topic), std::move(channel), std::move(handler), lookupd, seams);
    if (consumer.ok()) {
      Registry::Process().Keep(*std::move(consumer));
      log::Plain("connected nsqlookupd");
      return;
    }
    failure = std::string(consumer.status().message());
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

int StopConsumersGracefully(std::chrono::milliseconds grace) {
  auto consumers = Registry::Process().TakeAll();
  for (auto& consumer : consumers) consumer->StopReceiving();
  const auto deadline = std::chrono::steady_clock::now() + std::max(grace, grace.zero());
  int left = 0;
  for (auto& consumer : consumers) {
    if (const int unanswered = consumer->WaitForAnswers(deadline); unanswered > 0) {
      left += unanswered;
      // Its handler is still at work: stopping would wait for it. The process ends instead.
      (void)consumer.release();
    } else {
      consumer->Stop();
    }
  }
  return left;
}

}  // namespace tavrin::consumer::order
