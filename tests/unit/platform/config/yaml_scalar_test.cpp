/*
 * Pins down how ResolvePlainScalar sorts the text of a plain YAML scalar into null, bool, signed
 * or unsigned integer, float or text. Each Case pairs a written form with the expected result as
 * one string, and the single parameterised test body runs over the tables below. Describe turns
 * the resolved Value into that string by visiting its node, so one comparison checks the kind and
 * the value together.
 */
#include "platform/config/yaml_scalar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace platform::config {
namespace {

// The kind a scalar resolves to, and its value printed back, as one comparable text.
std::string Describe(const Value& value) {
  // The kind goes in front of the value because equal numbers of different kinds must not compare
  // equal: "int 600" and "float 600" are different results.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) return "null";
        if constexpr (std::is_same_v<T, bool>) return v ? "bool true" : "bool false";
        if constexpr (std::is_same_v<T, int64_t>) return "int " + std::to_string(v);
        if constexpr (std::is_same_v<T, uint64_t>) return "uint " + std::to_string(v);
        if constexpr (std::is_same_v<T, double>) {
          // NaN is unequal even to itself, so it can only be compared as a fixed word.
          if (std::isnan(v)) return "float nan";
          if (std::isinf(v)) return v > 0 ? "float +inf" : "float -inf";
          char buf[64];
          // Seventeen significant digits tell any two doubles apart, which is why 1.5E-1 is
          // expected as 0.14999999999999999 and not as 0.15.
          std::snprintf(buf, sizeof buf, "float %.17g", v);
          return buf;
        }
        if constexpr (std::is_same_v<T, std::string>) return "text " + v;
        // Reached for an alternative not tested above; no table expects this word, so such a
        // result fails its case.
        return "container";
      },
      value.node);
}

struct Case {
  // Both views refer to string literals, which outlive the test run; a view of a temporary string
  // would dangle here.
  std::string_view written;
  std::string_view kind;
};

class PlainScalarTest : public testing::TestWithParam<Case> {};

TEST_P(PlainScalarTest, ResolvesByYaml11Rules) {
  EXPECT_EQ(Describe(ResolvePlainScalar(GetParam().written)), GetParam().kind)
      << "written: " << GetParam().written;
}

// Only all-lower, capitalised and all-upper spellings switch; a mixed one such as yEs stays text.
INSTANTIATE_TEST_SUITE_P(
    Switches, PlainScalarTest,
    testing::Values(Case{"y", "bool true"}, Case{"Y", "bool true"}, Case{"yes", "bool true"},
                    Case{"Yes", "bool true"}, Case{"YES", "bool true"}, Case{"true", "bool true"},
                    Case{"True", "bool true"}, Case{"TRUE", "bool true"}, Case{"on", "bool true"},
                    Case{"On", "bool true"}, Case{"ON", "bool true"}, Case{"n", "bool false"},
                    Case{"N", "bool false"}, Case{"no", "bool false"}, Case{"No", "bool false"},
                    Case{"NO", "bool false"}, Case{"false", "bool false"},
                    Case{"False", "bool false"}, Case{"FALSE", "bool false"},
                    Case{"off", "bool false"}, Case{"Off", "bool false"}, Case{"OFF", "bool false"},
                    Case{"yEs", "text yEs"}, Case{"tRUE", "text tRUE"}, Case{"oN", "text oN"},
                    Case{"nO", "text nO"}));

INSTANTIATE_TEST_SUITE_P(Nulls, PlainScalarTest,
                         testing::Values(Case{"", "null"}, Case{"~", "null"}, Case{"null", "null"},
                                         Case{"Null", "null"}, Case{"NULL", "null"},
                                         Case{"nULL", "text nULL"}, Case{"~~", "text ~~"}));

