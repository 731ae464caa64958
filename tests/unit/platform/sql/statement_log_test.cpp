#include "platform/sql/statement_log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace platform::sql {
namespace {

TEST(StatementLogTest, LineFormat) {
  std::vector<std::string> lines;
  StatementLog log("[mysql]", [&](std::string_view line) { lines.emplace_back(line); });
  const Arg args[] = {int64_t{-7}, uint64_t{18446744073709551615u}, std::string_view("a \"b\"")};
  log.Write("SELECT 1 FROM t WHERE a = ? AND b = ? AND c = ?", args);
  log.Write("COMMIT", {});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              testing::MatchesRegex(R"(\[mysql\] \[info\] [0-9]{4}/[0-9]{2}/[0-9]{2} )"
                                    R"([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} \[SQL\] )"
                                    R"(SELECT 1 FROM t WHERE a = \? AND b = \? AND c = \? )"
                                    R"(\[-7 18446744073709551615 "a \\"b\\""\])"));
  EXPECT_THAT(lines[1], testing::EndsWith("[SQL] COMMIT"));
}

TEST(StatementLogTest, LocalTimeToTheMicrosecond) {
  StatementLog log("[t]", [](std::string_view) {});
  std::tm local{};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  local.tm_isdst = -1;
  const auto when =
      std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::microseconds(42);
  EXPECT_EQ(log.Format("SELECT 1", {}, when),
            "[t] [info] 2026/01/02 03:04:05.000042 [SQL] SELECT 1");
}

}  // namespace
}  // namespace platform::sql
