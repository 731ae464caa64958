#include "platform/nsq/lookup.hpp"

#include <gtest/gtest.h>

#include "platform/nsq/connection.hpp"

namespace platform::nsq {
namespace {

TEST(LookupdAddressTest, HostPortOrUrl) {
  const struct {
    std::string address;
    bool ok;
    std::string host, port, path, query;
  } cases[] = {
      {"127.0.0.1:4161", true, "127.0.0.1", "4161", "/lookup", ""},
      {"lookupd.local:4161", true, "lookupd.local", "4161", "/lookup", ""},
      {"[::1]:4161", true, "::1", "4161", "/lookup", ""},
      {"http://127.0.0.1:4161", true, "127.0.0.1", "4161", "/lookup", ""},
      {"http://127.0.0.1:4161/", true, "127.0.0.1", "4161", "/lookup", ""},
      {"HTTP://h:1/custom/lookup?x=1", true, "h", "1", "/custom/lookup", "x=1"},
      {"h:4161/", true, "h", "4161", "/lookup", ""},
      {"http://h/lookup", true, "h", "80", "/lookup", ""},
      {"lookupd", false, "", "", "", ""},
      {"lookupd:", false, "", "", "", ""},
      {"lookupd:port", false, "", "", "", ""},
      {"h:70000", false, "", "", "", ""},
      {"a:b:4161", false, "", "", "", ""},
      {"https://h:4161", false, "", "", "", ""},
      {"http:///lookup", false, "", "", "", ""},
      {"http://h:4161/a b", false, "", "", "", ""},
      {"http://h:4161/a\r\nX: y", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto endpoint = ParseLookupdAddress(c.address);
    ASSERT_EQ(endpoint.ok(), c.ok) << c.address;
    if (!c.ok) continue;
    EXPECT_EQ(endpoint->host, c.host) << c.address;
    EXPECT_EQ(endpoint->port, c.port) << c.address;
    EXPECT_EQ(endpoint->path, c.path) << c.address;
    EXPECT_EQ(endpoint->query, c.query) << c.address;
  }
}

TEST(LookupdRequestTest, CarriesTheTopicAndTheNsqAcceptHeader) {
  auto endpoint = ParseLookupdAddress("127.0.0.1:4161");
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(LookupRequest(*endpoint, "orders#ephemeral"),
            "GET /lookup?topic=orders%23ephemeral HTTP/1.1\r\n"
            "Host: 127.0.0.1:4161\r\n"
            "User-Agent: platform-nsq/1.0\r\n"
            "Accept: application/vnd.nsq; version=1.0\r\n"
            "Connection: close\r\n\r\n");
  auto with_query = ParseLookupdAddress("http://[::1]:4161/lookup?dc=a");
  ASSERT_TRUE(with_query.ok());
  EXPECT_TRUE(LookupRequest(*with_query, "t")
                  .starts_with("GET /lookup?dc=a&topic=t HTTP/1.1\r\nHost: [::1]:4161\r\n"));
}

TEST(LookupdResponseTest, ReadsProducersOfRecordedAnswer) {
  const std::string body =
      R"({"channels":[],"producers":[{"remote_address":"127.0.0.1:47668","hostname":"vm",)"
      R"("broadcast_address":"127.0.0.1","tcp_port":4150,"http_port":4151,"version":"1.3.0"},)"
      R"({"broadcast_address":"::1","tcp_port":4250}]})";
  const std::string response =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
      "X-Nsq-Content-Type: nsq; version=1.0\r\nDate: Thu, 17 Dec 2026 00:31:12 GMT\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  auto addresses = ParseLookupResponse(response);
  ASSERT_TRUE(addresses.ok()) << addresses.status();
  EXPECT_EQ(*addresses, (std::vector<std::string>{"127.0.0.1:4150", "[::1]:4250"}));
}

TEST(LookupdResponseTest, ChunkedAndOldStyleAnswers) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "f\r\n{\"data\":{\"produ\r\n"
      "31\r\ncers\":[{\"broadcast_address\":\"n1\",\"tcp_port\":1}]}}\r\n0\r\n\r\n";
  auto addresses = ParseLookupResponse(chunked);
  ASSERT_TRUE(addresses.ok()) << addresses.status();
  EXPECT_EQ(*addresses, std::vector<std::string>{"n1:1"});
}

TEST(LookupdResponseTest, RefusesErrorsAndMalformedAnswers) {
  const char* cases[] = {
      "HTTP/1.1 404 Not Found\r\nContent-Length: 29\r\n\r\n{\"message\":\"TOPIC_NOT_FOUND\"}",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{\"pro",
      "HTTP/1.1 200 OK\r\n\r\n{\"producers\":[{\"broadcast_address\":1,\"tcp_port\":1}]}",
      "HTTP/1.1 200 OK\r\n\r\n{\"producers\":{}}",
      "garbage",
  };
  for (const char* response : cases) EXPECT_FALSE(ParseLookupResponse(response).ok()) << response;
}

TEST(SplitHostPortTest, Addresses) {
  std::string host, port;
  EXPECT_TRUE(SplitHostPort("127.0.0.1:4150", host, port).ok());
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, "4150");
  EXPECT_TRUE(SplitHostPort("[fe80::1]:4150", host, port).ok());
  EXPECT_EQ(host, "fe80::1");
  for (const char* bad : {"4150", ":4150", "h:", "h:x", "fe80::1:4150", "a b:1", "h:123456"}) {
    EXPECT_FALSE(SplitHostPort(bad, host, port).ok()) << bad;
  }
}

}  // namespace
}  // namespace platform::nsq
