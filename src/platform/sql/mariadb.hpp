#pragma once

#include <memory>
#include <string>

#include "platform/sql/connection.hpp"
#include "platform/sql/event_loops.hpp"
#include "platform/sql/tls_files.hpp"

namespace platform::sql {

// Opens MariaDB/MySQL sessions through Connector/C's non-blocking calls for the data source
// name `dsn`, each session on one of `loops` (in turn). The DSN is parsed on each open, so a
// malformed one fails the statement that needed the connection, not the set-up. `tls` serves
// the sessions whose DSN asks for TLS. `loops` must outlive the sessions.
std::unique_ptr<Connector> NewMariaDbConnector(std::string dsn, TlsFiles tls, EventLoops& loops);

}  // namespace platform::sql
