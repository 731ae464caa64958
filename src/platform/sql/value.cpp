#include "platform/sql/value.hpp"

#include <charconv>

#include "absl/strings/str_cat.h"

namespace platform::sql {

uint64_t AsUnsigned(const Value& value) { return static_cast<uint64_t>(AsSigned(value)); }

int64_t AsSigned(const Value& value) {
  struct Visitor {
    int64_t operator()(std::monostate) const { return 0; }
    int64_t operator()(int64_t v) const { return v; }
    int64_t operator()(uint64_t v) const { return static_cast<int64_t>(v); }
    int64_t operator()(double v) const { return static_cast<int64_t>(v); }
    int64_t operator()(const std::string& v) const {
      const char* end = v.data() + v.size();
      int64_t signed_value = 0;
      auto parsed = std::from_chars(v.data(), end, signed_value);
      if (parsed.ec == std::errc() && parsed.ptr == end) return signed_value;
      uint64_t unsigned_value = 0;
      parsed = std::from_chars(v.data(), end, unsigned_value);
      if (parsed.ec == std::errc() && parsed.ptr == end)
        return static_cast<int64_t>(unsigned_value);
      return 0;
    }
  };
  return std::visit(Visitor{}, value);
}

std::string AsText(const Value& value) {
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(int64_t v) const { return absl::StrCat(v); }
    std::string operator()(uint64_t v) const { return absl::StrCat(v); }
    std::string operator()(double v) const { return absl::StrCat(v); }
    std::string operator()(const std::string& v) const { return v; }
  };
  return std::visit(Visitor{}, value);
}

std::string AsText(Value&& value) {
  if (auto* text = std::get_if<std::string>(&value)) return std::move(*text);
  return AsText(static_cast<const Value&>(value));
}

Row Materialize(const RowView& view) {
  Row row;
  row.reserve(view.size());
  for (size_t i = 0; i < view.size(); ++i) row.push_back(view.Get(i));
  return row;
}

}  // namespace platform::sql