// Underscores are dropped and a leading 0 means octal, so 010 is 8 and 0x_1_0 is 16. A value past
// the signed 64-bit maximum becomes uint: 9223372036854775807 is int, one more is uint.
INSTANTIATE_TEST_SUITE_P(
    Integers, PlainScalarTest,
    testing::Values(Case{"600", "int 600"}, Case{"0", "int 0"}, Case{"-0", "int 0"},
                    Case{"+12", "int 12"}, Case{"-12", "int -12"}, Case{"0x258", "int 600"},
                    Case{"-0x10", "int -16"}, Case{"0xfF", "int 255"}, Case{"010", "int 8"},
                    Case{"-010", "int -8"}, Case{"1_0", "int 10"}, Case{"1_000_000", "int 1000000"},
                    Case{"0x_1_0", "int 16"}, Case{"0b101", "int 5"}, Case{"-0b101", "int -5"},
                    Case{"0b1_1", "int 3"}, Case{"9223372036854775807", "int 9223372036854775807"},
                    Case{"-9223372036854775808", "int -9223372036854775808"},
                    Case{"9223372036854775808", "uint 9223372036854775808"},
                    Case{"18446744073709551615", "uint 18446744073709551615"},
                    Case{"0xffffffffffffffff", "uint 18446744073709551615"},
                    Case{"0b1111111111111111111111111111111111111111111111111111111111111111",
                         "uint 18446744073709551615"}));

// Decimal integers that fit neither 64-bit type fall through to float, as does 08, since 8 is no
// octal digit. An exponent needs a dot or a sign: .5e3 and 1e-400 are floats, and the latter
// underflows to 0.
INSTANTIATE_TEST_SUITE_P(
    Floats, PlainScalarTest,
    testing::Values(Case{"600.0", "float 600"}, Case{"08", "float 8"}, Case{"09.5", "float 9.5"},
                    Case{"1.5e+3", "float 1500"}, Case{"1.5E-1", "float 0.14999999999999999"},
                    Case{"-.5", "float -0.5"}, Case{"+.5", "float 0.5"}, Case{".5", "float 0.5"},
                    Case{".5e3", "float 500"}, Case{"1_000.5", "float 1000.5"},
                    Case{"18446744073709551616", "float 1.8446744073709552e+19"},
                    Case{"-9223372036854775809", "float -9.2233720368547758e+18"},
                    Case{"1e-400", "float 0"}, Case{".inf", "float +inf"},
                    Case{".Inf", "float +inf"}, Case{".INF", "float +inf"},
                    Case{"+.inf", "float +inf"}, Case{"-.inf", "float -inf"},
                    Case{"-.INF", "float -inf"}, Case{".nan", "float nan"},
                    Case{".NaN", "float nan"}, Case{".NAN", "float nan"}));

// Near misses stay text instead of failing. 1e5 has neither a dot nor a signed exponent, and
// 1e+999 overflows a double. A hex number wider than 64 bits does not become a float as a decimal
// one does. A plus sign is refused before 0b although a minus is accepted, and dates and 12:30 are
// not converted.
INSTANTIATE_TEST_SUITE_P(
    Texts, PlainScalarTest,
    testing::Values(Case{"1e5", "text 1e5"}, Case{"1.", "text 1."}, Case{"1e+999", "text 1e+999"},
                    Case{".", "text ."}, Case{".e5", "text .e5"}, Case{"._5", "text ._5"},
                    Case{".iNf", "text .iNf"}, Case{"inf", "text inf"}, Case{"nan", "text nan"},
                    Case{"0x", "text 0x"}, Case{"0xg", "text 0xg"}, Case{"0o17", "text 0o17"},
                    Case{"+0b1", "text +0b1"}, Case{"0b2", "text 0b2"}, Case{"--1", "text --1"},
                    Case{"+-1", "text +-1"}, Case{"0x-1", "text 0x-1"}, Case{"-", "text -"},
                    Case{"_1", "text _1"}, Case{"2019-01-02", "text 2019-01-02"},
                    Case{"2019-01-02 10:20:30", "text 2019-01-02 10:20:30"},
                    Case{"2001-12-14t21:59:43.10-05:00", "text 2001-12-14t21:59:43.10-05:00"},
                    Case{"2019-13-45", "text 2019-13-45"}, Case{"12:30", "text 12:30"},
                    Case{"127.0.0.1:8080", "text 127.0.0.1:8080"},
                    Case{"0xffffffffffffffff0", "text 0xffffffffffffffff0"},
                    Case{"root:pw@tcp(127.0.0.1:3306)/db", "text root:pw@tcp(127.0.0.1:3306)/db"}));

}  // namespace
}  // namespace platform::config
