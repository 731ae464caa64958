// `tavrin serve` run from wherever an operator puts the program: a copy of it alone, or a
// hard link in another folder, serves like the built program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/serve_process/serve_process.hpp"

namespace {

using tavrin::testing::FreePort;
using tavrin::testing::ServeConfig;
using tavrin::testing::ServeProcess;
using tavrin::testing::WaitForServing;

// The data sources are never contacted before the first call.
constexpr char kDsn[] = "u:p@tcp(127.0.0.1:1)/db";

struct Placement {
  const char* name;
  void (*place)(const std::filesystem::path& from, const std::filesystem::path& to);
};

class ProgramPlacementTest : public testing::TestWithParam<Placement> {
 protected:
  void SetUp() override {
    // Beside the build tree: a hard link must stay on the program's file system.
    std::string pattern =
        (std::filesystem::path(TAVRIN_BINARY).parent_path() / "tavrin_program_test.XXXXXX")
            .string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_P(ProgramPlacementTest, Serves) {
  const std::filesystem::path program = dir_ / "tavrin";
  GetParam().place(TAVRIN_BINARY, program);
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  ServeProcess process(ServeConfig(address, kDsn, kDsn), {"serve", "-c", "{config}"},
                       program.string());
  EXPECT_NE(WaitForServing(address, process, std::chrono::seconds(20)), nullptr)
      << process.Stderr();
}

INSTANTIATE_TEST_SUITE_P(Placements, ProgramPlacementTest,
                         testing::Values(Placement{"Copy",
                                                   [](const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
                                                     std::filesystem::copy_file(from, to);
                                                   }},
                                         Placement{"HardLink",
                                                   [](const std::filesystem::path& from,
                                                      const std::filesystem::path& to) {
                                                     std::filesystem::create_hard_link(from, to);
                                                   }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
