#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "models/user_course.hpp"
#include "repositorires/usercourse_query.hpp"
#include "service_def/usercourse/usercourse.grpc.pb.h"

namespace tavrin::services {

// The handler of usercourse.UserCourseService. It keeps no state between calls. A method
// starts its work and returns; `answer` is called exactly once with the call's status, once
// the response is filled in: at once for AddUserCourse, from a database loop thread for the
// queries (or from the thread where `caller` leaves, if it leaves before its statement
// starts). An exception escaping a method or its query's result ends that call with INTERNAL
// and its text; a result that comes after that touches nothing.
class userCourseServiceHandler final {
 public:
  using Answer = absl::AnyInvocable<void(grpc::Status) &&>;
  using Caller = repositorires::UserCourseQueries::Caller;

  explicit userCourseServiceHandler(
      std::unique_ptr<const repositorires::UserCourseQueries> queries);

  void AddUserCourse(const usercourse::AddUserCourseRequest& request,
                     usercourse::AddUserCourseResponse* response, Answer answer, Caller caller);
  void GetUserCourse(const usercourse::GetUserCourseRequest& request,
                     usercourse::GetUserCourseResponse* response, Answer answer, Caller caller);
  void GetUserCourseBySsoId(const usercourse::GetUserCourseBySsoIdRequest& request,
                            usercourse::GetUserCourseBySsoIdResponse* response, Answer answer,
                            Caller caller);

 private:
  std::unique_ptr<const repositorires::UserCourseQueries> queries_;
};

void transferUserCourse(const models::UserCourse& record, usercourse::UserCourse* message);
void transferUserCourseList(const std::vector<models::UserCourse>& records,
                            google::protobuf::RepeatedPtrField<usercourse::UserCourse>* messages);

}  // namespace tavrin::services
