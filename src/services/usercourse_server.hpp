#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service_def/usercourse/usercourse.grpc.pb.h"
#include "services/usercourse.hpp"

namespace tavrin::services {

// Serves usercourse.UserCourseService through gRPC's asynchronous API on a few threads
// sharing one completion queue. A serving thread takes a new call off the queue, decodes its
// request, starts its handler and goes back to the queue: a call that needs the database
// holds no thread while its statement runs, and is answered from the database loop that
// finished the statement. So any number of calls are in progress at once, and a call that
// needs no database is answered whatever the database does. No thread exists per call.
//
// Requests are decoded here, so an undecodable one is answered INTERNAL and counted. Each call
// is counted by the status its caller receives: a call cancelled, or past its deadline, before
// its answer went out counts as CANCELLED or DEADLINE_EXCEEDED whatever the handler chose.
//
// Order of use: AddTo(builder), builder.BuildAndStart(), Start(); to stop,
// server->Shutdown(deadline), then Drain().
class UserCourseServer {
 public:
  UserCourseServer(std::unique_ptr<userCourseServiceHandler> handler, int threads);
  ~UserCourseServer();
  UserCourseServer(const UserCourseServer&) = delete;
  UserCourseServer& operator=(const UserCourseServer&) = delete;

  void AddTo(grpc::ServerBuilder& builder);
  void Start();
  // Once the server has shut down: waits until every call in progress is answered, then
  // closes the queue and waits for the threads.
  void Drain();

  // The calls between their request and the end of their answer.
  class InProgress {
   public:
    struct Count {
      int in_progress = 0;
      uint64_t begun = 0;  // since the server started
    };
    void Begin();
    void End();
    void WaitForNone();
    Count Now() const;

   private:
    mutable std::mutex mutex_;
    std::condition_variable none_;
    int calls_ = 0;
    uint64_t begun_ = 0;
  };
  InProgress::Count Calls() const { return in_progress_.Now(); }

  // The service with its requests and responses as raw bytes.
  using Service = usercourse::UserCourseService::WithRawMethod_AddUserCourse<
      usercourse::UserCourseService::WithRawMethod_GetUserCourse<
          usercourse::UserCourseService::WithRawMethod_GetUserCourseBySsoId<
              usercourse::UserCourseService::Service>>>;

 private:
  void AwaitCalls();
  void Serve();

  const std::unique_ptr<userCourseServiceHandler> handler_;
  const int thread_count_;
  InProgress in_progress_;
  Service service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::vector<std::thread> threads_;
};

// Makes the handler over the course-record tables, served on `threads` threads, and registers
// it with the builder. The result must outlive the server built from the builder; Start it
// once the server is built. Its queries run on mysql::engineGroup's asynchronous slave pool.
std::unique_ptr<UserCourseServer> RegisterUserCourseServer(grpc::ServerBuilder& builder,
                                                           int threads);

}  // namespace tavrin::services
