#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::sql {

// A bound statement argument. Text is borrowed: it must outlive the call.
using Arg = std::variant<int64_t, uint64_t, std::string_view>;
using Args = std::span<const Arg>;

// One column of a result row; std::monostate is SQL NULL.
using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string>;
using Row = std::vector<Value>;

// What a statement that returns no rows reports.
struct ExecResult {
  int64_t affected_rows = 0;
  uint64_t insert_id = 0;  // the AUTO_INCREMENT value an INSERT generated, else 0
};

// Column readers for mapping rows onto records: numbers convert as C++ casts do,
// text parses as a decimal number, NULL reads as 0 or "".
uint64_t AsUnsigned(const Value& value);
int64_t AsSigned(const Value& value);
std::string AsText(const Value& value);
std::string AsText(Value&& value);  // moves a text out

}  // namespace platform::sql
