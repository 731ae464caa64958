#include "platform/config/config_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform::config {
namespace {

using testing::HasSubstr;
using testing::Optional;

// A scratch directory with one file per test, removed afterwards.
class ConfigStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/config_store_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Loads content as a file; fails the test when the load fails.
  void Load(const std::string& content) {
    absl::Status status = store_->LoadConfig(Write("app.yaml", content));
    ASSERT_TRUE(status.ok()) << status;
  }

  std::string dir_;
  std::unique_ptr<ConfigStore> store_ = New();
};

constexpr char kSettings[] = R"(
services:
  tavrinService:
    address: 127.0.0.1:8080
mysqlDb:
  master:
    dsn: "root:pw@tcp(127.0.0.1:3306)/tavrin"
  connectionMaxLifeSeconds: 600
  quotedLife: "600"
  hexLife: 0x258
  octalLife: 010
  floatLife: 600.0
  eightLife: 08
  showSql: yes
  quotedSql: 'true'
  blank:
  huge: 18446744073709551615
nsq:
  order:
    consumer:
      count: 1_0
  nsqd:
    address-main: ""
date: 2019-01-02
block: |
  line one
  line two
folded: >
  folded
  text
names: [a, "b", c]
mixed: [a, 1, c]
empty: []
1: numeric key
"2": text key
true: switch key
"": {b: empty segment}
a: {"": {"": deep}}
)";

TEST_F(ConfigStoreTest, TypedReadsAcceptOnlyTheirKind) {
  Load(kSettings);
  EXPECT_THAT(store_->GetString("services.tavrinService.address"),
              Optional(std::string("127.0.0.1:8080")));
  EXPECT_THAT(store_->GetString("mysqlDb.master.dsn"),
              Optional(std::string("root:pw@tcp(127.0.0.1:3306)/tavrin")));
  EXPECT_THAT(store_->GetInt("mysqlDb.connectionMaxLifeSeconds"), Optional(600));
  EXPECT_EQ(store_->GetInt("mysqlDb.quotedLife"), std::nullopt);
  EXPECT_THAT(store_->GetString("mysqlDb.quotedLife"), Optional(std::string("600")));
  EXPECT_THAT(store_->GetInt("mysqlDb.hexLife"), Optional(600));
  EXPECT_THAT(store_->GetInt("mysqlDb.octalLife"), Optional(8));
  EXPECT_EQ(store_->GetInt("mysqlDb.floatLife"), std::nullopt);
  EXPECT_THAT(store_->GetFloat64("mysqlDb.floatLife"), Optional(600.0));
  EXPECT_EQ(store_->GetInt("mysqlDb.eightLife"), std::nullopt);
  EXPECT_EQ(store_->GetFloat64("mysqlDb.connectionMaxLifeSeconds"), std::nullopt);
  EXPECT_THAT(store_->GetBool("mysqlDb.showSql"), Optional(true));
  EXPECT_EQ(store_->GetBool("mysqlDb.quotedSql"), std::nullopt);
  EXPECT_EQ(store_->GetInt("mysqlDb.huge"), std::nullopt);
  EXPECT_THAT(store_->GetInt("nsq.order.consumer.count"), Optional(10));
  EXPECT_THAT(store_->GetString("nsq.nsqd.address-main"), Optional(std::string()));
  EXPECT_THAT(store_->GetString("date"), Optional(std::string("2019-01-02")));
  EXPECT_THAT(store_->GetString("block"), Optional(std::string("line one\nline two\n")));
  EXPECT_THAT(store_->GetString("folded"), Optional(std::string("folded text\n")));
}

TEST_F(ConfigStoreTest, NullIsFoundByGetButMissingForTypedReads) {
  Load(kSettings);
  std::optional<Value> blank = store_->Get("mysqlDb.blank");
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(std::holds_alternative<Null>(blank->node));
  EXPECT_EQ(store_->GetString("mysqlDb.blank"), std::nullopt);
  EXPECT_EQ(store_->GetInt("mysqlDb.blank"), std::nullopt);
  EXPECT_EQ(store_->GetBool("mysqlDb.blank"), std::nullopt);
  EXPECT_EQ(store_->GetStringSlice("mysqlDb.blank"), std::nullopt);
}

