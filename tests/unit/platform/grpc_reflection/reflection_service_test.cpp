/*
 * Exercises the reflection service twice: over a real gRPC connection to a server started inside
 * the test process, and by calling ReflectionAnswers directly. Small builders make one request of
 * each kind, EveryKindOfRequest pairs them with expected lines, and Summary reduces a reply to
 * such a line. The stream test sends the whole table repeatedly through one call, while the direct
 * test compares the returned descriptor bytes with those of the generated class.
 */
#include "platform/grpc_reflection/reflection_service.hpp"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "google/protobuf/descriptor.pb.h"
#include "reflection_test_extension.pb.h"

namespace platform::grpc_reflection {
namespace {

using Request = v1alpha::ServerReflectionRequest;
using Response = v1alpha::ServerReflectionResponse;

// The list reply is expected to repeat these names in this order. The fixture registers only the
// reflection service with the server, so the Echo name can come only from this list.
const std::vector<std::string> kServices = {"grpc.reflection.v1alpha.ServerReflection",
                                            "reflection_test.Echo"};

// One line that says what a reply carries, for comparison with the expected line.
std::string Summary(const Response& response) {
  std::string text;
  switch (response.message_response_case()) {
    case Response::kListServicesResponse:
      text = "services:";
      for (const auto& service : response.list_services_response().service()) {
        text += " " + service.name();
      }
      return text;
    case Response::kFileDescriptorResponse:
      text = "files:";
      // Each entry is a serialized FileDescriptorProto of its own. Names are kept in reply order,
      // so the expected line fixes the order of the files too; an entry that fails to parse still
      // leaves a mark.
      for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
        google::protobuf::FileDescriptorProto file;
        text += file.ParseFromString(bytes) ? " " + file.name() : " (unreadable)";
      }
      return text;
    case Response::kAllExtensionNumbersResponse: {
      const v1alpha::ExtensionNumberResponse& numbers = response.all_extension_numbers_response();
      // Sorted on a copy so that the comparison does not depend on the order in which the numbers
      // arrive.
      std::vector<int> sorted(numbers.extension_number().begin(), numbers.extension_number().end());
      std::sort(sorted.begin(), sorted.end());
      text = "numbers of " + numbers.base_type_name() + ":";
      for (int number : sorted) text += " " + std::to_string(number);
      return text;
    }
    case Response::kErrorResponse:
      return "error " + std::to_string(response.error_response().error_code()) + ": " +
             response.error_response().error_message();
    // Falls out to "nothing", which no case expects, so an empty reply fails its comparison.
    case Response::MESSAGE_RESPONSE_NOT_SET:
      break;
  }
  return "nothing";
}

Request ListServices() {
  Request request;
  request.set_list_services("*");
  return request;
}
Request FileByName(const std::string& name) {
  Request request;
  request.set_file_by_filename(name);
  return request;
}
Request FileContainingSymbol(const std::string& symbol) {
  Request request;
  request.set_file_containing_symbol(symbol);
  return request;
}
Request FileContainingExtension(const std::string& type, int number) {
  Request request;
  // The first mutable call selects this member of the request's oneof and creates the nested
  // message; the second call returns the same message, so both values end up together.
  request.mutable_file_containing_extension()->set_containing_type(type);
  request.mutable_file_containing_extension()->set_extension_number(number);
  return request;
}
Request ExtensionNumbers(const std::string& type) {
  Request request;
  request.set_all_extension_numbers_of_type(type);
  return request;
}

struct Case {
  Request request;
  std::string expected;
};

// The file that holds the match comes first, followed by the base file it builds on.
const std::string kBothFiles = "files: reflection_test_extension.proto reflection_test_base.proto";
const std::string kBaseFile = "files: reflection_test_base.proto";

// Symbols are looked up as a service, a method, a message field and an extension. An unknown type
// and an unknown number on a known type give different messages. An empty symbol counts as not
// found (5), while a request with no kind set is invalid (3).
std::vector<Case> EveryKindOfRequest() {
  return {
      {ListServices(), "services: grpc.reflection.v1alpha.ServerReflection reflection_test.Echo"},
      {FileByName("reflection_test_extension.proto"), kBothFiles},
      {FileByName("reflection_test_base.proto"), kBaseFile},
      {FileByName("missing.proto"), "error 5: File not found."},
      {FileContainingSymbol("reflection_test.Echo"), kBaseFile},
      {FileContainingSymbol("reflection_test.Echo.Say"), kBaseFile},
      {FileContainingSymbol("reflection_test.Base.id"), kBaseFile},
      {FileContainingSymbol("reflection_test.weight"), kBothFiles},
      {FileContainingSymbol("reflection_test.Missing"), "error 5: Symbol not found."},
      {FileContainingSymbol(""), "error 5: Symbol not found."},
      {FileContainingExtension("reflection_test.Base", 101), kBothFiles},
      {FileContainingExtension("reflection_test.Base", 150), "error 5: Extension not found."},
      {FileContainingExtension("reflection_test.Missing", 100), "error 5: Type not found."},
      {ExtensionNumbers("reflection_test.Base"), "numbers of reflection_test.Base: 100 101"},
      {ExtensionNumbers("reflection_test.Missing"), "error 5: Type not found."},
      {Request(), "error 3: Invalid request: no request kind set."},
  };
}

class ReflectionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. BuildAndStart
    // stores the chosen port here; it is still 0 if binding failed, which the assertion below
    // catches.
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }
  void TearDown() override {
    // Runs even when the assertion in SetUp has failed, and then there may be no server.
    if (server_) server_->Shutdown();
  }

  // The server keeps only a pointer to the service, so the service must be declared first: members
  // are destroyed in reverse order, and the server goes before it.
  ReflectionService service_{kServices};
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Clients send several requests on one stream (list, then describe, then fetch): every
// reply answers its own request only, however many came before it.
TEST_F(ReflectionServiceTest, ManyRequestsOfEveryKindOnOneStream) {
  auto stub = v1alpha::ServerReflection::NewStub(channel_);
  grpc::ClientContext context;
  auto stream = stub->ServerReflectionInfo(&context);
  const std::vector<Case> cases = EveryKindOfRequest();
  // With 16 cases this makes 3200 request and reply pairs on one call, enough for state left over
  // from an earlier reply to show up.
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      Request request = cases[i].request;
      // The host changes with each round, so an echo of an older request would not match. The
      // table entry itself stays untouched because the request is a copy.
      request.set_host("host-" + std::to_string(round));
      // Each write waits for its reply before the next, which ties a reply to its request.
      // Failures here are fatal because later reads would no longer line up.
      ASSERT_TRUE(stream->Write(request));
      Response response;
      ASSERT_TRUE(stream->Read(&response));
      ASSERT_EQ(Summary(response), cases[i].expected) << "round " << round << ", case " << i;
      EXPECT_EQ(response.valid_host(), request.host());
      EXPECT_EQ(response.original_request().SerializeAsString(), request.SerializeAsString());
    }
  }
  // Tells the server that no more requests follow, so that it can end its side; Finish then waits
  // for the final status.
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_TRUE(stream->Finish().ok());
}

// The replies come from the descriptor pool, without a server in the way.
TEST(ReflectionAnswers, FileRepliesCarryTheDescriptorItself) {
  const ReflectionAnswers answers(kServices);
  const Response response = answers.Answer(FileByName("reflection_test_base.proto"));
  // Must be fatal, since entry 0 is read next.
  ASSERT_EQ(response.file_descriptor_response().file_descriptor_proto_size(), 1);
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(response.file_descriptor_response().file_descriptor_proto(0)));
  google::protobuf::FileDescriptorProto expected;
  // The expected message is built from the descriptor linked into the test, and both are compared
  // as bytes because protobuf messages have no equality operator.
  reflection_test::Base::descriptor()->file()->CopyTo(&expected);
  EXPECT_EQ(file.SerializeAsString(), expected.SerializeAsString());
}

}  // namespace
}  // namespace platform::grpc_reflection
