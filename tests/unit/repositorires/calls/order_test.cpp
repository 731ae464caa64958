#include "repositorires/order.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin::repositorires {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

Order MustDecode(std::string_view body) {
  absl::StatusOr<Order> order = DecodeOrder(body);
  EXPECT_TRUE(order.ok()) << body << " -> " << order.status();
  return order.ok() ? *std::move(order) : Order{};
}

std::string DecodeError(std::string_view body) {
  absl::StatusOr<Order> order = DecodeOrder(body);
  EXPECT_FALSE(order.ok()) << body;
  return order.ok() ? "" : std::string(order.status().message());
}

TEST(OrderDecodeTest, FullMessage) {
  const Order order = MustDecode(R"({
    "sso_id": 10086, "orderSn": "SN-1", "sku_id": "sku", "goods_name": "Go <basics>",
    "spu_id": "spu-9", "sell_goods_coding": "SG", "kh_size_coding": ["K1", "K2"],
    "created_at": 1700000000, "created_by": "E007", "start_time": 1700000100,
    "end_time": 4294967295, "source": 300, "type": 2})");
  EXPECT_EQ(order.SsoId, 10086u);
  EXPECT_EQ(order.OrderSn, "SN-1");
  EXPECT_EQ(order.SkuId, "sku");
  EXPECT_EQ(order.GoodsName, "Go <basics>");
  EXPECT_EQ(order.GoodsId, "spu-9");
  EXPECT_EQ(order.SellGoodsCoding, "SG");
  EXPECT_THAT(order.KhSizeCoding, ElementsAre("K1", "K2"));
  EXPECT_EQ(order.CreatedAt, 1700000000u);
  EXPECT_EQ(order.CreatedBy, "E007");
  EXPECT_EQ(order.StartTime, 1700000100u);
  EXPECT_EQ(order.EndTime, 4294967295u);
  EXPECT_EQ(order.Source, 300u);
  EXPECT_EQ(order.Type, 2u);
}

TEST(OrderDecodeTest, NullBodyIsAllZero) {
  const Order order = MustDecode("null");
  EXPECT_EQ(EncodeOrder(order), EncodeOrder(Order{}));
}

TEST(OrderDecodeTest, TheWholeBodyCountsNulBytesIncluded) {
  for (const std::string tail : {"", "xyz", " "}) {
    const std::string body = std::string(R"({"orderSn":"NUL-1"})") + '\0' + tail;
    EXPECT_THAT(DecodeError(body), StartsWith("json: syntax error at byte 20: ")) << tail;
  }
}

TEST(OrderDecodeTest, UnknownMembersAreIgnoredWhateverTheirNumbers) {
  EXPECT_EQ(MustDecode(R"({"orderSn":"N-1","extra":1e999})").OrderSn, "N-1");
  EXPECT_EQ(MustDecode(R"({"extra":{"a":[-1e999]},"sso_id":5})").SsoId, 5u);
}

TEST(OrderDecodeTest, KeysMatchIgnoringCase) {
  const Order order =
      MustDecode(R"({"SSO_ID":5,"OrderSN":"A","Spu_Id":"g","KH_SIZE_CODING":["x"]})");
  EXPECT_EQ(order.SsoId, 5u);
  EXPECT_EQ(order.OrderSn, "A");
  EXPECT_EQ(order.GoodsId, "g");
  EXPECT_THAT(order.KhSizeCoding, ElementsAre("x"));
  // The key goods_id is not the key of GoodsId.
  EXPECT_EQ(MustDecode(R"({"goods_id":"g"})").GoodsId, "");
}

TEST(OrderDecodeTest, NullMembers) {
  const Order order =
      MustDecode(R"({"sso_id":7,"sso_id":null,"orderSn":"A","orderSn":null,"kh_size_coding":["x"],)"
                 R"("kh_size_coding":null,"extra":{"nested":[1,2]}})");
  EXPECT_EQ(order.SsoId, 7u);
  EXPECT_EQ(order.OrderSn, "A");
  EXPECT_THAT(order.KhSizeCoding, IsEmpty());
  EXPECT_THAT(MustDecode(R"({"kh_size_coding":[null,"b"]})").KhSizeCoding, ElementsAre("", "b"));
}

struct BadOrder {
  const char* name;
  const char* body;
  const char* error;
};

class OrderRejectTest : public testing::TestWithParam<BadOrder> {};

TEST_P(OrderRejectTest, FailsWithDecoderError) {
  EXPECT_THAT(DecodeError(GetParam().body), StartsWith(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Order, OrderRejectTest,
    testing::Values(
        BadOrder{"id_as_text", R"({"sso_id":"123"})",
                 "json: cannot decode string into field Order.sso_id of type uint32"},
        BadOrder{"negative_id", R"({"sso_id":-1})",
                 "json: cannot decode number -1 into field Order.sso_id of type uint32"},
        BadOrder{"exponent_time", R"({"start_time":1.5e9})",
                 "json: cannot decode number 1.5e9 into field Order.start_time of type uint32"},
        BadOrder{"codes_as_text", R"({"kh_size_coding":"K1"})",
                 "json: cannot decode string into field Order.kh_size_coding of type []string"},
        BadOrder{"code_as_number", R"({"kh_size_coding":["K1",2]})",
                 "json: cannot decode number 2 into field Order.kh_size_coding of type string"},
        BadOrder{"order_number_as_number", R"({"orderSn":12})",
                 "json: cannot decode number 12 into field Order.orderSn of type string"},
        BadOrder{"source_overflow", R"({"source":4294967296})",
                 "json: cannot decode number 4294967296 into field Order.source"},
        BadOrder{"type_bool", R"({"type":true})", "json: cannot decode bool into field Order.type"},
        BadOrder{"array_body", R"([{"sso_id":1}])",
                 "json: cannot decode array into value of type Order"},
        BadOrder{"string_body", R"("order")",
                 "json: cannot decode string into value of type Order"},
        BadOrder{"first_of_two_errors", R"({"created_at":"x","sso_id":-1})",
                 "json: cannot decode string into field Order.created_at"},
        BadOrder{"trailing_characters", R"({"sso_id":1}x)", "json: syntax error at byte "},
        BadOrder{"empty_body", "", "unexpected end of JSON input"}),
    [](const auto& info) { return info.param.name; });

TEST(OrderEncodeTest, DeclarationOrderAndRoundTrip) {
  Order order;
  order.SsoId = 1;
  order.OrderSn = "A&B";
  order.KhSizeCoding = {"K1"};
  order.Source = 300;
  const std::string text = EncodeOrder(order);
  EXPECT_EQ(text,
            R"({"sso_id":1,"orderSn":"A\u0026B","sku_id":"","goods_name":"","spu_id":"",)"
            R"("sell_goods_coding":"","kh_size_coding":["K1"],"created_at":0,"created_by":"",)"
            R"("start_time":0,"end_time":0,"source":300,"type":0})");
  EXPECT_EQ(EncodeOrder(MustDecode(text)), text);
}

}  // namespace
}  // namespace tavrin::repositorires
