// Sessions over TLS against a MariaDB of its own that refuses plaintext
// (require_secure_transport=ON), with a CA and certificates made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/mysql/engine_group.hpp"
#include "common/mysql/named_lock.hpp"
#include "platform/sql/event_loops.hpp"
#include "platform/sql/mariadb.hpp"
#include "platform/sql/pool.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin::mysql {
namespace {

using testing::ContainsRegex;
using testing::StartsWith;

constexpr char kCipherSql[] =
    "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
    "WHERE VARIABLE_NAME = 'Ssl_cipher'";

int Script(const std::string& arguments) {
  const std::string command = std::string(TAVRIN_TLS_MARIADB_SCRIPT) + " " + arguments +
                              " >/tmp/tavrin-tls-mariadb.log 2>&1";
  return std::system(command.c_str());
}

// The cipher of a session of `pool`: empty for plaintext.
absl::StatusOr<std::string> Cipher(platform::sql::Pool& pool) {
  auto rows = pool.Query(kCipherSql);
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::string();
  return platform::sql::AsText((*rows)[0][0]);
}

class TlsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    plain_ = tavrin::testdb::TestDb::FromEnv();
    if (!plain_) return;
    const char* port_text = std::getenv("TAVRIN_TEST_DB_TLS_PORT");
    port_ = port_text != nullptr ? std::atoi(port_text) : plain_->port + 1;
    dir_ = "/tmp/tavrin-tls-" + std::to_string(port_);
    started_ = Script("start " + dir_ + " " + std::to_string(port_)) == 0;
  }
  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    Script("stop " + dir_);
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    if (!plain_) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
    ASSERT_TRUE(started_) << "the TLS server did not start; see /tmp/tavrin-tls-mariadb.log";
  }

  static std::string Cert(const std::string& name) { return dir_ + "/certs/" + name; }
  static std::string TlsDsn(const std::string& user, const std::string& params) {
    return user + ":tavrin-test@tcp(127.0.0.1:" + std::to_string(port_) + ")/tavrin_tls" + params;
  }

  static inline std::optional<tavrin::testdb::TestDb> plain_;
  platform::sql::EventLoops loops_{1};
  static inline unsigned port_ = 0;
  static inline std::string dir_;
  static inline bool started_ = false;
};

struct SessionCase {
  std::string name;
  std::string user;           // of the TLS server
  std::string params;         // after the database name
  std::string ca, cert, key;  // names inside the certificate folder
  std::string error;          // empty: connects with a cipher
};

TEST_F(TlsTest, SessionsAgainstAServerThatRequiresTls) {
  const std::string kVerifyFailed = "TLS/SSL error: self-signed certificate in certificate chain";
  for (const SessionCase& c : {
           SessionCase{"verified with the right CA", "tavrin", "?tls=true", "ca.pem", "", "", ""},
           SessionCase{"verified with another CA", "tavrin", "?tls=true", "other-ca.pem", "", "",
                       kVerifyFailed},
           SessionCase{
               "verified with the system's CAs", "tavrin", "?tls=true", {}, {}, {}, kVerifyFailed},
           SessionCase{"no tls", "tavrin", "", "ca.pem", "", "", "Access denied for user 'tavrin'"},
           SessionCase{
               "tls=false", "tavrin", "?tls=false", {}, {}, {}, "Access denied for user 'tavrin'"},
           SessionCase{"skip-verify ignores the CA", "tavrin", "?tls=skip-verify", "other-ca.pem",
                       "", "", ""},
           SessionCase{"preferred", "tavrin", "?tls=preferred", {}, {}, {}, ""},
           SessionCase{"certificate user, certificate given", "tavrin_x509", "?tls=true", "ca.pem",
                       "client.pem", "client.key", ""},
           SessionCase{"certificate user, no certificate", "tavrin_x509", "?tls=true", "ca.pem", "",
                       "", "Access denied for user 'tavrin_x509'"},
           SessionCase{"certificate user, certificate of another CA", "tavrin_x509",
                       "?tls=skip-verify", "", "other-client.pem", "other-client.key",
                       "unknown ca|Lost connection"},  // as the server's alert arrives
       }) {
    SCOPED_TRACE(c.name);
    platform::sql::TlsFiles files;
    for (auto [from, to] : {std::pair{&c.ca, &files.ca_file}, std::pair{&c.cert, &files.cert_file},
                            std::pair{&c.key, &files.key_file}}) {
      if (!from->empty()) *to = Cert(*from);
    }
    platform::sql::Pool pool(
        platform::sql::NewMariaDbConnector(TlsDsn(c.user, c.params), files, loops_),
        {.max_open = 2, .max_idle = 1}, loops_.Next());
    auto cipher = Cipher(pool);
    if (c.error.empty()) {
      ASSERT_TRUE(cipher.ok()) << cipher.status();
      EXPECT_THAT(*cipher, StartsWith("TLS_"));
    } else {
      EXPECT_THAT(std::string(cipher.status().message()), ContainsRegex(c.error));
    }
  }
}

