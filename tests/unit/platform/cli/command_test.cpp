#include "platform/cli/command.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace platform::cli {
namespace {

// A small tree: "app" with "start" and "stop", a required persistent --config.
class CommandTest : public testing::Test {
 protected:
  CommandTest() {
    root_.AddCommand(stop_);
    root_.OnInitialize([this] { events_.push_back("init config=" + config_); });
    root_.PersistentFlags().StringVarP(&config_, "config", "c", "", "config file (must set)");
    EXPECT_TRUE(root_.MarkPersistentFlagRequired("config").ok());
    root_.AddCommand(start_);
    root_.SetOut(out_);
    root_.SetErr(err_);
  }

  absl::Status Execute(std::vector<std::string> args) {
    root_.SetArgs(std::move(args));
    return root_.Execute();
  }

  Command::Action Record(std::string name) {
    return [this, name](const std::vector<std::string>& args) {
      std::string event = name;
      for (const std::string& arg : args) event += " " + arg;
      events_.push_back(event);
    };
  }

  std::string config_;
  std::vector<std::string> events_;
  Command root_{"app", "app service", "app service, in full"};
  Command start_{"start", "start the service", "start the service, in full", Record("start")};
  Command stop_{"stop", "stop the service", "", Record("stop")};
  std::ostringstream out_;
  std::ostringstream err_;
};

constexpr char kRootUsage[] =
    "Usage:\n"
    "  app [command]\n"
    "\n"
    "Available Commands:\n"
    "  help        Help about any command\n"
    "  start       start the service\n"
    "  stop        stop the service\n"
    "\n"
    "Flags:\n"
    "  -c, --config string   config file (must set)\n"
    "  -h, --help            help for app\n"
    "\n"
    "Use \"app [command] --help\" for more information about a command.\n";

constexpr char kStartUsage[] =
    "Usage:\n"
    "  app start [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for start\n"
    "\n"
    "Global Flags:\n"
    "  -c, --config string   config file (must set)\n";

TEST_F(CommandTest, RootWithoutSubcommandPrintsItsHelpAndLoadsNothing) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"-c", "app.yaml"}, {"-c", "start"}, {"--config=x", ""}, {"--", "start"}}) {
    out_.str("");
    EXPECT_TRUE(Execute(args).ok());
    EXPECT_EQ(out_.str(), std::string("app service, in full\n\n") + kRootUsage);
  }
  EXPECT_EQ(err_.str(), "");
  EXPECT_TRUE(events_.empty());
}

TEST_F(CommandTest, HelpFlagAnywherePrintsTheSelectedCommandsHelp) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"start", "-h"}, {"-h", "start"}, {"--help", "start", "-c", "x"}, {"start", "-vh"}}) {
    out_.str("");
    err_.str("");
    absl::Status status = Execute(args);
    if (args.back() == "-vh") {
      EXPECT_EQ(status.message(), "unknown shorthand flag: 'v' in -vh");
      continue;
    }
    EXPECT_TRUE(status.ok());
    EXPECT_EQ(out_.str(), std::string("start the service, in full\n\n") + kStartUsage);
    EXPECT_EQ(err_.str(), "");
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(CommandTest, SubcommandRunsAfterTheInitializerWithFlagsAnywhere) {
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"-c", "a.yaml", "start"},
                                             {"start", "-c", "a.yaml"},
                                             {"start", "--config", "a.yaml"},
                                             {"start", "--config=a.yaml"},
                                             {"start", "-ca.yaml"},
                                             {"--config", "a.yaml", "start"}}) {
    events_.clear();
    ASSERT_TRUE(Execute(args).ok()) << args[0] << " " << args[1];
    EXPECT_EQ(events_, (std::vector<std::string>{"init config=a.yaml", "start"}));
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(CommandTest, ExtraWordsGoToTheAction) {
  ASSERT_TRUE(Execute({"start", "extra", "-c", "a", "words", "--", "-x"}).ok());
  EXPECT_EQ(events_.back(), "start extra words -x");
}

TEST_F(CommandTest, EmptyFlagValueCountsAsGiven) {
  ASSERT_TRUE(Execute({"stop", "-c", ""}).ok());
  EXPECT_EQ(events_, (std::vector<std::string>{"init config=", "stop"}));
  events_.clear();
  ASSERT_TRUE(Execute({"stop", "-c="}).ok());
  EXPECT_EQ(events_, (std::vector<std::string>{"init config=", "stop"}));
}

TEST_F(CommandTest, MissingRequiredFlagFailsAfterTheInitializer) {
  absl::Status status = Execute({"start"});
  EXPECT_EQ(status.message(), "required flag(s) \"config\" not set");
  EXPECT_EQ(events_, (std::vector<std::string>{"init config="}));
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(),
            std::string("Error: required flag(s) \"config\" not set\n") + kStartUsage + "\n");
}

