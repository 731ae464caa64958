#include "cmd/grpc_credentials.hpp"

#include <grpcpp/security/server_credentials.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "common/config/config.hpp"
#include "common/log/log.hpp"
#include "platform/config/read_file.hpp"

namespace tavrin::cmd {
namespace {

constexpr char kCertFileKey[] = "services.tavrinService.tls.certFile";
constexpr char kKeyFileKey[] = "services.tavrinService.tls.keyFile";
constexpr char kClientCaFileKey[] = "services.tavrinService.tls.clientCAFile";

// The PEM text of the file named by `key`: "<key>: open <path>: <reason>" when unreadable.
absl::StatusOr<std::string> ReadPem(const std::string& key, const std::string& path) {
  absl::StatusOr<std::string> text = platform::config::ReadFile(path);
  if (!text.ok())
    return absl::InvalidArgumentError(absl::StrCat(key, ": ", text.status().message()));
  return text;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Bio MemoryBio(const std::string& pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// The first certificate of a PEM text, or null.
Certificate FirstCertificate(const std::string& pem) {
  Bio bio = MemoryBio(pem);
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
}

// The key must be readable without a pass phrase and belong to the first certificate.
absl::Status CheckKeyPair(const std::string& certPem, const std::string& certPath,
                          const std::string& keyPem, const std::string& keyPath) {
  Certificate certificate = FirstCertificate(certPem);
  if (certificate == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat(kCertFileKey, ": no PEM certificate in ", certPath));
  }
  Bio bio = MemoryBio(keyPem);
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (key == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat(kKeyFileKey, ": no unencrypted PEM private key in ", keyPath));
  }
  if (X509_check_private_key(certificate.get(), key.get()) != 1) {
    return absl::InvalidArgumentError(absl::StrCat(kKeyFileKey, ": the key in ", keyPath,
                                                   " does not match the certificate of ",
                                                   kCertFileKey));
  }
  return absl::OkStatus();
}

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
  auto certPem = ReadPem(kCertFileKey, certPath);
  if (!certPem.ok()) return certPem.status();
  auto keyPem = ReadPem(kKeyFileKey, keyPath);
  if (!keyPem.ok()) return keyPem.status();
  if (absl::Status pair = CheckKeyPair(*certPem, certPath, *keyPem, keyPath); !pair.ok()) {
    return pair;
  }
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({*keyPem, *certPem});
  if (!clientCaPath.empty()) {
    auto caPem = ReadPem(kClientCaFileKey, clientCaPath);
    if (!caPem.ok()) return caPem.status();
    if (FirstCertificate(*caPem) == nullptr) {
      return absl::InvalidArgumentError(
          absl::StrCat(kClientCaFileKey, ": no PEM certificate in ", clientCaPath));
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
