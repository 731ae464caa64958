#pragma once

// The calls to the three outside services: the education service, the class-package
// platform (every request MD5-signed) and the SSO user service. Each call reads its
// address from the configuration at every call, sends one request once through the shared
// HTTP client, and judges the JSON envelope of the reply, never the HTTP status: `code`
// (or `retcode`) 0 is success; any other value fails with exactly the reply's `message`
// (which may be empty). A reply that does not decode fails with the decoder's error; a
// request that cannot be sent, or a reply that asks for a redirect, fails with the
// client's error (getSsoUser excepted, see there). Nothing is logged or retried.
//
// A missing (or non-text) address setting stops the process with
// "<key> config not found"; so do `pellum.appKey` and `pellum.appID` on the signed calls.

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/json/record.hpp"
#include "repositorires/order.hpp"

namespace tavrin::repositorires {

// One entry of the class list sent to the education service; the JSON keys follow the
// field order.
struct classInfo {
  uint32_t SsoId = 0;
  std::string KhSizeCoding;
  uint32_t OpenCourseId = 0;  // id of the grant row
  uint32_t TemplateId = 0;
  uint32_t ClassId = 0;  // 0 when the template has no class package
  uint32_t CreatedAt = 0;
  std::string SkuId;
  uint8_t Type = 0;
  std::string Operator;
};

inline constexpr platform::json::Schema<classInfo, 9> kClassInfoSchema{
    "classInfo",
    {{{"sso_id", &classInfo::SsoId},
      {"kh_size_coding", &classInfo::KhSizeCoding},
      {"open_course_id", &classInfo::OpenCourseId},
      {"template_id", &classInfo::TemplateId},
      {"class_id", &classInfo::ClassId},
      {"created_at", &classInfo::CreatedAt},
      {"sku_id", &classInfo::SkuId},
      {"type", &classInfo::Type},
      {"operator", &classInfo::Operator}}}};

// One entry of the enrolment list sent to the class-package platform.
struct pellumClassInfo {
  uint32_t PackageId = 0;
  std::string Username;  // the student's registered name (real_name at the SSO service)
  std::string Phone;     // the student's account name at the SSO service
  uint32_t SsoId = 0;
};

inline constexpr platform::json::Schema<pellumClassInfo, 4> kPellumClassInfoSchema{
    "pellumClassInfo",
    {{{"package_id", &pellumClassInfo::PackageId},
      {"username", &pellumClassInfo::Username},
      {"phone", &pellumClassInfo::Phone},
      {"sso_id", &pellumClassInfo::SsoId}}}};

// Reply envelopes. `Data` holds the reply's `data` member in generic form (null when
// absent): objects, arrays, text, true/false, null, and every number as a double.
struct getTemplateResponse {
  uint32_t Code = 0;
  std::string Message;
  platform::json::Value Data;
};

struct getPellumClassResponse {
  uint32_t RetCode = 0;
  std::string Message;
  platform::json::Value Data;
};

struct getSsoUserResponse {
  uint32_t Code = 0;
  std::string Message;
  platform::json::Value Data;
};

inline constexpr platform::json::Schema<getTemplateResponse, 3> kGetTemplateResponseSchema{
    "getTemplateResponse",
    {{{"code", &getTemplateResponse::Code},
      {"message", &getTemplateResponse::Message},
      {"data", &getTemplateResponse::Data}}}};

inline constexpr platform::json::Schema<getPellumClassResponse, 3> kGetPellumClassResponseSchema{
    "getPellumClassResponse",
    {{{"retcode", &getPellumClassResponse::RetCode},
      {"message", &getPellumClassResponse::Message},
      {"data", &getPellumClassResponse::Data}}}};

inline constexpr platform::json::Schema<getSsoUserResponse, 3> kGetSsoUserResponseSchema{
    "getSsoUserResponse",
    {{{"code", &getSsoUserResponse::Code},
      {"message", &getSsoUserResponse::Message},
      {"data", &getSsoUserResponse::Data}}}};

// The clock of the signed calls' `timestamp`: Unix seconds.
using UnixClock = int64_t (*)();
int64_t SystemUnixSeconds();

// Outline templates of course codes: GET `api.education.outline` with the query
// kh_size_coding = the codes joined with "|" ("" for none). Returns the envelope.
absl::StatusOr<getTemplateResponse> getEduOutline(const std::vector<std::string>& khCoding);

// Class packages of templates: signed GET `api.pellum.findEduPack` + signature, with the
// query appid = `pellum.appKey`, template_id = "[" + ids joined with "," + "]" (the texts
// as given, unquoted), timestamp = now. Returns the envelope.
absl::StatusOr<getPellumClassResponse> findEduPack(const std::vector<std::string>& templateIds,
                                                   UnixClock now = &SystemUnixSeconds);

// Default classes of a student: POST `api.education.automatic` with the JSON object
// {class_info (the list as JSON text), goods_id, goods_name, order_sn, sell_goods_coding,
// sku_id, source, sso_id} taken from the order. Returns true.
absl::StatusOr<bool> createEduDefaultClass(const Order& order,
                                           const std::vector<classInfo>& classInfoList);

// Enrolment: signed GET `api.pellum.addStudent` + signature, with the query
// appid = `pellum.appKey`, timestamp = now, user_info = the list as JSON text. Returns true.
absl::StatusOr<bool> addPellumStudent(const std::vector<pellumClassInfo>& data,
                                      UnixClock now = &SystemUnixSeconds);

// Users by id: GET `api.sso.getUserById` with the query user_ids = the ids as a JSON array.
// Returns the envelope. The outcome of sending is not looked at: when no reply arrives
// the empty body fails with platform::json::kUnexpectedEnd. Only an address that does not
// parse as a URL, and a reply larger than the client reads, fail with the client's error.
absl::StatusOr<getSsoUserResponse> getSsoUser(const std::vector<int64_t>& ssoID);

}  // namespace tavrin::repositorires
