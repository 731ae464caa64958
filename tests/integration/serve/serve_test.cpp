// The real `tavrin serve` binary against the test database, called over TCP.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "service_def/usercourse/usercourse.grpc.pb.h"
#include "support/serve_process/serve_process.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin::testing {
namespace {

using namespace std::chrono_literals;
namespace reflection = grpc::reflection::v1alpha;

using testdb::TestDb;

// A DSN of the test server whose port nothing listens on.
std::string DeadDsn(const TestDb& db) {
  return db.user + ":" + db.password + "@tcp(" + db.host + ":" + std::to_string(FreePort()) + ")/" +
         db.slave;
}

std::shared_ptr<grpc::Channel> ConnectedChannel(const std::string& address, ServeProcess& process) {
  auto channel = WaitForServing(address, process, 20s);
  if (!channel) ADD_FAILURE() << "serve did not come up; stderr:\n" << process.Stderr();
  return channel;
}

void Exec(const TestDb& db, const std::string& database, const std::string& sql) {
  const absl::Status status = db.Exec(database, sql);
  ASSERT_TRUE(status.ok()) << status;
}

std::vector<uint32_t> Ids(const google::protobuf::RepeatedPtrField<usercourse::UserCourse>& list) {
  std::vector<uint32_t> ids;
  for (const usercourse::UserCourse& course : list) ids.push_back(course.id());
  return ids;
}

std::vector<uint32_t> Descending(uint32_t from, uint32_t to) {
  std::vector<uint32_t> ids;
  for (uint32_t id = from; id >= to; --id) ids.push_back(id);
  return ids;
}

// Rows live only in the slave database: every read must be routed there.
void SeedSlave(const TestDb& db) {
  std::string rows;
  auto add = [&](uint32_t id, uint32_t sso, const std::string& order, int source, int type) {
    rows += (rows.empty() ? "" : ",") + std::string("(") + std::to_string(id) + "," +
            std::to_string(sso) + ",'KH-" + std::to_string(id) + "','" + order + "'," +
            std::to_string(type) + "," + std::to_string(source) + ")";
  };
  for (uint32_t id = 1; id <= 25; ++id) add(id, 1001, id <= 15 ? "SN-A" : "SN-B", 0, 0);
  for (uint32_t id = 26; id <= 28; ++id) add(id, 1001, "SN-C", 1, 0);
  for (uint32_t id = 29; id <= 30; ++id) add(id, 1001, "SN-C", 0, 2);
  add(40, 0, "SN-Z", 0, 0);
  Exec(db, db.slave,
       "INSERT INTO user_course (id, sso_id, kh_size_coding, order_sn, type, source) VALUES " +
           rows);
  Exec(db, db.slave,
       "INSERT INTO user_course (id, sso_id, kh_size_coding, order_sn, type, source, start_time, "
       "end_time, sku_id, sell_goods_coding, created_by, created_at) VALUES "
       "(31, 1001, 'KH-31', 'SN-D', 120, 99, 1700000000, 1731536000, 'SKU-1', 'G-1', 'E007', "
       "1700000001)");
  // A grant whose only text is its SKU id, for the wire form of field 12.
  Exec(db, db.slave,
       "INSERT INTO user_course (id, sso_id, order_sn, sku_id) VALUES (5000, 3003, '', 'S')");
}

class ServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::optional<TestDb> env = TestDb::FromEnv();
    if (!env) return;
    // Databases of this test alone: tests of other areas share the server.
    absl::StatusOr<TestDb> own = env->Isolated("tavrin_serve");
    ASSERT_TRUE(own.ok()) << own.status();
    db_ = *own;
    SeedSlave(*db_);
    address_ = "127.0.0.1:" + std::to_string(FreePort());
    process_ = new ServeProcess(ServeConfig(address_, db_->MasterDsn(), db_->SlaveDsn()),
                                {"serve", "-c", "{config}"});
    channel_ = new std::shared_ptr<grpc::Channel>(ConnectedChannel(address_, *process_));
  }
  static void TearDownTestSuite() {
    delete channel_;
    delete process_;
    channel_ = nullptr;
    process_ = nullptr;
  }
  void SetUp() override {
    if (!db_) GTEST_SKIP() << "TAVRIN_TEST_DB_* not set";
    ASSERT_TRUE(*channel_) << "server not running";
    stub_ = usercourse::UserCourseService::NewStub(*channel_);
  }

  // One unary call with the raw payloads, as any client in any language sends them.
  static grpc::Status RawCall(const std::string& method, const std::string& request,
                              std::string* response) {
    grpc::GenericStub generic(*channel_);
    grpc::Slice slice(request);
    grpc::ByteBuffer sent(&slice, 1), received;
    grpc::ClientContext context;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&context, method, grpc::StubOptions(), &sent, &received,
                      [&](grpc::Status status) { done.set_value(std::move(status)); });
    grpc::Status status = done.get_future().get();
    std::vector<grpc::Slice> slices;
    received.Dump(&slices);
    response->clear();
    for (const grpc::Slice& part : slices) {
      response->append(reinterpret_cast<const char*>(part.begin()), part.size());
    }
    return status;
  }

  static inline std::optional<TestDb> db_;
  static inline std::string address_;
  static inline ServeProcess* process_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
  std::unique_ptr<usercourse::UserCourseService::Stub> stub_;
};

