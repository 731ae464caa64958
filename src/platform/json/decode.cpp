#include "platform/json/decode.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/record.hpp"
#include "platform/json/utf8.hpp"

namespace platform::json {
namespace {

// Same nesting limit as common JSON decoders: deeper input is refused, not recursed into.
constexpr size_t kMaxDepth = 10000;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kEscapedReplacement = "\\ufffd";

// Debian's abseil has its own string_view type, so messages are built as std::string.
std::string Concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) out += part;
  return out;
}

absl::Status Error(const std::string& message) { return absl::InvalidArgumentError(message); }

// ---- Input clean-up ---------------------------------------------------------------
// The parser refuses invalid UTF-8 and unpaired surrogate escapes inside strings; the
// decoding rules turn both into U+FFFD instead. It also stops at a number too large for
// a double, while such a number is only an error where it would be stored: members that
// match no field are checked for syntax alone. This pass rewrites only those spots and
// copies nothing when the text is clean.

// A number the parser cannot hold, in the order of the text's numbers.
struct Overflow {
  size_t ordinal;   // how many numbers come before it
  size_t end;       // byte offset just past it
  std::string raw;  // as written
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsNumberByte(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A number past a double's range needs an exponent or at least this many digits.
constexpr size_t kMaxDigits = std::numeric_limits<double>::max_exponent10 + 1;

bool HasExponent(std::string_view text) {
  for (const char exponent : {'e', 'E'}) {
    // find is a memchr: a body has a handful of letters e, mostly in keys.
    for (size_t at = text.find(exponent, 1); at != std::string_view::npos;
         at = text.find(exponent, at + 1)) {
      if (IsDigit(text[at - 1])) return true;
    }
  }
  return false;
}

// A run of kMaxDigits digits covers one of the offsets sampled here.
bool HasLongDigitRun(std::string_view text) {
  for (size_t at = 0; at < text.size(); at += kMaxDigits) {
    if (!IsDigit(text[at])) continue;
    size_t first = at, end = at + 1;
    while (first > 0 && IsDigit(text[first - 1])) --first;
    while (end < text.size() && IsDigit(text[end])) ++end;
    if (end - first >= kMaxDigits) return true;
  }
  return false;
}

bool MayOverflow(std::string_view text) { return HasExponent(text) || HasLongDigitRun(text); }

bool OverflowsDouble(std::string_view number) {
  if (number.size() < kMaxDigits && !HasExponent(number)) return false;
  const std::string terminated(number);
  return std::isinf(std::strtod(terminated.c_str(), nullptr));
}

std::optional<uint32_t> HexEscape(std::string_view text, size_t pos) {
  // text[pos] is the backslash of a possible \uXXXX escape.
  if (pos + 6 > text.size() || text[pos + 1] != 'u') return std::nullopt;
  uint32_t code = 0;
  const auto* first = text.data() + pos + 2;
  const auto result = std::from_chars(first, first + 4, code, 16);
  if (result.ec != std::errc() || result.ptr != first + 4) return std::nullopt;
  return code;
}

bool IsHighSurrogate(uint32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool IsLowSurrogate(uint32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }

class Cleaner {
 public:
  explicit Cleaner(std::string_view text) : text_(text) {}

  // The text to parse: the input itself, or a repaired copy.
  std::string_view Run() {
    // Plain ASCII without escapes, the usual message, needs no look at string boundaries.
    const auto needs_look = [](char c) {
      return c == '\\' || static_cast<unsigned char>(c) >= 0x80;
    };
    const bool numbers = MayOverflow(text_);
    if (!numbers && std::none_of(text_.begin(), text_.end(), needs_look)) return text_;
    bool in_string = false;
    size_t i = 0;
    while (i < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (!in_string && numbers && (c == '-' || IsDigit(static_cast<char>(c)))) {
        i = AfterNumber(i);
      } else if (!in_string) {
        in_string = c == '"';
        ++i;
      } else if (c == '"') {
        in_string = false;
        ++i;
      } else if (c == '\\') {
        i = AfterEscape(i);
      } else if (c >= 0x80) {
        i = AfterMultibyte(i);
      } else {
        ++i;
      }
    }
    if (!copy_) return text_;
    copy_->append(text_, copied_, std::string_view::npos);
    return *copy_;
  }

  // The numbers that Run replaced by a zero of the same width.
  std::vector<Overflow> TakeOverflows() { return std::move(overflows_); }

 private:
  size_t AfterNumber(size_t i) {
    size_t end = i + 1;
    while (end < text_.size() && IsNumberByte(text_[end])) ++end;
    const std::string_view number = text_.substr(i, end - i);
    if (OverflowsDouble(number)) {
      overflows_.push_back({numbers_, end, std::string(number)});
      Replace(i, number.size(), "0" + std::string(number.size() - 1, ' '));
    }
    ++numbers_;
    return end;
  }

  size_t AfterEscape(size_t i) {
    const std::optional<uint32_t> code = HexEscape(text_, i);
    if (!code) return i + 2;  // any other escape; a malformed one fails in the parser
    if (IsHighSurrogate(*code)) {
      const std::optional<uint32_t> next = HexEscape(text_, i + 6);
      if (next && IsLowSurrogate(*next)) return i + 12;
    }
    if (IsHighSurrogate(*code) || IsLowSurrogate(*code)) {
      Replace(i, 6, kEscapedReplacement);
    }
    return i + 6;
  }

  size_t AfterMultibyte(size_t i) {
    const size_t length = ValidSequenceLength(text_, i);
    if (length > 0) return i + length;
    Replace(i, 1, kReplacementCharacter);
    return i + 1;
  }

  void Replace(size_t pos, size_t length, std::string_view with) {
    if (!copy_) copy_.emplace().reserve(text_.size() + 16);
    copy_->append(text_, copied_, pos - copied_);
    copy_->append(with);
    copied_ = pos + length;
  }

  std::string_view text_;
  std::optional<std::string> copy_;
  size_t copied_ = 0;
  size_t numbers_ = 0;
  std::vector<Overflow> overflows_;
};

// ---- Key matching -------------------------------------------------------------------

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether `member` equals the ASCII `key` ignoring letter case, with the simple Unicode
// case folding: besides ASCII letters, U+017F (long s) folds to s and U+212A (Kelvin sign)
// to k.
bool EqualFold(std::string_view member, std::string_view key) {
  size_t m = 0;
  for (const char k : key) {
    if (m >= member.size()) return false;
    const char lower = AsciiLower(k);
    if (AsciiLower(member[m]) == lower) {
      ++m;
    } else if (lower == 's' && member.substr(m, 2) == "\xC5\xBF") {
      m += 2;
    } else if (lower == 'k' && member.substr(m, 3) == "\xE2\x84\xAA") {
      m += 3;
    } else {
      return false;
    }
  }
  return m == member.size();
}

const Slot* FindSlot(std::span<const Slot> slots, std::string_view member) {
  for (const Slot& slot : slots) {
    if (slot.key == member) return &slot;
  }
  for (const Slot& slot : slots) {
    if (EqualFold(member, slot.key)) return &slot;
  }
  return nullptr;
}

// ---- Events -------------------------------------------------------------------------

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kUint8:
      return "uint8";
    case Kind::kUint32:
      return "uint32";
    case Kind::kString:
      return "string";
    case Kind::kStringList:
      return "[]string";
    case Kind::kValue:
      return "value";
  }
  return "value";
}

// One scalar as the parser reports it.
struct Scalar {
  enum class Type { kNull, kBool, kUnsigned, kNegative, kFloat, kString } type;
  bool boolean = false;
  uint64_t unsigned_value = 0;
  int64_t negative_value = 0;
  double float_value = 0;
  std::string* text = nullptr;       // the string value
  const std::string* raw = nullptr;  // the raw text of a float

