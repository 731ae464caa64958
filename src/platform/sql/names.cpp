#include "platform/sql/names.hpp"

#include "absl/strings/ascii.h"

namespace platform::sql {

std::string ToSnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = absl::ascii_isupper(static_cast<unsigned char>(c));
    if (upper && i > 0 && !absl::ascii_isupper(static_cast<unsigned char>(out.back()))) {
      out.push_back('_');
    }
    // "IDs" style run: the last capital of a run begins the next word.
    if (!upper && i > 1) {
      const size_t n = out.size();
      if (absl::ascii_isupper(static_cast<unsigned char>(out[n - 1])) &&
          absl::ascii_isupper(static_cast<unsigned char>(out[n - 2]))) {
        out.insert(n - 1, 1, '_');
      }
    }
    out.push_back(c);
  }
  absl::AsciiStrToLower(&out);
  return out;
}

std::string FromSnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool word_start = true;
  for (const char c : name) {
    if (c == '_') {
      word_start = true;
      continue;
    }
    const char lower = absl::ascii_tolower(static_cast<unsigned char>(c));
    out.push_back(word_start ? absl::ascii_toupper(static_cast<unsigned char>(lower)) : lower);
    word_start = false;
  }
  return out;
}

}  // namespace platform::sql
