/*
 * Pins the exact text that query encoding gives and how it is joined to an address. EncodeQuery is
 * checked alone first, then WithQuery against whole URLs in a parameterized suite, and last the
 * error for an address that does not parse.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/httpclient/httpclient.hpp"

namespace tavrin::httpclient {
namespace {

TEST(EncodeQueryTest, FormEncodingInNameOrder) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "1"}, {"B", "0"}}), "B=0&a=1&b=2");
  EXPECT_EQ(EncodeQuery({{"k", "AZaz09-_.~"}}), "k=AZaz09-_.~");
  // A space turns into "+", so a literal plus has to become %2B or the two could not be told
  // apart.
  EXPECT_EQ(EncodeQuery({{"k", "a b+c&d=e/f?g#h%i"}}), "k=a+b%2Bc%26d%3De%2Ff%3Fg%23h%25i");
  EXPECT_EQ(EncodeQuery({{"k", "[1,2]|\"\\\u00e9\x01\xff"}}), "k=%5B1%2C2%5D%7C%22%5C%C3%A9%01%FF");
  EXPECT_EQ(EncodeQuery({{"a b", ""}}), "a+b=");
}

struct UrlCase {
  const char* name;
  const char* address;
  const char* url;
};

class WithQueryTest : public testing::TestWithParam<UrlCase> {};

TEST_P(WithQueryTest, AddsParametersToTheQuery) {
  // Given as k then a, the parameters come out sorted by name, but a query already in the address
  // keeps its own order and escapes in front of them.
  absl::StatusOr<std::string> url = WithQuery(GetParam().address, {{"k", "v 1"}, {"a", "&"}});
  ASSERT_TRUE(url.ok()) << url.status();
  EXPECT_EQ(*url, GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, WithQueryTest,
    testing::Values(UrlCase{"no_query", "http://h:8080/p/q", "http://h:8080/p/q?a=%26&k=v+1"},
                    UrlCase{"existing_query", "http://h/p?x=1&y=Z%20",
                            "http://h/p?x=1&y=Z%20&a=%26&k=v+1"},
                    UrlCase{"signature_tail", "http://h/find?sign=0123abcd",
                            "http://h/find?sign=0123abcd&a=%26&k=v+1"},
                    UrlCase{"empty_query", "http://h/p?", "http://h/p?a=%26&k=v+1"},
                    UrlCase{"fragment_stays_last", "http://h/p#top", "http://h/p?a=%26&k=v+1#top"},
                    UrlCase{"no_path", "https://h", "https://h?a=%26&k=v+1"}),
    [](const auto& info) { return info.param.name; });

TEST(WithQueryTest, AddressThatIsNoUrlFails) {
  for (const char* address : {"", "not a url", "http://"}) {
    absl::StatusOr<std::string> url = WithQuery(address, {{"k", "v"}});
    ASSERT_FALSE(url.ok()) << address;
    EXPECT_THAT(std::string(url.status().message()), testing::StartsWith("parse \""));
  }
}

}  // namespace
}  // namespace tavrin::httpclient
