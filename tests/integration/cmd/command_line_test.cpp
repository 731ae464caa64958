// Runs the built tavrin executable and checks what the user sees: standard
// output, standard error (time stamps masked) and the exit status.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "process_runner.hpp"

namespace {

using tavrin::testing::ProcessResult;
using tavrin::testing::RunProcess;

constexpr char kRootHelp[] =
    "tavrin manager service\n"
    "\n"
    "Usage:\n"
    "  tavrin [command]\n"
    "\n"
    "Available Commands:\n"
    "  consumeOrder start consumeOrder job\n"
    "  help         Help about any command\n"
    "  serve        start goods service\n"
    "\n"
    "Flags:\n"
    "  -c, --config string   config file (must set)\n"
    "  -h, --help            help for tavrin\n"
    "\n"
    "Use \"tavrin [command] --help\" for more information about a command.\n";

constexpr char kServeUsage[] =
    "Usage:\n"
    "  tavrin serve [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for serve\n"
    "\n"
    "Global Flags:\n"
    "  -c, --config string   config file (must set)\n";

constexpr char kConsumeOrderUsage[] =
    "Usage:\n"
    "  tavrin consumeOrder [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for consumeOrder\n"
    "\n"
    "Global Flags:\n"
    "  -c, --config string   config file (must set)\n";

constexpr char kHelpUsage[] =
    "Usage:\n"
    "  tavrin help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n"
    "\n"
    "Global Flags:\n"
    "  -c, --config string   config file (must set)\n";

const std::string kServeHelp = std::string("start goods service\n\n") + kServeUsage;
const std::string kConsumeOrderHelp =
    std::string("start consumeOrder job\n\n") + kConsumeOrderUsage;

// Settings without any database source: both modes stop at initDb, after their first lines.
constexpr char kWithoutDsn[] = "services:\n  tavrinService:\n    address: 127.0.0.1:0\n";
constexpr char kWithoutSlave[] = "mysqlDb:\n  master:\n    dsn: u:p@tcp(127.0.0.1:1)/db\n";
constexpr char kNoDsnError[] = "<TS> config key: mysqlDb.master.dsn not exist or not valid\n";

constexpr char kServeStart[] = "<TS> tavrin starting ...\n<TS> tavrin start init db ...\n";
constexpr char kServeToListen[] =
    "<TS> tavrin starting ...\n<TS> tavrin start init db ...\n<TS> tavrin init db finish.\n"
    "<TS> tavrin start grpc server ...\n";

// Both data sources (never contacted at start) and the gRPC listen address.
std::string WithDsnsAndAddress(const std::string& address) {
  return "services:\n  tavrinService:\n    address: \"" + address +
         "\"\nmysqlDb:\n  master:\n    dsn: u:p@tcp(127.0.0.1:1)/db\n  slave:\n"
         "    dsn: u:p@tcp(127.0.0.1:1)/db\n";
}

std::string Fatal(const std::string& message) { return "<TS> " + message + "\n"; }

// Replaces each line's "YYYY/MM/DD HH:MM:SS " prefix with "<TS> ".
std::string MaskTimeStamps(const std::string& text) {
  static const std::regex kStamp("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  return std::regex_replace(text, kStamp, "$1<TS> ");
}

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> app_yaml;  // written as app.yaml in the working directory
  std::string out;
  std::string err;  // time stamps written as "<TS> "
  int exit_status;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tavrin_cmd_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }

  ProcessResult Run(const std::vector<std::string>& args, const std::string& stop_after = "") {
    return RunProcess(TAVRIN_BINARY, args, dir_, stop_after);
  }

  std::string dir_;
};

TEST_P(CommandLineTest, PrintsExactlyAndExits) {
  const Case& c = GetParam();
  if (c.app_yaml) WriteFile("app.yaml", *c.app_yaml);
  ProcessResult result = Run(c.args);
  ASSERT_FALSE(result.killed) << "still running; stderr: " << result.err;
  EXPECT_EQ(result.out, c.out);
  EXPECT_EQ(MaskTimeStamps(result.err), c.err);
  EXPECT_EQ(result.exit_status, c.exit_status);
}

