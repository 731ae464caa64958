#pragma once

#include <coroutine>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/sql/caller.hpp"
#include "platform/sql/pool.hpp"

namespace platform::sql {

// A query written as a coroutine that reads straight through (borrow a connection, run its
// statements, build the answer) while no thread waits for the database: each co_await hands
// the coroutine to the pool or the connection's loop, which resumes it on whatever thread
// completes the step. Started once, with Start; its result goes to a callback, after its
// frame (and the lease it held) is gone.
template <typename T>
class [[nodiscard]] Task {
 public:
  using Done = absl::AnyInvocable<void(T) &&>;

  struct promise_type {
    std::optional<T> value;
    Done done;

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Finish {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> self) noexcept {
          Done done = std::move(self.promise().done);
          T value = *std::move(self.promise().value);
          self.destroy();
          std::move(done)(std::move(value));
        }
        void await_resume() noexcept {}
      };
      return Finish{};
    }
    template <typename V>
    void return_value(V&& v) {
      value.emplace(std::forward<V>(v));
    }
    void unhandled_exception() noexcept { std::terminate(); }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();  // never started
  }

  // Runs the task to its first wait; `done` gets its result.
  void Start(Done done) && {
    handle_.promise().done = std::move(done);
    std::exchange(handle_, nullptr).resume();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

// Runs `task` and waits for its result on the calling thread, which must not be one that the
// task's steps complete on.
template <typename T>
T Wait(Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  std::move(task).Start([promise](T value) { promise->set_value(std::move(value)); });
  return result.get();
}

// co_await Acquiring(pool, caller): a lease, or why none came (as Pool::Acquire).
inline auto Acquiring(Pool& pool, std::shared_ptr<Caller> caller) {
  struct Awaiter {
    Pool& pool;
    std::shared_ptr<Caller> caller;
    std::optional<absl::StatusOr<Lease>> lease;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
      // May resume within this call, when an idle connection is at hand: nothing of the
      // awaiter is touched after it.
      pool.Acquire(
          [this, waiting](absl::StatusOr<Lease> acquired) {
            lease.emplace(std::move(acquired));
            waiting.resume();
          },
          std::move(caller));
    }
    absl::StatusOr<Lease> await_resume() { return *std::move(lease); }
  };
  return Awaiter{pool, std::move(caller), std::nullopt};
}

// co_await Rows(lease, sql, args, visit): the statement's result after every row went to
// `visit` (as Lease::QueryRows with a callback), waited for on the connection's loop.
inline auto Rows(Lease& lease, std::string_view sql, Args args, Connection::Visit visit) {
  struct Awaiter {
    Lease& lease;
    std::string_view sql;
    Args args;
    Connection::Visit visit;
    absl::Status status;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
      lease.QueryRows(sql, args, std::move(visit), [this, waiting](absl::Status result) {
        status = std::move(result);
        waiting.resume();
      });
    }
    absl::Status await_resume() { return std::move(status); }
  };
  return Awaiter{lease, sql, args, std::move(visit), {}};
}

}  // namespace platform::sql
