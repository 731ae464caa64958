// The handler behind a real in-process gRPC server, synchronous and asynchronous, its
// queries replaced by a fake.
#include "services/usercourse.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/metrics/metrics.hpp"
#include "services/usercourse_server.hpp"
#include "support/eventually/eventually.hpp"

namespace tavrin::services {
namespace {

using Page = absl::StatusOr<models::UserCoursePage>;
using Rows = absl::StatusOr<std::vector<models::UserCourse>>;

// Answers at once on the calling thread, or, while held, keeps the answers until Release
// hands them over from a thread of its own, as a database loop would.
class FakeQueries final : public repositorires::UserCourseQueries {
 public:
  std::function<Page(const usercourse::GetUserCourseRequest&)> page;
  std::function<Rows(uint32_t)> rows;

  // A request for this order starts its query, then faults.
  static constexpr char kFaultAfterStart[] = "fault after start";

  void GetUserCourse(const usercourse::GetUserCourseRequest& request, models::PageDone done,
                     Caller caller) const override {
    // Read first: once answered, the call and its request may be gone.
    const bool faultAfterStart = request.order_sn() == kFaultAfterStart;
    Deliver(
        [result = page(request), done = std::move(done)]() mutable {
          std::move(done)(std::move(result));
        },
        std::move(caller));
    if (faultAfterStart) throw std::runtime_error("failed after its start");
  }
  void GetUserCourseBySsoId(uint32_t ssoId, models::RowsDone done, Caller caller) const override {
    Deliver(
        [result = rows(ssoId), done = std::move(done)]() mutable {
          std::move(done)(std::move(result));
        },
        std::move(caller));
  }

  // The callers of the queries asked so far, in order.
  std::vector<Caller> Callers() const {
    std::lock_guard lock(mutex_);
    return callers_;
  }

  void Hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  size_t Held() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }
  // Every held answer, from another thread; later answers go out at once.
  void Release() {
    std::vector<absl::AnyInvocable<void() &&>> answers;
    {
      std::lock_guard lock(mutex_);
      held_ = false;
      answers.swap(answers_);
    }
    std::thread([&answers] {
      for (auto& answer : answers) std::move(answer)();
    }).join();
  }

 private:
  void Deliver(absl::AnyInvocable<void() &&> answer, Caller caller) const {
    std::unique_lock lock(mutex_);
    callers_.push_back(std::move(caller));
    if (held_) {
      answers_.push_back(std::move(answer));
      return;
    }
    lock.unlock();
    std::move(answer)();
  }

  mutable std::mutex mutex_;
  bool held_ = false;
  mutable std::vector<absl::AnyInvocable<void() &&>> answers_;
  mutable std::vector<Caller> callers_;
};

models::UserCourse Grant(uint32_t id) {
  models::UserCourse grant;
  grant.Id = id;
  grant.SsoId = 4000000000u;
  grant.KhSizeCoding = "KH-" + std::to_string(id);
  grant.OrderSn = "SN-1";
  grant.Type = 255;
  grant.Source = 200;
  grant.StartTime = 1700000000;
  grant.EndTime = 1731536000;
  grant.SkuId = "SKU";
  grant.SellGoodsCoding = "GOODS";
  grant.CreatedBy = "E007";
  grant.CreatedAt = 1700000001;
  return grant;
}

// The handler served by UserCourseServer on a few threads, over an in-process channel.
class HandlerTest : public ::testing::Test {
 protected:
  static constexpr int kThreads = 2;

  void SetUp() override {
    auto fake = std::make_unique<FakeQueries>();
    fake_ = fake.get();
    fake_->page = [](const usercourse::GetUserCourseRequest& request) -> Page {
      if (request.order_sn() == "fault") throw std::runtime_error("index out of range");
      return models::UserCoursePage{{Grant(request.sso_id())}, 1};
    };
    fake_->rows = [](uint32_t ssoId) -> Rows {
      return std::vector<models::UserCourse>{Grant(ssoId)};
    };
    serving_ = std::make_unique<UserCourseServer>(
        std::make_unique<userCourseServiceHandler>(std::move(fake)), kThreads);
    grpc::ServerBuilder builder;
    serving_->AddTo(builder);
    server_ = builder.BuildAndStart();
    serving_->Start();
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
    stub_ = usercourse::UserCourseService::NewStub(channel_);
  }
  void TearDown() override {
    fake_->Release();
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    serving_->Drain();
  }

