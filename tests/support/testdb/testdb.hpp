#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace tavrin::testdb {

// The test database started by scripts/testdb.sh, described by the
// TAVRIN_TEST_DB_* variables it prints; two databases stand for master and slave.
struct TestDb {
  std::string host;
  unsigned port = 0;
  std::string user;
  std::string password;
  std::string master;  // database names
  std::string slave;
  std::string socket;
  std::string dir;

  // Empty when TAVRIN_TEST_DB_HOST/PORT are not set (integration tests then skip).
  static std::optional<TestDb> FromEnv();

  // user:password@tcp(host:port)/database
  std::string Dsn(const std::string& database) const;
  std::string MasterDsn() const { return Dsn(master); }
  std::string SlaveDsn() const { return Dsn(slave); }

  // Raw SQL for set-up and checks, on a connection of its own (several
  // statements separated by ";" are allowed).
  absl::Status Exec(const std::string& database, const std::string& sql) const;
  // Rows as texts; NULL is std::nullopt.
  absl::StatusOr<std::vector<std::vector<std::optional<std::string>>>> Query(
      const std::string& database, const std::string& sql) const;
  // The first column of the first row as a number.
  absl::StatusOr<int64_t> QueryInt(const std::string& database, const std::string& sql) const;

  // Empties user_course and user_course_log in both databases, ids restarting at 1.
  absl::Status Reset() const;

  // A copy whose master and slave are the fresh databases <prefix>_master and
  // <prefix>_slave (dropped first if present) with the schema loaded: tests that
  // run beside others in the same server use one prefix each.
  absl::StatusOr<TestDb> Isolated(const std::string& prefix) const;

  // The server's live sessions on `database` (from the process list).
  absl::StatusOr<int64_t> SessionsOn(const std::string& database) const;
};

// The schema file of both tables.
std::string SchemaSql();

}  // namespace tavrin::testdb

// In a TEST body: binds `name` to the test database or skips the test.
#define TAVRIN_TEST_DB_OR_SKIP(name)                           \
  auto name##_env = ::tavrin::testdb::TestDb::FromEnv();       \
  if (!name##_env) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set"; \
  const ::tavrin::testdb::TestDb& name = *name##_env
