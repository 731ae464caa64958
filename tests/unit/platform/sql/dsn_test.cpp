#include "platform/sql/dsn.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/sql/mariadb.hpp"
#include "platform/sql/pool.hpp"

namespace platform::sql {
namespace {

struct DsnCase {
  std::string text;
  std::string user, password, protocol, address, database;
};

class DsnParseTest : public testing::TestWithParam<DsnCase> {};

TEST_P(DsnParseTest, SplitsIntoParts) {
  const DsnCase& c = GetParam();
  auto dsn = ParseDsn(c.text);
  ASSERT_TRUE(dsn.ok()) << dsn.status();
  EXPECT_EQ(dsn->user, c.user);
  EXPECT_EQ(dsn->password, c.password);
  EXPECT_EQ(dsn->protocol, c.protocol);
  EXPECT_EQ(dsn->address, c.address);
  EXPECT_EQ(dsn->database, c.database);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DsnParseTest,
    testing::Values(
        DsnCase{"root:pw@tcp(db.example:3307)/tavrin", "root", "pw", "tcp", "db.example:3307",
                "tavrin"},
        DsnCase{"root:pw@tcp(db.example)/tavrin", "root", "pw", "tcp", "db.example:3306", "tavrin"},
        DsnCase{"root:pw@/tavrin", "root", "pw", "tcp", "127.0.0.1:3306", "tavrin"},
        DsnCase{"root:pw@tcp/tavrin", "root", "pw", "tcp", "127.0.0.1:3306", "tavrin"},
        DsnCase{"/tavrin", "", "", "tcp", "127.0.0.1:3306", "tavrin"},
        DsnCase{"root@unix/tavrin", "root", "", "unix", "/tmp/mysql.sock", "tavrin"},
        DsnCase{"root@unix(/run/mysqld/mysqld.sock)/tavrin", "root", "", "unix",
                "/run/mysqld/mysqld.sock", "tavrin"},
        DsnCase{"u:p@tcp([::1])/d", "u", "p", "tcp", "[::1]:3306", "d"},
        DsnCase{"u:p@tcp([::1]:3310)/d", "u", "p", "tcp", "[::1]:3310", "d"},
        // The password may hold ":", "@" and "/": credentials end at the last "@"
        // before the last "/", the user at the first ":".
        DsnCase{"user:pa:ss@w/rd@tcp(h:1)/db", "user", "pa:ss@w/rd", "tcp", "h:1", "db"},
        DsnCase{"user:@tcp(h:1)/", "user", "", "tcp", "h:1", ""},
        DsnCase{"u:p@tcp(h:1)/db?charset=utf8&timeout=5s", "u", "p", "tcp", "h:1", "db"},
        DsnCase{"", "", "", "tcp", "127.0.0.1:3306", ""}));

TEST(DsnTest, Errors) {
  EXPECT_EQ(ParseDsn("root:pw@tcp(h:1)").status().message(),
            "invalid DSN: missing the slash separating the database name");
  EXPECT_EQ(ParseDsn("root:pw@tcp(h:1/db").status().message(),
            "invalid DSN: network address not terminated (missing closing brace)");
  EXPECT_EQ(ParseDsn("root:pw@tcp(h:1)x/db").status().message(),
            "invalid DSN: did you forget to escape a param value?");
  EXPECT_FALSE(ParseDsn("u@tcp(h)/db?timeout=soon").ok());
  EXPECT_FALSE(ParseDsn("u@tcp(h)/db?v=%zz").ok());
}

struct TlsCase {
  std::string value;            // of "tls", percent-encoded as in a DSN
  std::optional<TlsMode> mode;  // empty: refused
};

class DsnTlsTest : public testing::TestWithParam<TlsCase> {};

// ParseDsn and the start-up check agree on every value.
TEST_P(DsnTlsTest, ReadsTheTlsParameter) {
  const TlsCase& c = GetParam();
  const std::string text = "u:p@tcp(h)/db?timeout=1s&tls=" + c.value + "&charset=utf8";
  auto dsn = ParseDsn(text);
  const absl::Status check = CheckTlsOption(text);
  if (!c.mode) {
    EXPECT_EQ(dsn.status().message(), "invalid DSN: bad value for tls: " + c.value);
    EXPECT_EQ(check.message(), dsn.status().message());
    return;
  }
  ASSERT_TRUE(dsn.ok()) << dsn.status();
  EXPECT_EQ(dsn->tls, *c.mode);
  EXPECT_TRUE(check.ok()) << check;
}

INSTANTIATE_TEST_SUITE_P(
    Values, DsnTlsTest,
    testing::Values(TlsCase{"true", TlsMode::kVerify}, TlsCase{"1", TlsMode::kVerify},
                    TlsCase{"skip-verify", TlsMode::kSkipVerify},
                    TlsCase{"preferred", TlsMode::kPreferred}, TlsCase{"false", TlsMode::kOff},
                    TlsCase{"0", TlsMode::kOff}, TlsCase{"yes", std::nullopt},
                    TlsCase{"custom", std::nullopt}, TlsCase{"", std::nullopt}));

TEST(DsnTest, TlsIsOffWithoutTheParameter) {
  EXPECT_EQ(ParseDsn("u:p@tcp(h)/db").value().tls, TlsMode::kOff);
  // The start-up check looks at "tls" only: other faults wait for the first connection.
  EXPECT_TRUE(CheckTlsOption("u:p@tcp(h)/db?timeout=soon&v=%zz").ok());
  EXPECT_TRUE(CheckTlsOption("no slash at all?tls=yes").ok());
  EXPECT_TRUE(CheckTlsOption("").ok());
}

TEST(DsnTest, OptionsReachTheClientSettings) {
  auto dsn = ParseDsn(
      "u:p@tcp(h)/db?charset=latin1,utf8&timeout=1500ms&readTimeout=1m30s&writeTimeout=2s"
      "&clientFoundRows=true&loc=Local&name=a%20b");
  ASSERT_TRUE(dsn.ok()) << dsn.status();
  EXPECT_EQ(dsn->charset, "latin1");
  EXPECT_EQ(dsn->connect_timeout, std::chrono::milliseconds(1500));
  EXPECT_EQ(dsn->read_timeout, std::chrono::seconds(90));
  EXPECT_EQ(dsn->write_timeout, std::chrono::seconds(2));
  EXPECT_TRUE(dsn->client_found_rows);
  ASSERT_EQ(dsn->options.size(), 7u);
  EXPECT_EQ(dsn->options.back(), std::make_pair(std::string("name"), std::string("a b")));

  auto plain = ParseDsn("u:p@tcp(h)/db");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->charset, "utf8mb4");
  EXPECT_FALSE(plain->connect_timeout.has_value());
  EXPECT_FALSE(plain->client_found_rows);
}

TEST(DsnTest, HostAndPort) {
  auto dsn = ParseDsn("u@tcp(db.example:3307)/d");
  ASSERT_TRUE(dsn.ok());
  EXPECT_EQ(dsn->Host(), "db.example");
  EXPECT_EQ(dsn->Port(), 3307u);
  auto v6 = ParseDsn("u@tcp([::1])/d");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->Host(), "::1");
  EXPECT_EQ(v6->Port(), 3306u);
}

