#pragma once

#include <memory>
#include <string>

#include "platform/sql/connection.hpp"
#include "platform/sql/tls_files.hpp"

namespace platform::sql {

// Opens MariaDB/MySQL sessions through Connector/C for the data source name
// `dsn`. The DSN is parsed on each Connect, so a malformed one fails the
// statement that needed the connection, not the set-up. `tls` serves the sessions
// whose DSN asks for TLS.
std::unique_ptr<Connector> NewMariaDbConnector(std::string dsn, TlsFiles tls = {});

}  // namespace platform::sql
