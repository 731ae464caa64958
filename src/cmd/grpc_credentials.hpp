#pragma once

#include <grpcpp/security/server_credentials.h>

#include <memory>

#include "absl/status/statusor.h"
#include "platform/config/config_store.hpp"

namespace tavrin::cmd {

// The transport security of the gRPC port, from services.tavrinService.tls: plaintext
// without certFile and keyFile (the two go together); with them TLS only, 1.2 and later;
// with clientCAFile as well, every client must present a certificate signed by that CA.
// The files are read and checked here (the certificate valid now, the key without a pass
// phrase and matching it), so that a fault stops the start with the key and the reason
// named, not the first handshake.
absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> ReadServerCredentials(
    const platform::config::ConfigStore& config);

// ReadServerCredentials of the process-wide configuration; a fault is a fatal line.
std::shared_ptr<grpc::ServerCredentials> grpcServerCredentials();

}  // namespace tavrin::cmd
