#include "cmd/grpc_credentials.hpp"

#include <grpcpp/security/server_credentials.h>

#include <chrono>
#include <string>

#include "absl/strings/str_cat.h"
#include "common/config/config.hpp"
#include "common/log/log.hpp"
#include "platform/tls/pem_files.hpp"

namespace tavrin::cmd {
namespace {

constexpr char kCertFileKey[] = "services.tavrinService.tls.certFile";
constexpr char kKeyFileKey[] = "services.tavrinService.tls.keyFile";
constexpr char kClientCaFileKey[] = "services.tavrinService.tls.clientCAFile";

}  // namespace

absl::StatusOr<std::shared_ptr<grpc::ServerCredentials>> ReadServerCredentials(
    const platform::config::ConfigStore& config) {
  const std::string certPath = config.GetString(kCertFileKey).value_or("");
  const std::string keyPath = config.GetString(kKeyFileKey).value_or("");
  const std::string clientCaPath = config.GetString(kClientCaFileKey).value_or("");
  if (certPath.empty() != keyPath.empty()) {
    return absl::InvalidArgumentError(
        absl::StrCat(kCertFileKey, " and ", kKeyFileKey, " go together"));
  }
  if (certPath.empty()) {
    if (!clientCaPath.empty()) {
      return absl::InvalidArgumentError(
          absl::StrCat(kClientCaFileKey, " needs ", kCertFileKey, " and ", kKeyFileKey));
    }
    return grpc::InsecureServerCredentials();
  }
  auto certPem = platform::tls::ReadPem(kCertFileKey, certPath);
  if (!certPem.ok()) return certPem.status();
  auto keyPem = platform::tls::ReadPem(kKeyFileKey, keyPath);
  if (!keyPem.ok()) return keyPem.status();
  for (const absl::Status& check : {
           platform::tls::CheckCertificate(kCertFileKey, certPath, *certPem),
           platform::tls::CheckValidAt(kCertFileKey, certPath, *certPem,
                                       std::chrono::system_clock::now()),
           platform::tls::CheckKeyPair({kCertFileKey, certPath, *certPem},
                                       {kKeyFileKey, keyPath, *keyPem}),
       }) {
    if (!check.ok()) return check;
  }
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({*keyPem, *certPem});
  if (!clientCaPath.empty()) {
    auto caPem = platform::tls::ReadPem(kClientCaFileKey, clientCaPath);
    if (!caPem.ok()) return caPem.status();
    if (absl::Status ca = platform::tls::CheckCertificate(kClientCaFileKey, clientCaPath, *caPem);
        !ca.ok()) {
      return ca;
    }
    options.pem_root_certs = *caPem;
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  // gRPC's TLS server accepts TLS 1.2 and later only.
  return grpc::SslServerCredentials(options);
}

std::shared_ptr<grpc::ServerCredentials> grpcServerCredentials() {
  auto credentials = ReadServerCredentials(config::Config());
  if (!credentials.ok()) log::Fatal(std::string(credentials.status().message()));
  return *std::move(credentials);
}

}  // namespace tavrin::cmd
