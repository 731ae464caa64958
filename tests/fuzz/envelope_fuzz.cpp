// Fuzz target: the reply envelope decoder, with its generic `data` member. Decoding must
// not crash, and a decoded envelope must encode to text that decodes back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "repositorires/outside_calls.hpp"

namespace json = platform::json;
using tavrin::repositorires::getPellumClassResponse;
using tavrin::repositorires::kGetPellumClassResponseSchema;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<getPellumClassResponse> envelope =
      json::Decode(body, kGetPellumClassResponseSchema);
  if (!envelope.ok()) return 0;
  const std::string text = json::Encode(kGetPellumClassResponseSchema, *envelope);
  absl::StatusOr<getPellumClassResponse> again = json::Decode(text, kGetPellumClassResponseSchema);
  if (!again.ok() || json::Encode(kGetPellumClassResponseSchema, *again) != text) std::abort();
  return 0;
}
