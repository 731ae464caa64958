#include "support/testdb/testdb.hpp"

#include <mysql.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace tavrin::testdb {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

struct Closer {
  void operator()(MYSQL* mysql) const { mysql_close(mysql); }
};
using Handle = std::unique_ptr<MYSQL, Closer>;

absl::StatusOr<Handle> Open(const TestDb& db, const std::string& database) {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
  Handle mysql(mysql_init(nullptr));
  const mysql_protocol_type tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(mysql.get(), MYSQL_OPT_PROTOCOL, &tcp);
  mysql_optionsv(mysql.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (mysql_real_connect(mysql.get(), db.host.c_str(), db.user.c_str(), db.password.c_str(),
                         database.c_str(), db.port, nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
    return absl::UnavailableError(mysql_error(mysql.get()));
  }
  return mysql;
}

absl::Status RunAll(MYSQL* mysql, const std::string& sql) {
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
    return absl::UnknownError(mysql_error(mysql));
  }
  do {
    if (MYSQL_RES* result = mysql_store_result(mysql)) mysql_free_result(result);
  } while (mysql_next_result(mysql) == 0);
  if (mysql_errno(mysql) != 0) return absl::UnknownError(mysql_error(mysql));
  return absl::OkStatus();
}

}  // namespace

std::optional<TestDb> TestDb::FromEnv() {
  TestDb db;
  db.host = Env("TAVRIN_TEST_DB_HOST");
  const std::string port = Env("TAVRIN_TEST_DB_PORT");
  if (db.host.empty() || port.empty()) return std::nullopt;
  std::from_chars(port.data(), port.data() + port.size(), db.port);
  db.user = Env("TAVRIN_TEST_DB_USER");
  db.password = Env("TAVRIN_TEST_DB_PASSWORD");
  db.master = Env("TAVRIN_TEST_DB_MASTER");
  db.slave = Env("TAVRIN_TEST_DB_SLAVE");
  db.socket = Env("TAVRIN_TEST_DB_SOCKET");
  db.dir = Env("TAVRIN_TEST_DB_DIR");
  if (db.master.empty()) db.master = "tavrin_master";
  if (db.slave.empty()) db.slave = "tavrin_slave";
  return db;
}

std::string TestDb::Dsn(const std::string& database) const {
  return user + ":" + password + "@tcp(" + host + ":" + std::to_string(port) + ")/" + database;
}

absl::Status TestDb::Exec(const std::string& database, const std::string& sql) const {
  auto mysql = Open(*this, database);
  if (!mysql.ok()) return mysql.status();
  return RunAll(mysql->get(), sql);
}

absl::StatusOr<std::vector<std::vector<std::optional<std::string>>>> TestDb::Query(
    const std::string& database, const std::string& sql) const {
  auto mysql = Open(*this, database);
  if (!mysql.ok()) return mysql.status();
  if (mysql_real_query(mysql->get(), sql.data(), sql.size()) != 0) {
    return absl::UnknownError(mysql_error(mysql->get()));
  }
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_store_result(mysql->get()),
                                                          mysql_free_result);
  std::vector<std::vector<std::optional<std::string>>> rows;
  if (result == nullptr) return rows;
  const unsigned fields = mysql_num_fields(result.get());
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    auto& out = rows.emplace_back();
    for (unsigned i = 0; i < fields; ++i) {
      out.push_back(row[i] == nullptr
                        ? std::nullopt
                        : std::optional<std::string>(std::in_place, row[i], lengths[i]));
    }
  }
  return rows;
}

absl::StatusOr<int64_t> TestDb::QueryInt(const std::string& database,
                                         const std::string& sql) const {
  auto rows = Query(database, sql);
  if (!rows.ok()) return rows.status();
  if (rows->empty() || rows->front().empty() || !rows->front().front()) {
    return absl::NotFoundError("no value: " + sql);
  }
  const std::string& text = *rows->front().front();
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

absl::Status TestDb::Reset() const {
  for (const std::string& database : {master, slave}) {
    absl::Status status =
        Exec(database, "TRUNCATE TABLE user_course; TRUNCATE TABLE user_course_log; "
                 "TRUNCATE TABLE user_course_progress");
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

std::string SchemaSql() {
  std::ifstream file(TAVRIN_SCHEMA_FILE);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

absl::StatusOr<TestDb> TestDb::Isolated(const std::string& prefix) const {
  TestDb copy = *this;
  copy.master = prefix + "_master";
  copy.slave = prefix + "_slave";
  const std::string schema = SchemaSql();
  if (schema.empty()) return absl::NotFoundError("schema file " TAVRIN_SCHEMA_FILE " is empty");
  for (const std::string& database : {copy.master, copy.slave}) {
    absl::Status status = Exec("", "DROP DATABASE IF EXISTS `" + database + "`; CREATE DATABASE `" +
                                       database + "` CHARACTER SET utf8mb4");
    if (status.ok()) status = Exec(database, schema);
    if (!status.ok()) return status;
  }
  return copy;
}

absl::StatusOr<int64_t> TestDb::SessionsOn(const std::string& database) const {
  return QueryInt("", "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                          database + "' AND ID <> CONNECTION_ID()");
}

}  // namespace tavrin::testdb
