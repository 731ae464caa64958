// Recovery after the database restarts: a server of its own, so that stopping
// it does not disturb the tests running beside this one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/sql/mariadb.hpp"
#include "platform/sql/pool.hpp"
#include "support/testdb/testdb.hpp"

namespace platform::sql {
namespace {

int Script(const std::string& arguments) {
  const std::string command =
      std::string(TAVRIN_TESTDB_SCRIPT) + " " + arguments + " >/dev/null 2>&1";
  return std::system(command.c_str());
}

TEST(MariaDbRestartTest, PoolRecoversWhenTheDatabaseIsBack) {
  auto env = tavrin::testdb::TestDb::FromEnv();
  if (!env) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
  const char* port_text = std::getenv("TAVRIN_TEST_DB_RESTART_PORT");
  const unsigned port = port_text != nullptr ? std::atoi(port_text) : env->port + 10;
  const std::string dir = "/tmp/tavrin-restart-" + std::to_string(port);
  const std::string where = dir + " " + std::to_string(port);
  // Stops the server and removes its files however the test ends, a failed start included.
  struct Stopper {
    std::string dir;
    ~Stopper() {
      Script("stop " + dir);
      std::filesystem::remove_all(dir);
    }
  } stopper{dir};
  ASSERT_EQ(Script("start " + where), 0);
  const std::string dsn = env->user + ":" + env->password +
                          "@tcp(127.0.0.1:" + std::to_string(port) + ")/tavrin_master";

  EventLoops loops(1);
  Pool pool(NewMariaDbConnector(dsn, {}, loops), {.max_open = 200, .max_idle = 5}, loops.Next());
  ASSERT_TRUE(pool.Query("SELECT 1").ok());
  EXPECT_EQ(pool.Stats().idle, 1);

  ASSERT_EQ(Script("stop " + dir), 0);
  auto down = pool.Query("SELECT 1");
  EXPECT_THAT(std::string(down.status().message()),
              testing::StartsWith("Can't connect to server on '127.0.0.1'"));
  EXPECT_EQ(pool.Stats().open, 0);  // the dead idle session was discarded

  ASSERT_EQ(Script("resume " + where), 0);
  EXPECT_TRUE(pool.Query("SELECT 1").ok());
  EXPECT_EQ(pool.Stats().open, 1);

  // A session held across a restart fails its statement and is not returned.
  {
    auto lease = pool.Acquire();
    ASSERT_TRUE(lease.ok());
    ASSERT_EQ(Script("stop " + dir), 0);
    ASSERT_EQ(Script("resume " + where), 0);
    EXPECT_FALSE(lease->Query("SELECT 1").ok());
  }
  EXPECT_EQ(pool.Stats().open, 0);
  EXPECT_TRUE(pool.Query("SELECT 1").ok());
}

}  // namespace
}  // namespace platform::sql
