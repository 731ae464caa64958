/*
 * Announces an order on the message queue: the body is built first, then the topic is looked up
 * and the message produced. A failed publish is both counted and returned.
 */
#include "repositorires/order_status.hpp"

#include "common/config/config.hpp"
#include "common/log/log.hpp"
#include "common/metrics/metrics.hpp"
#include "common/nsq/producer.hpp"
#include "platform/json/encode.hpp"

namespace tavrin::repositorires {

std::string requestData(const std::string& orderSn) {
  return platform::json::Writer().BeginObject().Key("orderSn").String(orderSn).EndObject().Take();
}

absl::Status changeOrderStatus(const std::string& orderSn) {
  const std::string data = requestData(orderSn);
  const auto topic = config::Config().GetString("nsq.changeOrder.topic");
  if (!topic) log::Fatal("nsq.changeOrder.topic config not found");
  nsq::InitProducer();
  // Dereferencing the topic relies on log::Fatal having ended the process when the setting was
  // absent.
  absl::Status published = nsq::Produce(data, *topic);
  if (!published.ok()) metrics::Process().StatusPublishFailures().Increment();
  return published;
}

}  // namespace tavrin::repositorires
