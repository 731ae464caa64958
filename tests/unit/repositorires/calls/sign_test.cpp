#include "repositorires/common/sign.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/config/config.hpp"

namespace tavrin::repositorires {
namespace {

TEST(SortQueryParamsTest, ValuesInByteOrderOfNames) {
  EXPECT_EQ(SortQueryParams({}), "");
  EXPECT_EQ(SortQueryParams({{"timestamp", "3"}, {"template_id", "[1]"}, {"appid", "k"}}), "k[1]3");
  // Upper-case letters sort before lower-case ones, "_" between them.
  EXPECT_EQ(SortQueryParams({{"b", "1"}, {"B", "2"}, {"_", "3"}, {"a_", "4"}, {"a", "5"}}),
            "23541");
}

TEST(SignQueryParamsTest, Md5OfSortedValuesAndSecret) {
  EXPECT_EQ(SignQueryParamsWith({}, ""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(SignQueryParamsWith({{"z", "c"}, {"x", "a"}, {"y", "b"}}, ""),
            "900150983cd24fb0d6963f7d28e17f72");  // MD5("abc")
  EXPECT_EQ(SignQueryParamsWith({{"x", "ab"}}, "c"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(SignQueryParamsTest, OnlyValuesAndTheirOrderAreSigned) {
  EXPECT_EQ(SignQueryParamsWith({{"a", "1"}, {"b", "2"}}, "s"),
            SignQueryParamsWith({{"m", "1"}, {"n", "2"}}, "s"));
  EXPECT_NE(SignQueryParamsWith({{"a", "1"}, {"b", "2"}}, "s"),
            SignQueryParamsWith({{"a", "2"}, {"b", "1"}}, "s"));
}

class SignWithConfigTest : public testing::Test {
 protected:
  void Load(const std::string& yaml) {
    const std::string path = testing::TempDir() + "sign_test.yaml";
    std::ofstream(path) << yaml;
    ASSERT_TRUE(config::Config().LoadConfig(path).ok());
  }
};

TEST_F(SignWithConfigTest, ReadsTheSecretFromConfiguration) {
  Load("pellum:\n  appID: c\n");
  EXPECT_EQ(SignQueryParams({{"x", "ab"}}), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(SignWithConfigTest, MissingSecretStopsTheProcess) {
  Load("pellum:\n  appKey: k\n");
  EXPECT_EXIT(
      SignQueryParams({{"x", "a"}}), testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} pellum.appID config not found\n$");
}

}  // namespace
}  // namespace tavrin::repositorires
