#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/functional/function_ref.h"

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

// One fetched row read in place, without building a Row: valid only inside the
// callback that receives it. The readers convert as the As* functions do.
class RowView {
 public:
  virtual ~RowView() = default;
  virtual size_t size() const = 0;
  virtual Value Get(size_t column) const = 0;
  virtual uint64_t Unsigned(size_t column) const { return AsUnsigned(Get(column)); }
  virtual int64_t Signed(size_t column) const { return AsSigned(Get(column)); }
  virtual std::string Text(size_t column) const { return AsText(Get(column)); }
};
using RowVisitor = absl::FunctionRef<void(const RowView&)>;

// A RowView over a materialised row.
class ValueRowView final : public RowView {
 public:
  explicit ValueRowView(const Row& row) : row_(row) {}
  size_t size() const override { return row_.size(); }
  Value Get(size_t column) const override { return row_[column]; }

 private:
  const Row& row_;
};

Row Materialize(const RowView& view);

}  // namespace platform::sql
