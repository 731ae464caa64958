#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform::tls {

// Checks of the PEM files a setting names, made at start so that a fault stops the start
// with the setting and the file named instead of failing every handshake later. `key` is
// the setting's name, the first word of every message. Nothing here ever asks for a pass
// phrase: an encrypted key is a fault, never a prompt on the terminal.

// The file's text: "<key>: open <path>: <reason>" when it cannot be read.
absl::StatusOr<std::string> ReadPem(std::string_view key, const std::string& path);

// "<key>: no PEM certificate in <path>" unless the text holds at least one certificate.
absl::Status CheckCertificate(std::string_view key, const std::string& path,
                              const std::string& pem);

// The first certificate of the text must be valid at `now`: else "<key>: the certificate
// in <path> has expired" or "... is not valid yet", with its validity dates.
absl::Status CheckValidAt(std::string_view key, const std::string& path, const std::string& pem,
                          std::chrono::system_clock::time_point now);

// The key must be a PEM private key without a pass phrase and belong to the first
// certificate of `certPem` (a text CheckCertificate accepted).
struct PemFile {
  std::string_view key;  // the setting that names the file
  std::string path;
  std::string pem;
};
absl::Status CheckKeyPair(const PemFile& certificate, const PemFile& privateKey);

}  // namespace platform::tls
