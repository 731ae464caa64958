#include "services/usercourse_server.hpp"

#include <utility>

namespace tavrin::services {
namespace {

using Service = usercourse::UserCourseService::AsyncService;

// One step of a call: its request arrived, or its answer was sent.
class Call {
 public:
  virtual ~Call() = default;
  virtual void Proceed(bool ok) = 0;
};

// One unary call of one method, from waiting for a request to its answer.
template <typename Request, typename Response>
class UnaryCall final : public Call {
 public:
  using Requester = void (Service::*)(grpc::ServerContext*, Request*,
                                      grpc::ServerAsyncResponseWriter<Response>*,
                                      grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);
  using Handler = grpc::Status (userCourseServiceHandler::*)(grpc::ServerContext*, const Request*,
                                                             Response*);
  struct Method {
    Requester request;
    Handler handle;
  };

  // Asks the server for the next call of `method`.
  static void Await(Service& service, userCourseServiceHandler& handler,
                    grpc::ServerCompletionQueue* queue, Method method) {
    auto* call = new UnaryCall(service, handler, queue, method);
    (service.*method.request)(&call->context_, &call->request_, &call->writer_, queue, queue, call);
  }

  void Proceed(bool ok) override {
    if (!ok || answered_) {  // answer sent, or no call: the server is shutting down
      delete this;
      return;
    }
    Await(service_, handler_, queue_, method_);  // the next call may start meanwhile
    answered_ = true;
    writer_.Finish(response_, (handler_.*method_.handle)(&context_, &request_, &response_), this);
  }

 private:
  UnaryCall(Service& service, userCourseServiceHandler& handler, grpc::ServerCompletionQueue* queue,
            Method method)
      : service_(service), handler_(handler), queue_(queue), method_(method), writer_(&context_) {}

  Service& service_;
  userCourseServiceHandler& handler_;
  grpc::ServerCompletionQueue* const queue_;
  const Method method_;
  grpc::ServerContext context_;
  Request request_;
  Response response_;
  grpc::ServerAsyncResponseWriter<Response> writer_;
  bool answered_ = false;
};

using AddCall = UnaryCall<usercourse::AddUserCourseRequest, usercourse::AddUserCourseResponse>;
using GetCall = UnaryCall<usercourse::GetUserCourseRequest, usercourse::GetUserCourseResponse>;
using BySsoIdCall =
    UnaryCall<usercourse::GetUserCourseBySsoIdRequest, usercourse::GetUserCourseBySsoIdResponse>;

}  // namespace

UserCourseServer::UserCourseServer(std::unique_ptr<userCourseServiceHandler> handler, int threads)
    : handler_(std::move(handler)), thread_count_(threads) {}

UserCourseServer::~UserCourseServer() { Drain(); }

void UserCourseServer::AddTo(grpc::ServerBuilder& builder) {
  builder.RegisterService(&service_);
  queue_ = builder.AddCompletionQueue();
}

void UserCourseServer::Start() {
  // One waiting request per method and thread: as many calls can start at once
  // as there are threads to run them.
  for (int i = 0; i < thread_count_; ++i) AwaitCalls();
  for (int i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { Serve(); });
}

void UserCourseServer::AwaitCalls() {
  AddCall::Await(service_, *handler_, queue_.get(),
                 {&Service::RequestAddUserCourse, &userCourseServiceHandler::AddUserCourse});
  GetCall::Await(service_, *handler_, queue_.get(),
                 {&Service::RequestGetUserCourse, &userCourseServiceHandler::GetUserCourse});
  BySsoIdCall::Await(
      service_, *handler_, queue_.get(),
      {&Service::RequestGetUserCourseBySsoId, &userCourseServiceHandler::GetUserCourseBySsoId});
}

void UserCourseServer::Serve() {
  void* tag = nullptr;
  bool ok = false;
  while (queue_->Next(&tag, &ok)) static_cast<Call*>(tag)->Proceed(ok);
}

void UserCourseServer::Drain() {
  if (queue_ == nullptr) return;
  queue_->Shutdown();
  if (threads_.empty()) {  // never started: empty the queue here
    Serve();
  }
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  queue_.reset();
}

std::unique_ptr<UserCourseServer> RegisterUserCourseServer(grpc::ServerBuilder& builder,
                                                           int threads) {
  auto server = std::make_unique<UserCourseServer>(
      std::make_unique<userCourseServiceHandler>(
          std::make_unique<repositorires::UserCourseQueryRepository>()),
      threads);
  server->AddTo(builder);
  return server;
}

}  // namespace tavrin::services
