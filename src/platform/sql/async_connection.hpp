#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "platform/sql/value.hpp"

namespace platform::sql {

// One database session driven by an event loop: a statement is started and its end is
// reported to a callback, and no thread waits on the server meanwhile. One statement at a
// time; callbacks run on the session's loop, each after the call that started it returned.
class AsyncConnection {
 public:
  using Done = absl::AnyInvocable<void(absl::Status) &&>;
  using Visit = std::function<void(const RowView&)>;

  virtual ~AsyncConnection() = default;

  // Opens the session; `done` tells whether it can be used.
  virtual void Open(Done done) = 0;
  // A prepared statement with bound arguments: every row is handed to `visit` in order, then
  // `done` is told the result. `sql`, the argument texts and `visit` must outlive the call.
  virtual void QueryRows(std::string_view sql, Args args, Visit visit, Done done) = 0;
  // Runs `task` on the session's loop.
  virtual void Post(absl::AnyInvocable<void() &&> task) = 0;

  // True once a failure left the session unusable; read between statements.
  virtual bool Broken() const = 0;
  // A cheap check before an idle session is reused: false when the server has closed it.
  virtual bool Alive() = 0;
  // Ends the statement or open in progress, if any, with an error, and leaves the session
  // broken. Callable from any thread.
  virtual void Abort() = 0;
};

// Makes unopened sessions for a pool.
class AsyncConnector {
 public:
  virtual ~AsyncConnector() = default;
  virtual std::unique_ptr<AsyncConnection> New() = 0;
};

}  // namespace platform::sql
