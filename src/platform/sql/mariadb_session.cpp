#include "platform/sql/mariadb_session.hpp"

#include <mysql.h>
#include <mysqld_error.h>

#include "absl/strings/str_format.h"

namespace platform::sql::mariadb {

// The server's answers that say "not now": it refuses a connection (too many, out of
// threads or memory, a user's limit), or it is shutting down or ended the session.
bool ServerBusy(unsigned error) {
  switch (error) {
    case ER_CON_COUNT_ERROR:
    case ER_OUT_OF_RESOURCES:
    case ER_SERVER_SHUTDOWN:
    case ER_CANT_CREATE_THREAD:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_USER_LIMIT_REACHED:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

absl::Status MakeError(unsigned error, const char* sqlstate, const char* message) {
  if (error >= 2000 && error < 3000) return absl::UnavailableError(message);
  std::string text = absl::StrFormat("Error %u (%s): %s", error, sqlstate, message);
  if (ServerBusy(error)) return absl::UnavailableError(text);
  return absl::UnknownError(text);
}

Greeting ReadGreeting(std::string_view bytes) {
  constexpr size_t kHeader = 4;  // 3-byte payload length, sequence number
  constexpr uint8_t kProtocol = 10;
  // After the version text's NUL: thread id (4), scramble (8), filler (1), capabilities (2).
  constexpr size_t kToCapabilities = 4 + 8 + 1;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.size() < kHeader + 1) return Greeting::kPartial;
  const size_t end = kHeader + (byte(0) | byte(1) << 8 | byte(2) << 16);
  if (byte(kHeader) != kProtocol) return Greeting::kOther;
  const std::string_view packet = bytes.substr(0, end);
  const size_t nul = packet.find('\0', kHeader + 1);
  if (nul == std::string_view::npos) {
    return bytes.size() < end ? Greeting::kPartial : Greeting::kOther;
  }
  const size_t flags = nul + 1 + kToCapabilities;
  if (flags + 2 > end) return Greeting::kOther;
  if (bytes.size() < flags + 2) return Greeting::kPartial;
  const unsigned capabilities = byte(flags) | byte(flags + 1) << 8;
  return (capabilities & CLIENT_SSL) != 0 ? Greeting::kWithTls : Greeting::kWithoutTls;
}

}  // namespace platform::sql::mariadb
