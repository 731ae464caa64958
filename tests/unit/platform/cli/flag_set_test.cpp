#include "platform/cli/flag_set.hpp"

#include <gtest/gtest.h>

namespace platform::cli {
namespace {

struct ParseCase {
  std::vector<std::string> args;
  std::string config;  // value of --config/-c afterwards
  bool verbose;        // value of --verbose/-v afterwards
  std::vector<std::string> positional;
  std::string error;  // empty: success
};

class FlagParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(FlagParseTest, SetsFlagsOrFailsWithTheUsualMessage) {
  std::string config = "unset";
  bool verbose = false;
  FlagSet set;
  set.StringVarP(&config, "config", "c", "", "config file");
  set.BoolVarP(&verbose, "verbose", "v", false, "talk more");
  FlagView view;
  view.AddIfUnseen(set);
  std::vector<std::string> positional;
  absl::Status status = view.Parse(GetParam().args, positional);
  EXPECT_EQ(std::string(status.message()), GetParam().error);
  if (!status.ok()) return;
  EXPECT_EQ(config, GetParam().config);
  EXPECT_EQ(verbose, GetParam().verbose);
  EXPECT_EQ(positional, GetParam().positional);
  EXPECT_EQ(set.Lookup("config")->changed, GetParam().config != "");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FlagParseTest,
    testing::Values(ParseCase{{"-c", "x"}, "x", false, {}, ""},
                    ParseCase{{"-c=x"}, "x", false, {}, ""}, ParseCase{{"-cx"}, "x", false, {}, ""},
                    ParseCase{{"--config", "x"}, "x", false, {}, ""},
                    ParseCase{{"--config=x"}, "x", false, {}, ""},
                    ParseCase{{"--config=a=b"}, "a=b", false, {}, ""},
                    ParseCase{{"--config", "-v"}, "-v", false, {}, ""},
                    ParseCase{{"-vc", "x", "w"}, "x", true, {"w"}, ""},
                    ParseCase{{"-v=false", "-c", "x"}, "x", false, {}, ""},
                    ParseCase{{"--verbose", "a", "-", "b"}, "", true, {"a", "-", "b"}, ""},
                    ParseCase{{"a", "--", "-c", "x"}, "", false, {"a", "-c", "x"}, ""},
                    ParseCase{{"", "a"}, "", false, {"", "a"}, ""}));

INSTANTIATE_TEST_SUITE_P(
    Errors, FlagParseTest,
    testing::Values(ParseCase{{"-x"}, "", false, {}, "unknown shorthand flag: 'x' in -x"},
                    ParseCase{{"-vx"}, "", false, {}, "unknown shorthand flag: 'x' in -x"},
                    ParseCase{{"--foo"}, "", false, {}, "unknown flag: --foo"},
                    ParseCase{{"--foo=bar"}, "", false, {}, "unknown flag: --foo"},
                    ParseCase{{"-c"}, "", false, {}, "flag needs an argument: 'c' in -c"},
                    ParseCase{{"-vc"}, "", false, {}, "flag needs an argument: 'c' in -c"},
                    ParseCase{{"--config"}, "", false, {}, "flag needs an argument: --config"},
                    ParseCase{{"---x"}, "", false, {}, "bad flag syntax: ---x"},
                    ParseCase{{"--=x"}, "", false, {}, "bad flag syntax: --=x"},
                    ParseCase{{"--verbose=maybe"},
                              "",
                              false,
                              {},
                              "invalid argument \"maybe\" for \"-v, --verbose\" flag: parsing "
                              "\"maybe\": invalid syntax"}));

TEST(FlagUsagesTest, AlignsSortedFlagsAndShowsDefaults) {
  std::string config, mode;
  bool help = false, dry = true;
  FlagSet set;
  set.BoolVarP(&help, "help", "h", false, "help for tavrin");
  set.StringVarP(&config, "config", "c", "", "config file (must set)");
  set.StringVarP(&mode, "mode", "", "fast", "how to run");
  set.BoolVarP(&dry, "dry", "", true, "change nothing");
  FlagView view;
  view.AddIfUnseen(set);
  EXPECT_EQ(view.Usages(),
            "  -c, --config string   config file (must set)\n"
            "      --dry             change nothing (default true)\n"
            "  -h, --help            help for tavrin\n"
            "      --mode string     how to run (default \"fast\")\n");
  EXPECT_FALSE(set.MarkRequired("missing").ok());
}

}  // namespace
}  // namespace platform::cli
