#include "platform/sql/mariadb.hpp"

#include <fcntl.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "platform/sql/dsn.hpp"
#include "platform/sql/mariadb_session.hpp"
#include "platform/sql/session_options.hpp"

namespace platform::sql {
namespace {

using mariadb::Greeting;
using mariadb::ReadGreeting;

// Prepared statements kept per session; past this many the cache starts over.
constexpr size_t kMaxCachedStatements = 64;
constexpr unsigned long kInitialTextBuffer = 128;

// ---- The parts of a session that do not wait on the server.

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Client-side failures (lost link, protocol out of sync) and the server's own
// "connection is going away" errors leave the session unusable.
bool BreaksSession(unsigned error) {
  return (error >= 2000 && error < 3000) || error == ER_CONNECTION_KILLED ||
         error == ER_SERVER_SHUTDOWN;
}

enum class ColumnKind { kSigned, kUnsigned, kDouble, kText };

ColumnKind KindOf(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (field.flags & UNSIGNED_FLAG) != 0 ? ColumnKind::kUnsigned : ColumnKind::kSigned;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return ColumnKind::kDouble;
    default:
      return ColumnKind::kText;
  }
}

// A prepared statement with its reusable bind buffers.
struct Statement {
  MYSQL_STMT* stmt = nullptr;
  unsigned long param_count = 0;
  std::vector<ColumnKind> columns;
  // Result buffers, one per column.
  std::vector<MYSQL_BIND> result_binds;
  std::vector<int64_t> numbers;
  std::vector<double> doubles;
  std::vector<std::string> texts;
  std::vector<unsigned long> lengths;
  std::vector<my_bool> nulls;
  std::vector<my_bool> errors;

  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() {
    if (stmt != nullptr) mysql_stmt_close(stmt);
  }

  // After a successful prepare: the parameter count and the result columns with their
  // buffers, read from the statement's metadata (no round trip).
  void Describe() {
    param_count = mysql_stmt_param_count(stmt);
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (meta == nullptr) return;
    const unsigned count = mysql_num_fields(meta);
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < count; ++i) columns.push_back(KindOf(fields[i]));
    mysql_free_result(meta);

    const size_t n = columns.size();
    result_binds.assign(n, MYSQL_BIND{});
    numbers.assign(n, 0);
    doubles.assign(n, 0);
    texts.assign(n, std::string());
    lengths.assign(n, 0);
    nulls.assign(n, 0);
    errors.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& bind = result_binds[i];
      bind.length = &lengths[i];
      bind.is_null = &nulls[i];
      bind.error = &errors[i];
      switch (columns[i]) {
        case ColumnKind::kSigned:
        case ColumnKind::kUnsigned:
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &numbers[i];
          bind.is_unsigned = columns[i] == ColumnKind::kUnsigned;
          break;
        case ColumnKind::kDouble:
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &doubles[i];
          break;
        case ColumnKind::kText:
          texts[i].resize(kInitialTextBuffer);
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = texts[i].data();
          bind.buffer_length = texts[i].size();
          break;
      }
    }
  }
};

