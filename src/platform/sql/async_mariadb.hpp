#pragma once

#include <memory>
#include <string>

#include "platform/sql/async_connection.hpp"
#include "platform/sql/event_loops.hpp"
#include "platform/sql/tls_files.hpp"

namespace platform::sql {

// Opens MariaDB/MySQL sessions through Connector/C's non-blocking calls, each waiting on its
// socket through one of `loops` (in turn). Statements, rows and error texts are those of
// NewMariaDbConnector's sessions. `loops` must outlive the sessions.
std::unique_ptr<AsyncConnector> NewAsyncMariaDbConnector(std::string dsn, TlsFiles tls,
                                                         EventLoops& loops);

}  // namespace platform::sql
