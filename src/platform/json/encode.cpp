/*
 * Builds compact JSON text by appending to one string. AppendString copies runs of plain bytes and
 * treats singly just the bytes that need an escape or a UTF-8 check. Each Writer call that starts
 * a key or value first goes through BeforeValue, which decides on the comma from after_key_ and
 * the last entry of has_member_. Nesting is not checked, so Begin and End calls must match and a
 * value must follow its key.
 */
#include "platform/json/encode.hpp"

#include <charconv>
#include <cmath>

#include "platform/json/utf8.hpp"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, uint32_t code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Bytes that need more than a plain copy: quote, backslash, controls, < > &, and
// every non-ASCII byte (checked for UTF-8 validity and the two separators).
constexpr bool NeedsCare(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

void AppendAsciiSpecial(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      AppendUnicodeEscape(out, c);
  }
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // The bytes from plain_start up to i are a pending plain run, copied in one append at a special
  // byte or at the end. For a<b, "a" is copied at i = 1, the escape follows, and "b" goes out
  // after the loop.
  size_t plain_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!NeedsCare(c)) {
      ++i;
      continue;
    }
    out.append(text, plain_start, i - plain_start);
    if (c < 0x80) {
      AppendAsciiSpecial(out, c);
      ++i;
    } else {
      const size_t length = ValidSequenceLength(text, i);
      if (length == 0) {
        out += kReplacementCharacter;
        // Only one byte is skipped, so checking resumes at the next byte and a valid character
        // there survives.
        ++i;
      } else {
        const uint32_t code = DecodeSequence(text, i, length);
        if (code == 0x2028 || code == 0x2029) {
          AppendUnicodeEscape(out, code);
        } else {
          out.append(text, i, length);
        }
        i += length;
      }
    }
    plain_start = i;
  }
  out.append(text, plain_start, text.size() - plain_start);
  out += '"';
}

std::string EncodeString(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

void Writer::BeforeValue() {
  // The key has already placed the comma, so its value only clears the flag.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) out_ += ',';
    has_member_.back() = true;
  }
}

void Writer::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  has_member_.push_back(false);
}

void Writer::Close(char bracket) {
  out_ += bracket;
  has_member_.pop_back();
}

Writer& Writer::BeginObject() {
  Open('{');
  return *this;
}

Writer& Writer::EndObject() {
  Close('}');
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[');
  return *this;
}

Writer& Writer::EndArray() {
  Close(']');
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value);
  return *this;
}

template <class Integer>
void Writer::Number(Integer value) {
  BeforeValue();
  // The largest uint64_t and the smallest int64_t with its sign both take 20 characters, so
  // to_chars cannot run out of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

Writer& Writer::Uint(uint64_t value) {
  Number(value);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  Number(value);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Float(double value) {
  BeforeValue();
  char buffer[32];
  // Below 1e21 a whole number has at most 21 digits and a sign, which fits the buffer; 1e20 is
  // written out in full, while 1e21 becomes 1e+21.
  const bool whole = std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e21;
  const auto result =
      whole ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 0)
            : std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

}  // namespace platform::json
