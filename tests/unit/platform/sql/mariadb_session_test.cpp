#include "platform/sql/mariadb_session.hpp"

#include <gtest/gtest.h>
#include <mysql.h>

#include <cstdint>
#include <string>

namespace platform::sql::mariadb {
namespace {

// A handshake v10 packet as a server sends it, with `capabilities` as its lower flags.
std::string GreetingPacket(uint16_t capabilities, uint8_t protocol = 10) {
  std::string payload(1, static_cast<char>(protocol));
  payload += std::string("10.11.6-MariaDB") + '\0';
  payload += std::string(4, '\x07');                  // thread id
  payload += "abcdefgh";                              // scramble, first part
  payload += '\0';                                    // filler
  payload += static_cast<char>(capabilities & 0xff);  // capabilities, lower two bytes
  payload += static_cast<char>(capabilities >> 8);
  payload += std::string("\x2d\x02\x00\xff\x81\x15", 6) + std::string(10, '\0');
  payload += std::string("ijklmnopqrst") + '\0' + "mysql_native_password" + '\0';
  const size_t n = payload.size();
  return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                     '\0'} +
         payload;
}

// The offset just past the lower capability flags of GreetingPacket().
constexpr size_t kPastFlags = 4 + 1 + 16 + 4 + 8 + 1 + 2;

TEST(ReadGreetingTest, TellsTlsFromTheFlagsOnceTheyAreIn) {
  const uint16_t kPlain = 0xf7ff & ~CLIENT_SSL;
  const std::string with_tls = GreetingPacket(kPlain | CLIENT_SSL);
  const std::string without_tls = GreetingPacket(kPlain);
  // A server's error instead of a greeting ("Host ... is blocked"), protocol 9, and a length
  // that ends the packet before the flags.
  std::string error_packet = std::string("\x17\x00\x00\x00\xff\x69\x04", 7) + "Host is blocked";
  std::string cut_short = without_tls;
  cut_short[0] = 20;
  struct Case {
    std::string name, bytes;
    Greeting expected;
  };
  for (const Case& c : {
           Case{"with TLS", with_tls, Greeting::kWithTls},
           Case{"without TLS", without_tls, Greeting::kWithoutTls},
           Case{"flags in, the rest not yet", without_tls.substr(0, kPastFlags),
                Greeting::kWithoutTls},
           Case{"nothing yet", "", Greeting::kPartial},
           Case{"header only", without_tls.substr(0, 4), Greeting::kPartial},
           Case{"version text not ended", without_tls.substr(0, 12), Greeting::kPartial},
           Case{"one flag byte short", with_tls.substr(0, kPastFlags - 1), Greeting::kPartial},
           Case{"an error packet", error_packet, Greeting::kOther},
           Case{"another protocol", GreetingPacket(kPlain, 9), Greeting::kOther},
           Case{"packet ends before the flags", cut_short, Greeting::kOther},
       }) {
    EXPECT_EQ(ReadGreeting(c.bytes), c.expected) << c.name;
  }
}

// What a failed call reports: the client library's own failures and the server's "not now"
// answers are Unavailable (a retry later may succeed), every other server error Unknown, with
// the server's number, state and text.
TEST(SessionErrorsTest, RefusalsAndLostLinksAreUnavailable) {
  struct Case {
    unsigned error;
    const char* sqlstate;
    const char* text;
    absl::StatusCode code;
    std::string message;
  } cases[] = {
      {2003, "HY000", "Can't connect to server on '10.0.0.9' (111)",
       absl::StatusCode::kUnavailable, "Can't connect to server on '10.0.0.9' (111)"},
      {1040, "08004", "Too many connections", absl::StatusCode::kUnavailable,
       "Error 1040 (08004): Too many connections"},
      {1203, "42000", "User tavrin already has more than 'max_user_connections' active connections",
       absl::StatusCode::kUnavailable,
       "Error 1203 (42000): User tavrin already has more than 'max_user_connections' active "
       "connections"},
      {1053, "08S01", "Server shutdown in progress", absl::StatusCode::kUnavailable,
       "Error 1053 (08S01): Server shutdown in progress"},
      {1045, "28000", "Access denied for user 'tavrin'@'10.0.0.1' (using password: YES)",
       absl::StatusCode::kUnknown,
       "Error 1045 (28000): Access denied for user 'tavrin'@'10.0.0.1' (using password: YES)"},
      {1146, "42S02", "Table 'tavrin.user_course' doesn't exist", absl::StatusCode::kUnknown,
       "Error 1146 (42S02): Table 'tavrin.user_course' doesn't exist"},
  };
  for (const Case& c : cases) {
    const absl::Status status = MakeError(c.error, c.sqlstate, c.text);
    EXPECT_EQ(status.code(), c.code) << c.error;
    EXPECT_EQ(status.message(), c.message);
  }
}

}  // namespace
}  // namespace platform::sql::mariadb
