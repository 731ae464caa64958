#pragma once

#include <string>

#include "absl/status/status.h"

namespace tavrin::repositorires {

// The body of the order-status message: {"orderSn":"..."}, compact JSON.
std::string requestData(const std::string& orderSn);

// Publishes the order's status message on nsq.changeOrder.topic. A missing topic setting
// stops the process. OK means nsqd accepted the message.
absl::Status changeOrderStatus(const std::string& orderSn);

}  // namespace tavrin::repositorires
