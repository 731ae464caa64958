#include "platform/sql/mariadb.hpp"

#include <fcntl.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <mutex>
#include <optional>

#include "platform/sql/mariadb_session.hpp"
#include "platform/sql/session_options.hpp"

namespace platform::sql {
namespace {

using mariadb::Statement;

constexpr my_socket kNoSocket = -1;  // mysql_get_socket without a socket
constexpr int kSocketEvents = MYSQL_WAIT_READ | MYSQL_WAIT_WRITE;

// Waits on the calling thread for the MYSQL_WAIT_* `events` and returns those that came.
int WaitHere(MYSQL* mysql, int events) {
  pollfd p{static_cast<int>(mysql_get_socket(mysql)), 0, 0};
  if (p.fd < 0) return events;  // no socket: the library has failed the call already
  if ((events & MYSQL_WAIT_READ) != 0) p.events |= POLLIN;
  if ((events & MYSQL_WAIT_WRITE) != 0) p.events |= POLLOUT;
  const int timeout =
      (events & MYSQL_WAIT_TIMEOUT) != 0 ? static_cast<int>(mysql_get_timeout_value_ms(mysql)) : -1;
  int n;
  do {
    n = ::poll(&p, 1, timeout);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return MYSQL_WAIT_TIMEOUT;
  int ready = 0;
  if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) ready |= events & MYSQL_WAIT_READ;
  if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) ready |= events & MYSQL_WAIT_WRITE;
  return ready != 0 ? ready : events;
}

// The session itself, shared by every wait in flight so that it outlives them. Each call is a
// chain of library calls (prepare, execute, fetch, ...), each started, then continued with
// the socket events it waited for. How it waits is the caller's: on the loop, whose handlers
// run on a strand, or on the calling thread with poll(2). A statement waited for on the loop
// may also be started on the caller's own thread, so that the loop wakes only for the
// server's answer. Whoever drives the session holds mutex_, and a call's callback runs
// outside it.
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

  void Open(Connection::Done done) {
    Post([self = shared_from_this(), done = std::move(done)]() mutable {
      self->Drive([&] { self->StartOpen(std::move(done)); });
    });
  }

