#include "services/usercourse_server.hpp"

#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "common/metrics/metrics.hpp"

namespace tavrin::services {
namespace {

using Service = UserCourseServer::Service;
using Writer = grpc::ServerAsyncResponseWriter<grpc::ByteBuffer>;

// What gRPC itself answers a request it cannot decode.
constexpr char kUndecodable[] = "Unable to parse request";

// One step of a call: its request arrived, or its answer was sent.
class Call {
 public:
  virtual ~Call() = default;
  virtual void Proceed(bool ok) = 0;
};

// The status the caller receives: the chosen one once the answer went out, else the reason
// it could not go out.
grpc::StatusCode Received(bool sent, const grpc::Status& chosen,
                          const grpc::ServerContext& context) {
  if (sent) return chosen.error_code();
  return context.deadline() <= std::chrono::system_clock::now()
             ? grpc::StatusCode::DEADLINE_EXCEEDED
             : grpc::StatusCode::CANCELLED;
}

// One unary call of one method, from waiting for a request to its answer.
template <typename Request, typename Response>
class UnaryCall final : public Call {
 public:
  using Requester = void (Service::*)(grpc::ServerContext*, grpc::ByteBuffer*, Writer*,
                                      grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);
  using Handler = void (userCourseServiceHandler::*)(const Request&, Response*,
                                                     userCourseServiceHandler::Answer,
                                                     userCourseServiceHandler::Caller);
  struct Method {
    Requester request;
    Handler handle;
    metrics::GrpcMethod measured;
  };

  // Asks the server for the next call of `method`.
  static void Await(Service& service, userCourseServiceHandler& handler,
                    UserCourseServer::InProgress& calls, grpc::ServerCompletionQueue* queue,
                    Method method) {
    auto* call = new UnaryCall(service, handler, calls, queue, method);
    call->context_.AsyncNotifyWhenDone(&call->ended_);
    (service.*method.request)(&call->context_, &call->received_, &call->writer_, queue, queue,
                              call);
  }

  void Proceed(bool ok) override {
    if (answering_) {  // the answer has gone out, or could not
      metrics::Process()
          .Grpc(method_.measured)
          .Observe(static_cast<int>(Received(ok, chosen_, context_)), watch_.Seconds());
      calls_.End();
      Unref();
      return;
    }
    if (!ok) {  // no call: the server is shutting down, and the end is never notified
      delete this;
      return;
    }
    Await(service_, handler_, calls_, queue_, method_);  // the next call may start meanwhile
    calls_.Begin();
    watch_ = metrics::Stopwatch();
    answering_ = true;
    if (!Decode()) {
      Answer(grpc::Status(grpc::StatusCode::INTERNAL, kUndecodable));
      return;
    }
    // From here the answer may come from another thread at any time: `this` is not touched
    // again on this one.
    (handler_.*method_.handle)(
        request_, &response_, [this](grpc::Status status) { Answer(std::move(status)); },
        caller_);
  }

 private:
  // Notified once the call has ended, answered or not. A client that cancelled, or whose
  // deadline passed, leaves: a statement not started yet for it never starts.
  class Ended final : public Call {
   public:
    explicit Ended(UnaryCall& call) : call_(call) {}
    void Proceed(bool) override {
      if (call_.context_.IsCancelled()) call_.caller_->Leave();
      call_.Unref();
    }

   private:
    UnaryCall& call_;
  };

  UnaryCall(Service& service, userCourseServiceHandler& handler,
            UserCourseServer::InProgress& calls, grpc::ServerCompletionQueue* queue, Method method)
      : service_(service),
        handler_(handler),
        calls_(calls),
        queue_(queue),
        method_(method),
        writer_(&context_),
        ended_(*this) {}

  // The call goes once its answer has ended and its end has been notified, in either order.
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  bool Decode() {
    grpc::ProtoBufferReader reader(&received_);
    const bool decoded = request_.ParseFromZeroCopyStream(&reader);
    received_.Clear();
    return decoded;
  }

  void Answer(grpc::Status status) {
    chosen_ = std::move(status);
    if (!chosen_.ok()) {
      writer_.FinishWithError(chosen_, this);
      return;
    }
    grpc::ByteBuffer encoded;
    bool own = false;
    if (!grpc::SerializationTraits<Response>::Serialize(response_, &encoded, &own).ok()) {
      chosen_ = grpc::Status(grpc::StatusCode::INTERNAL, "the response could not be encoded");
      writer_.FinishWithError(chosen_, this);
      return;
    }
    writer_.Finish(encoded, chosen_, this);
  }

  Service& service_;
  userCourseServiceHandler& handler_;
  UserCourseServer::InProgress& calls_;
  grpc::ServerCompletionQueue* const queue_;
  const Method method_;
  grpc::ServerContext context_;
  grpc::ByteBuffer received_;
  Request request_;
  Response response_;
  Writer writer_;
  grpc::Status chosen_;
  metrics::Stopwatch watch_;
  bool answering_ = false;
  const std::shared_ptr<platform::sql::Caller> caller_ = std::make_shared<platform::sql::Caller>();
  Ended ended_;
  std::atomic<int> refs_{2};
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
  // A few waiting requests per method and thread, so that a burst finds them posted.
  for (int i = 0; i < thread_count_; ++i) AwaitCalls();
  for (int i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { Serve(); });
}

void UserCourseServer::AwaitCalls() {
  AddCall::Await(service_, *handler_, in_progress_, queue_.get(),
                 {&Service::RequestAddUserCourse, &userCourseServiceHandler::AddUserCourse,
                  metrics::GrpcMethod::kAddUserCourse});
  GetCall::Await(service_, *handler_, in_progress_, queue_.get(),
                 {&Service::RequestGetUserCourse, &userCourseServiceHandler::GetUserCourse,
                  metrics::GrpcMethod::kGetUserCourse});
  BySsoIdCall::Await(
      service_, *handler_, in_progress_, queue_.get(),
      {&Service::RequestGetUserCourseBySsoId, &userCourseServiceHandler::GetUserCourseBySsoId,
       metrics::GrpcMethod::kGetUserCourseBySsoId});
}

void UserCourseServer::Serve() {
  void* tag = nullptr;
  bool ok = false;
  while (queue_->Next(&tag, &ok)) static_cast<Call*>(tag)->Proceed(ok);
}

void UserCourseServer::InProgress::Begin() {
  std::lock_guard lock(mutex_);
  ++calls_;
  ++begun_;
}

UserCourseServer::InProgress::Count UserCourseServer::InProgress::Now() const {
  std::lock_guard lock(mutex_);
  return {.in_progress = calls_, .begun = begun_};
}

void UserCourseServer::InProgress::End() {
  std::lock_guard lock(mutex_);
  if (--calls_ == 0) none_.notify_all();
}

void UserCourseServer::InProgress::WaitForNone() {
  std::unique_lock lock(mutex_);
  none_.wait(lock, [this] { return calls_ == 0; });
}

void UserCourseServer::Drain() {
  if (queue_ == nullptr) return;
  // An answer must not meet a closed queue: gRPC's shutdown does not wait for them.
  if (!threads_.empty()) in_progress_.WaitForNone();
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
