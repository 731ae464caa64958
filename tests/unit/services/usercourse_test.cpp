// The handler behind a real in-process gRPC server, synchronous and asynchronous, its
// queries replaced by a fake.
#include "services/usercourse.hpp"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "services/usercourse_server.hpp"

namespace tavrin::services {
namespace {

using Page = absl::StatusOr<models::UserCoursePage>;
using Rows = absl::StatusOr<std::vector<models::UserCourse>>;

class FakeQueries final : public repositorires::UserCourseQueries {
 public:
  std::function<Page(const usercourse::GetUserCourseRequest&)> page;
  std::function<Rows(uint32_t)> rows;

  Page GetUserCourse(const usercourse::GetUserCourseRequest& request) const override {
    return page(request);
  }
  Rows GetUserCourseBySsoId(uint32_t ssoId) const override { return rows(ssoId); }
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

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = std::make_unique<FakeQueries>();
    fake_ = fake.get();
    handler_ = std::make_unique<userCourseServiceHandler>(std::move(fake));
    grpc::ServerBuilder builder;
    builder.RegisterService(handler_.get());
    server_ = builder.BuildAndStart();
    stub_ =
        usercourse::UserCourseService::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  void TearDown() override { server_->Shutdown(); }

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

  FakeQueries* fake_ = nullptr;
  std::unique_ptr<userCourseServiceHandler> handler_;
  std::unique_ptr<grpc::Server> server_;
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

// The same handler served by UserCourseServer on a few threads.
class UserCourseServerTest : public ::testing::Test {
 protected:
  static constexpr int kThreads = 2;

  void SetUp() override {
    auto fake = std::make_unique<FakeQueries>();
    fake->page = [this](const usercourse::GetUserCourseRequest& request) -> Page {
      NoteThread();
      if (request.order_sn() == "fault") throw std::runtime_error("index out of range");
      return models::UserCoursePage{{Grant(request.sso_id())}, 1};
    };
    fake->rows = [this](uint32_t ssoId) -> Rows {
      NoteThread();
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
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    serving_->Drain();
  }

  void NoteThread() {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

  std::mutex mutex_;
  std::set<std::thread::id> threads_;  // where the queries ran
  std::unique_ptr<UserCourseServer> serving_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<usercourse::UserCourseService::Stub> stub_;
};

TEST_F(UserCourseServerTest, ManyCallsAtOnceAreAllAnsweredOnTheFewServingThreads) {
  constexpr int kCalls = 40;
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
  for (int i = 1; i <= kCalls; ++i) {
    Pending& call = *calls[i - 1];
    call.done.get_future().wait();
    ASSERT_TRUE(call.status.ok()) << call.status.error_message();
    ASSERT_EQ(call.response.list_size(), 1);
    EXPECT_EQ(call.response.list(0).id(), static_cast<uint64_t>(i));
  }
  EXPECT_LE(Threads().size(), static_cast<size_t>(kThreads));

  grpc::ClientContext context;
  usercourse::GetUserCourseBySsoIdRequest request;
  request.set_sso_id(7);
  usercourse::GetUserCourseBySsoIdResponse rows;
  ASSERT_TRUE(stub_->GetUserCourseBySsoId(&context, request, &rows).ok());
  ASSERT_EQ(rows.list_size(), 1);
  EXPECT_EQ(rows.list(0).id(), 7u);
}

TEST_F(UserCourseServerTest, BadRequestsAndFaultsEndOnlyTheirOwnCall) {
  // An undecodable request: the library's decoding step answers it.
  grpc::GenericStub generic(channel_);
  grpc::Slice garbage(std::string("\xff\xff\xff"));
  grpc::ByteBuffer sent(&garbage, 1), received;
  grpc::ClientContext raw;
  std::promise<grpc::Status> answered;
  generic.UnaryCall(&raw, "/usercourse.UserCourseService/GetUserCourse", grpc::StubOptions(), &sent,
                    &received, [&](grpc::Status status) { answered.set_value(std::move(status)); });
  EXPECT_EQ(answered.get_future().get().error_code(), grpc::StatusCode::INTERNAL);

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

}  // namespace
}  // namespace tavrin::services
