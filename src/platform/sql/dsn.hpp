#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace platform::sql {

// The DSN's "tls" parameter.
enum class TlsMode {
  kOff,         // "false" or absent: plaintext
  kVerify,      // "true": TLS required, the server's certificate and name verified
  kSkipVerify,  // "skip-verify": TLS required, the certificate not verified
  kPreferred,   // "preferred": TLS when the server offers it, not verified
};

// A parsed data source name: user:password@protocol(address)/dbname?name=value&...
struct Dsn {
  std::string user;
  std::string password;
  std::string protocol;  // "tcp" or "unix"; anything else is refused when connecting
  std::string address;   // host:port for tcp, the socket path for unix
  std::string database;
  std::vector<std::pair<std::string, std::string>> options;  // in DSN order, values decoded

  // Connection options taken from `options`; unknown names are ignored.
  std::string charset = "utf8mb4";
  std::optional<std::chrono::milliseconds> connect_timeout;  // "timeout"
  std::optional<std::chrono::milliseconds> read_timeout;     // "readTimeout"
  std::optional<std::chrono::milliseconds> write_timeout;    // "writeTimeout"
  bool client_found_rows = false;  // "clientFoundRows": UPDATE counts matched, not changed, rows
  // "allowCleartextPasswords": the server may ask for the password in cleartext
  // (mysql_clear_password), which it then gets on an encrypted session only.
  bool allow_cleartext_passwords = false;
  TlsMode tls = TlsMode::kOff;  // "tls"

  // Parts that stand before the DSN's last "@" (other than the user), where a password
  // holding "/", "(" or "@" would have put them: never printed.
  std::vector<std::string> hidden;
  // `message` with the password and the hidden parts replaced by "<hidden>".
  std::string Masked(std::string_view message) const;

  // The tcp address split; an IPv6 host comes without its brackets.
  std::string Host() const;
  unsigned Port() const;
};

// Defaults: no protocol means tcp; tcp without address means 127.0.0.1:3306 and
// an address without port gets 3306; unix without address means /tmp/mysql.sock.
// The database is what follows the last "/"; the credentials precede the last "@"
// before it, and the user name ends at the first ":". An error never quotes what stands
// before the DSN's last "@".
absl::StatusOr<Dsn> ParseDsn(std::string_view text);

// Only the "tls" parameter of a DSN, checked at start-up: a DSN that asks for encryption
// the client cannot give must stop the start, though the rest of a DSN is examined only
// when its first connection opens. "invalid DSN: bad value for tls: <value>".
absl::Status CheckTlsOption(std::string_view text);

// A duration in the "300ms", "5s", "1m30s" notation.
absl::StatusOr<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace platform::sql
