#include "platform/sql/mariadb.hpp"

#include <mysql.h>
#include <poll.h>

#include <cerrno>

#include "platform/sql/mariadb_session.hpp"

namespace platform::sql {
namespace {

using mariadb::Statement;

class MariaDbConnection final : public Connection {
 public:
  explicit MariaDbConnection(MYSQL* mysql) : mysql_(mysql) {}
  ~MariaDbConnection() override {
    cache_.Clear();
    mysql_close(mysql_);
  }

  absl::StatusOr<ExecResult> Exec(std::string_view sql, Args args) override {
    auto statement = Run(sql, args);
    if (!statement.ok()) return statement.status();
    MYSQL_STMT* stmt = (*statement)->stmt;
    ExecResult result{static_cast<int64_t>(mysql_stmt_affected_rows(stmt)),
                      static_cast<uint64_t>(mysql_stmt_insert_id(stmt))};
    if (!(*statement)->columns.empty()) mysql_stmt_free_result(stmt);
    return result;
  }

  absl::Status QueryRows(std::string_view sql, Args args, RowVisitor visit) override {
    auto statement = Run(sql, args);
    if (!statement.ok()) return statement.status();
    return FetchEach(**statement, visit);
  }

  absl::Status Command(std::string_view sql) override {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return errors_.Of(mysql_);
    return absl::OkStatus();
  }

  bool Broken() const override { return errors_.broken(); }

  bool Alive() override { return mariadb::IdleSessionAlive(mysql_, errors_); }

 private:
  absl::StatusOr<Statement*> Prepare(std::string_view sql) {
    if (Statement* cached = cache_.Find(sql)) return cached;
    auto statement = std::make_unique<Statement>();
    statement->stmt = mysql_stmt_init(mysql_);
    if (statement->stmt == nullptr) return errors_.Of(mysql_);
    if (mysql_stmt_prepare(statement->stmt, sql.data(), sql.size()) != 0) {
      return errors_.Of(statement->stmt);
    }
    statement->Describe();
    return cache_.Add(sql, std::move(statement));
  }

  absl::StatusOr<Statement*> Run(std::string_view sql, Args args) {
    auto prepared = Prepare(sql);
    if (!prepared.ok()) return prepared.status();
    Statement& s = **prepared;
    mariadb::ParamBinds binds;
    if (absl::Status bound = binds.Bind(s, args, errors_); !bound.ok()) return bound;
    if (mysql_stmt_execute(s.stmt) != 0) return errors_.Of(s.stmt);
    return &s;
  }

  absl::Status FetchEach(Statement& s, RowVisitor visit) {
    if (s.columns.empty()) return absl::OkStatus();
    absl::Status status = mariadb::BindResult(s, errors_);
    while (status.ok()) {
      const int rc = mysql_stmt_fetch(s.stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        status = errors_.Of(s.stmt);
        break;
      }
      mariadb::BoundRow row(s, errors_);
      visit(row);
      status = row.status();
    }
    mysql_stmt_free_result(s.stmt);
    return status;
  }

  MYSQL* mysql_;
  mariadb::StatementCache cache_;
  mariadb::SessionErrors errors_;
};

// Waits on the calling thread for the MYSQL_WAIT_* `events` and returns those that came.
int WaitFor(MYSQL* mysql, int events) {
  pollfd p{static_cast<int>(mysql_get_socket(mysql)), 0, 0};
  if (p.fd < 0) return events;  // no socket: the library has failed the call already
  if ((events & MYSQL_WAIT_READ) != 0) p.events |= POLLIN;
  if ((events & MYSQL_WAIT_WRITE) != 0) p.events |= POLLOUT;
  const int timeout = (events & MYSQL_WAIT_TIMEOUT) != 0
                          ? static_cast<int>(mysql_get_timeout_value_ms(mysql))
                          : -1;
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

class MariaDbConnector final : public Connector {
 public:
  MariaDbConnector(std::string dsn, TlsFiles tls) : dsn_(std::move(dsn)), tls_(std::move(tls)) {}

  absl::StatusOr<std::unique_ptr<Connection>> Connect() override {
    auto target = mariadb::NewSession(dsn_, tls_);
    if (!target.ok()) return target.status();
    MYSQL* mysql = target->mysql;
    // Through the non-blocking calls, waited for here, so that a server's greeting is seen
    // before the library answers it; the session's statements then block as usual.
    mysql_options(mysql, MYSQL_OPT_NONBLOCK, nullptr);
    mariadb::GuardedConnect connect(*target);
    for (int events = connect.Start(); events != 0;) {
      events = connect.Continue(WaitFor(mysql, events));
    }
    if (absl::Status result = connect.Result(); !result.ok()) {
      mysql_close(mysql);
      return result;
    }
    return std::make_unique<MariaDbConnection>(mysql);
  }

 private:
  const std::string dsn_;
  const TlsFiles tls_;
};

}  // namespace

std::unique_ptr<Connector> NewMariaDbConnector(std::string dsn, TlsFiles tls) {
  return std::make_unique<MariaDbConnector>(std::move(dsn), std::move(tls));
}

}  // namespace platform::sql
