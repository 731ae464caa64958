#include <gtest/gtest.h>

#include "platform/sql/mariadb_session.hpp"

namespace platform::sql::mariadb {
namespace {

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
