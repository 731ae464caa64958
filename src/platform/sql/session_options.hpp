#pragma once

#include <mysql.h>

#include "absl/status/status.h"
#include "platform/sql/dsn.hpp"
#include "platform/sql/tls_files.hpp"

namespace platform::sql {

// Sets every option a session takes before it connects (protocol, character set,
// timeouts, TLS) on a handle from mysql_init. Every way of connecting calls it, so a
// blocking and a non-blocking session to one DSN are alike.
void ApplySessionOptions(MYSQL* mysql, const Dsn& dsn, const TlsFiles& tls);

// Whether the DSN refuses a session left in plaintext ("true" and "skip-verify").
bool TlsRequired(const Dsn& dsn);

// The error of a session that requires TLS with a server that offers none.
absl::Status NoServerTlsError();

// After the connect succeeded: a DSN that requires TLS refuses a session the server
// left in plaintext. The client library enforces that only when it verifies the
// certificate, so "skip-verify" is held to it here, before any statement is sent.
absl::Status CheckSessionTls(MYSQL* mysql, const Dsn& dsn);

}  // namespace platform::sql