  // Starts the statement on the calling thread, unless that thread runs this session's
  // handlers (a callback starting the next statement): then on the loop, after the callback.
  void Query(std::string_view sql, Args args, Connection::Visit visit, Connection::Done done) {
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

  absl::StatusOr<ExecResult> Run(std::string_view sql, Args args, const Connection::Visit& visit) {
    absl::Status status;
    ExecResult counts;
    Here([&] {
      StartQuery(sql, args, visit, [&status](absl::Status s) { status = std::move(s); });
      counts = counts_;
    });
    if (!status.ok()) return status;
    return counts;
  }

  absl::Status Command(std::string_view sql) {
    absl::Status status;
    Here([&] { StartCommand(sql, [&status](absl::Status s) { status = std::move(s); }); });
    return status;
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
  struct Finished {
    Connection::Done done;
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

  // Runs `start` holding the session, its waits on this thread; the call ends within it.
  template <typename Start>
  void Here(Start start) {
    std::optional<Finished> ended;
    {
      std::lock_guard lock(mutex_);
      here_ = true;
      start();
      here_ = false;
      ended.swap(finished_);
    }
    if (ended) std::move(ended->done)(std::move(ended->status));
  }

  void StartOpen(Connection::Done done) {
    done_ = std::move(done);
    // Aborted (the pool stopped) before its open came to the loop: nothing starts.
    if (errors_.broken()) return Finish(absl::UnavailableError("sql: connection is closed"));
    auto target = mariadb::NewSession(dsn_, tls_);
    if (!target.ok()) return Finish(target.status());
    target_ = *std::move(target);
    mysql_ = target_.mysql;
    mysql_options(mysql_, MYSQL_OPT_NONBLOCK, nullptr);
    connect_.emplace(target_);
    Call(
        connect_->Start(), [this](int ready) { return connect_->Continue(ready); },
        [this] {
          if (!connect_->connected()) errors_.MarkBroken();
          Finish(connect_->Result());
        });
  }

  void StartCommand(std::string_view sql, Connection::Done done) {
    done_ = std::move(done);
    if (errors_.broken()) return Finish(absl::UnavailableError("sql: connection is closed"));
    Call(
        mysql_real_query_start(&rc_, mysql_, sql.data(), sql.size()),
        [this](int ready) { return mysql_real_query_cont(&rc_, mysql_, ready); },
        [this] { Finish(rc_ != 0 ? errors_.Of(mysql_) : absl::OkStatus()); });
  }

  void StartQuery(std::string_view sql, Args args, Connection::Visit visit, Connection::Done done) {
    done_ = std::move(done);
    visit_ = std::move(visit);
    args_ = args;
    counts_ = {};
    if (errors_.broken()) return Finish(absl::UnavailableError("sql: connection is closed"));
    if (Statement* cached = cache_.Find(sql)) return Execute(*cached);
    auto statement = std::make_unique<Statement>();
    statement->stmt = mysql_stmt_init(mysql_);
    if (statement->stmt == nullptr) return Finish(errors_.Of(mysql_));
    preparing_ = std::move(statement);
    sql_ = sql;
    Call(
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
    Call(
        mysql_stmt_execute_start(&rc_, s.stmt),
        [this](int ready) { return mysql_stmt_execute_cont(&rc_, statement_->stmt, ready); },
        [this] {
          MYSQL_STMT* stmt = statement_->stmt;
          if (rc_ != 0) return Finish(errors_.Of(stmt));
          if (statement_->columns.empty()) {
            counts_ = {static_cast<int64_t>(mysql_stmt_affected_rows(stmt)),
                       static_cast<uint64_t>(mysql_stmt_insert_id(stmt))};
            return Finish(absl::OkStatus());
          }
          if (absl::Status bound = mariadb::BindResult(*statement_, errors_); !bound.ok()) {
            return FreeResult(bound);
          }
          Fetch();
        });
  }

  void Fetch() {
    Call(
        mysql_stmt_fetch_start(&rc_, statement_->stmt),
        [this](int ready) { return mysql_stmt_fetch_cont(&rc_, statement_->stmt, ready); },
        [this] {
          if (rc_ == MYSQL_NO_DATA) return FreeResult(absl::OkStatus());
          if (rc_ == 1) return FreeResult(errors_.Of(statement_->stmt));
          mariadb::BoundRow row(*statement_, errors_);
          if (visit_) visit_(row);
          if (!row.status().ok()) return FreeResult(row.status());
          Fetch();
        });
  }

  void FreeResult(absl::Status status) {
    result_ = std::move(status);
    Call(
        mysql_stmt_free_result_start(&freed_, statement_->stmt),
        [this](int ready) { return mysql_stmt_free_result_cont(&freed_, statement_->stmt, ready); },
        [this] { Finish(std::move(result_)); });
  }

  void Finish(absl::Status status) {
    statement_ = nullptr;
    visit_ = nullptr;
    finished_.emplace(Finished{std::move(done_), std::move(status)});
  }

  // One library call of the chain: `events` is what its start awaits (0: it has finished),
  // `cont` continues it with the events that came and returns what it awaits next. `then`
  // runs once it has finished, and may make the next call of the chain.
  template <typename Cont, typename Then>
  void Call(int events, Cont cont, Then then) {
    cont_ = std::move(cont);
    then_ = std::move(then);
    awaited_ = events;
    if (!driving_) Carry();
  }

  // Carries the chain on until a call must wait on the loop, or the chain ends. A loop, not
  // recursion: a result of many rows buffered at once must not deepen the stack per row.
  void Carry() {
    driving_ = true;
    while (awaited_) {
      const int events = *awaited_;
      if (events == 0) {
        awaited_.reset();
        absl::AnyInvocable<void()&&> then = std::move(then_);
        std::move(then)();
      } else if (here_) {
        awaited_ = cont_(WaitHere(mysql_, events));
      } else if (SyncSocket(); !socket_ && (events & kSocketEvents) != 0) {
        // Without a socket the library has already failed the call, and says so when
        // continued.
        awaited_ = cont_(events);
      } else {
        awaited_.reset();
        Arm(events);
      }
    }
    driving_ = false;
  }

  void Arm(int events) {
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
    awaited_ = cont_(event);
    Carry();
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
  mariadb::ConnectTarget target_;
  mariadb::StatementCache cache_;
  mariadb::SessionErrors errors_;

  // The call in progress.
  Connection::Done done_;
  Connection::Visit visit_;
  Args args_;
  std::string_view sql_;
  std::unique_ptr<Statement> preparing_;
  Statement* statement_ = nullptr;
  mariadb::ParamBinds binds_;
  ExecResult counts_;
  absl::Status result_;
  std::optional<mariadb::GuardedConnect> connect_;
  int rc_ = 0;
  my_bool freed_ = 0;
  bool here_ = false;           // its waits are on the calling thread
  bool driving_ = false;        // Carry() is on the stack
  std::optional<int> awaited_;  // what the library call in hand awaits, not yet waited for
  absl::AnyInvocable<int(int)> cont_;
  absl::AnyInvocable<void() &&> then_;
  uint64_t wait_ = 0;
  int armed_ = 0;
  std::optional<Finished> finished_;  // the call that ended, its callback not yet run
};

class MariaDbConnection final : public Connection {
 public:
  MariaDbConnection(std::string dsn, TlsFiles tls, asio::io_context& loop)
      : session_(std::make_shared<Session>(std::move(dsn), std::move(tls), loop)) {}

  void Open(Done done) override { session_->Open(std::move(done)); }
  void QueryRows(std::string_view sql, Args args, Visit visit, Done done) override {
    session_->Query(sql, args, std::move(visit), std::move(done));
  }
  absl::StatusOr<ExecResult> Run(std::string_view sql, Args args, const Visit& visit) override {
    return session_->Run(sql, args, visit);
  }
  absl::Status Command(std::string_view sql) override { return session_->Command(sql); }
  bool Broken() const override { return session_->Broken(); }
  bool Alive() override { return session_->Alive(); }
  void Abort() override { session_->Abort(); }

 private:
  std::shared_ptr<Session> session_;
};

class MariaDbConnector final : public Connector {
 public:
  MariaDbConnector(std::string dsn, TlsFiles tls, EventLoops& loops)
      : dsn_(std::move(dsn)), tls_(std::move(tls)), loops_(loops) {}

  std::unique_ptr<Connection> New() override {
    return std::make_unique<MariaDbConnection>(dsn_, tls_, loops_.Next());
  }

 private:
  const std::string dsn_;
  const TlsFiles tls_;
  EventLoops& loops_;
};

}  // namespace

std::unique_ptr<Connector> NewMariaDbConnector(std::string dsn, TlsFiles tls, EventLoops& loops) {
  return std::make_unique<MariaDbConnector>(std::move(dsn), std::move(tls), loops);
}

}  // namespace platform::sql
