#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/mysql/engine_group.hpp"
#include "platform/sql/names.hpp"
#include "platform/sql/value.hpp"

namespace tavrin::models {

// One record field, named once; its column is the snake-case of the name.
template <typename Record>
struct Field {
  std::string_view name;
  std::variant<uint32_t Record::*, uint8_t Record::*, std::string Record::*> member;
};

// The statements of one record type, built once from its name and fields. The
// first field is the AUTO_INCREMENT primary key `Id`; the field order is the
// column order of inserts and selects.
template <typename Record>
class RecordTable {
 public:
  RecordTable(std::string_view record_name, std::vector<Field<Record>> fields)
      : name_(platform::sql::ToSnakeCase(record_name)), fields_(std::move(fields)) {
    std::string columns;
    std::string data_columns;
    std::string data_marks;
    for (size_t i = 0; i < fields_.size(); ++i) {
      const std::string column = "`" + platform::sql::ToSnakeCase(fields_[i].name) + "`";
      columns += (i == 0 ? "" : ",") + column;
      if (i == 0) continue;
      data_columns += (i == 1 ? "" : ",") + column;
      data_marks += i == 1 ? "?" : ",?";
    }
    const std::string table = "`" + name_ + "`";
    columns_ = columns;
    select_ = "SELECT " + columns + " FROM " + table;
    insert_ = "INSERT INTO " + table + " (" + data_columns + ") VALUES (" + data_marks + ")";
    insert_with_id_ = "INSERT INTO " + table + " (" + columns + ") VALUES (?," + data_marks + ")";
  }

  const std::string& Name() const { return name_; }
  // "SELECT `id`,... FROM `table`", for a WHERE/ORDER BY to follow.
  const std::string& Select() const { return select_; }
  // The same with one more select-list item after the record's columns.
  std::string SelectWith(std::string_view extra) const {
    return "SELECT " + columns_ + "," + std::string(extra) + " FROM `" + name_ + "`";
  }
  // How many leading columns of a row FromRow reads.
  size_t ColumnCount() const { return fields_.size(); }

  // Inserts every column, zero values included; `id` only when Id is non-zero.
  // On success the row id is written back into Id.
  template <typename Session>
  absl::StatusOr<int64_t> Insert(Session& session, Record& record) const {
    const bool with_id = Id(record) != 0;
    std::vector<platform::sql::Arg> args;
    args.reserve(fields_.size());
    for (size_t i = with_id ? 0 : 1; i < fields_.size(); ++i) {
      args.push_back(std::visit(
          [&](auto member) -> platform::sql::Arg {
            if constexpr (std::is_same_v<decltype(member), std::string Record::*>) {
              return std::string_view(record.*member);
            } else {
              return uint64_t{record.*member};
            }
          },
          fields_[i].member));
    }
    auto result = session.Exec(with_id ? insert_with_id_ : insert_, args);
    if (!result.ok()) return result.status();
    if (result->insert_id != 0) Id(record) = static_cast<uint32_t>(result->insert_id);
    return result->affected_rows;
  }

  // Runs a SELECT of this table's columns on a connection the caller holds (a lease or a
  // transaction) and maps each row onto a record.
  template <typename Session>
  absl::StatusOr<std::vector<Record>> Find(Session& session, std::string_view sql,
                                           platform::sql::Args args) const {
    std::vector<Record> records;
    absl::Status status = session.QueryRows(
        sql, args, [&](const platform::sql::RowView& row) { records.push_back(FromRow(row)); });
    if (!status.ok()) return status;
    return records;
  }

  // Maps the leading ColumnCount() columns of a row onto a record.
  Record FromRow(const platform::sql::RowView& row) const {
    Record record;
    for (size_t i = 0; i < fields_.size() && i < row.size(); ++i) {
      std::visit(
          [&](auto member) {
            using Member = std::remove_reference_t<decltype(record.*member)>;
            if constexpr (std::is_same_v<Member, std::string>) {
              record.*member = row.Text(i);
            } else {
              record.*member = static_cast<Member>(row.Unsigned(i));
            }
          },
          fields_[i].member);
    }
    return record;
  }

 private:
  uint32_t& Id(Record& record) const {
    return record.*std::get<uint32_t Record::*>(fields_[0].member);
  }

  std::string name_;
  std::vector<Field<Record>> fields_;
  std::string columns_;
  std::string select_;
  std::string insert_;
  std::string insert_with_id_;
};

// The process-wide engine group, or an error before InitEngine succeeded.
absl::StatusOr<mysql::EngineGroup*> Engine();

}  // namespace tavrin::models
