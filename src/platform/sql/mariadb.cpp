#include "platform/sql/mariadb.hpp"

#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <mutex>
#include <unordered_map>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "platform/sql/dsn.hpp"
#include "platform/sql/session_options.hpp"

namespace platform::sql {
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

absl::Status MakeError(unsigned error, const char* sqlstate, const char* message) {
  if (error >= 2000 && error < 3000) return absl::UnavailableError(message);
  return absl::UnknownError(absl::StrFormat("Error %u (%s): %s", error, sqlstate, message));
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

  ~Statement() {
    if (stmt != nullptr) mysql_stmt_close(stmt);
  }
};

class MariaDbConnection final : public Connection {
 public:
  explicit MariaDbConnection(MYSQL* mysql) : mysql_(mysql) {}
  ~MariaDbConnection() override {
    cache_.clear();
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
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return SessionError();
    return absl::OkStatus();
  }

  bool Broken() const override { return broken_; }

  bool Alive() override {
    if (broken_) return false;
    pollfd fd{static_cast<int>(mysql_get_socket(mysql_)), POLLIN, 0};
    // An idle session has nothing to read: readable means closed by the server.
    return ::poll(&fd, 1, 0) == 0;
  }

 private:
  absl::Status SessionError() {
    const unsigned error = mysql_errno(mysql_);
    if (BreaksSession(error)) broken_ = true;
    return MakeError(error, mysql_sqlstate(mysql_), mysql_error(mysql_));
  }

  absl::Status StatementError(MYSQL_STMT* stmt) {
    const unsigned error = mysql_stmt_errno(stmt);
    if (BreaksSession(error)) broken_ = true;
    return MakeError(error, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  }

  absl::StatusOr<Statement*> Prepare(std::string_view sql) {
    if (auto it = cache_.find(sql); it != cache_.end()) return it->second.get();
    auto statement = std::make_unique<Statement>();
    statement->stmt = mysql_stmt_init(mysql_);
    if (statement->stmt == nullptr) return SessionError();
    if (mysql_stmt_prepare(statement->stmt, sql.data(), sql.size()) != 0) {
      return StatementError(statement->stmt);
    }
    statement->param_count = mysql_stmt_param_count(statement->stmt);
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(statement->stmt); meta != nullptr) {
      const unsigned count = mysql_num_fields(meta);
      const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      for (unsigned i = 0; i < count; ++i) statement->columns.push_back(KindOf(fields[i]));
      mysql_free_result(meta);
      PrepareResultBinds(*statement);
    }
    if (cache_.size() >= kMaxCachedStatements) cache_.clear();
    Statement* raw = statement.get();
    cache_.emplace(std::string(sql), std::move(statement));
    return raw;
  }

  static void PrepareResultBinds(Statement& s) {
    const size_t n = s.columns.size();
    s.result_binds.assign(n, MYSQL_BIND{});
    s.numbers.assign(n, 0);
    s.doubles.assign(n, 0);
    s.texts.assign(n, std::string());
    s.lengths.assign(n, 0);
    s.nulls.assign(n, 0);
    s.errors.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      MYSQL_BIND& bind = s.result_binds[i];
      bind.length = &s.lengths[i];
      bind.is_null = &s.nulls[i];
      bind.error = &s.errors[i];
      switch (s.columns[i]) {
        case ColumnKind::kSigned:
        case ColumnKind::kUnsigned:
          bind.buffer_type = MYSQL_TYPE_LONGLONG;
          bind.buffer = &s.numbers[i];
          bind.is_unsigned = s.columns[i] == ColumnKind::kUnsigned;
          break;
        case ColumnKind::kDouble:
          bind.buffer_type = MYSQL_TYPE_DOUBLE;
          bind.buffer = &s.doubles[i];
          break;
        case ColumnKind::kText:
          s.texts[i].resize(kInitialTextBuffer);
          bind.buffer_type = MYSQL_TYPE_STRING;
          bind.buffer = s.texts[i].data();
          bind.buffer_length = s.texts[i].size();
          break;
      }
    }
  }

