#pragma once

// The parts of a MariaDB session that do not wait on the server: connect settings, error
// texts, the prepared-statement cache, argument binding, row reading and the guarded connect.

#include <mysql.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/sql/dsn.hpp"
#include "platform/sql/tls_files.hpp"
#include "platform/sql/value.hpp"

namespace platform::sql::mariadb {

enum class ColumnKind { kSigned, kUnsigned, kDouble, kText };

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
  ~Statement();

  // After a successful prepare: the parameter count and the result columns with their
  // buffers, read from the statement's metadata (no round trip).
  void Describe();
};

// The failures of one session. A client-side failure (lost link, protocol out of sync) or
// the server's "connection is going away" leaves the session unusable: it is then broken.
class SessionErrors {
 public:
  absl::Status Of(MYSQL* mysql);
  absl::Status Of(MYSQL_STMT* stmt);
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

 private:
  bool broken_ = false;
};

// The error of a failed call: client errors are Unavailable with the library's text, server
// errors "Error <n> (<sqlstate>): <text>".
absl::Status MakeError(unsigned error, const char* sqlstate, const char* message);

// The error of a failed connect, which may quote the host or the database: masked as the
// DSN says, so that no part of a password shows.
absl::Status ConnectError(MYSQL* mysql, const Dsn& dsn);

// Prepared statements of one session by their text; past a limit the cache starts over.
class StatementCache {
 public:
  Statement* Find(std::string_view sql);
  Statement* Add(std::string_view sql, std::unique_ptr<Statement> statement);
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
  absl::Status Bind(Statement& s, Args args, SessionErrors& errors);

 private:
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
};

// The current row in a statement's result buffers, read in place.
class BoundRow final : public RowView {
 public:
  BoundRow(Statement& s, SessionErrors& errors) : s_(s), errors_(errors) {}

  size_t size() const override { return s_.columns.size(); }
  Value Get(size_t column) const override;
  uint64_t Unsigned(size_t column) const override;
  int64_t Signed(size_t column) const override;
  std::string Text(size_t column) const override;

  // A failure to read a column longer than its buffer, if any.
  absl::Status status() const { return status_; }

 private:
  Statement& s_;
  SessionErrors& errors_;
  mutable absl::Status status_;
};

// Binds the result buffers before the first fetch.
absl::Status BindResult(Statement& s, SessionErrors& errors);

// Whether an idle, unbroken session is still usable: it has nothing to read, so a readable
// socket means the server closed it.
bool IdleSessionAlive(MYSQL* mysql, const SessionErrors& errors);

// A session handle with the DSN's options set, and the arguments of its connect.
struct ConnectTarget {
  MYSQL* mysql = nullptr;  // the caller closes it
  Dsn dsn;
  std::string host;
  std::string user;
  std::string password;
  std::string database;
  unsigned port = 0;
  std::string socket;  // empty for tcp
  unsigned long flags = 0;
};
absl::StatusOr<ConnectTarget> NewSession(const std::string& dsn, const TlsFiles& tls);

// What the bytes a server has sent so far say of TLS. The server speaks first, with a
// handshake v10 packet whose capability flags include CLIENT_SSL when it can switch to TLS;
// kPartial: those flags have not all come in yet; kOther: the bytes are no such packet (an
// error packet, say), which the client library is left to report.
enum class Greeting { kPartial, kWithTls, kWithoutTls, kOther };
Greeting ReadGreeting(std::string_view bytes);

// A connect through the non-blocking calls, on a handle with MYSQL_OPT_NONBLOCK set. When
// the DSN requires TLS it holds the client library back until the server's greeting is in,
// and ends the connect, before the library answers with the login (user, password hash),
// if the greeting offers no TLS: the library refuses such a server only after the login.
class GuardedConnect {
 public:
  explicit GuardedConnect(const ConnectTarget& target);
  GuardedConnect(const GuardedConnect&) = delete;
  GuardedConnect& operator=(const GuardedConnect&) = delete;

  // Start, then Continue with the events that came, until either returns 0; meanwhile they
  // return the MYSQL_WAIT_* events to wait for on the session's socket.
  int Start();
  int Continue(int ready);

  bool connected() const { return connected_ != nullptr; }
  // Once ended: OK, or why the session cannot be used.
  absl::Status Result() const;

 private:
  int Library(int ready);

  const ConnectTarget& target_;
  MYSQL* connected_ = nullptr;
  int awaited_ = 0;  // what the library waits for
  bool pending_;     // the greeting is still to be read
  bool refused_ = false;
};

}  // namespace platform::sql::mariadb
