#include "platform/sql/async_mariadb.hpp"

#include <mysql.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <mutex>
#include <optional>

#include "platform/sql/mariadb_session.hpp"
#include "platform/sql/session_options.hpp"

namespace platform::sql {
namespace {

using mariadb::Statement;

constexpr my_socket kNoSocket = -1;  // mysql_get_socket without a socket

// The session itself, shared by every wait in flight so that it outlives them. Its loop's
// handlers run on a strand; a statement may also be started on the caller's own thread, so
// that the loop wakes only for the server's answer. Whoever drives the session holds mutex_,
// and a call's callback runs outside it, on the loop.
class Session final : public std::enable_shared_from_this<Session> {
 public:
  Session(std::string dsn, TlsFiles tls, asio::io_context& loop)
      : dsn_(std::move(dsn)),
        tls_(std::move(tls)),
        loop_(loop),
        strand_(asio::make_strand(loop)),
        timer_(strand_) {}

  ~Session() {
    cache_.Clear();
    ForgetSocket();
    if (mysql_ != nullptr) mysql_close(mysql_);
  }

  void Open(AsyncConnection::Done done) {
    Post([self = shared_from_this(), done = std::move(done)]() mutable {
      self->Drive([&] { self->StartOpen(std::move(done)); });
    });
  }

  // Starts the statement on the calling thread, unless that thread runs this session's
  // handlers (a callback starting the next statement): then on the loop, after the callback.
  void Query(std::string_view sql, Args args, AsyncConnection::Visit visit,
             AsyncConnection::Done done) {
    if (strand_.running_in_this_thread()) {
      return Post([self = shared_from_this(), sql, args, visit = std::move(visit),
                   done = std::move(done)]() mutable {
        self->Drive([&] { self->StartQuery(sql, args, std::move(visit), std::move(done)); });
      });
    }
    std::optional<Finished> ended;
    {
      std::lock_guard lock(mutex_);
      StartQuery(sql, args, std::move(visit), std::move(done));
      ended.swap(finished_);
    }
    // Ended before the server was asked anything: the callback still runs on the loop.
    if (ended) {
      Post([ended = std::move(*ended)]() mutable {
        std::move(ended.done)(std::move(ended.status));
      });
    }
  }

  void Post(absl::AnyInvocable<void() &&> task) {
    asio::post(strand_, [self = shared_from_this(), task = std::move(task)]() mutable {
      std::move(task)();
    });
  }

  bool Broken() const { return errors_.broken(); }

  bool Alive() { return mariadb::IdleSessionAlive(mysql_, errors_); }

  void Abort() {
    Post([self = shared_from_this()] {
      self->Drive([&] {
        self->errors_.MarkBroken();
        if (self->socket_) ::shutdown(self->socket_->native_handle(), SHUT_RDWR);
        // The call in progress, if any, is told its wait timed out: the library then fails
        // it, whatever it waits for (a connect still unanswered by the peer's kernel
        // included).
        if (self->armed_ > 0) self->Ready(self->wait_, MYSQL_WAIT_TIMEOUT);
      });
    });
  }

 private:
  using ConnectTarget = mariadb::ConnectTarget;
  struct Finished {
    AsyncConnection::Done done;
    absl::Status status;
  };

  // Runs `step` holding the session, then the callback of a call that ended meanwhile.
  template <typename Step>
  void Drive(Step step) {
    std::optional<Finished> ended;
    {
      std::lock_guard lock(mutex_);
      step();
      ended.swap(finished_);
    }
    if (ended) std::move(ended->done)(std::move(ended->status));  // may start the next one
  }

  void StartOpen(AsyncConnection::Done done) {
    done_ = std::move(done);
    // Aborted (the pool stopped) before its open came to the loop: nothing starts.
    if (errors_.broken()) return Finish(absl::UnavailableError("sql: connection is closed"));
    auto target = mariadb::NewSession(dsn_, tls_);
    if (!target.ok()) return Finish(target.status());
    target_ = *std::move(target);
    mysql_ = target_.mysql;
    mysql_options(mysql_, MYSQL_OPT_NONBLOCK, nullptr);
    connect_.emplace(target_);
    Run(
        connect_->Start(), [this](int ready) { return connect_->Continue(ready); },
        [this] {
          if (!connect_->connected()) errors_.MarkBroken();
          Finish(connect_->Result());
        });
  }

