#include "platform/admin/listen.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::admin {
namespace {

TEST(ParseListenAddressTest, TakesTheAddressApart) {
  struct Case {
    std::string address;
    std::string host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:45678", "127.0.0.1", 45678},
      {"127.0.0.1:0", "127.0.0.1", 0},  // any free port, when asked for
      {":8080", "", 8080},
      {"localhost:65535", "localhost", 65535},
      {"[::1]:45678", "::1", 45678},
      {"[::]:0", "::", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const absl::StatusOr<ListenAddress> parsed = ParseListenAddress(c.address);
    ASSERT_TRUE(parsed.ok()) << parsed.status();
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
  }
}

// An empty port must not become a server's default port, and an IPv6 host needs its
// brackets to be told from the port.
TEST(ParseListenAddressTest, RefusesWhatIsNotHostAndPort) {
  struct Case {
    std::string address;
    std::string why;
  };
  const Case cases[] = {
      {"127.0.0.1:", "missing port in address"},
      {":", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[::1]:", "missing port in address"},
      {"::1:45678", "too many colons in address"},
      {"::45678", "too many colons in address"},
      {"[::1:45678", "missing ']' in address"},
      {"::1]:45678", "too many colons in address"},
      {"a]:45678", "unexpected bracket in address"},
      {"127.0.0.1:65536", "address 65536: invalid port"},
      {"127.0.0.1: 80", "address  80: invalid port"},
      {"127.0.0.1:+80", "address +80: invalid port"},
      {"127.0.0.1:http", "address http: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const absl::StatusOr<ListenAddress> parsed = ParseListenAddress(c.address);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().message(), "listen tcp " + c.address + ": " + c.why);
    EXPECT_EQ(ProbeListen(c.address).message(), parsed.status().message());
  }
}

}  // namespace
}  // namespace platform::admin