TEST_F(ConfigStoreTest, PathsMatchTextKeysSegmentBySegment) {
  Load(kSettings);
  EXPECT_TRUE(store_->Get("mysqlDb").has_value());
  EXPECT_TRUE(std::holds_alternative<Map>(store_->Get("mysqlDb.master")->node));
  EXPECT_EQ(store_->Get("mysqlDb.showSql.more"), std::nullopt);
  EXPECT_EQ(store_->Get("mysqlDb.missing"), std::nullopt);
  EXPECT_EQ(store_->Get("mysqldb.showSql"), std::nullopt);
  EXPECT_EQ(store_->Get(""), std::nullopt);
  EXPECT_EQ(store_->GetString("1"), std::nullopt);
  EXPECT_THAT(store_->GetString("2"), Optional(std::string("text key")));
  EXPECT_EQ(store_->GetString("true"), std::nullopt);
  EXPECT_THAT(store_->GetString(".b"), Optional(std::string("empty segment")));
  EXPECT_THAT(store_->GetString("a.."), Optional(std::string("deep")));
  EXPECT_EQ(store_->GetString("a."), std::nullopt);
  EXPECT_EQ(store_->GetString("mysqlDb.master.dsn."), std::nullopt);
}

TEST_F(ConfigStoreTest, StringSliceNeedsTextInEveryElement) {
  Load(kSettings);
  EXPECT_THAT(store_->GetStringSlice("names"), Optional(std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(store_->GetStringSlice("mixed"), std::nullopt);
  EXPECT_THAT(store_->GetStringSlice("empty"), Optional(std::vector<std::string>{}));
  EXPECT_EQ(store_->GetStringSlice("date"), std::nullopt);
}

TEST_F(ConfigStoreTest, LaterDuplicateKeyWins) {
  Load("a: 1\na: 2\n");
  EXPECT_THAT(store_->GetInt("a"), Optional(2));
}

TEST_F(ConfigStoreTest, NothingIsFoundBeforeALoad) {
  EXPECT_EQ(store_->AllSettings(), nullptr);
  EXPECT_EQ(store_->Get("a"), std::nullopt);
  EXPECT_EQ(store_->GetString("a"), std::nullopt);
}

TEST_F(ConfigStoreTest, EmptyOrNullDocumentLoadsAsEmptyMap) {
  for (const char* content : {"", "~\n", "# only a comment\n", "---\n"}) {
    store_ = New();
    Load(content);
    ASSERT_NE(store_->AllSettings(), nullptr) << content;
    EXPECT_TRUE(store_->AllSettings()->empty()) << content;
    EXPECT_EQ(store_->GetString("mysqlDb.master.dsn"), std::nullopt);
  }
}

TEST_F(ConfigStoreTest, FileErrorsReadLikeTheSystemsAndChangeNothing) {
  Load("kept: yes\n");
  absl::Status missing = store_->LoadConfig("missing.yaml");
  EXPECT_EQ(missing.message(), "open missing.yaml: no such file or directory");
  EXPECT_EQ(store_->LoadConfig(dir_).message(), "read " + dir_ + ": is a directory");
  EXPECT_EQ(store_->LoadConfig("").message(), "open : no such file or directory");
  if (::geteuid() != 0) {
    std::string locked = Write("locked.yaml", "a: 1\n");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(store_->LoadConfig(locked).message(), "open " + locked + ": permission denied");
  }
  EXPECT_THAT(store_->GetBool("kept"), Optional(true));
}

TEST_F(ConfigStoreTest, ParseErrorsAreReturnedAndChangeNothing) {
  Load("kept: yes\n");
  struct Bad {
    const char* content;
    const char* message;
  };
  for (const Bad& bad : {
           Bad{"a: [1, 2\n", "yaml-cpp: error at line 2, column 1: end of sequence flow not found"},
           Bad{"- a\n- b\n", "yaml-cpp: error at line 1, column 1: the top level is not a mapping"},
           Bad{"just text\n",
               "yaml-cpp: error at line 1, column 1: the top level is not a mapping"},
           Bad{"a: b: c\n", "yaml-cpp: error at line 1, column 5: illegal map value"},
       }) {
    EXPECT_EQ(store_->LoadConfig(Write("bad.yaml", bad.content)).message(), bad.message)
        << bad.content;
  }
  EXPECT_THAT(store_->GetBool("kept"), Optional(true));
}

TEST_F(ConfigStoreTest, AliasesAreCopiedButNeverWithoutBound) {
  Load("base: &b {dsn: x}\ncopy: *b\n");
  EXPECT_THAT(store_->GetString("copy.dsn"), Optional(std::string("x")));

  absl::Status self = store_->LoadConfig(Write("self.yaml", "a: &a [*a]\n"));
  EXPECT_THAT(std::string(self.message()), HasSubstr("yaml-cpp: error"));

  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int j = 1; j < 10; ++j) bomb += ", " + prev;
    bomb += "]\n";
  }
  absl::Status exploded = store_->LoadConfig(Write("bomb.yaml", bomb));
  EXPECT_THAT(std::string(exploded.message()), HasSubstr("excessive aliasing"));
  EXPECT_THAT(store_->GetString("copy.dsn"), Optional(std::string("x")));
}