// The failures of one session. A client-side failure (lost link, protocol out of sync) or
// the server's "connection is going away" leaves the session unusable: it is then broken.
class SessionErrors {
 public:
  absl::Status Of(MYSQL* mysql) {
    return Record(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
  }
  absl::Status Of(MYSQL_STMT* stmt) {
    return Record(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  }
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

 private:
  absl::Status Record(unsigned error, const char* sqlstate, const char* message) {
    if (BreaksSession(error)) broken_ = true;
    return mariadb::MakeError(error, sqlstate, message);
  }
  bool broken_ = false;
};

// Prepared statements of one session by their text; past a limit the cache starts over.
class StatementCache {
 public:
  Statement* Find(std::string_view sql) {
    const auto it = statements_.find(sql);
    return it == statements_.end() ? nullptr : it->second.get();
  }
  Statement* Add(std::string_view sql, std::unique_ptr<Statement> statement) {
    if (statements_.size() >= kMaxCachedStatements) statements_.clear();
    Statement* raw = statement.get();
    statements_.emplace(std::string(sql), std::move(statement));
    return raw;
  }
  void Clear() { statements_.clear(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::unique_ptr<Statement>, Hash, std::equal_to<>> statements_;
};

// The argument buffers of one execution; they must live until the statement has been sent.
class ParamBinds {
 public:
  // Binds `args` to the statement: an InvalidArgument error when the count differs.
  absl::Status Bind(Statement& s, Args args, SessionErrors& errors) {
    if (args.size() != s.param_count) {
      return absl::InvalidArgumentError(
          absl::StrFormat("sql: expected %d arguments, got %d", s.param_count, args.size()));
    }
    static char empty_text = 0;
    binds_.assign(args.size(), MYSQL_BIND{});
    lengths_.assign(args.size(), 0);
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& bind = binds_[i];
      if (const auto* text = std::get_if<std::string_view>(&args[i])) {
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = text->empty() ? &empty_text : const_cast<char*>(text->data());
        lengths_[i] = text->size();
        bind.buffer_length = text->size();
        bind.length = &lengths_[i];
      } else {
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.is_unsigned = std::holds_alternative<uint64_t>(args[i]);
        bind.buffer =
            const_cast<void*>(std::visit([](const auto& v) -> const void* { return &v; }, args[i]));
      }
    }
    if (!binds_.empty() && mysql_stmt_bind_param(s.stmt, binds_.data()) != 0) {
      return errors.Of(s.stmt);
    }
    return absl::OkStatus();
  }

 private:
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
};

// Binds the result buffers before the first fetch.
absl::Status BindResult(Statement& s, SessionErrors& errors) {
  if (mysql_stmt_bind_result(s.stmt, s.result_binds.data()) != 0) return errors.Of(s.stmt);
  return absl::OkStatus();
}

// The current row in a statement's result buffers, read in place.
class BoundRow final : public RowView {
 public:
  BoundRow(Statement& s, SessionErrors& errors) : s_(s), errors_(errors) {}

  size_t size() const override { return s_.columns.size(); }
  Value Get(size_t column) const override {
    if (s_.nulls[column]) return std::monostate{};
    switch (s_.columns[column]) {
      case ColumnKind::kSigned:
        return s_.numbers[column];
      case ColumnKind::kUnsigned:
        return static_cast<uint64_t>(s_.numbers[column]);
      case ColumnKind::kDouble:
        return s_.doubles[column];
      case ColumnKind::kText:
        break;
    }
    return Text(column);
  }

  uint64_t Unsigned(size_t column) const override { return static_cast<uint64_t>(Signed(column)); }

  int64_t Signed(size_t column) const override {
    if (s_.nulls[column]) return 0;
    const ColumnKind kind = s_.columns[column];
    if (kind == ColumnKind::kSigned || kind == ColumnKind::kUnsigned) return s_.numbers[column];
    return AsSigned(Get(column));
  }

  std::string Text(size_t column) const override {
    if (s_.nulls[column]) return {};
    if (s_.columns[column] != ColumnKind::kText) return AsText(Get(column));
    const unsigned long length = s_.lengths[column];
    if (length <= s_.texts[column].size()) return std::string(s_.texts[column].data(), length);
    // Longer than its buffer: read again in full from the fetched row (no round trip).
    std::string full(length, '\0');
    MYSQL_BIND bind{};
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = full.data();
    bind.buffer_length = length;
    unsigned long fetched = 0;
    bind.length = &fetched;
    if (mysql_stmt_fetch_column(s_.stmt, &bind, static_cast<unsigned>(column), 0) != 0) {
      status_ = errors_.Of(s_.stmt);
      return {};
    }
    return full;
  }

  // A failure to read a column longer than its buffer, if any.
  absl::Status status() const { return status_; }

 private:
  Statement& s_;
  SessionErrors& errors_;
  mutable absl::Status status_;
};

// Whether an idle, unbroken session is still usable: it has nothing to read, so a readable
// socket means the server closed it.
bool IdleSessionAlive(MYSQL* mysql, const SessionErrors& errors) {
  if (errors.broken() || mysql == nullptr) return false;
  pollfd fd{static_cast<int>(mysql_get_socket(mysql)), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 0;
}

// A session handle with the DSN's options set, and the arguments of its connect.
struct ConnectTarget {
  MYSQL* mysql = nullptr;  // the session closes it
  Dsn dsn;
  std::string host;
  std::string user;
  std::string password;
  std::string database;
  unsigned port = 0;
  std::string socket;  // empty for tcp
  unsigned long flags = 0;
};

absl::StatusOr<ConnectTarget> NewSession(const std::string& text, const TlsFiles& tls) {
  auto dsn = ParseDsn(text);
  if (!dsn.ok()) return dsn.status();
  if (dsn->protocol != "tcp" && dsn->protocol != "unix") {
    return absl::InvalidArgumentError(dsn->Masked(absl::StrCat("unknown network ", dsn->protocol)));
  }
  InitLibraryOnce();
  ConnectTarget target;
  target.mysql = mysql_init(nullptr);
  if (target.mysql == nullptr) return absl::ResourceExhaustedError("mysql_init: out of memory");
  ApplySessionOptions(target.mysql, *dsn, tls);
  const bool tcp = dsn->protocol == "tcp";
  target.host = tcp ? dsn->Host() : std::string("localhost");
  target.user = dsn->user;
  target.password = dsn->password;
  target.database = dsn->database;
  target.port = tcp ? dsn->Port() : 0;
  if (!tcp) target.socket = dsn->address;
  target.flags = dsn->client_found_rows ? CLIENT_FOUND_ROWS : 0;
  target.dsn = *std::move(dsn);
  return target;
}

absl::Status ConnectError(MYSQL* mysql, const Dsn& dsn) {
  const absl::Status error =
      mariadb::MakeError(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
  return absl::Status(error.code(), dsn.Masked(std::string(error.message())));
}

// Enough for any greeting's capability flags: they follow the server's version text.
constexpr size_t kGreetingPeek = 512;

// The greeting as far as it is in the socket, left there for the library to read.
Greeting PeekGreeting(my_socket socket) {
  const int fd = static_cast<int>(socket);
  if (fd < 0) return Greeting::kOther;  // the library has failed the connect already
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return Greeting::kPartial;
  if ((p.revents & (POLLERR | POLLNVAL)) != 0) return Greeting::kOther;
  if ((p.revents & POLLIN) == 0) return Greeting::kPartial;
  std::array<char, kGreetingPeek> bytes;
  const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return Greeting::kOther;
  const Greeting greeting = ReadGreeting(std::string_view(bytes.data(), static_cast<size_t>(n)));
  // No more will come: the peer has closed, or the version text is beyond reason.
  const bool ended = (p.revents & (POLLRDHUP | POLLHUP)) != 0 || n == ssize_t{kGreetingPeek};
  return greeting == Greeting::kPartial && ended ? Greeting::kOther : greeting;
}

// A connect through the non-blocking calls, on a handle with MYSQL_OPT_NONBLOCK set. When
// the DSN requires TLS it holds the client library back until the server's greeting is in,
// and ends the connect, before the library answers with the login (user, password hash),
// if the greeting offers no TLS: the library refuses such a server only after the login.
class GuardedConnect {
 public:
  explicit GuardedConnect(const ConnectTarget& target)
      : target_(target), pending_(TlsRequired(target.dsn)) {}
  GuardedConnect(const GuardedConnect&) = delete;
  GuardedConnect& operator=(const GuardedConnect&) = delete;

  // Start, then Continue with the events that came, until either returns 0; meanwhile they
  // return the MYSQL_WAIT_* events to wait for on the session's socket.
  int Start() {
    const ConnectTarget& t = target_;
    awaited_ = mysql_real_connect_start(&connected_, t.mysql, t.host.c_str(), t.user.c_str(),
                                        t.password.c_str(), t.database.c_str(), t.port,
                                        t.socket.empty() ? nullptr : t.socket.c_str(), t.flags);
    return awaited_;
  }
  int Continue(int ready) {
    if (!pending_ || (ready & MYSQL_WAIT_TIMEOUT) != 0) return Library(ready);
    switch (PeekGreeting(mysql_get_socket(target_.mysql))) {
      case Greeting::kPartial:
        return MYSQL_WAIT_READ | (awaited_ & MYSQL_WAIT_TIMEOUT);
      case Greeting::kWithoutTls:
        pending_ = false;
        refused_ = true;
        // A wait that timed out fails the connect with nothing sent.
        return Library(MYSQL_WAIT_TIMEOUT);
      case Greeting::kWithTls:
      case Greeting::kOther:
        break;
    }
    pending_ = false;
    // The socket is now ready for what the library waited for, whatever woke this call.
    const int socket_events = awaited_ & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE);
    return Library(socket_events != 0 ? socket_events : ready);
  }

  bool connected() const { return connected_ != nullptr; }
  // Once ended: OK, or why the session cannot be used.
  absl::Status Result() const {
    if (refused_) return NoServerTlsError();
    if (connected_ == nullptr) return ConnectError(target_.mysql, target_.dsn);
    return CheckSessionTls(target_.mysql, target_.dsn);
  }

 private:
  int Library(int ready) {
    awaited_ = mysql_real_connect_cont(&connected_, target_.mysql, ready);
    return awaited_;
  }

  const ConnectTarget& target_;
  MYSQL* connected_ = nullptr;
  int awaited_ = 0;  // what the library waits for
  bool pending_;     // the greeting is still to be read
  bool refused_ = false;
};

// ---- The session.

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
    Drive(
        [&] {
          StartQuery(sql, args, visit, [&status](absl::Status s) { status = std::move(s); });
          counts = counts_;
        },
        /*here=*/true);
    if (!status.ok()) return status;
    return counts;
  }

  absl::Status Command(std::string_view sql) {
    absl::Status status;
    Drive([&] { StartCommand(sql, [&status](absl::Status s) { status = std::move(s); }); },
          /*here=*/true);
    return status;
  }

  void Post(absl::AnyInvocable<void() &&> task) {
    asio::post(strand_, [self = shared_from_this(), task = std::move(task)]() mutable {
      std::move(task)();
    });
  }

  bool Broken() const { return errors_.broken(); }

  bool Alive() { return IdleSessionAlive(mysql_, errors_); }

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
  // `here`: the call's waits are on this thread, so it ends within the step.
  template <typename Step>
  void Drive(Step step, bool here = false) {
    std::optional<Finished> ended;
    {
      std::lock_guard lock(mutex_);
      here_ = here;
      step();
      here_ = false;
      ended.swap(finished_);
    }
    if (ended) std::move(ended->done)(std::move(ended->status));  // may start the next one
  }

  void StartOpen(Connection::Done done) {
    done_ = std::move(done);
    // Aborted (the pool stopped) before its open came to the loop: nothing starts.
    if (errors_.broken()) return Finish(absl::UnavailableError("sql: connection is closed"));
    auto target = NewSession(dsn_, tls_);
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
          if (absl::Status bound = BindResult(*statement_, errors_); !bound.ok()) {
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
          BoundRow row(*statement_, errors_);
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
  ConnectTarget target_;
  StatementCache cache_;
  SessionErrors errors_;

  // The call in progress.
  Connection::Done done_;
  Connection::Visit visit_;
  Args args_;
  std::string_view sql_;
  std::unique_ptr<Statement> preparing_;
  Statement* statement_ = nullptr;
  ParamBinds binds_;
  ExecResult counts_;
  absl::Status result_;
  std::optional<GuardedConnect> connect_;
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