  grpc::Status Get(const usercourse::GetUserCourseRequest& request,
                   usercourse::GetUserCourseResponse* response) {
    grpc::ClientContext context;
    return stub_->GetUserCourse(&context, request, response);
  }
  grpc::Status GetBySsoId(uint32_t ssoId, usercourse::GetUserCourseBySsoIdResponse* response) {
    grpc::ClientContext context;
    usercourse::GetUserCourseBySsoIdRequest request;
    request.set_sso_id(ssoId);
    return stub_->GetUserCourseBySsoId(&context, request, response);
  }

  // A GetUserCourse request that is no protobuf message.
  grpc::Status SendUndecodable() {
    grpc::GenericStub generic(channel_);
    grpc::Slice garbage(std::string("\xff\xff\xff"));
    grpc::ByteBuffer sent(&garbage, 1), received;
    grpc::ClientContext raw;
    std::promise<grpc::Status> answered;
    generic.UnaryCall(&raw, "/usercourse.UserCourseService/GetUserCourse", grpc::StubOptions(),
                      &sent, &received,
                      [&](grpc::Status status) { answered.set_value(std::move(status)); });
    return answered.get_future().get();
  }

  FakeQueries* fake_ = nullptr;
  std::unique_ptr<UserCourseServer> serving_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<usercourse::UserCourseService::Stub> stub_;
};

TEST_F(HandlerTest, ConvertsEveryFieldAndCutsTheTotalToItsLow32Bits) {
  usercourse::GetUserCourseRequest seen;
  fake_->page = [&](const usercourse::GetUserCourseRequest& request) -> Page {
    seen = request;
    return models::UserCoursePage{{Grant(9), Grant(8)}, (int64_t{1} << 32) + 25};
  };
  usercourse::GetUserCourseRequest request;
  request.set_sso_id(4000000000u);
  request.set_page(2);
  usercourse::GetUserCourseResponse response;
  ASSERT_TRUE(Get(request, &response).ok());

  EXPECT_EQ(seen.sso_id(), 4000000000u);
  EXPECT_EQ(seen.page(), 2u);
  EXPECT_EQ(response.total(), 25u);
  ASSERT_EQ(response.list_size(), 2);
  EXPECT_EQ(response.list(1).id(), 8u);
  const usercourse::UserCourse& first = response.list(0);
  EXPECT_EQ(first.id(), 9u);
  EXPECT_EQ(first.sso_id(), 4000000000u);
  EXPECT_EQ(first.kh_size_coding(), "KH-9");
  EXPECT_EQ(first.order_sn(), "SN-1");
  EXPECT_EQ(first.type(), 255u);
  EXPECT_EQ(first.source(), 200u);
  EXPECT_EQ(first.start_time(), 1700000000u);
  EXPECT_EQ(first.end_time(), 1731536000u);
  EXPECT_EQ(first.created_by(), "E007");
  EXPECT_EQ(first.created_at(), 1700000001u);
  EXPECT_EQ(first.sell_goods_coding(), "GOODS");
  EXPECT_EQ(first.sku_id(), "SKU");
}

TEST_F(HandlerTest, BySsoIdKeepsTheDatabaseOrder) {
  fake_->rows = [](uint32_t ssoId) -> Rows {
    EXPECT_EQ(ssoId, 77u);
    return std::vector<models::UserCourse>{Grant(3), Grant(1), Grant(2)};
  };
  usercourse::GetUserCourseBySsoIdResponse response;
  ASSERT_TRUE(GetBySsoId(77, &response).ok());
  ASSERT_EQ(response.list_size(), 3);
  EXPECT_EQ(response.list(0).id(), 3u);
  EXPECT_EQ(response.list(1).id(), 1u);
  EXPECT_EQ(response.list(2).id(), 2u);
}

TEST_F(HandlerTest, DatabaseFailuresAreReportedWithoutTheirDetails) {
  struct Case {
    absl::Status failure;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {absl::UnavailableError("Can't connect to server on '10.0.0.9' (111)"),
       grpc::StatusCode::UNAVAILABLE, "database unavailable"},
      {absl::InternalError("Access denied for user 'tavrin'@'10.0.0.1' (using password: YES)"),
       grpc::StatusCode::INTERNAL, "database error"},
      {absl::UnknownError("Table 'tavrin.user_course' doesn't exist"), grpc::StatusCode::INTERNAL,
       "database error"},
  };
  for (const Case& c : cases) {
    fake_->page = [&](const usercourse::GetUserCourseRequest&) -> Page { return c.failure; };
    fake_->rows = [&](uint32_t) -> Rows { return c.failure; };

    usercourse::GetUserCourseResponse page;
    grpc::Status status = Get({}, &page);
    EXPECT_EQ(status.error_code(), c.code) << c.failure;
    EXPECT_EQ(status.error_message(), c.message);

    usercourse::GetUserCourseBySsoIdResponse rows;
    status = GetBySsoId(1, &rows);
    EXPECT_EQ(status.error_code(), c.code) << c.failure;
    EXPECT_EQ(status.error_message(), c.message);
  }
}

TEST_F(HandlerTest, AFaultInAHandlerEndsOnlyItsOwnCall) {
  int calls = 0;
  fake_->page = [&](const usercourse::GetUserCourseRequest&) -> Page {
    if (++calls == 1) throw std::runtime_error("index out of range [3] with length 3");
    return models::UserCoursePage{{Grant(1)}, 1};
  };
  fake_->rows = [](uint32_t) -> Rows { throw 42; };

  usercourse::GetUserCourseResponse response;
  grpc::Status status = Get({}, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "index out of range [3] with length 3");

  usercourse::GetUserCourseBySsoIdResponse rows;
  status = GetBySsoId(1, &rows);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "unknown exception");