  absl::StatusOr<Statement*> Run(std::string_view sql, Args args) {
    auto prepared = Prepare(sql);
    if (!prepared.ok()) return prepared.status();
    Statement& s = **prepared;
    if (args.size() != s.param_count) {
      return absl::InvalidArgumentError(
          absl::StrFormat("sql: expected %d arguments, got %d", s.param_count, args.size()));
    }
    static char empty_text = 0;
    std::vector<MYSQL_BIND> binds(args.size());
    std::vector<unsigned long> lengths(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& bind = binds[i];
      if (const auto* text = std::get_if<std::string_view>(&args[i])) {
        bind.buffer_type = MYSQL_TYPE_STRING;
        bind.buffer = text->empty() ? &empty_text : const_cast<char*>(text->data());
        lengths[i] = text->size();
        bind.buffer_length = text->size();
        bind.length = &lengths[i];
      } else {
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.is_unsigned = std::holds_alternative<uint64_t>(args[i]);
        bind.buffer =
            const_cast<void*>(std::visit([](const auto& v) -> const void* { return &v; }, args[i]));
      }
    }
    if (!binds.empty() && mysql_stmt_bind_param(s.stmt, binds.data()) != 0) {
      return StatementError(s.stmt);
    }
    if (mysql_stmt_execute(s.stmt) != 0) return StatementError(s.stmt);
    return &s;
  }

  absl::Status FetchEach(Statement& s, RowVisitor visit) {
    if (s.columns.empty()) return absl::OkStatus();
    absl::Status status;
    if (mysql_stmt_bind_result(s.stmt, s.result_binds.data()) != 0) {
      status = StatementError(s.stmt);
    }
    while (status.ok()) {
      const int rc = mysql_stmt_fetch(s.stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) {
        status = StatementError(s.stmt);
        break;
      }
      BoundRow row(*this, s);
      visit(row);
      status = row.status();
    }
    mysql_stmt_free_result(s.stmt);
    return status;
  }

  // The current row in the statement's result buffers.
  class BoundRow final : public RowView {
   public:
    BoundRow(MariaDbConnection& connection, Statement& s) : connection_(connection), s_(s) {}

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

    uint64_t Unsigned(size_t column) const override {
      return static_cast<uint64_t>(Signed(column));
    }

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
      // Longer than its buffer: fetched again in full.
      std::string full(length, '\0');
      MYSQL_BIND bind{};
      bind.buffer_type = MYSQL_TYPE_STRING;
      bind.buffer = full.data();
      bind.buffer_length = length;
      unsigned long fetched = 0;
      bind.length = &fetched;
      if (mysql_stmt_fetch_column(s_.stmt, &bind, static_cast<unsigned>(column), 0) != 0) {
        status_ = connection_.StatementError(s_.stmt);
        return {};
      }
      return full;
    }

    absl::Status status() const { return status_; }

   private:
    MariaDbConnection& connection_;
    Statement& s_;
    mutable absl::Status status_;
  };

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  MYSQL* mysql_;
  std::unordered_map<std::string, std::unique_ptr<Statement>, Hash, std::equal_to<>> cache_;
  bool broken_ = false;
};

class MariaDbConnector final : public Connector {
 public:
  MariaDbConnector(std::string dsn, TlsFiles tls) : dsn_(std::move(dsn)), tls_(std::move(tls)) {}

  absl::StatusOr<std::unique_ptr<Connection>> Connect() override {
    auto dsn = ParseDsn(dsn_);
    if (!dsn.ok()) return dsn.status();
    if (dsn->protocol != "tcp" && dsn->protocol != "unix") {
      return absl::InvalidArgumentError(absl::StrCat("unknown network ", dsn->protocol));
    }
    InitLibraryOnce();
    MYSQL* mysql = mysql_init(nullptr);
    if (mysql == nullptr) return absl::ResourceExhaustedError("mysql_init: out of memory");
    ApplySessionOptions(mysql, *dsn, tls_);
    const bool tcp = dsn->protocol == "tcp";
    const std::string host = tcp ? dsn->Host() : std::string("localhost");
    unsigned long flags = dsn->client_found_rows ? CLIENT_FOUND_ROWS : 0;
    if (mysql_real_connect(mysql, host.c_str(), dsn->user.c_str(), dsn->password.c_str(),
                           dsn->database.c_str(), tcp ? dsn->Port() : 0,
                           tcp ? nullptr : dsn->address.c_str(), flags) == nullptr) {
      absl::Status error = MakeError(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
      mysql_close(mysql);
      return error;
    }
    if (absl::Status tls = CheckSessionTls(mysql, *dsn); !tls.ok()) {
      mysql_close(mysql);
      return tls;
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