  std::string Describe() const {
    switch (type) {
      case Type::kNull:
        return "null";
      case Type::kBool:
        return "bool";
      case Type::kUnsigned:
        return Concat({"number ", std::to_string(unsigned_value)});
      case Type::kNegative:
        return negative_value == 0 ? "number -0"
                                   : Concat({"number ", std::to_string(negative_value)});
      case Type::kFloat:
        return Concat({"number ", *raw});
      case Type::kString:
        return "string";
    }
    return "value";
  }

  Value ToValue() const {
    switch (type) {
      case Type::kNull:
        return Value(nullptr);
      case Type::kBool:
        return Value(boolean);
      case Type::kUnsigned:
        return Value(static_cast<double>(unsigned_value));
      case Type::kNegative:  // -0 stays negative zero, as a float parse of "-0" gives
        return Value(negative_value == 0 ? -0.0 : static_cast<double>(negative_value));
      case Type::kFloat:
        return Value(float_value);
      case Type::kString:
        return Value(std::move(*text));
    }
    return Value();
  }
};

// Builds a generic Value from the events of one container.
class ValueBuilder {
 public:
  bool Active() const { return !open_.empty(); }

  void Start(Value& target, bool object) {
    target = object ? Value::object() : Value::array();
    open_.push_back(&target);
  }
  void Open(bool object) { open_.push_back(&Insert(object ? Value::object() : Value::array())); }
  void Close() { open_.pop_back(); }
  void Key(std::string& key) { key_ = std::move(key); }
  void Add(Value value) { Insert(std::move(value)); }