  response.Clear();
  ASSERT_TRUE(Get({}, &response).ok());
  EXPECT_EQ(response.list_size(), 1);
  EXPECT_EQ(response.total(), 1u);
}

TEST_F(HandlerTest, AddUserCourseRefusesAndStoresNothing) {
  fake_->page = [](const usercourse::GetUserCourseRequest&) -> Page {
    ADD_FAILURE() << "AddUserCourse must not touch storage";
    return models::UserCoursePage{};
  };
  usercourse::AddUserCourseRequest request;
  request.mutable_order()->set_sso_id(5);
  request.mutable_order()->add_kh_size_coding("KH-1");
  for (const usercourse::AddUserCourseRequest& sent :
       {usercourse::AddUserCourseRequest{}, request}) {
    grpc::ClientContext context;
    usercourse::AddUserCourseResponse response;
    ASSERT_TRUE(stub_->AddUserCourse(&context, sent, &response).ok());
    EXPECT_FALSE(response.is_success());
    EXPECT_EQ(response.message(), "courses are opened from paid orders only; nothing was stored");
  }
}

// Calls waiting on their queries hold no serving thread: far more of them than threads are in
// progress at once, a call that needs no database is answered meanwhile, and each waiting call
// is answered once its query ends, from the thread that ended it.
TEST_F(HandlerTest, CallsWaitingOnTheirQueriesHoldNoServingThread) {
  constexpr int kCalls = 40;
  fake_->Hold();
  struct Pending {
    grpc::ClientContext context;
    usercourse::GetUserCourseResponse response;
    grpc::Status status;
    std::promise<void> done;
  };
  std::vector<std::unique_ptr<Pending>> calls;
  for (int i = 1; i <= kCalls; ++i) {
    auto call = std::make_unique<Pending>();
    usercourse::GetUserCourseRequest request;
    request.set_sso_id(i);
    stub_->async()->GetUserCourse(&call->context, &request, &call->response,
                                  [raw = call.get()](grpc::Status status) {
                                    raw->status = std::move(status);
                                    raw->done.set_value();
                                  });
    calls.push_back(std::move(call));
  }
  ASSERT_TRUE(tavrin::testing::Eventually([&] { return fake_->Held() == kCalls; }));

  grpc::ClientContext context;
  usercourse::AddUserCourseResponse added;
  ASSERT_TRUE(stub_->AddUserCourse(&context, {}, &added).ok());

  fake_->Release();
  for (int i = 1; i <= kCalls; ++i) {
    Pending& call = *calls[i - 1];
    call.done.get_future().wait();
    ASSERT_TRUE(call.status.ok()) << call.status.error_message();
    ASSERT_EQ(call.response.list_size(), 1);
    EXPECT_EQ(call.response.list(0).id(), static_cast<uint64_t>(i));
  }
}

