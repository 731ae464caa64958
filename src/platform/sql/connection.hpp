#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/sql/value.hpp"

namespace platform::sql {

// One database session on non-blocking calls. The caller chooses how a statement waits on
// the server: on the session's event loop, with its end reported to a callback and no thread
// held meanwhile, or on the calling thread. One statement at a time; a pool hands the session
// to one user at a time.
class Connection {
 public:
  using Done = absl::AnyInvocable<void(absl::Status) &&>;
  using Visit = std::function<void(const RowView&)>;

  virtual ~Connection() = default;

  // Opens the session on its loop; `done` tells whether it can be used.
  virtual void Open(Done done) = 0;
  // A prepared statement with bound arguments, waited for on the loop: every row is handed to
  // `visit` in order, then `done` is told the result, on the loop, after this call returned.
  // `sql`, the argument texts and `visit` must outlive the call.
  virtual void QueryRows(std::string_view sql, Args args, Visit visit, Done done) = 0;
  // The same, waited for on the calling thread; `visit` may be empty (rows are read and
  // dropped). A statement that returns no rows reports its counts.
  virtual absl::StatusOr<ExecResult> Run(std::string_view sql, Args args, const Visit& visit) = 0;
  // A plain text command without arguments (transaction control), on the calling thread.
  virtual absl::Status Command(std::string_view sql) = 0;

  // True once a failure left the session unusable; read between statements.
  virtual bool Broken() const = 0;
  // A cheap check before an idle session is reused: false when the server has closed it
  // meanwhile (restart, idle timeout, kill).
  virtual bool Alive() = 0;
  // Ends the open or the statement in progress on the loop, if any, with an error, and leaves
  // the session broken. Callable from any thread.
  virtual void Abort() = 0;
};

// Makes unopened sessions for a pool.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::unique_ptr<Connection> New() = 0;
};

}  // namespace platform::sql