TEST_F(ConfigStoreTest, UnmarshalKeyFillsFieldsIgnoringCase) {
  Load("mysqlDb:\n  Master: m\n  slave: s\n  other: 1\nscalar: 5\n");
  std::map<std::string, Value> record{
      {"master", Value{}}, {"Slave", Value{}}, {"absent", Value{7L}}};
  ASSERT_TRUE(store_->UnmarshalKey("mysqlDb", record).ok());
  EXPECT_EQ(std::get<std::string>(record["master"].node), "m");
  EXPECT_EQ(std::get<std::string>(record["Slave"].node), "s");
  EXPECT_EQ(std::get<int64_t>(record["absent"].node), 7);
  EXPECT_EQ(record.size(), 3u);

  EXPECT_EQ(store_->UnmarshalKey("nsq.order", record).message(), "key: nsq.order not exist");
  EXPECT_FALSE(store_->UnmarshalKey("scalar", record).ok());
}

// Secrets named by "<key>File": a store that knows two such keys, and
// $CREDENTIALS_DIRECTORY set only where a test sets it.
class SecretFileTest : public ConfigStoreTest {
 protected:
  void SetUp() override {
    ConfigStoreTest::SetUp();
    ::unsetenv("CREDENTIALS_DIRECTORY");
    store_ = New({"db.master.dsn", "pellum.appID"});
  }
  void TearDown() override {
    ::unsetenv("CREDENTIALS_DIRECTORY");
    ConfigStoreTest::TearDown();
  }
};

TEST_F(SecretFileTest, ValueIsTheFileLessOneTrailingNewline) {
  struct Case {
    std::string content, value;
  };
  for (const Case& c : {Case{"root:pw@tcp(db:3306)/tavrin\n", "root:pw@tcp(db:3306)/tavrin"},
                        Case{"no newline", "no newline"}, Case{"two\n\n", "two\n"},
                        Case{" spaced \r\n", " spaced "}, Case{"crlf\r\n\r\n", "crlf\r\n"},
                        Case{"cr only\r", "cr only\r"}}) {
    const std::string path = Write("secret", c.content);
    Load("db:\n  master:\n    dsnFile: " + path + "\n    other: 1\n");
    EXPECT_THAT(store_->GetString("db.master.dsn"), Optional(c.value)) << c.content;
    EXPECT_THAT(store_->GetInt("db.master.other"), Optional(1));
  }
  // A key given plainly is untouched; a key without its File is simply absent.
  Load("db:\n  master:\n    dsn: inline\n");
  EXPECT_THAT(store_->GetString("db.master.dsn"), Optional(std::string("inline")));
  EXPECT_EQ(store_->GetString("pellum.appID"), std::nullopt);
}

