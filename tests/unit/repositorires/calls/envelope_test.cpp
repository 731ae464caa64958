// The reply envelopes of the outside calls decode under the strict rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "repositorires/outside_calls.hpp"

namespace tavrin::repositorires {
namespace {

namespace json = platform::json;

TEST(EnvelopeDecodeTest, AbsentAndNullMembersLeaveZero) {
  for (const char* body : {"{}", "null", R"({"code":null,"message":null})", R"({"other":1})"}) {
    absl::StatusOr<getTemplateResponse> envelope = json::Decode(body, kGetTemplateResponseSchema);
    ASSERT_TRUE(envelope.ok()) << body;
    EXPECT_EQ(envelope->Code, 0u);
    EXPECT_EQ(envelope->Message, "");
    EXPECT_TRUE(envelope->Data.is_null());
  }
}

TEST(EnvelopeDecodeTest, MembersMatchIgnoringCaseLastOccurrenceCounts) {
  absl::StatusOr<getPellumClassResponse> envelope = json::Decode(
      R"({"RetCode":3,"retcode":4,"MESSAGE":"no","data":{"12":7.9,"x":[1]},"Data":{"12":8}})",
      kGetPellumClassResponseSchema);
  ASSERT_TRUE(envelope.ok()) << envelope.status();
  EXPECT_EQ(envelope->RetCode, 4u);
  EXPECT_EQ(envelope->Message, "no");
  EXPECT_EQ(envelope->Data, json::Value::parse(R"({"12":8.0})"));
}

// The reply is read whole, by its length: a NUL byte does not end it. A member that
// matches no field is checked for syntax alone; the generic data member takes numbers
// only as doubles.
TEST(EnvelopeDecodeTest, TheWholeReplyCountsAndUnknownMembersOnlyItsSyntax) {
  const std::string nul = std::string(R"({"code":0,"data":{}})") + '\0' + "junk";
  EXPECT_THAT(std::string(json::Decode(nul, kGetTemplateResponseSchema).status().message()),
              testing::StartsWith("json: syntax error at byte 21: "));

  absl::StatusOr<getTemplateResponse> extra =
      json::Decode(R"({"code":0,"extra":[1e999],"data":{"id":2}})", kGetTemplateResponseSchema);
  ASSERT_TRUE(extra.ok()) << extra.status();
  EXPECT_EQ(extra->Data, json::Value::parse(R"({"id":2.0})"));

  EXPECT_FALSE(json::Decode(R"({"code":0,"data":{"id":1e999}})", kGetTemplateResponseSchema).ok());
}

struct BadEnvelope {
  const char* name;
  const char* body;
  const char* error;
};

class EnvelopeRejectTest : public testing::TestWithParam<BadEnvelope> {};

TEST_P(EnvelopeRejectTest, FailsWithDecoderError) {
  absl::StatusOr<getSsoUserResponse> envelope =
      json::Decode(GetParam().body, kGetSsoUserResponseSchema);
  ASSERT_FALSE(envelope.ok());
  EXPECT_THAT(std::string(envelope.status().message()), testing::StartsWith(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    Envelope, EnvelopeRejectTest,
    testing::Values(
        BadEnvelope{"empty", "", "unexpected end of JSON input"},
        BadEnvelope{"html", "<!DOCTYPE html><html></html>", "json: syntax error at byte 1: "},
        BadEnvelope{"more_after_value", R"({"code":0}{})", "json: syntax error at byte "},
        BadEnvelope{"array", "[]",
                    "json: cannot decode array into value of type getSsoUserResponse"},
        BadEnvelope{"number", "0", "json: cannot decode number 0 into value of type"},
        BadEnvelope{"text", R"("ok")", "json: cannot decode string into value of type"},
        BadEnvelope{"bool", "true", "json: cannot decode bool into value of type"},
        BadEnvelope{
            "code_negative", R"({"code":-1})",
            "json: cannot decode number -1 into field getSsoUserResponse.code of type uint32"},
        BadEnvelope{"code_fraction", R"({"code":0.0})",
                    "json: cannot decode number 0.0 into field"},
        BadEnvelope{"code_exponent", R"({"code":0e0})",
                    "json: cannot decode number 0e0 into field"},
        BadEnvelope{"code_too_large", R"({"code":4294967296})",
                    "json: cannot decode number 4294967296"},
        BadEnvelope{"code_text", R"({"code":"0"})", "json: cannot decode string into field"},
        BadEnvelope{"code_bool", R"({"code":false})", "json: cannot decode bool into field"},
        BadEnvelope{
            "message_number", R"({"message":1})",
            "json: cannot decode number 1 into field getSsoUserResponse.message of type string"}),
    [](const auto& info) { return info.param.name; });

TEST(ListEncodeTest, ClassInfoKeysInFieldOrder) {
  classInfo entry{1, "K<1>", 2, 3, 0, 4, "sku&", 44, "op"};
  EXPECT_EQ(json::EncodeList(kClassInfoSchema, std::vector<classInfo>{entry}),
            R"([{"sso_id":1,"kh_size_coding":"K\u003c1\u003e","open_course_id":2,"template_id":3,)"
            R"("class_id":0,"created_at":4,"sku_id":"sku\u0026","type":44,"operator":"op"}])");
  EXPECT_EQ(json::EncodeList(kClassInfoSchema, std::vector<classInfo>{}), "[]");
}

TEST(ListEncodeTest, PellumClassInfoKeysInFieldOrder) {
  const std::vector<pellumClassInfo> entries{{9, "A & B", "138", 5}, {}};
  EXPECT_EQ(json::EncodeList(kPellumClassInfoSchema, entries),
            R"([{"package_id":9,"username":"A \u0026 B","phone":"138","sso_id":5},)"
            R"({"package_id":0,"username":"","phone":"","sso_id":0}])");
}

}  // namespace
}  // namespace tavrin::repositorires
