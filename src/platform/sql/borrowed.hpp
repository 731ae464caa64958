#pragma once

#include <chrono>
#include <memory>
#include <utility>

namespace platform::sql {

// A connection borrowed from a pool, given back to it (pool->Release) when the borrower ends
// or is assigned another; moved, it passes the connection on. The lease types of the pools
// are built on it.
template <typename PoolType, typename ConnectionType>
class Borrowed {
 public:
  Borrowed(Borrowed&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)),
        connection_(std::move(other.connection_)),
        created_(other.created_) {}
  Borrowed& operator=(Borrowed&& other) noexcept {
    if (this != &other) {
      Return();
      pool_ = std::exchange(other.pool_, nullptr);
      connection_ = std::move(other.connection_);
      created_ = other.created_;
    }
    return *this;
  }
  ~Borrowed() { Return(); }

 protected:
  Borrowed(PoolType* pool, std::unique_ptr<ConnectionType> connection,
           std::chrono::steady_clock::time_point created)
      : pool_(pool), connection_(std::move(connection)), created_(created) {}

  void Return() {
    if (pool_ != nullptr && connection_ != nullptr) {
      pool_->Release(std::move(connection_), created_);
    }
    pool_ = nullptr;
  }

  PoolType* pool_;
  std::unique_ptr<ConnectionType> connection_;
  std::chrono::steady_clock::time_point created_;
};

}  // namespace platform::sql