TEST_F(SecretFileTest, RelativeNamesAreTakenInsideTheCredentialsDirectory) {
  Write("app-id", "s3cret\n");
  const std::string config = "pellum:\n  appIDFile: app-id\n";
  // Without the directory the name is relative to the working directory, where it is not.
  EXPECT_EQ(store_->LoadConfig(Write("app.yaml", config)).message(),
            "pellum.appIDFile: open app-id: no such file or directory");
  ::setenv("CREDENTIALS_DIRECTORY", dir_.c_str(), 1);
  Load(config);
  EXPECT_THAT(store_->GetString("pellum.appID"), Optional(std::string("s3cret")));
  // An absolute name stays where it points.
  const std::string elsewhere = Write("elsewhere", "abs\n");
  ::setenv("CREDENTIALS_DIRECTORY", "/nonexistent", 1);
  Load("pellum:\n  appIDFile: " + elsewhere + "\n");
  EXPECT_THAT(store_->GetString("pellum.appID"), Optional(std::string("abs")));
}

TEST_F(SecretFileTest, FaultsNameTheKeyNeverTheSecretAndChangeNothing) {
  Load("kept: yes\n");
  const std::string secret = Write("secret", "TOPSECRET\n");
  struct Bad {
    std::string config, message;
  };
  for (const Bad& bad : {
           Bad{"pellum:\n  appID: INLINESECRET\n  appIDFile: " + secret + "\n",
               "pellum.appID and pellum.appIDFile are both set: keep one"},
           Bad{"db:\n  master:\n    dsnFile: " + dir_ + "/missing\n",
               "db.master.dsnFile: open " + dir_ + "/missing: no such file or directory"},
           Bad{"db:\n  master:\n    dsnFile: " + dir_ + "\n",
               "db.master.dsnFile: read " + dir_ + ": is a directory"},
           Bad{"db:\n  master:\n    dsnFile: [a]\n", "db.master.dsnFile: not a file name"},
           Bad{"db:\n  master:\n    dsnFile: " + Write("empty", "") + "\n",
               "db.master.dsnFile: " + dir_ + "/empty is empty"},
           Bad{"db:\n  master:\n    dsnFile: " + Write("blank", "\n") + "\n",
               "db.master.dsnFile: " + dir_ + "/blank is empty"},
           Bad{"db:\n  master:\n    dsnFile: " + Write("blank-crlf", "\r\n\r\n") + "\n",
               "db.master.dsnFile: " + dir_ + "/blank-crlf is empty"},
       }) {
    const absl::Status status = store_->LoadConfig(Write("app.yaml", bad.config));
    EXPECT_EQ(status.message(), bad.message) << bad.config;
    EXPECT_THAT(std::string(status.message()), testing::Not(HasSubstr("SECRET")));
  }
  EXPECT_THAT(store_->GetBool("kept"), Optional(true));
}

// Each run mode reads only the secrets it uses: a secret file nobody asks for is never opened.
TEST_F(SecretFileTest, KeyFilesReadAfterTheLoadAreOnlyTheOnesAskedFor) {
  store_ = New();
  const std::string dsn = Write("dsn", "u:p@tcp(db)/tavrin\r\n");
  Load("db:\n  master:\n    dsnFile: " + dsn + "\npellum:\n  appIDFile: " + dir_ +
       "/missing\n");
  EXPECT_EQ(store_->GetString("db.master.dsn"), std::nullopt);
  ASSERT_TRUE(store_->ReadKeyFiles({"db.master.dsn"}).ok());
  EXPECT_THAT(store_->GetString("db.master.dsn"), Optional(std::string("u:p@tcp(db)/tavrin")));
  EXPECT_EQ(store_->ReadKeyFiles({"pellum.appID"}).message(),
            "pellum.appIDFile: open " + dir_ + "/missing: no such file or directory");
  EXPECT_EQ(store_->GetString("pellum.appID"), std::nullopt);
  EXPECT_THAT(store_->GetString("db.master.dsn"), Optional(std::string("u:p@tcp(db)/tavrin")));
}

}  // namespace
}  // namespace platform::config