 private:
  Value& Insert(Value value) {
    Value& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    Value& member = parent[key_];
    member = std::move(value);
    return member;
  }

  // Open containers, innermost last. A child is only inserted once its parent stops
  // growing, so the pointers stay valid.
  std::vector<Value*> open_;
  std::string key_;
};

class RecordHandler {
 public:
  RecordHandler(std::span<const Slot> slots, std::string_view record,
                std::vector<Overflow> overflows)
      : slots_(slots), record_(record), overflows_(std::move(overflows)) {}

  // nlohmann SAX interface.
  bool null() { return OnScalar({.type = Scalar::Type::kNull}); }
  bool boolean(bool value) { return OnScalar({.type = Scalar::Type::kBool, .boolean = value}); }
  bool number_unsigned(uint64_t value) {
    if (const Overflow* overflow = NextNumber()) return OnOverflow(*overflow);
    return OnScalar({.type = Scalar::Type::kUnsigned, .unsigned_value = value});
  }
  // Only negative numbers (and -0) arrive here: whole non-negative ones are unsigned.
  bool number_integer(int64_t value) {
    if (const Overflow* overflow = NextNumber()) return OnOverflow(*overflow);
    return OnScalar({.type = Scalar::Type::kNegative, .negative_value = value});
  }
  bool number_float(double value, const std::string& raw) {
    if (const Overflow* overflow = NextNumber()) return OnOverflow(*overflow);
    return OnScalar({.type = Scalar::Type::kFloat, .float_value = value, .raw = &raw});
  }
  bool string(std::string& value) {
    return OnScalar({.type = Scalar::Type::kString, .text = &value});
  }
  bool binary(Value::binary_t&) { return true; }  // not produced by the JSON parser
  bool start_object(size_t) { return OnOpen(true); }
  bool start_array(size_t) { return OnOpen(false); }
  bool end_object() { return OnClose(); }
  bool end_array() { return OnClose(); }
  bool key(std::string& key) {
    if (skip_depth_ > 0) return true;
    if (builder_.Active()) {
      builder_.Key(key);
    } else {
      member_ = FindSlot(slots_, key);
    }
    return true;
  }
  bool parse_error(size_t position, const std::string&, const nlohmann::detail::exception& e) {
    syntax_error_ = SyntaxError(position, e.what());
    return false;
  }

  // The parser takes a NUL byte outside a string for the end of the input; the text at
  // `offset` goes on, so whatever was read up to there is not the whole of it.
  void StoppedAtNul(size_t offset) {
    const auto message = syntax_error_.message();
    if (!syntax_error_.ok() && std::string_view(message.data(), message.size()) != kUnexpectedEnd) {
      return;
    }
    const std::string_view where =
        syntax_error_.ok() ? "after top-level value" : "looking for beginning of value";
    syntax_error_ = Error(Concat({"json: syntax error at byte ", std::to_string(offset + 1),
                                  ": invalid character '\\x00' ", where}));
  }

  absl::Status Result() const {
    if (!syntax_error_.ok()) return syntax_error_;
    return type_error_;
  }

