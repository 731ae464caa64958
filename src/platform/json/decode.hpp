#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "absl/status/status.h"

namespace platform::json {

// A generic JSON value as decoded into a record: objects map text to values, arrays
// hold values, every number is a 64-bit float; text, true/false and null stay as they are.
using Value = nlohmann::json;

// The error of an empty body, or of one that stops in the middle of a value.
inline constexpr std::string_view kUnexpectedEnd = "unexpected end of JSON input";

// How a member's value is stored.
enum class Kind {
  kUint8,       // a whole number 0..255, no sign, fraction or exponent
  kUint32,      // a whole number 0..4294967295, no sign, fraction or exponent
  kString,      // a string; null leaves the field unchanged
  kStringList,  // an array of strings (null elements give ""); null empties the list
  kValue,       // any value, kept as a Value; null stores null
};

// One member of a record bound to the storage it fills.
struct Slot {
  std::string_view key;
  Kind kind;
  void* target;
};

// Decodes `text`, exactly one JSON value with optional white space around it, into the
// slots. The value must be an object or null (null changes nothing). A member key picks
// the slot with exactly that key, else the first slot whose key matches ignoring letter
// case; unknown members are ignored and a repeated member is applied again. Invalid UTF-8
// and unpaired surrogate escapes inside strings become U+FFFD.
//
// A syntax error stops at once. A value of the wrong kind is skipped and decoding goes
// on, but the result is the first such error. Error texts:
//   kUnexpectedEnd
//   "json: syntax error at byte N: <detail>"
//   "json: exceeded max depth"
//   "json: cannot decode <what> into value of type <record>"
//   "json: cannot decode <what> into field <record>.<key> of type <kind>"
absl::Status DecodeObject(std::string_view text, std::span<const Slot> slots,
                          std::string_view record);

}  // namespace platform::json
