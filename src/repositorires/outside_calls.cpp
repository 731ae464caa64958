/*
 * Talks to the outside services over HTTP and turns each reply into a typed envelope or an error
 * status. A public call reads its settings, builds its parameters or body, and passes a request
 * through Get, Send and Judge, mostly by way of Call. Errors travel as StatusOr values, so a step
 * handed a failed one returns its status without sending anything. The calls keep no state of
 * their own here; the HTTP client and the configuration are shared.
 */
#include "repositorires/outside_calls.hpp"

#include <chrono>
#include <optional>

#include "absl/strings/str_join.h"
#include "common/config/config.hpp"
#include "common/httpclient/httpclient.hpp"
#include "common/log/log.hpp"
#include "common/metrics/metrics.hpp"
#include "repositorires/common/sign.hpp"

namespace tavrin::repositorires {
namespace {

namespace json = platform::json;

// Has no error return for its callers to handle: the dereference is reached only with a value,
// because log::Fatal ends the process.
std::string RequiredSetting(std::string_view key) {
  std::optional<std::string> value = config::Config().GetString(key);
  if (!value) log::Fatal(std::string(key) + " config not found");
  return *std::move(value);
}

// Leaves method, headers and body at the defaults of httpclient::Request; a POST starts from here
// too and overrides them.
absl::StatusOr<httpclient::Request> Get(std::string_view address, const queryParams& params) {
  absl::StatusOr<std::string> url = httpclient::WithQuery(address, params);
  if (!url.ok()) return url.status();
  httpclient::Request request;
  request.url = *std::move(url);
  return request;
}

// Takes the StatusOr itself, so callers can hand over the result of Get unchecked. The HTTP status
// is dropped here, leaving Judge only the body.
absl::StatusOr<std::string> Send(const absl::StatusOr<httpclient::Request>& request) {
  if (!request.ok()) return request.status();
  absl::StatusOr<httpclient::Response> response = httpclient::Shared().Do(*request);
  if (!response.ok()) return response.status();
  return std::move(response->body);
}

// Decodes the envelope; a code other than 0 fails with the reply's message.
template <class Envelope, size_t N>
absl::StatusOr<Envelope> Judge(std::string_view body, const json::Schema<Envelope, N>& schema,
                               uint32_t Envelope::*code) {
  absl::StatusOr<Envelope> envelope = json::Decode(body, schema);
  if (!envelope.ok()) return envelope.status();
  // The member pointer lets one template serve envelopes that name their code field differently.
  // An empty message still yields a failure, since the status code decides, not the text.
  if ((*envelope).*code != 0) return absl::UnknownError(envelope->Message);
  return envelope;
}

template <class Envelope, size_t N>
absl::StatusOr<Envelope> Call(const absl::StatusOr<httpclient::Request>& request,
                              const json::Schema<Envelope, N>& schema, uint32_t Envelope::*code) {
  absl::StatusOr<std::string> body = Send(request);
  if (!body.ok()) return body.status();
  return Judge(*body, schema, code);
}

// The class-package platform's signed GET: the signature goes straight after the
// configured address, which ends where the platform expects it.
absl::StatusOr<getPellumClassResponse> SignedPellumGet(const std::string& address,
                                                       const queryParams& params) {
  // The same params are signed and then sent, so the signature matches the query. It must be
  // joined to the address before Get appends the query.
  return Call(Get(address + SignQueryParams(params), params), kGetPellumClassResponseSchema,
              &getPellumClassResponse::RetCode);
}

}  // namespace

// The cast drops the fraction: 1700000000.9 seconds gives 1700000000.
int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

absl::StatusOr<getTemplateResponse> getEduOutline(const std::vector<std::string>& khCoding) {
  metrics::OutsideCallScope measured(metrics::OutsideCall::kGetEduOutline);
  const std::string address = RequiredSetting("api.education.outline");
  // Codes A1 and B2 travel as the single value "A1|B2"; a code that itself contained "|" could not
  // be told apart.
  const queryParams params{{"kh_size_coding", absl::StrJoin(khCoding, "|")}};
  return measured.Done(
      Call(Get(address, params), kGetTemplateResponseSchema, &getTemplateResponse::Code));
}

absl::StatusOr<getPellumClassResponse> findEduPack(const std::vector<std::string>& templateIds,
                                                   UnixClock now) {
  metrics::OutsideCallScope measured(metrics::OutsideCall::kFindEduPack);
  const std::string address = RequiredSetting("api.pellum.findEduPack");
  const std::string appKey = RequiredSetting("pellum.appKey");
  // The clock is read once, while the params are built, so the signed and the sent timestamp are
  // the same. Ids 12 and 15 give "[12,15]", no ids give "[]".
  const queryParams params{{"timestamp", std::to_string(now())},
                           {"template_id", "[" + absl::StrJoin(templateIds, ",") + "]"},
                           {"appid", appKey}};
  return measured.Done(SignedPellumGet(address, params));
}

absl::StatusOr<bool> createEduDefaultClass(const Order& order,
                                           const std::vector<classInfo>& classInfoList) {
  metrics::OutsideCallScope measured(metrics::OutsideCall::kCreateEduDefaultClass);
  const std::string address = RequiredSetting("api.education.automatic");
  // Encoded on its own and then added with String, so class_info arrives as a string holding JSON,
  // not as a nested array; the receiver has to decode it a second time.
  const std::string classInfoData = json::EncodeList(kClassInfoSchema, classInfoList);
  json::Writer body;
  body.BeginObject()
      .Key("class_info")
      .String(classInfoData)
      .Key("goods_id")
      .String(order.GoodsId)
      .Key("goods_name")
      .String(order.GoodsName)
      .Key("order_sn")
      .String(order.OrderSn)
      .Key("sell_goods_coding")
      .String(order.SellGoodsCoding)
      .Key("sku_id")
      .String(order.SkuId)
      .Key("source")
      .Uint(order.Source)
      .Key("sso_id")
      .Uint(order.SsoId)
      .EndObject();
  absl::StatusOr<httpclient::Request> request = Get(address, {});
  // A failed request is not returned here: it goes on to Call, which hands back its status unsent,
  // so measured.Done sees this outcome as well.
  if (request.ok()) {
    request->method = "POST";
    request->headers = {{"Content-Type", "application/json; charset=utf-8"}};
    request->body = body.Take();
  }
  absl::StatusOr<getTemplateResponse> envelope =
      measured.Done(Call(request, kGetTemplateResponseSchema, &getTemplateResponse::Code));
  // Success carries no more than true; the envelope's data is dropped.
  if (!envelope.ok()) return envelope.status();
  return true;
}

absl::StatusOr<bool> addPellumStudent(const std::vector<pellumClassInfo>& data, UnixClock now) {
  metrics::OutsideCallScope measured(metrics::OutsideCall::kAddPellumStudent);
  const std::string address = RequiredSetting("api.pellum.addStudent");
  // The whole list becomes one query parameter, so it is covered by the signature and the URL
  // grows with the number of entries.
  const std::string userInfo = json::EncodeList(kPellumClassInfoSchema, data);
  const std::string appKey = RequiredSetting("pellum.appKey");
  const queryParams params{
      {"user_info", userInfo}, {"timestamp", std::to_string(now())}, {"appid", appKey}};
  absl::StatusOr<getPellumClassResponse> envelope = measured.Done(SignedPellumGet(address, params));
  if (!envelope.ok()) return envelope.status();
  return true;
}

absl::StatusOr<getSsoUserResponse> getSsoUser(const std::vector<int64_t>& ssoID) {
  metrics::OutsideCallScope measured(metrics::OutsideCall::kGetSsoUser);
  const std::string address = RequiredSetting("api.sso.getUserById");
  json::Writer ids;
  ids.BeginArray();
  // Ids 7 and 9 become "[7,9]"; an empty list still gives "[]".
  for (const int64_t id : ssoID) ids.Int(id);
  ids.EndArray();
  const absl::StatusOr<httpclient::Request> request = Get(address, {{"user_ids", ids.Take()}});
  if (!request.ok()) return request.status();
  // Whatever went wrong on the way, the body read so far (empty) is what gets judged; but
  // a reply refused for its size did arrive, and its error says so.
  absl::StatusOr<httpclient::Response> response = httpclient::Shared().Do(*request);
  if (absl::IsResourceExhausted(response.status())) return measured.Done(response.status());
  const std::string body = response.ok() ? std::move(response->body) : std::string();
  // Judge is called directly because Call would return the client's error in place of judging an
  // empty body.
  return measured.Done(Judge(body, kGetSsoUserResponseSchema, &getSsoUserResponse::Code));
}

}  // namespace tavrin::repositorires