  void StartQuery(std::string_view sql, Args args, AsyncConnection::Visit visit,
                  AsyncConnection::Done done) {
    done_ = std::move(done);
    visit_ = std::move(visit);
    args_ = args;
    if (errors_.broken()) return Finish(absl::UnavailableError("sql: connection is closed"));
    if (Statement* cached = cache_.Find(sql)) return Execute(*cached);
    auto statement = std::make_unique<Statement>();
    statement->stmt = mysql_stmt_init(mysql_);
    if (statement->stmt == nullptr) return Finish(errors_.Of(mysql_));
    preparing_ = std::move(statement);
    sql_ = sql;
    Run(
        mysql_stmt_prepare_start(&rc_, preparing_->stmt, sql.data(), sql.size()),
        [this](int ready) { return mysql_stmt_prepare_cont(&rc_, preparing_->stmt, ready); },
        [this] {
          std::unique_ptr<Statement> prepared = std::move(preparing_);
          if (rc_ != 0) return Finish(errors_.Of(prepared->stmt));
          prepared->Describe();
          Execute(*cache_.Add(sql_, std::move(prepared)));
        });
  }

  void Execute(Statement& s) {
    statement_ = &s;
    if (absl::Status bound = binds_.Bind(s, args_, errors_); !bound.ok()) return Finish(bound);
    Run(
        mysql_stmt_execute_start(&rc_, s.stmt),
        [this](int ready) { return mysql_stmt_execute_cont(&rc_, statement_->stmt, ready); },
        [this] {
          if (rc_ != 0) return Finish(errors_.Of(statement_->stmt));
          if (statement_->columns.empty()) return Finish(absl::OkStatus());
          if (absl::Status bound = mariadb::BindResult(*statement_, errors_); !bound.ok()) {
            return FreeResult(bound);
          }
          Fetch();
        });
  }

  void Fetch() {
    Run(
        mysql_stmt_fetch_start(&rc_, statement_->stmt),
        [this](int ready) { return mysql_stmt_fetch_cont(&rc_, statement_->stmt, ready); },
        [this] {
          if (rc_ == MYSQL_NO_DATA) return FreeResult(absl::OkStatus());
          if (rc_ == 1) return FreeResult(errors_.Of(statement_->stmt));
          mariadb::BoundRow row(*statement_, errors_);
          visit_(row);
          if (!row.status().ok()) return FreeResult(row.status());
          Fetch();
        });
  }

  void FreeResult(absl::Status status) {
    result_ = std::move(status);
    Run(
        mysql_stmt_free_result_start(&freed_, statement_->stmt),
        [this](int ready) { return mysql_stmt_free_result_cont(&freed_, statement_->stmt, ready); },
        [this] { Finish(std::move(result_)); });
  }

  void Finish(absl::Status status) {
    statement_ = nullptr;
    visit_ = nullptr;
    finished_.emplace(Finished{std::move(done_), std::move(status)});
  }

  // Runs one library call to its end: `events` is what its start awaits (0: it has finished),
  // `cont` continues it with the events that came and returns what it awaits next. `then`
  // runs once it has finished.
  template <typename Cont, typename Then>
  void Run(int events, Cont cont, Then then) {
    cont_ = std::move(cont);
    then_ = std::move(then);
    Await(events);
  }