TEST_F(ServeTest, PrintsItsStartUpLinesInOrder) {
  const std::regex lines(
      "(\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} "
      "(tavrin starting \\.\\.\\.|tavrin start init db \\.\\.\\.|tavrin init db finish\\.|"
      "tavrin start grpc server \\.\\.\\.)\n){4}");
  EXPECT_TRUE(std::regex_match(process_->Stderr(), lines)) << process_->Stderr();
  const std::string err = process_->Stderr();
  EXPECT_LT(err.find("starting"), err.find("start init db"));
  EXPECT_LT(err.find("start init db"), err.find("init db finish"));
  EXPECT_LT(err.find("init db finish"), err.find("start grpc server"));
}

TEST_F(ServeTest, GetUserCourseFiltersPagesAndCounts) {
  struct Case {
    const char* name;
    usercourse::GetUserCourseRequest request;
    std::vector<uint32_t> ids;
    uint32_t total;
  };
  auto request = [](uint32_t sso, uint32_t page = 0, uint32_t size = 0) {
    usercourse::GetUserCourseRequest r;
    r.set_sso_id(sso);
    r.set_page(page);
    r.set_page_size(size);
    return r;
  };
  auto with = [](usercourse::GetUserCourseRequest r, auto set) {
    set(r);
    return r;
  };
  const Case cases[] = {
      {"newest ten of source 0 and type 0", request(1001), Descending(25, 16), 25},
      {"page 1", request(1001, 1), Descending(25, 16), 25},
      {"page 2", request(1001, 2), Descending(15, 6), 25},
      {"page 3", request(1001, 3), Descending(5, 1), 25},
      {"past the end", request(1001, 4), {}, 25},
      {"page size 30", request(1001, 0, 30), Descending(25, 1), 25},
      {"page 2 of 4", request(1001, 2, 4), Descending(21, 18), 25},
      {"largest page", request(1001, 4294967295u, 4294967295u), {}, 25},
      {"source 1", with(request(1001), [](auto& r) { r.set_source(1); }), {28, 27, 26}, 3},
      {"type 2", with(request(1001), [](auto& r) { r.set_type(2); }), {30, 29}, 2},
      {"order", with(request(1001), [](auto& r) { r.set_order_sn("SN-A"); }), Descending(15, 6),
       15},
      {"course code", with(request(1001), [](auto& r) { r.set_kh_size_coding("KH-7"); }), {7}, 1},
      {"text compared as text",
       with(request(1001), [](auto& r) { r.set_order_sn("x' OR '1'='1"); }),
       {},
       0},
      {"unknown order", with(request(1001), [](auto& r) { r.set_order_sn("SN-NONE"); }), {}, 0},
      {"no student: student 0", request(0), {40}, 1},
      {"student without grants", request(999), {}, 0},
  };
  for (const Case& c : cases) {
    grpc::ClientContext context;
    usercourse::GetUserCourseResponse response;
    const grpc::Status status = stub_->GetUserCourse(&context, c.request, &response);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    EXPECT_EQ(Ids(response.list()), c.ids) << c.name;
    EXPECT_EQ(response.total(), c.total) << c.name;
  }
}

