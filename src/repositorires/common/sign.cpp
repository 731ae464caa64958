#include "repositorires/common/sign.hpp"

#include <openssl/evp.h>

#include <optional>

#include "common/config/config.hpp"
#include "common/log/log.hpp"

namespace tavrin::repositorires {

std::string SortQueryParams(const queryParams& params) {
  std::string text;
  for (const auto& entry : params) text += entry.second;
  return text;
}

std::string SignQueryParamsWith(const queryParams& params, const std::string& secret) {
  const std::string text = SortQueryParams(params) + secret;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

std::string SignQueryParams(const queryParams& params) {
  const std::optional<std::string> secret = config::Config().GetString("pellum.appID");
  if (!secret) log::Fatal("pellum.appID config not found");
  return SignQueryParamsWith(params, *secret);
}

}  // namespace tavrin::repositorires