TEST(DurationTest, Notation) {
  EXPECT_EQ(*ParseDuration("300ms"), std::chrono::milliseconds(300));
  EXPECT_EQ(*ParseDuration("1h2m3s"), std::chrono::milliseconds(3723000));
  EXPECT_EQ(*ParseDuration("1.5s"), std::chrono::milliseconds(1500));
  EXPECT_EQ(*ParseDuration("10us"), std::chrono::milliseconds(1));  // rounded up
  EXPECT_FALSE(ParseDuration("").ok());
  EXPECT_FALSE(ParseDuration("5").ok());
  EXPECT_FALSE(ParseDuration("5d").ok());
}

}  // namespace
}  // namespace platform::sql

namespace platform::sql {
namespace {

// A password holding "/", "(" or "@" moves the parts the parse finds; whatever stands before
// the DSN's last "@" is never quoted, by the parse or by a failed connect.
TEST(DsnTest, NothingBeforeTheLastAtIsQuoted) {
  using testing::HasSubstr;
  using testing::Not;
  struct Case {
    std::string dsn, error;  // error: of the parse or of the first connect
  };
  EventLoops loops(1);
  for (const Case& c : {
           Case{"tavrin:Pw/9f3Zq@tcp(127.0.0.1:1)", "unknown network <hidden>"},
           Case{"tavrin:Pw/9f3Zq@tcp(127.0.0.1:1)/db?tls=Pw9@x", "invalid DSN: bad value for tls"},
           Case{"tavrin:Pw/9f3Zq@tcp(127.0.0.1:1)/db?timeout=%zz@x", "invalid DSN: bad escape"},
           Case{"tcp(Pw9f3Zq)/db@x", "<hidden>"},
       }) {
    SCOPED_TRACE(c.dsn);
    Pool pool(NewMariaDbConnector(c.dsn, {}, loops), {.max_open = 1, .max_idle = 1}, loops.Next());
    const std::string error(pool.Query("SELECT 1").status().message());
    EXPECT_THAT(error, HasSubstr(c.error));
    for (const char* secret : {"Pw", "9f3"}) EXPECT_THAT(error, Not(HasSubstr(secret)));
    EXPECT_THAT(std::string(CheckTlsOption(c.dsn).message()), Not(HasSubstr("Pw")));
  }
  // After the last "@" a bad value is still shown, and the driver's rules are unchanged.
  EXPECT_EQ(ParseDsn("u:p@tcp(h)/db?tls=maybe").status().message(),
            "invalid DSN: bad value for tls: maybe");
  EXPECT_TRUE(ParseDsn("u:p/q@tcp(h)/db").ok());
  EXPECT_FALSE(ParseDsn("u:p@tcp(h)").ok());
}

TEST(DsnTest, AllowCleartextPasswords) {
  EXPECT_FALSE(ParseDsn("u:p@tcp(h)/db")->allow_cleartext_passwords);
  EXPECT_TRUE(ParseDsn("u:p@tcp(h)/db?allowCleartextPasswords=true")->allow_cleartext_passwords);
  EXPECT_EQ(ParseDsn("u:p@tcp(h)/db?allowCleartextPasswords=yes").status().message(),
            "invalid DSN: bad value for allowCleartextPasswords: yes");
}

}  // namespace
}  // namespace platform::sql