TEST_F(ServeTest, GetUserCourseBySsoIdReturnsEveryGrantWithEveryField) {
  grpc::ClientContext context;
  usercourse::GetUserCourseBySsoIdRequest request;
  request.set_sso_id(1001);
  usercourse::GetUserCourseBySsoIdResponse response;
  ASSERT_TRUE(stub_->GetUserCourseBySsoId(&context, request, &response).ok());
  const std::vector<uint32_t> ids = Ids(response.list());
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()),
            (std::set<uint32_t>{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}));
  for (const usercourse::UserCourse& course : response.list()) {
    if (course.id() != 31) continue;
    EXPECT_EQ(course.sso_id(), 1001u);
    EXPECT_EQ(course.kh_size_coding(), "KH-31");
    EXPECT_EQ(course.order_sn(), "SN-D");
    EXPECT_EQ(course.type(), 120u);
    EXPECT_EQ(course.source(), 99u);
    EXPECT_EQ(course.start_time(), 1700000000u);
    EXPECT_EQ(course.end_time(), 1731536000u);
    EXPECT_EQ(course.sku_id(), "SKU-1");
    EXPECT_EQ(course.sell_goods_coding(), "G-1");
    EXPECT_EQ(course.created_by(), "E007");
    EXPECT_EQ(course.created_at(), 1700000001u);
  }

  grpc::ClientContext none;
  request.set_sso_id(999);
  response.Clear();
  ASSERT_TRUE(stub_->GetUserCourseBySsoId(&none, request, &response).ok());
  EXPECT_EQ(response.list_size(), 0);
}

TEST_F(ServeTest, AddUserCourseRefusesAndStoresNothing) {
  usercourse::AddUserCourseRequest request;
  request.mutable_order()->set_sso_id(1001);
  request.mutable_order()->set_order_sn("SN-NEW");
  request.mutable_order()->add_kh_size_coding("KH-NEW");
  grpc::ClientContext context;
  usercourse::AddUserCourseResponse response;
  ASSERT_TRUE(stub_->AddUserCourse(&context, request, &response).ok());
  EXPECT_FALSE(response.is_success());
  EXPECT_EQ(response.message(), "courses are opened from paid orders only; nothing was stored");

  EXPECT_EQ(db_->QueryInt(db_->master, "SELECT count(*) FROM user_course").value_or(-1), 0);
  EXPECT_EQ(db_->QueryInt(db_->slave, "SELECT count(*) FROM user_course").value_or(-1), 33);
}

TEST_F(ServeTest, WireForm) {
  std::string reply;
  usercourse::GetUserCourseRequest unknownOrder;
  unknownOrder.set_sso_id(1001);
  unknownOrder.set_order_sn("SN-NONE");
  ASSERT_TRUE(RawCall("/usercourse.UserCourseService/GetUserCourse",
                      unknownOrder.SerializeAsString(), &reply)
                  .ok());
  EXPECT_EQ(reply, "") << "no rows and total 0 encode to nothing";

  // sso_id 3003 followed by field 99, which the schema does not declare.
  ASSERT_TRUE(RawCall("/usercourse.UserCourseService/GetUserCourseBySsoId",
                      std::string("\x08\xbb\x17\x98\x06\x05", 6), &reply)
                  .ok());
  // id 5000, sso_id 3003, sku_id "S" under field 12 (tag 0x62), in one list entry.
  EXPECT_EQ(reply, std::string("\x0a\x09"
                               "\x08\x88\x27"
                               "\x10\xbb\x17"
                               "\x62\x01S",
                               11));

  ASSERT_TRUE(RawCall("/usercourse.UserCourseService/AddUserCourse", "", &reply).ok());
  const std::string message = "courses are opened from paid orders only; nothing was stored";
  EXPECT_EQ(reply, "\x12" + std::string(1, static_cast<char>(message.size())) + message);

  const grpc::Status garbage =
      RawCall("/usercourse.UserCourseService/GetUserCourse", "\xff\xff\xff", &reply);
  EXPECT_EQ(garbage.error_code(), grpc::StatusCode::INTERNAL);
}

