#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/sql/value.hpp"

namespace platform::sql {

// One open database session. Not thread-safe: a pool hands it to one user at a time.
class Connection {
 public:
  virtual ~Connection() = default;

  // A prepared statement with bound arguments that returns no rows.
  virtual absl::StatusOr<ExecResult> Exec(std::string_view sql, Args args) = 0;
  // A prepared statement with bound arguments; every row is read and handed to
  // `visit` in order.
  virtual absl::Status QueryRows(std::string_view sql, Args args, RowVisitor visit) = 0;
  // The same, every row collected.
  absl::StatusOr<std::vector<Row>> Query(std::string_view sql, Args args);
  // A plain text command without arguments (transaction control).
  virtual absl::Status Command(std::string_view sql) = 0;

  // True once a failure left the session unusable (link lost, protocol error):
  // the pool then closes it instead of keeping it.
  virtual bool Broken() const = 0;
  // A cheap check before an idle session is reused: false when the server has
  // closed it meanwhile (restart, idle timeout, kill).
  virtual bool Alive() = 0;
};

// Runs `query` (a QueryRows of some session) and collects its rows.
template <typename QueryRows>
absl::StatusOr<std::vector<Row>> CollectRows(QueryRows&& query) {
  std::vector<Row> rows;
  absl::Status status = query([&rows](const RowView& row) { rows.push_back(Materialize(row)); });
  if (!status.ok()) return status;
  return rows;
}

inline absl::StatusOr<std::vector<Row>> Connection::Query(std::string_view sql, Args args) {
  return CollectRows([&](RowVisitor visit) { return QueryRows(sql, args, visit); });
}

// Opens sessions for a pool.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual absl::StatusOr<std::unique_ptr<Connection>> Connect() = 0;
};

}  // namespace platform::sql