TEST_F(HandlerTest, BadRequestsAndFaultsEndOnlyTheirOwnCall) {
  // An undecodable request: answered INTERNAL, as gRPC's own decoding would.
  EXPECT_EQ(SendUndecodable().error_code(), grpc::StatusCode::INTERNAL);

  usercourse::GetUserCourseRequest faulty;
  faulty.set_order_sn("fault");
  usercourse::GetUserCourseResponse response;
  grpc::ClientContext faultContext;
  const grpc::Status fault = stub_->GetUserCourse(&faultContext, faulty, &response);
  EXPECT_EQ(fault.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(fault.error_message(), "index out of range");

  grpc::ClientContext context;
  usercourse::AddUserCourseResponse added;
  ASSERT_TRUE(stub_->AddUserCourse(&context, {}, &added).ok());
  EXPECT_FALSE(added.is_success());
}

// A client that cancels, or whose deadline passes, while its query waits: the query's caller
// leaves, so that a pool starts nothing for it. A caller still waiting stays.
TEST_F(HandlerTest, TheQueryOfACallWhoseClientHasGoneSeesItsCallerLeave) {
  fake_->Hold();
  grpc::ClientContext late, cancelled, waiting;
  late.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  usercourse::GetUserCourseResponse responses[3];
  std::promise<grpc::Status> answers[3];
  grpc::ClientContext* contexts[3] = {&late, &cancelled, &waiting};
  for (int i = 0; i < 3; ++i) {
    usercourse::GetUserCourseRequest request;
    request.set_sso_id(i + 1);
    stub_->async()->GetUserCourse(contexts[i], &request, &responses[i],
                                  [&answer = answers[i]](grpc::Status status) {
                                    answer.set_value(std::move(status));
                                  });
    ASSERT_TRUE(tavrin::testing::Eventually([&] { return fake_->Held() == size_t(i + 1); }));
  }
  cancelled.TryCancel();
  EXPECT_EQ(answers[0].get_future().get().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(answers[1].get_future().get().error_code(), grpc::StatusCode::CANCELLED);

  const std::vector<FakeQueries::Caller> callers = fake_->Callers();
  ASSERT_EQ(callers.size(), 3u);
  EXPECT_TRUE(tavrin::testing::Eventually([&] { return callers[0]->Gone(); }));
  EXPECT_TRUE(tavrin::testing::Eventually([&] { return callers[1]->Gone(); }));
  EXPECT_FALSE(callers[2]->Gone());
  fake_->Release();
  EXPECT_TRUE(answers[2].get_future().get().ok());
  EXPECT_FALSE(callers[2]->Gone());
}

// A handler that faults after it started its query has answered its call: the query's result,
// when it comes, finds the call gone and touches nothing of it (AddressSanitizer watches).
TEST_F(HandlerTest, AResultAfterItsHandlerFaultedTouchesNothing) {
  fake_->Hold();
  usercourse::GetUserCourseRequest request;
  request.set_order_sn(FakeQueries::kFaultAfterStart);
  usercourse::GetUserCourseResponse response;
  const grpc::Status status = Get(request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "failed after its start");
  ASSERT_EQ(fake_->Held(), 1u);
  fake_->Release();

  response.Clear();
  ASSERT_TRUE(Get({}, &response).ok());
  EXPECT_EQ(response.list_size(), 1);
}

double Requests(const std::string& method, const std::string& code) {
  for (const prometheus::MetricFamily& family : metrics::Process().Registry()->Collect()) {
    if (family.name != "tavrin_grpc_requests_total") continue;
    for (const prometheus::ClientMetric& metric : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& label : metric.label) labels[label.name] = label.value;
      if (labels["method"] == method && labels["code"] == code) return metric.counter.value;
    }
  }
  return 0;
}

// Each call is counted by the status its caller receives, whatever the handler chose, and a
// request the server cannot decode is counted too.
TEST_F(HandlerTest, CallsAreCountedByTheStatusTheirCallerReceives) {
  const double internal = Requests("GetUserCourse", "INTERNAL");
  const double late = Requests("GetUserCourse", "DEADLINE_EXCEEDED");
  const double ok = Requests("GetUserCourse", "OK");

  EXPECT_EQ(SendUndecodable().error_code(), grpc::StatusCode::INTERNAL);

  // Answered OK by the handler once its deadline has passed: the caller got DEADLINE_EXCEEDED.
  fake_->Hold();
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  usercourse::GetUserCourseResponse response;
  EXPECT_EQ(stub_->GetUserCourse(&context, {}, &response).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  fake_->Release();

  EXPECT_TRUE(tavrin::testing::Eventually(
      [&] { return Requests("GetUserCourse", "DEADLINE_EXCEEDED") == late + 1; }));
  EXPECT_EQ(Requests("GetUserCourse", "INTERNAL"), internal + 1);
  EXPECT_EQ(Requests("GetUserCourse", "OK"), ok);
}

}  // namespace
}  // namespace tavrin::services