TEST_F(ServeTest, OrderServiceHasNoServer) {
  auto stub = usercourse::OrderService::NewStub(*channel_);
  grpc::ClientContext context;
  usercourse::ChangeOrderStatusRequest request;
  request.set_order_sn("SN-A");
  usercourse::ChangeOrderStatusResponse response;
  EXPECT_EQ(stub->ChangeOrderStatus(&context, request, &response).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

reflection::ServerReflectionResponse Reflect(const std::shared_ptr<grpc::Channel>& channel,
                                             const reflection::ServerReflectionRequest& request) {
  auto stub = reflection::ServerReflection::NewStub(channel);
  grpc::ClientContext context;
  auto stream = stub->ServerReflectionInfo(&context);
  reflection::ServerReflectionResponse response;
  EXPECT_TRUE(stream->Write(request));
  EXPECT_TRUE(stream->Read(&response));
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  return response;
}

void ExpectTheSchemaFile(const reflection::ServerReflectionResponse& response) {
  ASSERT_EQ(response.file_descriptor_response().file_descriptor_proto_size(), 1)
      << response.DebugString();
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(response.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "usercourse.proto");
  EXPECT_EQ(file.package(), "usercourse");
  EXPECT_EQ(file.message_type_size(), 11);
  ASSERT_EQ(file.service_size(), 2);
  EXPECT_EQ(file.service(0).name(), "UserCourseService");
  EXPECT_EQ(file.service(1).name(), "OrderService");
}

TEST_F(ServeTest, ReflectionListsBothServicesAndHandsOutTheSchema) {
  reflection::ServerReflectionRequest list;
  list.set_list_services("");
  const reflection::ServerReflectionResponse services = Reflect(*channel_, list);
  std::set<std::string> names;
  for (const auto& service : services.list_services_response().service()) {
    names.insert(service.name());
  }
  EXPECT_EQ(names, (std::set<std::string>{"grpc.reflection.v1alpha.ServerReflection",
                                          "usercourse.UserCourseService"}));

  reflection::ServerReflectionRequest byName;
  byName.set_file_by_filename("usercourse.proto");
  ExpectTheSchemaFile(Reflect(*channel_, byName));

  reflection::ServerReflectionRequest bySymbol;
  bySymbol.set_file_containing_symbol("usercourse.OrderService");
  ExpectTheSchemaFile(Reflect(*channel_, bySymbol));
}

// Reflection clients send several requests on one stream (list, then describe, then
// fetch); each reply carries the answer to its own request and nothing else.
TEST_F(ServeTest, ReflectionAnswersManyRequestsOnOneStream) {
  auto stub = reflection::ServerReflection::NewStub(*channel_);
  grpc::ClientContext context;
  auto stream = stub->ServerReflectionInfo(&context);
  auto ask = [&](const reflection::ServerReflectionRequest& request) {
    reflection::ServerReflectionResponse response;
    EXPECT_TRUE(stream->Write(request));
    EXPECT_TRUE(stream->Read(&response));
    return response;
  };
  reflection::ServerReflectionRequest list, byName, bySymbol, missing, extension, numbers, empty;
  list.set_list_services("");
  byName.set_file_by_filename("usercourse.proto");
  bySymbol.set_file_containing_symbol("usercourse.UserCourseService.GetUserCourse");
  missing.set_file_by_filename("nothing.proto");
  extension.mutable_file_containing_extension()->set_containing_type("usercourse.Order");
  extension.mutable_file_containing_extension()->set_extension_number(100);
  numbers.set_all_extension_numbers_of_type("usercourse.Order");
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(ask(list).list_services_response().service_size(), 2);
    ExpectTheSchemaFile(ask(byName));
    ExpectTheSchemaFile(ask(bySymbol));
    EXPECT_EQ(ask(missing).error_response().error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(ask(extension).error_response().error_code(), grpc::StatusCode::NOT_FOUND);
    const reflection::ServerReflectionResponse none = ask(numbers);
    EXPECT_EQ(none.all_extension_numbers_response().base_type_name(), "usercourse.Order");
    EXPECT_EQ(none.all_extension_numbers_response().extension_number_size(), 0);
    EXPECT_EQ(ask(empty).error_response().error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    if (HasFailure()) break;
  }
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// A server whose database does not answer: it still starts and serves, and says
// that the database is unavailable without naming the data source.
TEST(ServeWithoutDatabase, AnswersUnavailable) {
  TAVRIN_TEST_DB_OR_SKIP(db);
  const std::string deadDsn = DeadDsn(db);
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  ServeProcess process(ServeConfig(address, deadDsn, deadDsn), {"serve", "-c", "{config}"});
  std::shared_ptr<grpc::Channel> channel = ConnectedChannel(address, process);
  ASSERT_TRUE(channel);
  auto stub = usercourse::UserCourseService::NewStub(channel);

  for (int round = 0; round < 2; ++round) {
    grpc::ClientContext first, second;
    usercourse::GetUserCourseRequest request;
    request.set_sso_id(1001);
    usercourse::GetUserCourseResponse page;
    grpc::Status status = stub->GetUserCourse(&first, request, &page);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "database unavailable");

    usercourse::GetUserCourseBySsoIdRequest bySso;
    bySso.set_sso_id(1001);
    usercourse::GetUserCourseBySsoIdResponse rows;
    status = stub->GetUserCourseBySsoId(&second, bySso, &rows);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(status.error_message(), "database unavailable");
  }
  const std::string err = process.Stderr();
  EXPECT_NE(err.find("tavrin init db finish."), std::string::npos) << err;
  EXPECT_NE(err.find("GetUserCourse: "), std::string::npos) << err;
  EXPECT_NE(err.find("GetUserCourseBySsoId: "), std::string::npos) << err;
  EXPECT_EQ(err.find(db.password), std::string::npos) << "the password reached stderr:\n" << err;
}

TEST(ServeWithoutDatabase, WrongPasswordIsAnInternalError) {
  TAVRIN_TEST_DB_OR_SKIP(env);
  TestDb db = env;
  db.password = "not-the-password";
  const std::string address = "127.0.0.1:" + std::to_string(FreePort());
  ServeProcess process(ServeConfig(address, db.MasterDsn(), db.SlaveDsn()),
                       {"serve", "-c", "{config}"});
  std::shared_ptr<grpc::Channel> channel = ConnectedChannel(address, process);
  ASSERT_TRUE(channel);
  grpc::ClientContext context;
  usercourse::GetUserCourseRequest request;
  usercourse::GetUserCourseResponse page;
  const grpc::Status status =
      usercourse::UserCourseService::NewStub(channel)->GetUserCourse(&context, request, &page);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "database error");
}

struct FatalCase {
  std::string name;
  std::string config;  // "" with no file: `-c ""`
  std::vector<std::string> expected;
};

TEST(ServeStartFailures, StopWithOneFatalLine) {
  // Something listens on `taken` for the whole test.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof bound;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  getsockname(holder, reinterpret_cast<sockaddr*>(&bound), &length);
  const int taken = ntohs(bound.sin_port);

  const std::string dsn = "u:p@tcp(127.0.0.1:1)/db";
  const FatalCase cases[] = {
      {"empty configuration file name",
       "",
       {"tavrin starting ...", "tavrin start init db ...",
        "config key: mysqlDb.master.dsn not exist or not valid"}},
      {"no listen address",
       "mysqlDb:\n  master:\n    dsn: \"" + dsn + "\"\n  slave:\n    dsn: \"" + dsn + "\"\n",
       {"tavrin init db finish.", "tavrin start grpc server ...", "config not valid"}},
      {"address taken",
       ServeConfig("127.0.0.1:" + std::to_string(taken), dsn, dsn),
       {"tavrin start grpc server ...", "failed to listen: "}},
      {"address without port", ServeConfig("127.0.0.1", dsn, dsn), {"failed to listen: "}},
  };
  std::vector<FatalCase> all(std::begin(cases), std::end(cases));
  // A port is decimal digits, 0 to 65535: nothing wraps around to another port.
  for (const std::string port : {"99999", "65536", "131073", " 80", "+80", "0x50", "80 "}) {
    const std::string address = "127.0.0.1:" + port;
    all.push_back(
        {"port '" + port + "'",
         ServeConfig(address, dsn, dsn),
         {"failed to listen: listen tcp " + address + ": address " + port + ": invalid port"}});
  }
  for (const FatalCase& c : all) {
    std::vector<std::string> args{"serve", "-c", c.config.empty() ? "" : "{config}"};
    ServeProcess process(c.config, args);
    EXPECT_EQ(process.WaitForExit(20s), 1) << c.name;
    const std::string err = process.Stderr();
    size_t at = 0;
    for (const std::string& line : c.expected) {
      const size_t found = err.find(line, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << line << " in\n" << err;
      if (found != std::string::npos) at = found;
    }
  }
  close(holder);
}

}  // namespace
}  // namespace tavrin::testing
