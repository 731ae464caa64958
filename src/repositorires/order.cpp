/*
 * Maps order messages between JSON text and Order through the one kOrderSchema, so both directions
 * share their keys.
 */
#include "repositorires/order.hpp"

namespace tavrin::repositorires {

absl::StatusOr<Order> DecodeOrder(std::string_view body) {
  return platform::json::Decode(body, kOrderSchema);
}

std::string EncodeOrder(const Order& order) { return platform::json::Encode(kOrderSchema, order); }

}  // namespace tavrin::repositorires
