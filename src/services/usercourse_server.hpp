#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <thread>
#include <vector>

#include "service_def/usercourse/usercourse.grpc.pb.h"
#include "services/usercourse.hpp"

namespace tavrin::services {

// Serves usercourse.UserCourseService through gRPC's asynchronous API on a few
// threads sharing one completion queue. The thread that takes a new call off
// the queue runs it to its end, handler included: a call is not handed from
// thread to thread, and no thread exists per call. The library decodes the
// requests (an undecodable one is answered INTERNAL) and names the service to
// reflection as a synchronous registration would.
//
// Order of use: AddTo(builder), builder.BuildAndStart(), Start(); to stop,
// server->Shutdown(deadline) (calls in progress may finish until the
// deadline), then Drain().
class UserCourseServer {
 public:
  UserCourseServer(std::unique_ptr<userCourseServiceHandler> handler, int threads);
  ~UserCourseServer();
  UserCourseServer(const UserCourseServer&) = delete;
  UserCourseServer& operator=(const UserCourseServer&) = delete;

  void AddTo(grpc::ServerBuilder& builder);
  void Start();
  // Closes the queue once the server has shut down, and waits for the threads.
  void Drain();

 private:
  void AwaitCalls();
  void Serve();

  const std::unique_ptr<userCourseServiceHandler> handler_;
  const int thread_count_;
  usercourse::UserCourseService::AsyncService service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::vector<std::thread> threads_;
};

// Makes the handler over the course-record tables, served on `threads` threads,
// and registers it with the builder. The result must outlive the server built
// from the builder; Start it once the server is built.
std::unique_ptr<UserCourseServer> RegisterUserCourseServer(grpc::ServerBuilder& builder,
                                                           int threads);

}  // namespace tavrin::services
