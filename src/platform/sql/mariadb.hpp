#pragma once

#include <memory>
#include <string>

#include "platform/sql/connection.hpp"

namespace platform::sql {

// Opens MariaDB/MySQL sessions through Connector/C for the data source name
// `dsn`. The DSN is parsed on each Connect, so a malformed one fails the
// statement that needed the connection, not the set-up.
std::unique_ptr<Connector> NewMariaDbConnector(std::string dsn);

}  // namespace platform::sql
