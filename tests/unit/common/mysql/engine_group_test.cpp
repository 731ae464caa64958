/*
 * Checks the way from a YAML file to connection pools. Settings are read from a private store in
 * the first tests, handed to EngineGroup::Create in the pool test, and read through the
 * process-wide configuration in the last. No test needs a running database, because the checks
 * look at settings, pool options and pointers and run no statement.
 */
#include "common/mysql/engine_group.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/config/config.hpp"

namespace tavrin::mysql {
namespace {

// A configuration file holding `yaml`, removed with the object.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& yaml) {
    // An array and not a pointer to a literal, because mkstemp writes the chosen name over the X
    // characters.
    char name[] = "/tmp/tavrin-engine-XXXXXX";
    const int fd = mkstemp(name);
    close(fd);
    path_ = name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the file is complete when the constructor returns.
    std::ofstream(path_) << yaml;
  }
  ~ConfigFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A load error and a settings error both come back as the status, and `file` stays on disk until
// the settings have been read.
absl::StatusOr<EngineSettings> SettingsOf(const std::string& yaml) {
  ConfigFile file(yaml);
  auto store = platform::config::New();
  if (absl::Status s = store->LoadConfig(file.path()); !s.ok()) return s;
  return ReadEngineSettings(*store);
}

// Ends inside the mysqlDb mapping, so a line indented by two spaces can be appended as one more
// key of mysqlDb.
constexpr char kDsns[] =
    "mysqlDb:\n  master:\n    dsn: u:p@tcp(m:3306)/db\n  slave:\n    dsn: u:p@tcp(s:3306)/db\n";

// A value of the wrong kind counts as missing: the number 5 and an empty (null) dsn give the same
// error as an absent key. With both missing, the master is the one named.
TEST(ReadEngineSettingsTest, MissingDsnsNameTheMasterFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "config key: mysqlDb.master.dsn not exist or not valid"},
      {"mysqlDb:\n  showSql: true\n", "config key: mysqlDb.master.dsn not exist or not valid"},
      {"mysqlDb:\n  master:\n    dsn: x/db\n",
       "config key: mysqlDb.slave.dsn not exist or not valid"},
      {"mysqlDb:\n  master:\n    dsn: 5\n  slave:\n    dsn: x/db\n",
       "config key: mysqlDb.master.dsn not exist or not valid"},
      {"mysqlDb:\n  master:\n    dsn: x/db\n  slave:\n    dsn:\n",
       "config key: mysqlDb.slave.dsn not exist or not valid"},
  };
  for (const auto& [yaml, error] : cases) {
    EXPECT_EQ(SettingsOf(yaml).status().message(), error) << yaml;
  }
}

TEST(ReadEngineSettingsTest, DsnsAreTakenUnchanged) {
  auto settings = SettingsOf(kDsns);
  ASSERT_TRUE(settings.ok()) << settings.status();
  EXPECT_EQ(settings->master_dsn, "u:p@tcp(m:3306)/db");
  EXPECT_EQ(settings->slave_dsn, "u:p@tcp(s:3306)/db");
}

TEST(ReadEngineSettingsTest, MaxLifeAndShowSql) {
  struct Case {
    std::string extra;
    int64_t max_life;
    bool show_sql;
  };
  const Case cases[] = {
      {"", 3600, false},
      {"  connectionMaxLifeSeconds: 600\n", 600, false},
      {"  connectionMaxLifeSeconds: \"600\"\n", 3600, false},  // text: the default applies
      {"  connectionMaxLifeSeconds: 600.0\n", 3600, false},
      {"  connectionMaxLifeSeconds: -5\n", -5, false},  // no limit
      {"  connectionMaxLifeSeconds: 0\n", 0, false},
      {"  showSql: true\n", 3600, true},
      {"  showSql: yes\n", 3600, true},
      {"  showSql: \"true\"\n", 3600, false},
      {"  showSql: 1\n", 3600, false},
  };
  for (const Case& c : cases) {
    // The text "  showSql: true\n" lands beside master and slave. With a different indent it would
    // belong to another mapping or break the YAML.
    auto settings = SettingsOf(std::string(kDsns) + c.extra);
    ASSERT_TRUE(settings.ok()) << settings.status();
    EXPECT_EQ(settings->max_life_seconds, c.max_life) << c.extra;
    EXPECT_EQ(settings->show_sql, c.show_sql) << c.extra;
  }
}

TEST(EngineGroupTest, MaxLifeBecomesThePoolLimit) {
  EngineSettings settings{.master_dsn = "u@tcp(127.0.0.1:1)/m",
                          .slave_dsn = "u@tcp(127.0.0.1:1)/s"};
  settings.max_life_seconds = 600;
  auto group = EngineGroup::Create(settings);
  EXPECT_EQ(group->Master().Options().max_life, std::chrono::seconds(600));
  EXPECT_EQ(group->Slave().Options().max_life, std::chrono::seconds(600));
  EXPECT_EQ(group->Master().Options().max_open, 200);
  EXPECT_EQ(group->Slave().Options().max_idle, 5);
  // ReadEngineSettings hands -5 on unchanged, as the table above shows; Create is what turns it
  // into a pool limit of 0.
  settings.max_life_seconds = -5;
  EXPECT_EQ(EngineGroup::Create(settings)->Master().Options().max_life.count(), 0);
}

// The process-wide group: set up once, later calls change nothing.
TEST(InitEngineTest, FailsWithoutDsnsThenSucceedsOnceAndStays) {
  // Needs a process in which no earlier test has set the group, since engineGroup outlives a
  // single test.
  ASSERT_EQ(engineGroup, nullptr);
  EXPECT_EQ(InitEngine().message(), "config key: mysqlDb.master.dsn not exist or not valid");
  ConfigFile slave_missing("mysqlDb:\n  master:\n    dsn: u@tcp(127.0.0.1:1)/m\n");
  ASSERT_TRUE(config::Config().LoadConfig(slave_missing.path()).ok());
  EXPECT_EQ(InitEngine().message(), "config key: mysqlDb.slave.dsn not exist or not valid");
  // A failed call leaves the pointer null, so the later call with good settings can still set it
  // up.
  EXPECT_EQ(engineGroup, nullptr);

  ConfigFile good(kDsns);
  ASSERT_TRUE(config::Config().LoadConfig(good.path()).ok());
  EXPECT_TRUE(InitEngine().ok());  // no database is contacted
  EngineGroup* group = engineGroup.get();
  ASSERT_NE(group, nullptr);

  // An empty file alone gives the missing-master error in the table above. Success here and the
  // unchanged pointer show that an existing group is kept.
  ConfigFile empty("");
  ASSERT_TRUE(config::Config().LoadConfig(empty.path()).ok());
  EXPECT_TRUE(InitEngine().ok());
  EXPECT_EQ(engineGroup.get(), group);
}

}  // namespace
}  // namespace tavrin::mysql
