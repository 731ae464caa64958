#pragma once

#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "common/mysql/engine_group.hpp"
#include "platform/sql/pool.hpp"

namespace tavrin::mysql {

// A server-side named lock (GET_LOCK) held on a master connection kept for the
// purpose. Released with RELEASE_LOCK when the holder ends; if the connection
// dies first, the server frees the lock itself.
//
// The holder may run its own master statements on that connection (Session()): the
// lock then costs no second connection, and statements stop with the lock when its
// connection is lost.
class NamedLock {
 public:
  // Waits up to timeout_seconds; a timeout or a database failure is an error.
  static absl::StatusOr<NamedLock> Acquire(EngineGroup& group, std::string name,
                                           int timeout_seconds);

  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&& other) = delete;
  ~NamedLock();

  // Releases early; the destructor then does nothing.
  absl::Status Release();

  // The connection holding the lock, until it is released.
  platform::sql::Lease& Session() { return *lease_; }

 private:
  NamedLock(platform::sql::Lease lease, std::string name);

  std::optional<platform::sql::Lease> lease_;
  std::string name_;
};

}  // namespace tavrin::mysql
