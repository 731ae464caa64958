#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/json/record.hpp"

namespace tavrin::repositorires {

// The paid-order message of the order topic. No member is required: an absent one leaves
// its field zero. Times are Unix seconds.
struct Order {
  uint32_t SsoId = 0;
  std::string OrderSn;
  std::string SkuId;
  std::string GoodsName;
  std::string GoodsId;  // carried under the key "spu_id"
  std::string SellGoodsCoding;
  std::vector<std::string> KhSizeCoding;  // one course grant per entry
  uint32_t CreatedAt = 0;
  std::string CreatedBy;
  uint32_t StartTime = 0;  // 0: not given
  uint32_t EndTime = 0;    // 0: not given
  uint32_t Source = 0;
  uint32_t Type = 0;
};

inline constexpr platform::json::Schema<Order, 13> kOrderSchema{
    "Order",
    {{{"sso_id", &Order::SsoId},
      {"orderSn", &Order::OrderSn},
      {"sku_id", &Order::SkuId},
      {"goods_name", &Order::GoodsName},
      {"spu_id", &Order::GoodsId},
      {"sell_goods_coding", &Order::SellGoodsCoding},
      {"kh_size_coding", &Order::KhSizeCoding},
      {"created_at", &Order::CreatedAt},
      {"created_by", &Order::CreatedBy},
      {"start_time", &Order::StartTime},
      {"end_time", &Order::EndTime},
      {"source", &Order::Source},
      {"type", &Order::Type}}}};

// Decodes a message body into a fresh Order, or fails with the decoder's error text
// (see platform::json::DecodeObject for the rules and the texts). A body of null gives
// an all-zero Order.
absl::StatusOr<Order> DecodeOrder(std::string_view body);

// The Order as one compact JSON object, members in declaration order.
std::string EncodeOrder(const Order& order);

}  // namespace tavrin::repositorires
