#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <vector>

#include "models/user_course.hpp"
#include "repositorires/usercourse_query.hpp"
#include "service_def/usercourse/usercourse.grpc.pb.h"

namespace tavrin::services {

// The gRPC handler of usercourse.UserCourseService. It keeps no state between
// calls; an exception escaping a method ends that call with INTERNAL and its text.
class userCourseServiceHandler final : public usercourse::UserCourseService::Service {
 public:
  explicit userCourseServiceHandler(
      std::unique_ptr<const repositorires::UserCourseQueries> queries);

  grpc::Status AddUserCourse(grpc::ServerContext* context,
                             const usercourse::AddUserCourseRequest* request,
                             usercourse::AddUserCourseResponse* response) override;
  grpc::Status GetUserCourse(grpc::ServerContext* context,
                             const usercourse::GetUserCourseRequest* request,
                             usercourse::GetUserCourseResponse* response) override;
  grpc::Status GetUserCourseBySsoId(grpc::ServerContext* context,
                                    const usercourse::GetUserCourseBySsoIdRequest* request,
                                    usercourse::GetUserCourseBySsoIdResponse* response) override;

 private:
  std::unique_ptr<const repositorires::UserCourseQueries> queries_;
};

void transferUserCourse(const models::UserCourse& record, usercourse::UserCourse* message);
void transferUserCourseList(const std::vector<models::UserCourse>& records,
                            google::protobuf::RepeatedPtrField<usercourse::UserCourse>* messages);

}  // namespace tavrin::services