  void Await(int events) {
    SyncSocket();
    // Without a socket the library has already failed the call, and says so when continued.
    while (!socket_ && (events & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE)) != 0) {
      events = cont_(events);
      SyncSocket();
    }
    if (events == 0) {
      absl::AnyInvocable<void()&&> then = std::move(then_);
      return std::move(then)();
    }
    const uint64_t id = ++wait_;
    armed_ = 0;
    auto ready = [self = shared_from_this(), id](int event) {
      return asio::bind_executor(self->strand_, [self, id, event](const std::error_code&) {
        self->Drive([&] { self->Ready(id, event); });
      });
    };
    if ((events & MYSQL_WAIT_READ) != 0) {
      socket_->async_wait(asio::posix::descriptor_base::wait_read, ready(MYSQL_WAIT_READ));
      ++armed_;
    }
    if ((events & MYSQL_WAIT_WRITE) != 0) {
      socket_->async_wait(asio::posix::descriptor_base::wait_write, ready(MYSQL_WAIT_WRITE));
      ++armed_;
    }
    if ((events & MYSQL_WAIT_TIMEOUT) != 0) {
      timer_.expires_after(std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_)));
      timer_.async_wait(ready(MYSQL_WAIT_TIMEOUT));
      ++armed_;
    }
  }

  void Ready(uint64_t id, int event) {
    if (id != wait_) return;  // a wait of a round already continued
    ++wait_;
    if (armed_ > 1 || event == MYSQL_WAIT_TIMEOUT) {
      if (socket_) socket_->cancel();
      timer_.cancel();
    }
    armed_ = 0;
    Await(cont_(event));
  }

  // Follows the library's socket through a duplicate of its own: the library closes its
  // socket on a lost link or a failed connect, and another session on this loop may be given
  // the same number at once. Removing the old number from the loop would then remove that
  // session's registration; the duplicate's number stays ours until we close it.
  void SyncSocket() {
    const my_socket fd = mysql_ != nullptr ? mysql_get_socket(mysql_) : kNoSocket;
    if (socket_ && library_socket_ != fd) ForgetSocket();
    if (socket_ || fd == kNoSocket) return;
    const int own = ::fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      // Out of descriptors: the socket is shut, so the library's call fails on it.
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      return;
    }
    socket_.emplace(loop_, own);
    library_socket_ = fd;
  }

  void ForgetSocket() {
    if (!socket_) return;
    std::error_code ignored;
    socket_->close(ignored);  // the duplicate only: the library closes its own
    socket_.reset();
    library_socket_ = kNoSocket;
  }

  const std::string dsn_;
  const TlsFiles tls_;
  asio::io_context& loop_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::mutex mutex_;
  asio::steady_timer timer_;
  std::optional<asio::posix::stream_descriptor> socket_;  // a duplicate of library_socket_
  my_socket library_socket_ = kNoSocket;
  MYSQL* mysql_ = nullptr;
  ConnectTarget target_;
  mariadb::StatementCache cache_;
  mariadb::SessionErrors errors_;

  // The call in progress.
  AsyncConnection::Done done_;
  AsyncConnection::Visit visit_;
  Args args_;
  std::string_view sql_;
  std::unique_ptr<Statement> preparing_;
  Statement* statement_ = nullptr;
  mariadb::ParamBinds binds_;
  absl::Status result_;
  std::optional<mariadb::GuardedConnect> connect_;
  int rc_ = 0;
  my_bool freed_ = 0;
  absl::AnyInvocable<int(int)> cont_;
  absl::AnyInvocable<void() &&> then_;
  uint64_t wait_ = 0;
  int armed_ = 0;
  std::optional<Finished> finished_;  // the call that ended, its callback not yet run
};

class AsyncMariaDbConnection final : public AsyncConnection {
 public:
  AsyncMariaDbConnection(std::string dsn, TlsFiles tls, asio::io_context& loop)
      : session_(std::make_shared<Session>(std::move(dsn), std::move(tls), loop)) {}

  void Open(Done done) override { session_->Open(std::move(done)); }
  void QueryRows(std::string_view sql, Args args, Visit visit, Done done) override {
    session_->Query(sql, args, std::move(visit), std::move(done));
  }
  void Post(absl::AnyInvocable<void() &&> task) override { session_->Post(std::move(task)); }
  bool Broken() const override { return session_->Broken(); }
  bool Alive() override { return session_->Alive(); }
  void Abort() override { session_->Abort(); }

 private:
  std::shared_ptr<Session> session_;
};

class AsyncMariaDbConnector final : public AsyncConnector {
 public:
  AsyncMariaDbConnector(std::string dsn, TlsFiles tls, EventLoops& loops)
      : dsn_(std::move(dsn)), tls_(std::move(tls)), loops_(loops) {}

  std::unique_ptr<AsyncConnection> New() override {
    return std::make_unique<AsyncMariaDbConnection>(dsn_, tls_, loops_.Next());
  }

 private:
  const std::string dsn_;
  const TlsFiles tls_;
  EventLoops& loops_;
};

}  // namespace

std::unique_ptr<AsyncConnector> NewAsyncMariaDbConnector(std::string dsn, TlsFiles tls,
                                                         EventLoops& loops) {
  return std::make_unique<AsyncMariaDbConnector>(std::move(dsn), std::move(tls), loops);
}

}  // namespace platform::sql
