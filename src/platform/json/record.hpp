#pragma once

// Declarative JSON binding for plain records: a record's schema lists its members in
// declaration order, each a JSON key and a pointer to the field it fills.
//
//   struct Point { uint32_t X; std::string Name; };
//   constexpr json::Schema<Point, 2> kPointSchema{"Point", {{{"x", &Point::X},
//                                                            {"name", &Point::Name}}}};
//   absl::StatusOr<Point> p = json::Decode(body, kPointSchema);
//   std::string text = json::Encode(kPointSchema, *p);  // {"x":1,"name":"a"}

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/json/decode.hpp"
#include "platform/json/encode.hpp"

namespace platform::json {

template <class R>
struct Field {
  std::string_view key;
  std::variant<uint8_t R::*, uint32_t R::*, std::string R::*, std::vector<std::string> R::*,
               Value R::*>
      member;
};

template <class R, size_t N>
struct Schema {
  std::string_view name;
  std::array<Field<R>, N> fields;
};

namespace detail {

template <class R>
Slot BindSlot(const Field<R>& field, R& record) {
  return std::visit(
      [&](auto member) {
        auto& target = record.*member;
        using T = std::remove_reference_t<decltype(target)>;
        Kind kind = Kind::kValue;
        if constexpr (std::is_same_v<T, uint8_t>) kind = Kind::kUint8;
        if constexpr (std::is_same_v<T, uint32_t>) kind = Kind::kUint32;
        if constexpr (std::is_same_v<T, std::string>) kind = Kind::kString;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) kind = Kind::kStringList;
        return Slot{field.key, kind, static_cast<void*>(&target)};
      },
      field.member);
}

void WriteValue(Writer& writer, const Value& value);

}  // namespace detail

// Decodes into `record` as it is (see DecodeObject); fields the text does not fill keep
// their values.
template <class R, size_t N>
absl::Status DecodeInto(std::string_view text, const Schema<R, N>& schema, R& record) {
  std::array<Slot, N> slots;
  for (size_t i = 0; i < N; ++i) slots[i] = detail::BindSlot(schema.fields[i], record);
  return DecodeObject(text, slots, schema.name);
}

// Decodes into a fresh value-initialised record: every field zero, empty or null.
template <class R, size_t N>
absl::StatusOr<R> Decode(std::string_view text, const Schema<R, N>& schema) {
  R record{};
  absl::Status status = DecodeInto(text, schema, record);
  if (!status.ok()) return status;
  return record;
}

// Writes the record as one object, members in schema order.
template <class R, size_t N>
void Write(Writer& writer, const Schema<R, N>& schema, const R& record) {
  writer.BeginObject();
  for (const Field<R>& field : schema.fields) {
    writer.Key(field.key);
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          using T = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_integral_v<T>) {
            writer.Uint(value);
          } else if constexpr (std::is_same_v<T, std::string>) {
            writer.String(value);
          } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            writer.BeginArray();
            for (const std::string& item : value) writer.String(item);
            writer.EndArray();
          } else {
            detail::WriteValue(writer, value);
          }
        },
        field.member);
  }
  writer.EndObject();
}

template <class R, size_t N>
std::string Encode(const Schema<R, N>& schema, const R& record) {
  Writer writer;
  Write(writer, schema, record);
  return writer.Take();
}

// Writes the records as one array of objects; an empty list gives [].
template <class R, size_t N>
std::string EncodeList(const Schema<R, N>& schema, const std::vector<R>& records) {
  Writer writer;
  writer.BeginArray();
  for (const R& record : records) Write(writer, schema, record);
  writer.EndArray();
  return writer.Take();
}

}  // namespace platform::json