TEST_F(TlsTest, AServerWithoutTlsIsRefusedUnlessTlsIsOnlyPreferred) {
  struct Case {
    std::string params, error;
  };
  for (const Case& c : {
           Case{"?tls=preferred", ""},
           Case{"?tls=skip-verify", "TLS requested but server does not support TLS"},
           Case{"?tls=true", "TLS requested but server does not support TLS"},
       }) {
    SCOPED_TRACE(c.params);
    platform::sql::Pool pool(platform::sql::NewMariaDbConnector(plain_->MasterDsn() + c.params,
                                                                {Cert("ca.pem"), "", ""}, loops_),
                             {.max_open = 1, .max_idle = 1}, loops_.Next());
    auto cipher = Cipher(pool);
    if (c.error.empty()) {
      ASSERT_TRUE(cipher.ok()) << cipher.status();
      EXPECT_EQ(*cipher, "");
    } else {
      EXPECT_EQ(cipher.status().message(), c.error);
    }
  }
}

// Both engines, every connection of a pool and the named lock's carry the TLS settings.
TEST_F(TlsTest, EveryConnectionOfBothEnginesIsEncrypted) {
  EngineSettings settings;
  settings.master_dsn = TlsDsn("tavrin_x509", "?tls=true");
  settings.slave_dsn = TlsDsn("tavrin_x509", "?tls=true");
  settings.tls = {Cert("ca.pem"), Cert("client.pem"), Cert("client.key")};
  auto group = EngineGroup::Create(settings);
  EXPECT_THAT(Cipher(group->Slave()).value_or("failed"), StartsWith("TLS_"));
  auto lock = NamedLock::Acquire(*group, "tls-test-lock", 1);
  ASSERT_TRUE(lock.ok()) << lock.status();
  auto locked = lock->Session().Query(kCipherSql);
  ASSERT_TRUE(locked.ok()) << locked.status();
  EXPECT_THAT(platform::sql::AsText((*locked)[0][0]), StartsWith("TLS_"));
  // The lock holds one master connection, so this statement opens a second one.
  EXPECT_THAT(Cipher(group->Master()).value_or("failed"), StartsWith("TLS_"));
  EXPECT_EQ(group->Master().Stats().open, 2);

  // A statement waited for on the loop, as serve's are, runs on such a session too.
  std::promise<absl::StatusOr<std::string>> cipher;
  group->Slave().Acquire([&cipher](absl::StatusOr<platform::sql::Lease> lease) {
    if (!lease.ok()) return cipher.set_value(std::move(lease).status());
    auto held = std::make_shared<platform::sql::Lease>(*std::move(lease));
    auto text = std::make_shared<std::string>();
    held->QueryRows(
        kCipherSql, {}, [text](const platform::sql::RowView& row) { *text = row.Text(0); },
        [&cipher, held, text](absl::Status status) mutable {
          held.reset();
          if (!status.ok()) return cipher.set_value(std::move(status));
          cipher.set_value(*text);
        });
  });
  auto answer = cipher.get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(answer.get().value_or("failed"), StartsWith("TLS_"));
}

}  // namespace
}  // namespace tavrin::mysql