TEST_F(CommandTest, UnknownCommandSuggestsCloseNames) {
  struct Case {
    std::string typed;
    std::string suggestions;
  };
  for (const Case& c : {Case{"strat", "\n\nDid you mean this?\n\tstart\n"},
                        Case{"Start", "\n\nDid you mean this?\n\tstart\n"},
                        Case{"sto", "\n\nDid you mean this?\n\tstop\n"},
                        Case{"st", "\n\nDid you mean this?\n\tstart\n\tstop\n"},
                        Case{"sTART", "\n\nDid you mean this?\n\tstart\n"},
                        Case{"restart", "\n\nDid you mean this?\n\tstart\n"}, Case{"hel", ""},
                        Case{"Help", ""}, Case{"begin", ""}}) {
    err_.str("");
    absl::Status status = Execute({"-c", "x", c.typed, "start"});
    std::string message = "unknown command \"" + c.typed + "\" for \"app\"" + c.suggestions;
    EXPECT_EQ(std::string(status.message()), message);
    EXPECT_EQ(err_.str(), "Error: " + message + "\nRun 'app --help' for usage.\n");
  }
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(events_.empty());
}

TEST_F(CommandTest, UnknownCommandIsReportedBeforeAnyFlag) {
  absl::Status status = Execute({"nope", "--bogus"});
  EXPECT_EQ(status.message(), "unknown command \"nope\" for \"app\"");
  EXPECT_EQ(Execute({"\x1b[2J"}).message(), "unknown command \"\\x1b[2J\" for \"app\"");
}

TEST_F(CommandTest, FlagErrorsPrintTheUsageOfTheSelectedCommand) {
  absl::Status status = Execute({"start", "--foo"});
  EXPECT_EQ(status.message(), "unknown flag: --foo");
  EXPECT_EQ(err_.str(), std::string("Error: unknown flag: --foo\n") + kStartUsage + "\n");
  err_.str("");
  status = Execute({"-x"});
  EXPECT_EQ(status.message(), "unknown shorthand flag: 'x' in -x");
  EXPECT_EQ(err_.str(),
            std::string("Error: unknown shorthand flag: 'x' in -x\n") + kRootUsage + "\n");
  EXPECT_EQ(Execute({"start", "-c"}).message(), "flag needs an argument: 'c' in -c");
  EXPECT_EQ(Execute({"start", "--config"}).message(), "flag needs an argument: --config");
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(events_.empty());
}

TEST_F(CommandTest, HelpSubcommandNeedsTheRequiredFlagsAndShowsTheTopic) {
  EXPECT_EQ(Execute({"help"}).message(), "required flag(s) \"config\" not set");
  EXPECT_EQ(out_.str(), "");
  events_.clear();

  ASSERT_TRUE(Execute({"help", "start", "-c", "a.yaml"}).ok());
  EXPECT_EQ(out_.str(), std::string("start the service, in full\n\n") + kStartUsage);
  EXPECT_EQ(events_, (std::vector<std::string>{"init config=a.yaml"}));

  out_.str("");
  err_.str("");
  ASSERT_TRUE(Execute({"help", "-c", "a.yaml"}).ok());
  EXPECT_EQ(out_.str(), std::string("app service, in full\n\n") + kRootUsage);

  out_.str("");
  ASSERT_TRUE(Execute({"help", "nope", "more", "-c", "a.yaml"}).ok());
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), std::string("Unknown help topic [`nope` `more`]\n") + kRootUsage);

  out_.str("");
  err_.str("");
  ASSERT_TRUE(Execute({"help", "stop", "-c", "a.yaml"}).ok());
  EXPECT_EQ(out_.str(),
            "stop the service\n\nUsage:\n  app stop [flags]\n\nFlags:\n  -h, --help   help for "
            "stop\n\nGlobal Flags:\n  -c, --config string   config file (must set)\n");
}

TEST_F(CommandTest, HelpCommandHasItsOwnHelp) {
  ASSERT_TRUE(Execute({"help", "--help"}).ok());
  EXPECT_EQ(out_.str(),
            "Help provides help for any command in the application.\n"
            "Simply type app help [path to command] for full details.\n"
            "\n"
            "Usage:\n"
            "  app help [command] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for help\n"
            "\n"
            "Global Flags:\n"
            "  -c, --config string   config file (must set)\n");
}

TEST(CommandTreeTest, NestedCommandsAndCommandsWithoutSubcommands) {
  std::vector<std::string> seen;
  Command root("tool", "a tool", "");
  Command group("db", "database commands", "");
  Command migrate("migrate", "migrate the database", "",
                  [&](const std::vector<std::string>& args) { seen = args; });
  root.AddCommand(group);
  group.AddCommand(migrate);
  std::ostringstream out, err;
  root.SetOut(out);
  root.SetErr(err);
  root.SetArgs({"db", "migrate", "up"});
  ASSERT_TRUE(root.Execute().ok());
  EXPECT_EQ(seen, std::vector<std::string>{"up"});

  root.SetArgs({"db", "nothing"});
  ASSERT_TRUE(root.Execute().ok());
  EXPECT_EQ(out.str(),
            "database commands\n\nUsage:\n  tool db [command]\n\nAvailable Commands:\n"
            "  migrate     migrate the database\n\nFlags:\n  -h, --help   help for db\n\n"
            "Use \"tool db [command] --help\" for more information about a command.\n");

  Command lone("lone", "runs alone", "",
               [&](const std::vector<std::string>& args) { seen = args; });
  lone.SetArgs({"anything", "goes"});
  ASSERT_TRUE(lone.Execute().ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"anything", "goes"}));
}

}  // namespace
}  // namespace platform::cli
