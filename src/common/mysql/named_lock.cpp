#include "common/mysql/named_lock.hpp"

#include <utility>

namespace tavrin::mysql {

absl::StatusOr<NamedLock> NamedLock::Acquire(EngineGroup& group, std::string name,
                                             int timeout_seconds) {
  auto lease = group.Master().Acquire();
  if (!lease.ok()) return lease.status();
  const platform::sql::Arg args[] = {std::string_view(name), int64_t{timeout_seconds}};
  auto rows = lease->Query("SELECT GET_LOCK(?, ?)", args);
  if (!rows.ok()) return rows.status();
  const platform::sql::Value result =
      rows->empty() || rows->front().empty() ? platform::sql::Value{} : rows->front().front();
  if (std::holds_alternative<std::monostate>(result)) {
    return absl::InternalError("GET_LOCK(" + name + ") failed");
  }
  if (platform::sql::AsSigned(result) != 1) {
    return absl::DeadlineExceededError("GET_LOCK(" + name + ") timed out after " +
                                       std::to_string(timeout_seconds) + "s");
  }
  return NamedLock(*std::move(lease), std::move(name));
}

NamedLock::NamedLock(platform::sql::Lease lease, std::string name)
    : lease_(std::move(lease)), name_(std::move(name)) {}

NamedLock::NamedLock(NamedLock&& other) noexcept
    : lease_(std::exchange(other.lease_, std::nullopt)), name_(std::move(other.name_)) {}

NamedLock::~NamedLock() { (void)Release(); }

absl::Status NamedLock::Release() {
  if (!lease_) return absl::OkStatus();
  const platform::sql::Arg args[] = {std::string_view(name_)};
  auto rows = lease_->Query("SELECT RELEASE_LOCK(?)", args);
  lease_.reset();
  return rows.status();
}

}  // namespace tavrin::mysql
