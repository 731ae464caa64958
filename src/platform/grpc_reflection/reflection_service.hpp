#pragma once

#include <grpcpp/grpcpp.h>

#include <string>
#include <vector>

#include "google/protobuf/descriptor.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace platform::grpc_reflection {

namespace v1alpha = grpc::reflection::v1alpha;

// Answers reflection requests from a descriptor pool. Each reply is built afresh from
// its request alone: nothing is kept between requests, so one object serves any number
// of streams at once.
class ReflectionAnswers {
 public:
  // `services`: the full service names a client is told about, in this order.
  // `pool` must outlive this object. Without one, the answers come from the generated
  // pool, looked up at the first request: making it builds descriptor.proto's
  // descriptors, work a server need not do before it listens.
  explicit ReflectionAnswers(std::vector<std::string> services,
                             const google::protobuf::DescriptorPool* pool = nullptr);

  v1alpha::ServerReflectionResponse Answer(const v1alpha::ServerReflectionRequest& request) const;

 private:
  void ListServices(v1alpha::ServerReflectionResponse& response) const;
  void FileByName(const std::string& name, v1alpha::ServerReflectionResponse& response) const;
  void FileContainingSymbol(const std::string& symbol,
                            v1alpha::ServerReflectionResponse& response) const;
  void FileContainingExtension(const v1alpha::ExtensionRequest& request,
                               v1alpha::ServerReflectionResponse& response) const;
  void ExtensionNumbers(const std::string& type, v1alpha::ServerReflectionResponse& response) const;

  const google::protobuf::DescriptorPool& Pool() const;

  std::vector<std::string> services_;
  const google::protobuf::DescriptorPool* pool_;
};

// The grpc.reflection.v1alpha.ServerReflection service: one reply per request, in order,
// until the client ends its side of the stream. Register it like any other service; it
// must outlive the server.
class ReflectionService final : public v1alpha::ServerReflection::Service {
 public:
  explicit ReflectionService(std::vector<std::string> services);

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<v1alpha::ServerReflectionResponse, v1alpha::ServerReflectionRequest>*
          stream) override;

 private:
  ReflectionAnswers answers_;
};

}  // namespace platform::grpc_reflection
