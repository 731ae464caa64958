// Fuzz target: the order decoder. Whatever the bytes, decoding must not crash, and a
// decoded order must encode to text that decodes back to the same order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "repositorires/order.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  absl::StatusOr<tavrin::repositorires::Order> order = tavrin::repositorires::DecodeOrder(body);
  if (!order.ok()) return 0;
  const std::string text = tavrin::repositorires::EncodeOrder(*order);
  absl::StatusOr<tavrin::repositorires::Order> again = tavrin::repositorires::DecodeOrder(text);
  if (!again.ok() || tavrin::repositorires::EncodeOrder(*again) != text) std::abort();
  return 0;
}
