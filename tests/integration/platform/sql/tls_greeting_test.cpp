#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "mysql_fake/mysql_fake.hpp"
#include "platform/sql/mariadb.hpp"

namespace platform::sql {
namespace {

using tavrin::testing::MysqlFake;
using testing::HasSubstr;
using testing::Not;

constexpr char kPassword[] = "Cl3arTextSecret";
// The client library's refusal of the switch to mysql_clear_password.
constexpr char kRestricted[] = "couldn't be found in restricted_auth plugin list";

absl::Status Connect(const std::string& dsn) {
  EventLoops loops(1);
  std::unique_ptr<Connection> connection = NewMariaDbConnector(dsn, {}, loops)->New();
  std::promise<absl::Status> opened;
  connection->Open([&opened](absl::Status status) { opened.set_value(std::move(status)); });
  return opened.get_future().get();
}

// A server that offers no TLS and asks for the password in cleartext. A DSN that requires
// TLS sends nothing at all, the login included; with any "tls" value the password itself
// never leaves, since cleartext passwords are not allowed.
TEST(TlsGreetingTest, NothingOfTheLoginReachesAServerWithoutTls) {
  struct Case {
    std::string tls;
    bool login_sent;
    std::string error;
  };
  for (const Case& c : {
           Case{"true", false, "TLS requested but server does not support TLS"},
           Case{"skip-verify", false, "TLS requested but server does not support TLS"},
           Case{"preferred", true, kRestricted},
           Case{"false", true, kRestricted},
       }) {
    SCOPED_TRACE("tls=" + c.tls);
    MysqlFake fake({.ask_cleartext = true});
    const absl::Status status = Connect(std::string("tavrin:") + kPassword + "@tcp(" +
                                        fake.address() + ")/db?timeout=5s&tls=" + c.tls);
    EXPECT_THAT(std::string(status.message()), HasSubstr(c.error));
    const std::string received = fake.Received();
    if (c.login_sent) {
      EXPECT_THAT(received, HasSubstr("tavrin"));  // the fake did see the login
    } else {
      EXPECT_EQ(received, "");
    }
    EXPECT_THAT(received, Not(HasSubstr(kPassword)));
  }
}

}  // namespace
}  // namespace platform::sql
