#include "services/usercourse.hpp"

#include <exception>
#include <string>
#include <utility>

#include "common/log/log.hpp"
#include "common/metrics/metrics.hpp"

namespace tavrin::services {
namespace {

constexpr char kAddUserCourseRefused[] =
    "courses are opened from paid orders only; nothing was stored";

// Panic recovery: a fault escaping a handler ends only its own call, with
// INTERNAL and the fault's text; the server goes on serving. Every call is
// measured, by the status it ends with.
template <typename Call>
grpc::Status RecoverPanic(metrics::GrpcMethod method, Call&& call) {
  metrics::GrpcCallScope measured(method);
  try {
    return measured.Done(std::forward<Call>(call)());
  } catch (const std::exception& fault) {
    return measured.Done(grpc::Status(grpc::StatusCode::INTERNAL, fault.what()));
  } catch (...) {
    return measured.Done(grpc::Status(grpc::StatusCode::INTERNAL, "unknown exception"));
  }
}

// The client learns only whether the database could be reached; the details,
// which may name hosts and users, stay in the server's own error stream.
grpc::Status DatabaseFailure(std::string_view method, const absl::Status& status) {
  log::Stderr(log::TimePrefix() + std::string(method) + ": " + std::string(status.message()) +
              "\n");
  if (absl::IsUnavailable(status)) {
    return {grpc::StatusCode::UNAVAILABLE, "database unavailable"};
  }
  return {grpc::StatusCode::INTERNAL, "database error"};
}

}  // namespace

userCourseServiceHandler::userCourseServiceHandler(
    std::unique_ptr<const repositorires::UserCourseQueries> queries)
    : queries_(std::move(queries)) {}

// Courses are granted only by the paid-order workflow; this unauthenticated
// method must not grant any, and says so instead of claiming success.
grpc::Status userCourseServiceHandler::AddUserCourse(grpc::ServerContext*,
                                                     const usercourse::AddUserCourseRequest*,
                                                     usercourse::AddUserCourseResponse* response) {
  return RecoverPanic(metrics::GrpcMethod::kAddUserCourse, [&] {
    response->set_is_success(false);
    response->set_message(kAddUserCourseRefused);
    return grpc::Status::OK;
  });
}

grpc::Status userCourseServiceHandler::GetUserCourse(
    grpc::ServerContext*, const usercourse::GetUserCourseRequest* request,
    usercourse::GetUserCourseResponse* response) {
  return RecoverPanic(metrics::GrpcMethod::kGetUserCourse, [&] {
    absl::StatusOr<models::UserCoursePage> page = queries_->GetUserCourse(*request);
    if (!page.ok()) return DatabaseFailure("GetUserCourse", page.status());
    transferUserCourseList(page->rows, response->mutable_list());
    response->set_total(static_cast<uint32_t>(page->total));  // low 32 bits
    return grpc::Status::OK;
  });
}

grpc::Status userCourseServiceHandler::GetUserCourseBySsoId(
    grpc::ServerContext*, const usercourse::GetUserCourseBySsoIdRequest* request,
    usercourse::GetUserCourseBySsoIdResponse* response) {
  return RecoverPanic(metrics::GrpcMethod::kGetUserCourseBySsoId, [&] {
    absl::StatusOr<std::vector<models::UserCourse>> rows =
        queries_->GetUserCourseBySsoId(request->sso_id());
    if (!rows.ok()) return DatabaseFailure("GetUserCourseBySsoId", rows.status());
    transferUserCourseList(*rows, response->mutable_list());
    return grpc::Status::OK;
  });
}

void transferUserCourse(const models::UserCourse& record, usercourse::UserCourse* message) {
  message->set_id(record.Id);
  message->set_sso_id(record.SsoId);
  message->set_kh_size_coding(record.KhSizeCoding);
  message->set_order_sn(record.OrderSn);
  message->set_type(record.Type);
  message->set_source(record.Source);
  message->set_start_time(record.StartTime);
  message->set_end_time(record.EndTime);
  message->set_created_by(record.CreatedBy);
  message->set_created_at(record.CreatedAt);
  message->set_sell_goods_coding(record.SellGoodsCoding);
  message->set_sku_id(record.SkuId);
}

void transferUserCourseList(const std::vector<models::UserCourse>& records,
                            google::protobuf::RepeatedPtrField<usercourse::UserCourse>* messages) {
  messages->Reserve(static_cast<int>(records.size()));
  for (const models::UserCourse& record : records) transferUserCourse(record, messages->Add());
}

}  // namespace tavrin::services
