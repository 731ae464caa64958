/*
 * Turns each reflection request into one reply that carries service names, serialized file
 * descriptors, extension numbers or an error. The stream handler reads a request, hands it to
 * Answer and writes the result before reading the next. Answer picks a lookup by the request's
 * oneof case, and that lookup fills a single member of the reply's own oneof. A failed lookup is
 * therefore an ordinary reply, and the stream stays open for further requests.
 */
#include "platform/grpc_reflection/reflection_service.hpp"

#include <set>
#include <utility>

#include "google/protobuf/descriptor.pb.h"

namespace platform::grpc_reflection {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

void SetError(grpc::StatusCode code, const std::string& message,
              v1alpha::ServerReflectionResponse& response) {
  v1alpha::ErrorResponse* error = response.mutable_error_response();
  // The field is a plain integer, so the enum goes out as its number: NOT_FOUND is sent as 5.
  error->set_error_code(code);
  error->set_error_message(message);
}

void SetNotFound(const std::string& message, v1alpha::ServerReflectionResponse& response) {
  SetError(grpc::StatusCode::NOT_FOUND, message, response);
}

// The file first, then every file it imports, directly or not, each once.
void AddFileWithImports(const FileDescriptor* file, std::set<const FileDescriptor*>& added,
                        v1alpha::FileDescriptorResponse& files) {
  // Marking the file before visiting its imports keeps shared ones single. If a imports b and c,
  // and both import d, the reply holds a, b, d, c; the second visit to d returns here.
  if (!added.insert(file).second) return;
  google::protobuf::FileDescriptorProto proto;
  file->CopyTo(&proto);
  proto.SerializeToString(files.add_file_descriptor_proto());
  for (int i = 0; i < file->dependency_count(); ++i) {
    AddFileWithImports(file->dependency(i), added, files);
  }
}

void SetFile(const FileDescriptor* file, v1alpha::ServerReflectionResponse& response) {
  // The set lives for one reply, so a file already sent on this stream is sent again when a later
  // request needs it.
  std::set<const FileDescriptor*> added;
  AddFileWithImports(file, added, *response.mutable_file_descriptor_response());
}

}  // namespace

ReflectionAnswers::ReflectionAnswers(std::vector<std::string> services,
                                     const google::protobuf::DescriptorPool* pool)
    : services_(std::move(services)), pool_(pool) {}

const google::protobuf::DescriptorPool& ReflectionAnswers::Pool() const {
  return pool_ != nullptr ? *pool_ : *google::protobuf::DescriptorPool::generated_pool();
}

v1alpha::ServerReflectionResponse ReflectionAnswers::Answer(
    const v1alpha::ServerReflectionRequest& request) const {
  v1alpha::ServerReflectionResponse response;
  // Host and request are echoed before the lookup, so error replies carry them too.
  response.set_valid_host(request.host());
  *response.mutable_original_request() = request;
  using Kind = v1alpha::ServerReflectionRequest::MessageRequestCase;
  switch (request.message_request_case()) {
    case Kind::kListServices:
      ListServices(response);
      break;
    case Kind::kFileByFilename:
      FileByName(request.file_by_filename(), response);
      break;
    case Kind::kFileContainingSymbol:
      FileContainingSymbol(request.file_containing_symbol(), response);
      break;
    case Kind::kFileContainingExtension:
      FileContainingExtension(request.file_containing_extension(), response);
      break;
    case Kind::kAllExtensionNumbersOfType:
      ExtensionNumbers(request.all_extension_numbers_of_type(), response);
      break;
    // A request kind unknown to this build also lands here, because protobuf keeps it as an
    // unknown field and leaves the oneof unset.
    case Kind::MESSAGE_REQUEST_NOT_SET:
      SetError(grpc::StatusCode::INVALID_ARGUMENT, "Invalid request: no request kind set.",
               response);
      break;
  }
  return response;
}

void ReflectionAnswers::ListServices(v1alpha::ServerReflectionResponse& response) const {
  // Selecting the member before the loop makes an empty service list a valid empty answer, not a
  // reply with no result set.
  v1alpha::ListServiceResponse* list = response.mutable_list_services_response();
  for (const std::string& name : services_) list->add_service()->set_name(name);
}

void ReflectionAnswers::FileByName(const std::string& name,
                                   v1alpha::ServerReflectionResponse& response) const {
  const FileDescriptor* file = Pool().FindFileByName(name);
  if (file == nullptr) return SetNotFound("File not found.", response);
  SetFile(file, response);
}

void ReflectionAnswers::FileContainingSymbol(const std::string& symbol,
                                             v1alpha::ServerReflectionResponse& response) const {
  const FileDescriptor* file = Pool().FindFileContainingSymbol(symbol);
  if (file == nullptr) return SetNotFound("Symbol not found.", response);
  SetFile(file, response);
}

void ReflectionAnswers::FileContainingExtension(const v1alpha::ExtensionRequest& request,
                                                v1alpha::ServerReflectionResponse& response) const {
  // Extension numbers are unique only within the type they extend, so the type must be resolved
  // first.
  const Descriptor* type = Pool().FindMessageTypeByName(request.containing_type());
  if (type == nullptr) return SetNotFound("Type not found.", response);
  const FieldDescriptor* extension = Pool().FindExtensionByNumber(type, request.extension_number());
  if (extension == nullptr) return SetNotFound("Extension not found.", response);
  // This is the file declaring the extension, which may differ from the type's file; the latter
  // then follows among the imports.
  SetFile(extension->file(), response);
}

void ReflectionAnswers::ExtensionNumbers(const std::string& type_name,
                                         v1alpha::ServerReflectionResponse& response) const {
  const Descriptor* type = Pool().FindMessageTypeByName(type_name);
  if (type == nullptr) return SetNotFound("Type not found.", response);
  std::vector<const FieldDescriptor*> extensions;
  Pool().FindAllExtensions(type, &extensions);
  // A known type without extensions gets its name and an empty list, not an error.
  v1alpha::ExtensionNumberResponse* numbers = response.mutable_all_extension_numbers_response();
  numbers->set_base_type_name(type->full_name());
  for (const FieldDescriptor* extension : extensions) {
    numbers->add_extension_number(extension->number());
  }
}

// No pool is passed, so lookups use the generated pool.
ReflectionService::ReflectionService(std::vector<std::string> services)
    : answers_(std::move(services)) {}

grpc::Status ReflectionService::ServerReflectionInfo(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<v1alpha::ServerReflectionResponse, v1alpha::ServerReflectionRequest>*
        stream) {
  v1alpha::ServerReflectionRequest request;
  while (stream->Read(&request)) {
    // A failed write means the stream is broken, so reading on is pointless.
    if (!stream->Write(answers_.Answer(request))) break;
  }
  return grpc::Status::OK;
}

}  // namespace platform::grpc_reflection
