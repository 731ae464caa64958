#pragma once

// The parts of a MariaDB session that read the server's words: its error numbers and its
// greeting. The session itself is in mariadb.cpp.

#include <string_view>

#include "absl/status/status.h"

namespace platform::sql::mariadb {

// The error of a failed call: client errors are Unavailable with the library's text, server
// errors "Error <n> (<sqlstate>): <text>", Unavailable when they say "not now" (a refused
// connection, a shutdown), else Unknown.
absl::Status MakeError(unsigned error, const char* sqlstate, const char* message);

// What the bytes a server has sent so far say of TLS. The server speaks first, with a
// handshake v10 packet whose capability flags include CLIENT_SSL when it can switch to TLS;
// kPartial: those flags have not all come in yet; kOther: the bytes are no such packet (an
// error packet, say), which the client library is left to report.
enum class Greeting { kPartial, kWithTls, kWithoutTls, kOther };
Greeting ReadGreeting(std::string_view bytes);

}  // namespace platform::sql::mariadb
