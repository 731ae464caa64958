/*
 * Tests decoding JSON text into a record, and encoding it back, through a schema that ties member
 * names to struct fields. MustDecode and DecodeError wrap the same Decode call for input that has
 * to succeed or fail, and two tables feed them accepted and rejected texts. Separate tests cover
 * key matching, generic values, nesting depth, decoding into a filled record and the exact encoded
 * output. The error texts are compared literally, so a change of wording breaks these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/json/record.hpp"

namespace platform::json {
namespace {

// Holds a field for each kind of target the tests need: two unsigned widths, text, a list of texts
// and a generic value. The zero defaults let a test tell an untouched field from a filled one.
struct Sample {
  uint32_t Id = 0;
  std::string Name;
  std::vector<std::string> Tags;
  uint8_t Small = 0;
  Value Data;
  // Two keys that differ only in case: an exact match wins, else the first declared.
  std::string Lower;
  std::string Upper;
};

// The order of the entries matters twice: Encode writes members in this order, and a key that
// matches two entries only when case is ignored goes to the earlier one. The name "Sample" appears
// in error messages, and the count 7 has to follow the number of entries.
constexpr Schema<Sample, 7> kSampleSchema{"Sample",
                                          {{{"id", &Sample::Id},
                                            {"name", &Sample::Name},
                                            {"tags", &Sample::Tags},
                                            {"small", &Sample::Small},
                                            {"data", &Sample::Data},
                                            {"mixed", &Sample::Lower},
                                            {"MIXED", &Sample::Upper}}}};

Sample MustDecode(std::string_view text) {
  absl::StatusOr<Sample> sample = Decode(text, kSampleSchema);
  // The non-fatal check is used because fatal ones cannot appear in a function that returns a
  // value. On failure the caller goes on with a zero record.
  EXPECT_TRUE(sample.ok()) << text << " -> " << sample.status();
  return sample.ok() ? *std::move(sample) : Sample{};
}

std::string DecodeError(std::string_view text) {
  absl::StatusOr<Sample> sample = Decode(text, kSampleSchema);
  EXPECT_FALSE(sample.ok()) << text;
  // An unexpected success yields an empty message, which matches no entry of the reject table.
  return sample.ok() ? "" : std::string(sample.status().message());
}

TEST(DecodeTest, NullBodyAndEmptyObjectGiveZeroRecord) {
  // A top-level null counts as an empty object, with any JSON whitespace around it.
  for (const char* text : {"null", " \t\r\n null \n", "{}"}) {
    const Sample s = MustDecode(text);
    EXPECT_EQ(s.Id, 0u);
    EXPECT_EQ(s.Name, "");
    EXPECT_TRUE(s.Tags.empty());
    EXPECT_TRUE(s.Data.is_null());
  }
}

struct AcceptCase {
  // Used as the suffix of the test name, so it must be unique within the table and hold only
  // letters, digits and underscores.
  const char* name;
  std::string text;
  uint32_t id;
  std::string member_name;
  std::vector<std::string> tags;
};

class DecodeAcceptTest : public testing::TestWithParam<AcceptCase> {};

// The three fields are compared in each case, so a case also shows that the fields its text does
// not mention keep their defaults.
TEST_P(DecodeAcceptTest, Fills) {
  const Sample s = MustDecode(GetParam().text);
  EXPECT_EQ(s.Id, GetParam().id);
  EXPECT_EQ(s.Name, GetParam().member_name);
  EXPECT_EQ(s.Tags, GetParam().tags);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeAcceptTest,
    testing::Values(
        AcceptCase{"max_uint32", R"({"id":4294967295})", 4294967295u, "", {}},
        AcceptCase{"zero", R"({"id":0,"name":"a"})", 0, "a", {}},
        AcceptCase{"key_case_insensitive", R"({"ID":7,"NaMe":"x"})", 7, "x", {}},
        AcceptCase{"key_long_s_folds", "{\"n\xC5\xBFme\":\"x\"}", 0, "", {}},
        AcceptCase{"key_escaped_exact", R"({"\u0069d":9})", 9, "", {}},
        AcceptCase{"unknown_members_ignored",
                   R"({"other":{"a":[1,{"b":null}]},"x":-1.5e3,"id":3})",
                   3,
                   "",
                   {}},
        AcceptCase{
            "duplicate_key_last_wins", R"({"id":1,"id":2,"name":"a","Name":"b"})", 2, "b", {}},
        AcceptCase{"null_keeps_scalar", R"({"id":5,"name":"k","id":null,"name":null})", 5, "k", {}},
        AcceptCase{"null_empties_list", R"({"tags":["a"],"tags":null})", 0, "", {}},
        AcceptCase{"null_element_is_empty", R"({"tags":["a",null,"b"]})", 0, "", {"a", "", "b"}},
        AcceptCase{"second_list_replaces", R"({"tags":["a","b"],"tags":["c"]})", 0, "", {"c"}},
        AcceptCase{"escapes_decoded",
                   R"({"name":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})",
                   0,
                   "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80",
                   {}},
        AcceptCase{"invalid_utf8_replaced",
                   "{\"name\":\"a\xFF\xC0\xAFz\"}",
                   0,
                   "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz",
                   {}},
        AcceptCase{"lone_surrogates_replaced",
                   R"({"name":"\ud800x\udc00\ud800\u0041"})",
                   0,
                   "\xEF\xBF\xBDx\xEF\xBF\xBD\xEF\xBF\xBD"
                   "A",
                   {}},
        // Members that match no field are checked for syntax alone, whatever their numbers.
        AcceptCase{"unknown_huge_number", R"({"extra":1e999,"id":7,"name":"N-1"})", 7, "N-1", {}},
        AcceptCase{"unknown_huge_numbers_nested",
                   R"({"x":[-1E400,{"y":2e+999}],"tags":["a"],"z":1e999,"id":8})",
                   8,
                   "",
                   {"a"}},
        AcceptCase{
            "unknown_huge_integer", "{\"x\":1" + std::string(400, '0') + ",\"id\":9}", 9, "", {}},
        AcceptCase{"unknown_tiny_number", R"({"x":1e-999,"id":4})", 4, "", {}},
        AcceptCase{"invalid_utf8_in_key_and_list",
                   "{\"tags\":[\"\xE4\xB8\"],\"x\xFF\":1}",
                   0,
                   "",
                   {"\xEF\xBF\xBD\xEF\xBF\xBD"}}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeTest, ExactKeyBeatsCaseInsensitiveAndFirstDeclaredWinsOtherwise) {
  // The text gives the keys in the opposite order to the schema, so the result cannot come from
  // position alone.
  Sample s = MustDecode(R"({"MIXED":"upper","mixed":"lower"})");
  EXPECT_EQ(s.Lower, "lower");
  EXPECT_EQ(s.Upper, "upper");
  // "Mixed" equals neither key exactly, so it goes to "mixed", declared first. MustDecode returns
  // a fresh record, hence the empty Upper.
  s = MustDecode(R"({"Mixed":"first"})");
  EXPECT_EQ(s.Lower, "first");
  EXPECT_EQ(s.Upper, "");
}

// Integers inside a generic value also become doubles, so large ones lose precision:
// 18446744073709551615 rounds to 2^64, and so does the literal it is compared with.
TEST(DecodeTest, GenericValueHoldsNumbersAsFloat) {
  const Sample s = MustDecode(
      R"({"data":{"a":[1,"x",true,null,{"b":-2.5}],"n":18446744073709551615,"a2":0,"a2":7}})");
  ASSERT_TRUE(s.Data.is_object());
  EXPECT_TRUE(s.Data["a"][0].is_number_float());
  EXPECT_EQ(s.Data["a"][0].get<double>(), 1.0);
  EXPECT_EQ(s.Data["a"][1], "x");
  EXPECT_EQ(s.Data["a"][2], true);
  EXPECT_TRUE(s.Data["a"][3].is_null());
  EXPECT_EQ(s.Data["a"][4]["b"].get<double>(), -2.5);
  EXPECT_EQ(s.Data["n"].get<double>(), 18446744073709551615.0);
  EXPECT_EQ(s.Data["a2"].get<double>(), 7.0);
  EXPECT_EQ(MustDecode(R"({"data":"t"})").Data, "t");
  const Value minus_zero = MustDecode(R"({"data":-0})").Data;
  // Minus zero compares equal to zero, so only the sign bit shows that it was kept. The same -0 is
  // refused for an unsigned field.
  EXPECT_TRUE(minus_zero.is_number_float() && std::signbit(minus_zero.get<double>()));
  EXPECT_TRUE(MustDecode(R"({"data":[]})").Data.is_array());
  // For a generic field null is a value of its own and replaces the earlier 1, unlike a null for a
  // number or text field.
  EXPECT_TRUE(MustDecode(R"({"data":1,"data":null})").Data.is_null());
}

std::string WithNul(std::string_view before, std::string_view after) {
  // The NUL is appended as a character because a plain literal converted from a C string would end
  // at it. Both arguments must themselves be free of NULs when passed as literals.
  return std::string(before) + '\0' + std::string(after);
}

struct RejectCase {
  const char* name;
  std::string text;
  // Byte offsets count from 1 and point at the offending byte: in {} {} the second opening brace
  // is byte 4. For a number that overflows it is the number's last byte, so 1e999 after the eight
  // bytes {"data": is reported at 13. The byte order mark is reported at 0.
  std::string error;
};

class DecodeRejectTest : public testing::TestWithParam<RejectCase> {};

// Syntax errors carry the parser's own detail; only their start is fixed.
TEST_P(DecodeRejectTest, FailsWith) {
  const std::string& expected = GetParam().error;
  // A trailing colon and space marks the entry as a prefix; other entries must match in full. An
  // exact message that happened to end this way would be checked only by its start.
  if (expected.ends_with(": ")) {
    EXPECT_THAT(DecodeError(GetParam().text), testing::StartsWith(expected));
  } else {
    EXPECT_EQ(DecodeError(GetParam().text), expected);
  }
}

constexpr const char* kIdError =
    "json: cannot decode number -1 into field Sample.id of type uint32";

// Type errors quote the number as written, and an unsigned field takes plain digits only: 1e2 is
// refused although it equals 100. The first type error is the one reported, but a syntax error
// anywhere later replaces it, so the text is read to its end before a type error is returned.
// 18446744073709551616 is a type error because it still fits a double, while 1e999 does not and
// fails as a syntax error. A bad list element is reported under the list's field with the element
// type.
INSTANTIATE_TEST_SUITE_P(
    Rules, DecodeRejectTest,
    testing::Values(
        RejectCase{"empty", "", "unexpected end of JSON input"},
        RejectCase{"blank", "  \n", "unexpected end of JSON input"},
        RejectCase{"truncated", R"({"id":1)", "unexpected end of JSON input"},
        RejectCase{"negative", R"({"id":-1})", kIdError},
        RejectCase{"minus_zero", R"({"id":-0})",
                   "json: cannot decode number -0 into field Sample.id of type uint32"},
        RejectCase{"fraction", R"({"id":1.0})",
                   "json: cannot decode number 1.0 into field Sample.id of type uint32"},
        RejectCase{"exponent", R"({"id":1.5e9})",
                   "json: cannot decode number 1.5e9 into field Sample.id of type uint32"},
        RejectCase{"plain_exponent", R"({"id":1e2})",
                   "json: cannot decode number 1e2 into field Sample.id of type uint32"},
        RejectCase{"overflow", R"({"id":4294967296})",
                   "json: cannot decode number 4294967296 into field Sample.id of type uint32"},
        RejectCase{"overflow_uint64", R"({"id":18446744073709551616})",
                   "json: cannot decode number 18446744073709551616 into field Sample.id of "
                   "type uint32"},
        RejectCase{"uint8_overflow", R"({"small":256})",
                   "json: cannot decode number 256 into field Sample.small of type uint8"},
        RejectCase{"digits_string", R"({"id":"123"})",
                   "json: cannot decode string into field Sample.id of type uint32"},
        RejectCase{"bool_number", R"({"id":true})",
                   "json: cannot decode bool into field Sample.id of type uint32"},
        RejectCase{"object_number", R"({"id":{"a":1}})",
                   "json: cannot decode object into field Sample.id of type uint32"},
        RejectCase{"number_string", R"({"name":12})",
                   "json: cannot decode number 12 into field Sample.name of type string"},
        RejectCase{"array_string", R"({"name":["a"]})",
                   "json: cannot decode array into field Sample.name of type string"},
        RejectCase{"string_list", R"({"tags":"a"})",
                   "json: cannot decode string into field Sample.tags of type []string"},
        RejectCase{"object_list", R"({"tags":{}})",
                   "json: cannot decode object into field Sample.tags of type []string"},
        RejectCase{"number_element", R"({"tags":["a",1]})",
                   "json: cannot decode number 1 into field Sample.tags of type string"},
        RejectCase{"array_element", R"({"tags":[["a"]]})",
                   "json: cannot decode array into field Sample.tags of type string"},
        RejectCase{"top_array", "[]", "json: cannot decode array into value of type Sample"},
        RejectCase{"top_string", R"("x")", "json: cannot decode string into value of type Sample"},
        RejectCase{"top_number", "12", "json: cannot decode number 12 into value of type Sample"},
        RejectCase{"top_bool", "false", "json: cannot decode bool into value of type Sample"},
        RejectCase{"first_error_wins", R"({"name":1,"id":-1})",
                   "json: cannot decode number 1 into field Sample.name of type string"},
        RejectCase{"syntax_beats_type_error", R"({"id":-1} x)", "json: syntax error at byte 11: "},
        RejectCase{"trailing_value", "{} {}", "json: syntax error at byte 4: "},
        RejectCase{"html", "<html><body>502</body></html>", "json: syntax error at byte 1: "},
        RejectCase{"byte_order_mark", "\xEF\xBB\xBF{}", "json: syntax error at byte 0: "},
        RejectCase{"comment", "{} // no", "json: syntax error at byte 4: "},
        RejectCase{"raw_control_in_string", "{\"name\":\"a\nb\"}",
                   "json: syntax error at byte 11: "},
        RejectCase{"leading_zero", R"({"id":01})", "json: syntax error at byte 8: "},
        // The whole input counts, by its length: a NUL byte does not end it.
        RejectCase{"nul_after_value", WithNul("{}", ""),
                   "json: syntax error at byte 3: invalid character '\\x00' after top-level value"},
        RejectCase{
            "nul_then_junk", WithNul(R"({"name":"N-2"})", "xyz"),
            "json: syntax error at byte 15: invalid character '\\x00' after top-level value"},
        RejectCase{
            "nul_after_type_error", WithNul(R"({"id":-1})", ""),
            "json: syntax error at byte 10: invalid character '\\x00' after top-level value"},
        RejectCase{"nul_in_value", WithNul(R"({"id":)", "1}"),
                   "json: syntax error at byte 7: invalid character '\\x00' looking for beginning "
                   "of value"},
        RejectCase{"nul_in_string", WithNul(R"({"name":"a)", R"(b"})"),
                   "json: syntax error at byte 11: "},
        RejectCase{"nul_first", WithNul("", "{}"),
                   "json: syntax error at byte 1: invalid character '\\x00' looking for beginning "
                   "of value"},
        // A number too large for a double fails wherever a field would take it.
        RejectCase{"huge_generic", R"({"data":1e999})",
                   "json: syntax error at byte 13: number overflow parsing '1e999'"},
        RejectCase{"huge_generic_nested", R"({"x":1e999,"data":{"a":[-1e999]}})",
                   "json: syntax error at byte 30: number overflow parsing '-1e999'"},
        RejectCase{"huge_uint", R"({"id":1e999})",
                   "json: syntax error at byte 11: number overflow parsing '1e999'"},
        RejectCase{"huge_element", R"({"tags":[1e999]})",
                   "json: syntax error at byte 14: number overflow parsing '1e999'"},
        RejectCase{"huge_integer_generic", "{\"data\":1" + std::string(400, '0') + "}",
                   "json: syntax error at byte 409: number overflow parsing '1" +
                       std::string(400, '0') + "'"},
        RejectCase{"huge_top_level", "1e999",
                   "json: syntax error at byte 5: number overflow parsing '1e999'"}),
    [](const auto& info) { return info.param.name; });

TEST(DecodeTest, DepthIsBounded) {
  // The enclosing object adds one level, so this text nests 10000 deep and is still accepted.
  const std::string deep_ok = std::string(9999, '[') + std::string(9999, ']');
  EXPECT_TRUE(MustDecode(R"({"data":)" + deep_ok + "}").Data.is_array());
  // One level beyond the accepted depth. The brackets balance, so depth is the only fault in the
  // syntax, and it is reported ahead of the type error that a top-level array would otherwise
  // give.
  const std::string too_deep = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_EQ(DecodeError(too_deep), "json: exceeded max depth");
}

TEST(DecodeTest, DecodeIntoKeepsExistingValues) {
  Sample s;
  s.Id = 9;
  // Neither "id" nor "tags" occurs in the text, so both fields must come through unchanged; an
  // absent list is not treated like a null one.
  s.Tags = {"keep"};
  ASSERT_TRUE(DecodeInto(R"({"name":"n"})", kSampleSchema, s).ok());
  EXPECT_EQ(s.Id, 9u);
  EXPECT_EQ(s.Tags, std::vector<std::string>{"keep"});
}

TEST(EncodeRecordTest, FieldsInSchemaOrder) {
  Sample s;
  s.Id = 4294967295u;
  s.Name = "<n>";
  s.Tags = {"a", "&"};
  s.Small = 255;
  // Parsed directly and not through Decode, so -2 stays an integer. The keys are given as b, a and
  // come out as a, b, since a generic object keeps its keys sorted.
  s.Data = Value::parse(R"({"b":[1.5,-2,true,null],"a":"x"})");
  EXPECT_EQ(Encode(kSampleSchema, s),
            R"({"id":4294967295,"name":"\u003cn\u003e","tags":["a","\u0026"],"small":255,)"
            R"("data":{"a":"x","b":[1.5,-2,true,null]},"mixed":"","MIXED":""})");
  EXPECT_EQ(EncodeList(kSampleSchema, std::vector<Sample>{}), "[]");
}

TEST(EncodeRecordTest, GenericNumbersReadBackTheSame) {
  Writer w;
  // Writes the generic value alone, without a record around it. The numbers were decoded as
  // doubles, yet whole ones print without a fraction: 1e20 is written out in full, 1e21 switches
  // to an exponent, and -0 keeps its sign.
  detail::WriteValue(w, MustDecode(R"({"data":[12.7,-0,1e21,1e20,4294967295]})").Data);
  EXPECT_EQ(w.Take(), "[12.7,-0,1e+21,100000000000000000000,4294967295]");
}

TEST(EncodeRecordTest, RoundTrips) {
  Sample s;
  s.Id = 12;
  // U+2028, a quote and a backslash: characters that a string writer may have to escape, so
  // reading them back tests both directions together.
  s.Name = "\xE2\x80\xA8\"\\";
  // The empty first element must survive as an element and not be dropped.
  s.Tags = {"", "x"};
  const Sample back = MustDecode(Encode(kSampleSchema, s));
  EXPECT_EQ(back.Id, s.Id);
  EXPECT_EQ(back.Name, s.Name);
  EXPECT_EQ(back.Tags, s.Tags);
}

}  // namespace
}  // namespace platform::json