INSTANTIATE_TEST_SUITE_P(
    Help, CommandLineTest,
    testing::Values(
        Case{"NoArguments", {}, std::nullopt, kRootHelp, "", 0},
        // app.yaml does not exist: the root's help does not read it.
        Case{"ConfigWithoutSubcommand", {"-c", "app.yaml"}, std::nullopt, kRootHelp, "", 0},
        Case{"EmptyWord", {""}, std::nullopt, kRootHelp, "", 0},
        Case{"ShortHelp", {"-h"}, std::nullopt, kRootHelp, "", 0},
        Case{
            "LongHelpWithConfig", {"--help", "-c", "missing.yaml"}, std::nullopt, kRootHelp, "", 0},
        Case{"ServeHelp", {"serve", "-h", "-c", "missing.yaml"}, std::nullopt, kServeHelp, "", 0},
        Case{"HelpBeforeServe", {"-h", "serve"}, std::nullopt, kServeHelp, "", 0},
        Case{
            "ConsumeOrderHelp", {"consumeOrder", "--help"}, std::nullopt, kConsumeOrderHelp, "", 0},
        Case{"HelpCommandLoadsTheFile",
             {"help", "serve", "-c", "app.yaml"},
             "a: 1\n",
             kServeHelp,
             "",
             0},
        Case{"HelpCommandWithoutTopic", {"help", "-c", "app.yaml"}, "", kRootHelp, "", 0},
        Case{"HelpCommandUnknownTopic",
             {"help", "nothing", "-c", "app.yaml"},
             "",
             "",
             std::string("Unknown help topic [`nothing`]\n") +
                 std::string(kRootHelp).substr(std::string(kRootHelp).find("Usage:")),
             0}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Failures, CommandLineTest,
    testing::Values(
        Case{"UnknownCommand",
             {"serv"},
             std::nullopt,
             "",
             "Error: unknown command \"serv\" for \"tavrin\"\n\nDid you mean this?\n\tserve\n\n"
             "Run 'tavrin --help' for usage.\n"
             "<TS> unknown command \"serv\" for \"tavrin\"\n\nDid you mean this?\n\tserve\n",
             1},
        Case{"NamesMatchExactly",
             {"Serve", "-c", "app.yaml"},
             kWithoutDsn,
             "",
             "Error: unknown command \"Serve\" for \"tavrin\"\n\nDid you mean this?\n\tserve\n\n"
             "Run 'tavrin --help' for usage.\n"
             "<TS> unknown command \"Serve\" for \"tavrin\"\n\nDid you mean this?\n\tserve\n",
             1},
        Case{"UnknownCommandWithoutSuggestion",
             {"-c", "app.yaml", "start", "--bogus"},
             std::nullopt,
             "",
             "Error: unknown command \"start\" for \"tavrin\"\nRun 'tavrin --help' for usage.\n"
             "<TS> unknown command \"start\" for \"tavrin\"\n",
             1},
        Case{"RequiredFlagMissing",
             {"serve"},
             std::nullopt,
             "",
             std::string("Error: required flag(s) \"config\" not set\n") + kServeUsage + "\n" +
                 Fatal("required flag(s) \"config\" not set"),
             1},
        Case{"RequiredFlagMissingForConsumeOrder",
             {"consumeOrder", "extra"},
             std::nullopt,
             "",
             std::string("Error: required flag(s) \"config\" not set\n") + kConsumeOrderUsage +
                 "\n" + Fatal("required flag(s) \"config\" not set"),
             1},
        Case{"RequiredFlagMissingForHelp",
             {"help"},
             std::nullopt,
             "",
             std::string("Error: required flag(s) \"config\" not set\n") + kHelpUsage + "\n" +
                 Fatal("required flag(s) \"config\" not set"),
             1},
        Case{"UnknownShorthand",
             {"serve", "-x", "-c", "app.yaml"},
             kWithoutDsn,
             "",
             std::string("Error: unknown shorthand flag: 'x' in -x\n") + kServeUsage + "\n" +
                 Fatal("unknown shorthand flag: 'x' in -x"),
             1},
        Case{"UnknownLongFlag",
             {"serve", "--foo", "-c", "app.yaml"},
             kWithoutDsn,
             "",
             std::string("Error: unknown flag: --foo\n") + kServeUsage + "\n" +
                 Fatal("unknown flag: --foo"),
             1},
        Case{"ShortFlagWithoutValue",
             {"serve", "-c"},
             std::nullopt,
             "",
             std::string("Error: flag needs an argument: 'c' in -c\n") + kServeUsage + "\n" +
                 Fatal("flag needs an argument: 'c' in -c"),
             1},
        Case{"LongFlagWithoutValue",
             {"consumeOrder", "--config"},
             std::nullopt,
             "",
             std::string("Error: flag needs an argument: --config\n") + kConsumeOrderUsage + "\n" +
                 Fatal("flag needs an argument: --config"),
             1},
        Case{"MissingFile",
             {"serve", "-c", "missing.yaml"},
             std::nullopt,
             "",
             Fatal("load file fail open missing.yaml: no such file or directory"),
             1},
        Case{"DirectoryAsFile",
             {"consumeOrder", "-c", "."},
             std::nullopt,
             "",
             Fatal("load file fail read .: is a directory"),
             1},
        Case{"MalformedYaml",
             {"serve", "-c", "app.yaml"},
             "mysqlDb: [1, 2\n",
             "",
             Fatal("load file fail yaml-cpp: error at line 2, column 1: end of sequence flow not "
                   "found"),
             1},
        Case{"TopLevelList",
             {"serve", "-c", "app.yaml"},
             "- a\n- b\n",
             "",
             Fatal("load file fail yaml-cpp: error at line 1, column 1: the top level is not a "
                   "mapping"),
             1}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Each accepted way of naming the file reaches the mode, which stops at the
// database set-up because the file has no data source.
INSTANTIATE_TEST_SUITE_P(
    Modes, CommandLineTest,
    testing::Values(Case{"ServeShortFlag",
                         {"serve", "-c", "app.yaml"},
                         kWithoutDsn,
                         "",
                         std::string(kServeStart) + kNoDsnError,
                         1},
                    Case{"ConfigBeforeServe",
                         {"-c", "app.yaml", "serve"},
                         kWithoutDsn,
                         "",
                         std::string(kServeStart) + kNoDsnError,
                         1},
                    Case{"ServeLongFlag",
                         {"serve", "--config", "app.yaml"},
                         kWithoutDsn,
                         "",
                         std::string(kServeStart) + kNoDsnError,
                         1},
                    Case{"ServeLongFlagWithEquals",
                         {"serve", "--config=app.yaml"},
                         kWithoutDsn,
                         "",
                         std::string(kServeStart) + kNoDsnError,
                         1},
                    Case{"ServeShortFlagJoined",
                         {"serve", "-capp.yaml"},
                         kWithoutDsn,
                         "",
                         std::string(kServeStart) + kNoDsnError,
                         1},
                    Case{"ServeExtraWords",
                         {"serve", "extra", "words", "-c", "app.yaml"},
                         kWithoutDsn,
                         "",
                         std::string(kServeStart) + kNoDsnError,
                         1},
                    // An empty value passes the required-flag check and loads nothing.
                    Case{"ServeEmptyConfig",
                         {"serve", "-c", ""},
                         std::nullopt,
                         "",
                         std::string(kServeStart) + kNoDsnError,
                         1},
                    Case{"ServeWithoutSlave",
                         {"serve", "-c", "app.yaml"},
                         kWithoutSlave,
                         "",
                         std::string(kServeStart) +
                             Fatal("config key: mysqlDb.slave.dsn not exist or not valid"),
                         1},
                    Case{"ServeEmptyFile",
                         {"serve", "-c", "app.yaml"},
                         "",
                         "",
                         std::string(kServeStart) + kNoDsnError,
                         1},
                    // Neither may reach the bind: gRPC would pick its own default port.
                    Case{"ServeEmptyListenPort",
                         {"serve", "-c", "app.yaml"},
                         WithDsnsAndAddress(":"),
                         "",
                         std::string(kServeToListen) +
                             Fatal("failed to listen: listen tcp :: missing port in address"),
                         1},
                    Case{"ServeUnbracketedIPv6Address",
                         {"serve", "-c", "app.yaml"},
                         WithDsnsAndAddress("::1:45678"),
                         "",
                         std::string(kServeToListen) +
                             Fatal("failed to listen: listen tcp ::1:45678: too many colons in "
                                   "address"),
                         1},
                    Case{"ConsumeOrder",
                         {"consumeOrder", "-c", "app.yaml"},
                         kWithoutDsn,
                         "",
                         std::string("<TS> consumeOrder starting ...\n") + kNoDsnError,
                         1}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// With both data sources set the group is built without contacting a database,
// so each mode gets past initDb; what a mode does next is its own affair. The file is read
// once, so it may as well come through a pipe.
TEST_F(CommandLineTest, ModesGetPastTheDatabaseSetUpWithoutContactingIt) {
  WriteFile("app.yaml",
            "mysqlDb:\n  master:\n    dsn: u:p@tcp(127.0.0.1:1)/db\n  slave:\n"
            "    dsn: u:p@tcp(127.0.0.1:1)/db\n");
  struct Mode {
    std::string name;
    std::string expected_start;
  };
  for (const Mode& mode :
       {Mode{"serve", std::string(kServeStart) + "<TS> tavrin init db finish.\n"},
        Mode{"consumeOrder",
             "<TS> consumeOrder starting ...\n<TS> consumeOrder "
             "init db finish.\n"}}) {
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(mode.name + (piped ? " from a pipe" : " from a file"));
      // bash hands the file over through a pipe and then becomes the program itself.
      ProcessResult result =
          piped ? RunProcess("/bin/bash",
                             {"-c", "exec \"$0\" \"$1\" -c /dev/stdin < <(cat app.yaml)",
                              TAVRIN_BINARY, mode.name},
                             dir_, "init db finish.\n")
                : Run({mode.name, "-c", "app.yaml"}, "init db finish.\n");
      EXPECT_EQ(MaskTimeStamps(result.err).substr(0, mode.expected_start.size()),
                mode.expected_start);
      EXPECT_EQ(result.out, "");
    }
  }
}

}  // namespace
