// changeOrderStatus through the process-wide configuration store and producer pool.
#include "repositorires/order_status.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/config/config.hpp"
#include "nsq_broker/broker.hpp"

namespace tavrin::repositorires {
namespace {

void Load(const std::string& yaml) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("order_status_" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(path) << yaml;
  ASSERT_TRUE(config::Config().LoadConfig(path.string()).ok());
  std::filesystem::remove(path);
}

TEST(RequestDataTest, OrderNumberAsCompactJsonString) {
  const struct {
    std::string order_sn;
    std::string body;
  } cases[] = {
      {"SN2024001", R"({"orderSn":"SN2024001"})"},
      {"", R"({"orderSn":""})"},
      {"a<b>&\"c\\", R"({"orderSn":"a\u003cb\u003e\u0026\"c\\"})"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"({"orderSn":"x\u2028y\u2029"})"},
      {"bad\xff", "{\"orderSn\":\"bad\xef\xbf\xbd\"}"},
      {"\n\t\x01", R"({"orderSn":"\n\t\u0001"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(requestData(c.order_sn), c.body) << c.order_sn;
}

TEST(ChangeOrderStatusDeathTest, MissingTopicStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Load("nsq:\n  nsqd:\n    address-main: \"127.0.0.1:1\"\n");
        (void)changeOrderStatus("SN1");
      },
      ::testing::ExitedWithCode(1), "nsq.changeOrder.topic config not found");
}

TEST(ChangeOrderStatusTest, PublishesTheOrderNumberOnTheStatusTopic) {
  nsq_test::Nsqd nsqd;
  Load("nsq:\n  nsqd:\n    address-main: \"" + nsqd.tcp_address() +
       "\"\n    poolInterval: 3600\n  changeOrder:\n    topic: order_status\n");
  const std::string order_sn = "SN<1>&\"2\"";
  ASSERT_TRUE(changeOrderStatus(order_sn).ok());
  ASSERT_TRUE(changeOrderStatus("SN3").ok());
  const auto published = nsqd.Published("order_status");
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(published[0])["orderSn"], order_sn);
  EXPECT_EQ(published[1], R"({"orderSn":"SN3"})");
}

}  // namespace
}  // namespace tavrin::repositorires
