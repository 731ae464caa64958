#include "platform/sql/mariadb_session.hpp"

#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>

#include <mutex>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "platform/sql/dsn.hpp"
#include "platform/sql/session_options.hpp"

namespace platform::sql::mariadb {
namespace {

// Prepared statements kept per session; past this many the cache starts over.
constexpr size_t kMaxCachedStatements = 64;
constexpr unsigned long kInitialTextBuffer = 128;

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

}  // namespace

Statement::~Statement() {
  if (stmt != nullptr) mysql_stmt_close(stmt);
}

void Statement::Describe() {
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

// The server's answers that say "not now": it refuses a connection (too many, out of
// threads or memory, a user's limit), or it is shutting down or ended the session.
bool ServerBusy(unsigned error) {
  switch (error) {
    case ER_CON_COUNT_ERROR:
    case ER_OUT_OF_RESOURCES:
    case ER_SERVER_SHUTDOWN:
    case ER_CANT_CREATE_THREAD:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_USER_LIMIT_REACHED:
    case ER_CONNECTION_KILLED:
      return true;
    default:
      return false;
  }
}

absl::Status MakeError(unsigned error, const char* sqlstate, const char* message) {
  if (error >= 2000 && error < 3000) return absl::UnavailableError(message);
  std::string text = absl::StrFormat("Error %u (%s): %s", error, sqlstate, message);
  if (ServerBusy(error)) return absl::UnavailableError(text);
  return absl::UnknownError(text);
}

absl::Status SessionErrors::Of(MYSQL* mysql) {
  const unsigned error = mysql_errno(mysql);
  if (BreaksSession(error)) broken_ = true;
  return MakeError(error, mysql_sqlstate(mysql), mysql_error(mysql));
}

absl::Status SessionErrors::Of(MYSQL_STMT* stmt) {
  const unsigned error = mysql_stmt_errno(stmt);
  if (BreaksSession(error)) broken_ = true;
  return MakeError(error, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

Statement* StatementCache::Find(std::string_view sql) {
  const auto it = statements_.find(sql);
  return it == statements_.end() ? nullptr : it->second.get();
}

Statement* StatementCache::Add(std::string_view sql, std::unique_ptr<Statement> statement) {
  if (statements_.size() >= kMaxCachedStatements) statements_.clear();
  Statement* raw = statement.get();
  statements_.emplace(std::string(sql), std::move(statement));
  return raw;
}

absl::Status ParamBinds::Bind(Statement& s, Args args, SessionErrors& errors) {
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

absl::Status BindResult(Statement& s, SessionErrors& errors) {
  if (mysql_stmt_bind_result(s.stmt, s.result_binds.data()) != 0) return errors.Of(s.stmt);
  return absl::OkStatus();
}

Value BoundRow::Get(size_t column) const {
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

uint64_t BoundRow::Unsigned(size_t column) const { return static_cast<uint64_t>(Signed(column)); }

int64_t BoundRow::Signed(size_t column) const {
  if (s_.nulls[column]) return 0;
  const ColumnKind kind = s_.columns[column];
  if (kind == ColumnKind::kSigned || kind == ColumnKind::kUnsigned) return s_.numbers[column];
  return AsSigned(Get(column));
}

std::string BoundRow::Text(size_t column) const {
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
  const absl::Status error = MakeError(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
  return absl::Status(error.code(), dsn.Masked(std::string(error.message())));
}

Greeting ReadGreeting(std::string_view bytes) {
  constexpr size_t kHeader = 4;  // 3-byte payload length, sequence number
  constexpr uint8_t kProtocol = 10;
  // After the version text's NUL: thread id (4), scramble (8), filler (1), capabilities (2).
  constexpr size_t kToCapabilities = 4 + 8 + 1;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.size() < kHeader + 1) return Greeting::kPartial;
  const size_t end = kHeader + (byte(0) | byte(1) << 8 | byte(2) << 16);
  if (byte(kHeader) != kProtocol) return Greeting::kOther;
  const std::string_view packet = bytes.substr(0, end);
  const size_t nul = packet.find('\0', kHeader + 1);
  if (nul == std::string_view::npos) {
    return bytes.size() < end ? Greeting::kPartial : Greeting::kOther;
  }
  const size_t flags = nul + 1 + kToCapabilities;
  if (flags + 2 > end) return Greeting::kOther;
  if (bytes.size() < flags + 2) return Greeting::kPartial;
  const unsigned capabilities = byte(flags) | byte(flags + 1) << 8;
  return (capabilities & CLIENT_SSL) != 0 ? Greeting::kWithTls : Greeting::kWithoutTls;
}

GuardedConnect::GuardedConnect(const ConnectTarget& target)
    : target_(target), pending_(TlsRequired(target.dsn)) {}

int GuardedConnect::Start() {
  const ConnectTarget& t = target_;
  awaited_ = mysql_real_connect_start(&connected_, t.mysql, t.host.c_str(), t.user.c_str(),
                                      t.password.c_str(), t.database.c_str(), t.port,
                                      t.socket.empty() ? nullptr : t.socket.c_str(), t.flags);
  return awaited_;
}

int GuardedConnect::Continue(int ready) {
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

int GuardedConnect::Library(int ready) {
  awaited_ = mysql_real_connect_cont(&connected_, target_.mysql, ready);
  return awaited_;
}

absl::Status GuardedConnect::Result() const {
  if (refused_) return NoServerTlsError();
  if (connected_ == nullptr) return ConnectError(target_.mysql, target_.dsn);
  return CheckSessionTls(target_.mysql, target_.dsn);
}

bool IdleSessionAlive(MYSQL* mysql, const SessionErrors& errors) {
  if (errors.broken() || mysql == nullptr) return false;
  pollfd fd{static_cast<int>(mysql_get_socket(mysql)), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 0;
}

}  // namespace platform::sql::mariadb