  static absl::Status SyntaxError(size_t position, std::string_view what) {
    if (what.find("unexpected end of input") != std::string_view::npos) {
      return Error(std::string(kUnexpectedEnd));
    }
    // nlohmann's text reads "[json.exception...] parse error at line L, column C: <detail>".
    const size_t column = what.find("column ");
    const size_t detail = what.find(": ", column == std::string_view::npos ? 0 : column);
    if (detail != std::string_view::npos) what.remove_prefix(detail + 2);
    return Error(Concat({"json: syntax error at byte ", std::to_string(position), ": ", what}));
  }

 private:
  // Counts a number of the text; returns its overflow if it is one the parser could not hold.
  const Overflow* NextNumber() {
    const size_t ordinal = numbers_++;
    if (next_overflow_ < overflows_.size() && overflows_[next_overflow_].ordinal == ordinal) {
      return &overflows_[next_overflow_++];
    }
    return nullptr;
  }

  // Ignored where no field takes it; anywhere else the number cannot be held.
  bool OnOverflow(const Overflow& overflow) {
    const bool unknown_member =
        !builder_.Active() && list_ == nullptr && depth_ > 0 && member_ == nullptr;
    if (skip_depth_ > 0 || unknown_member) return true;
    syntax_error_ = Error(Concat({"json: syntax error at byte ", std::to_string(overflow.end),
                                  ": number overflow parsing '", overflow.raw, "'"}));
    return false;
  }

  bool OnOpen(bool object) {
    if (++depth_ > kMaxDepth) {
      syntax_error_ = Error("json: exceeded max depth");
      return false;
    }
    const std::string_view what = object ? "object" : "array";
    if (skip_depth_ > 0) {
      ++skip_depth_;
    } else if (builder_.Active()) {
      builder_.Open(object);
    } else if (list_ != nullptr) {
      FieldError(what, *list_slot_, "string");
      list_->emplace_back();
      skip_depth_ = 1;
    } else if (depth_ == 1) {
      if (!object) TopLevelError(what);
      if (!object) skip_depth_ = 1;
    } else {
      OpenMember(object, what);
    }
    return true;
  }

  void OpenMember(bool object, std::string_view what) {
    const Slot* slot = std::exchange(member_, nullptr);
    if (slot == nullptr) {
      skip_depth_ = 1;
    } else if (slot->kind == Kind::kValue) {
      builder_.Start(*static_cast<Value*>(slot->target), object);
    } else if (slot->kind == Kind::kStringList && !object) {
      list_ = static_cast<std::vector<std::string>*>(slot->target);
      list_slot_ = slot;
      list_->clear();
    } else {
      FieldError(what, *slot, KindName(slot->kind));
      skip_depth_ = 1;
    }
  }

  bool OnClose() {
    --depth_;
    if (skip_depth_ > 0) {
      --skip_depth_;
    } else if (builder_.Active()) {
      builder_.Close();
    } else if (list_ != nullptr) {
      list_ = nullptr;
    }
    return true;
  }

  bool OnScalar(Scalar scalar) {
    if (skip_depth_ > 0) return true;
    if (builder_.Active()) {
      builder_.Add(scalar.ToValue());
    } else if (list_ != nullptr) {
      AddListElement(scalar);
    } else if (depth_ == 0) {
      if (scalar.type != Scalar::Type::kNull) TopLevelError(scalar.Describe());
    } else if (const Slot* slot = std::exchange(member_, nullptr)) {
      Assign(*slot, scalar);
    }
    return true;
  }

  void AddListElement(Scalar& scalar) {
    std::string& element = list_->emplace_back();
    if (scalar.type == Scalar::Type::kString) {
      element = std::move(*scalar.text);
    } else if (scalar.type != Scalar::Type::kNull) {
      FieldError(scalar.Describe(), *list_slot_, "string");
    }
  }

