#include "platform/tls/pem_files.hpp"

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "platform/config/read_file.hpp"

namespace platform::tls {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Given where OpenSSL would otherwise fall back to its default callback, which reads a
// pass phrase from the terminal: no phrase, so an encrypted PEM block fails to load.
int NoPassPhrase(char*, int, int, void*) { return -1; }

Bio MemoryBio(const std::string& pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

Certificate FirstCertificate(const std::string& pem) {
  Bio bio = MemoryBio(pem);
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, NoPassPhrase, nullptr), &X509_free);
}

bool Encrypted(const std::string& pem) {
  return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos ||
         pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
}

// "2021-01-01 00:00:00 UTC"
std::string Date(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  return absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

absl::StatusOr<std::string> ReadPem(std::string_view key, const std::string& path) {
  absl::StatusOr<std::string> text = platform::config::ReadFile(path);
  if (!text.ok()) return absl::InvalidArgumentError(absl::StrCat(std::string(key), ": ", text.status().message()));
  return text;
}

absl::Status CheckCertificate(std::string_view key, const std::string& path,
                              const std::string& pem) {
  if (FirstCertificate(pem) != nullptr) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(std::string(key), ": no PEM certificate in ", path));
}

absl::Status CheckValidAt(std::string_view key, const std::string& path, const std::string& pem,
                          std::chrono::system_clock::time_point now) {
  const Certificate certificate = FirstCertificate(pem);
  if (certificate == nullptr) return CheckCertificate(key, path, pem);
  std::time_t at = std::chrono::system_clock::to_time_t(now);
  const ASN1_TIME* from = X509_get0_notBefore(certificate.get());
  const ASN1_TIME* to = X509_get0_notAfter(certificate.get());
  const char* fault = nullptr;
  if (X509_cmp_time(from, &at) > 0) {
    fault = " is not valid yet";
  } else if (X509_cmp_time(to, &at) < 0) {
    fault = " has expired";
  }
  if (fault == nullptr) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat(std::string(key), ": the certificate in ", path, fault,
                                                 " (valid from ", Date(from), " to ", Date(to),
                                                 ")"));
}

absl::Status CheckKeyPair(const PemFile& certificate, const PemFile& privateKey) {
  if (Encrypted(privateKey.pem)) {
    return absl::InvalidArgumentError(absl::StrCat(std::string(privateKey.key), ": the key in ",
                                                   privateKey.path,
                                                   " is encrypted; give it without a pass phrase"));
  }
  Bio bio = MemoryBio(privateKey.pem);
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr),
                 &EVP_PKEY_free);
  if (key == nullptr) {
    return absl::InvalidArgumentError(
        absl::StrCat(std::string(privateKey.key), ": no unencrypted PEM private key in ", privateKey.path));
  }
  const Certificate cert = FirstCertificate(certificate.pem);
  if (cert == nullptr || X509_check_private_key(cert.get(), key.get()) != 1) {
    return absl::InvalidArgumentError(absl::StrCat(std::string(privateKey.key), ": the key in ",
                                                   privateKey.path,
                                                   " does not match the certificate of ",
                                                   std::string(certificate.key)));
  }
  return absl::OkStatus();
}

}  // namespace platform::tls
