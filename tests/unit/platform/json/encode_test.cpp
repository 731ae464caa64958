#include "platform/json/encode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform::json {
namespace {

struct StringCase {
  const char* name;
  std::string in;
  std::string out;
};

class EncodeStringTest : public testing::TestWithParam<StringCase> {};

TEST_P(EncodeStringTest, WritesTheExpectedBytes) {
  EXPECT_EQ(EncodeString(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, EncodeStringTest,
    testing::Values(
        StringCase{"empty", "", R"("")"}, StringCase{"plain", "ORD-2024-001", R"("ORD-2024-001")"},
        StringCase{"quote_backslash", "a\"b\\c", R"("a\"b\\c")"},
        StringCase{"html_characters", "<a>&b", R"("\u003ca\u003e\u0026b")"},
        StringCase{"short_controls", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        StringCase{"other_controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        StringCase{"delete_stays", "\x7f", "\"\x7f\""},
        StringCase{"slash_stays", "a/b", R"("a/b")"},
        StringCase{"separators", "\xe2\x80\xa8x\xe2\x80\xa9", R"("\u2028x\u2029")"},
        StringCase{"valid_multibyte", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80",
                   "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\""},
        StringCase{"stray_continuation", "a\x80z", "\"a\xef\xbf\xbdz\""},
        StringCase{"truncated_sequence", "\xe4\xb8", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        StringCase{"overlong_slash", "\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
        StringCase{"encoded_surrogate", "\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        StringCase{"above_max_code_point", "\xf4\x90\x80\x80",
                   "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
        StringCase{"invalid_lead", "\xff", "\"\xef\xbf\xbd\""}),
    [](const auto& info) { return info.param.name; });

TEST(WriterTest, CompactWithSeparatorsInWrittenOrder) {
  Writer w;
  w.BeginObject().Key("b").Uint(4294967295u).Key("a").BeginArray();
  w.Int(-1).String("x").Null().BeginObject().EndObject().BeginArray().EndArray();
  w.EndArray().Key("c<").String("").EndObject();
  EXPECT_EQ(w.Take(), R"({"b":4294967295,"a":[-1,"x",null,{},[]],"c\u003c":""})");
}

TEST(WriterTest, StatusBodyShape) {
  Writer w;
  w.BeginObject().Key("orderSn").String("A<&\"").EndObject();
  EXPECT_EQ(w.View(), R"({"orderSn":"A\u003c\u0026\""})");
}

}  // namespace
}  // namespace platform::json