  void Assign(const Slot& slot, Scalar& scalar) {
    using Type = Scalar::Type;
    switch (slot.kind) {
      case Kind::kUint8:
        return AssignUnsigned(slot, scalar, std::numeric_limits<uint8_t>::max());
      case Kind::kUint32:
        return AssignUnsigned(slot, scalar, std::numeric_limits<uint32_t>::max());
      case Kind::kString:
        if (scalar.type == Type::kString) {
          *static_cast<std::string*>(slot.target) = std::move(*scalar.text);
        } else if (scalar.type != Type::kNull) {
          FieldError(scalar.Describe(), slot, "string");
        }
        return;
      case Kind::kStringList:
        if (scalar.type == Type::kNull) {
          static_cast<std::vector<std::string>*>(slot.target)->clear();
        } else {
          FieldError(scalar.Describe(), slot, KindName(slot.kind));
        }
        return;
      case Kind::kValue:
        *static_cast<Value*>(slot.target) = scalar.ToValue();
        return;
    }
  }

  void AssignUnsigned(const Slot& slot, const Scalar& scalar, uint64_t max) {
    if (scalar.type == Scalar::Type::kNull) return;
    if (scalar.type != Scalar::Type::kUnsigned || scalar.unsigned_value > max) {
      return FieldError(scalar.Describe(), slot, KindName(slot.kind));
    }
    if (slot.kind == Kind::kUint8) {
      *static_cast<uint8_t*>(slot.target) = static_cast<uint8_t>(scalar.unsigned_value);
    } else {
      *static_cast<uint32_t*>(slot.target) = static_cast<uint32_t>(scalar.unsigned_value);
    }
  }

  void TopLevelError(std::string_view what) {
    if (!type_error_.ok()) return;
    type_error_ = Error(Concat({"json: cannot decode ", what, " into value of type ", record_}));
  }

  void FieldError(std::string_view what, const Slot& slot, std::string_view kind) {
    if (!type_error_.ok()) return;
    type_error_ = Error(Concat(
        {"json: cannot decode ", what, " into field ", record_, ".", slot.key, " of type ", kind}));
  }

  std::span<const Slot> slots_;
  std::string_view record_;
  size_t depth_ = 0;
  size_t skip_depth_ = 0;                     // > 0 while inside a container that is being skipped
  const Slot* member_ = nullptr;              // the slot of the member whose value comes next
  std::vector<std::string>* list_ = nullptr;  // the string list being filled
  const Slot* list_slot_ = nullptr;
  ValueBuilder builder_;
  std::vector<Overflow> overflows_;
  size_t next_overflow_ = 0;
  size_t numbers_ = 0;
  absl::Status syntax_error_;
  absl::Status type_error_;
};

}  // namespace

absl::Status DecodeObject(std::string_view text, std::span<const Slot> slots,
                          std::string_view record) {
  // The parser would skip a leading byte order mark; it is not white space, so refuse it.
  if (text.starts_with(kByteOrderMark)) {
    return RecordHandler::SyntaxError(0, "invalid character U+FEFF looking for beginning of value");
  }
  Cleaner cleaner(text);
  const std::string_view clean = cleaner.Run();
  RecordHandler handler(slots, record, cleaner.TakeOverflows());
  Value::sax_parse(clean.begin(), clean.end(), &handler, Value::input_format_t::json,
                   /*strict=*/true, /*ignore_comments=*/false);
  // The parser refuses a NUL inside a string; anywhere else it ends the parse early.
  if (const size_t nul = clean.find('\0'); nul != std::string_view::npos) {
    handler.StoppedAtNul(nul);
  }
  return handler.Result();
}

namespace detail {

void WriteValue(Writer& writer, const Value& value) {
  switch (value.type()) {
    case Value::value_t::object:
      writer.BeginObject();
      for (const auto& [key, member] : value.items()) {
        writer.Key(key);
        WriteValue(writer, member);
      }
      writer.EndObject();
      return;
    case Value::value_t::array:
      writer.BeginArray();
      for (const Value& element : value) WriteValue(writer, element);
      writer.EndArray();
      return;
    case Value::value_t::string:
      writer.String(value.get_ref<const std::string&>());
      return;
    case Value::value_t::boolean:
      writer.Bool(value.get<bool>());
      return;
    case Value::value_t::number_integer:
      writer.Int(value.get<int64_t>());
      return;
    case Value::value_t::number_unsigned:
      writer.Uint(value.get<uint64_t>());
      return;
    case Value::value_t::number_float:
      writer.Float(value.get<double>());
      return;
    default:
      writer.Null();
  }
}

}  // namespace detail
}  // namespace platform::json
