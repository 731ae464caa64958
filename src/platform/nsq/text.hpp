#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "absl/strings/string_view.h"

// Small text helpers of the client (absl's string_view is not std::string_view here).
namespace platform::nsq::text {

inline void Append(std::string& out, std::string_view part) { out.append(part); }
inline void Append(std::string& out, const char* part) { out.append(part); }
inline void Append(std::string& out, const std::string& part) { out.append(part); }
#if !defined(ABSL_USES_STD_STRING_VIEW)
inline void Append(std::string& out, absl::string_view part) {
  out.append(part.data(), part.size());
}
#endif
template <typename Number, typename = std::enable_if_t<std::is_arithmetic_v<Number>>>
void Append(std::string& out, Number number) {
  out.append(std::to_string(number));
}

template <typename... Parts>
std::string Concat(const Parts&... parts) {
  std::string out;
  (Append(out, parts), ...);
  return out;
}

}  // namespace platform::nsq::text
