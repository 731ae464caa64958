#include "services/usercourse.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "common/log/log.hpp"

namespace tavrin::services {
namespace {

constexpr char kAddUserCourseRefused[] =
    "courses are opened from paid orders only; nothing was stored";

// A call's answer, given once. The right to answer is claimed first, and only its claimer
// touches the response: the response goes with the call once it is answered.
class OneAnswer {
 public:
  explicit OneAnswer(userCourseServiceHandler::Answer answer) : answer_(std::move(answer)) {}
  bool Claim() { return !claimed_.exchange(true); }
  void Send(grpc::Status status) { std::move(answer_)(std::move(status)); }  // once claimed

 private:
  userCourseServiceHandler::Answer answer_;
  std::atomic<bool> claimed_{false};
};

// Panic recovery: a fault escaping a step ends only its own call, with INTERNAL and the
// fault's text; the server goes on serving.
template <typename Step>
grpc::Status Recovered(Step&& step) {
  try {
    return std::forward<Step>(step)();
  } catch (const std::exception& fault) {
    return {grpc::StatusCode::INTERNAL, fault.what()};
  } catch (...) {
    return {grpc::StatusCode::INTERNAL, "unknown exception"};
  }
}

// Fills in the response and answers, unless the call was answered already: a query's result
// that comes after its handler faulted finds the call gone, and touches nothing.
template <typename Fill>
void AnswerWith(OneAnswer& once, Fill&& fill) {
  if (once.Claim()) once.Send(Recovered(std::forward<Fill>(fill)));
}

// Starts a query; a fault escaping the start answers the call at once.
template <typename Start>
void StartQuery(OneAnswer& once, Start&& start) {
  grpc::Status fault = Recovered([&] {
    std::forward<Start>(start)();
    return grpc::Status::OK;
  });
  if (!fault.ok() && once.Claim()) once.Send(std::move(fault));
}

// The client learns only whether the database could be reached; the details, which may name
// hosts and users, stay in the server's own error stream. A statement ended by the stop is
// the stop's doing, and a caller who left gets nothing started for it: the call is answered
// CANCELLED, as gRPC has answered its caller.
grpc::Status DatabaseFailure(std::string_view method, const absl::Status& status) {
  if (absl::IsCancelled(status)) return {grpc::StatusCode::CANCELLED, "server stopping"};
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
void userCourseServiceHandler::AddUserCourse(const usercourse::AddUserCourseRequest&,
                                             usercourse::AddUserCourseResponse* response,
                                             Answer answer, Caller) {
  OneAnswer once(std::move(answer));
  AnswerWith(once, [&] {
    response->set_is_success(false);
    response->set_message(kAddUserCourseRefused);
    return grpc::Status::OK;
  });
}

void userCourseServiceHandler::GetUserCourse(const usercourse::GetUserCourseRequest& request,
                                             usercourse::GetUserCourseResponse* response,
                                             Answer answer, Caller caller) {
  auto once = std::make_shared<OneAnswer>(std::move(answer));
  StartQuery(*once, [&] {
    queries_->GetUserCourse(
        request,
        [once, response](absl::StatusOr<models::UserCoursePage> page) {
          AnswerWith(*once, [&] {
            if (!page.ok()) return DatabaseFailure("GetUserCourse", page.status());
            transferUserCourseList(page->rows, response->mutable_list());
            response->set_total(static_cast<uint32_t>(page->total));  // low 32 bits
            return grpc::Status::OK;
          });
        },
        std::move(caller));
  });
}

void userCourseServiceHandler::GetUserCourseBySsoId(
    const usercourse::GetUserCourseBySsoIdRequest& request,
    usercourse::GetUserCourseBySsoIdResponse* response, Answer answer, Caller caller) {
  auto once = std::make_shared<OneAnswer>(std::move(answer));
  StartQuery(*once, [&] {
    queries_->GetUserCourseBySsoId(
        request.sso_id(),
        [once, response](absl::StatusOr<std::vector<models::UserCourse>> rows) {
          AnswerWith(*once, [&] {
            if (!rows.ok()) return DatabaseFailure("GetUserCourseBySsoId", rows.status());
            transferUserCourseList(*rows, response->mutable_list());
            return grpc::Status::OK;
          });
        },
        std::move(caller));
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
