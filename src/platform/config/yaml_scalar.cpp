#include "platform/config/yaml_scalar.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace platform::config {
namespace {

constexpr std::array<std::string_view, 11> kTrueWords = {
    "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
constexpr std::array<std::string_view, 11> kFalseWords = {
    "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
constexpr std::array<std::string_view, 5> kNullWords = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 6> kPositiveInfinityWords = {".inf",  ".Inf",  ".INF",
                                                                    "+.inf", "+.Inf", "+.INF"};
constexpr std::array<std::string_view, 3> kNegativeInfinityWords = {"-.inf", "-.Inf", "-.INF"};
constexpr std::array<std::string_view, 3> kNanWords = {".nan", ".NaN", ".NAN"};

template <size_t N>
bool OneOf(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view word : words) {
    if (text == word) return true;
  }
  return false;
}

std::optional<Value> ResolveWord(std::string_view text) {
  if (OneOf(text, kTrueWords)) return Value{true};
  if (OneOf(text, kFalseWords)) return Value{false};
  if (OneOf(text, kNullWords)) return Value{Null{}};
  if (OneOf(text, kPositiveInfinityWords)) return Value{std::numeric_limits<double>::infinity()};
  if (OneOf(text, kNegativeInfinityWords)) return Value{-std::numeric_limits<double>::infinity()};
  if (OneOf(text, kNanWords)) return Value{std::numeric_limits<double>::quiet_NaN()};
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string WithoutUnderscores(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (char c : text) {
    if (c != '_') plain.push_back(c);
  }
  return plain;
}

std::optional<uint64_t> ParseMagnitude(std::string_view digits, int base) {
  uint64_t magnitude = 0;
  if (digits.empty()) return std::nullopt;
  auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return magnitude;
}

// A whole number kept signed when it fits, else unsigned; a negative one must fit signed.
std::optional<Value> WholeNumber(bool negative, uint64_t magnitude) {
  constexpr uint64_t kSignedMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kSignedMax + 1) return std::nullopt;
    return Value{static_cast<int64_t>(0 - magnitude)};
  }
  if (magnitude <= kSignedMax) return Value{static_cast<int64_t>(magnitude)};
  return Value{magnitude};
}

// Optional sign, then decimal digits, "0x" and hexadecimal digits, or "0" and octal digits.
std::optional<Value> ParseInteger(std::string_view plain) {
  bool negative = false;
  if (!plain.empty() && (plain.front() == '+' || plain.front() == '-')) {
    negative = plain.front() == '-';
    plain.remove_prefix(1);
  }
  int base = 10;
  if (plain.starts_with("0x")) {
    base = 16;
    plain.remove_prefix(2);
  } else if (plain.size() > 1 && plain.front() == '0') {
    base = 8;
    plain.remove_prefix(1);
  }
  // from_chars takes no sign of its own; a second one would slip through otherwise.
  if (plain.empty() || plain.front() == '+' || plain.front() == '-') return std::nullopt;
  std::optional<uint64_t> magnitude = ParseMagnitude(plain, base);
  if (!magnitude) return std::nullopt;
  return WholeNumber(negative, *magnitude);
}

// "0b" or "-0b" followed by binary digits.
std::optional<Value> ParseBinary(std::string_view plain) {
  bool negative = plain.starts_with("-0b");
  if (!negative && !plain.starts_with("0b")) return std::nullopt;
  std::string_view digits = plain.substr(negative ? 3 : 2);
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) return std::nullopt;
  std::optional<uint64_t> magnitude = ParseMagnitude(digits, 2);
  if (!magnitude) return std::nullopt;
  return WholeNumber(negative, *magnitude);
}

size_t SkipDigits(std::string_view text, size_t pos) {
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos;
}

// [-+]?[0-9]*\.?[0-9]+([eE][-+][0-9]+)?
bool IsYamlStyleFloat(std::string_view text) {
  size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  size_t integer_end = SkipDigits(text, pos);
  size_t mantissa_end = integer_end;
  if (integer_end < text.size() && text[integer_end] == '.') {
    mantissa_end = SkipDigits(text, integer_end + 1);
    if (mantissa_end == integer_end + 1) return false;
  } else if (integer_end == pos) {
    return false;
  }
  if (mantissa_end == text.size()) return true;
  if (text[mantissa_end] != 'e' && text[mantissa_end] != 'E') return false;
  size_t sign = mantissa_end + 1;
  if (sign >= text.size() || (text[sign] != '+' && text[sign] != '-')) return false;
  size_t exponent_end = SkipDigits(text, sign + 1);
  return exponent_end > sign + 1 && exponent_end == text.size();
}

// \.[0-9]+([eE][-+]?[0-9]+)?
bool IsPointFloat(std::string_view text) {
  if (text.size() < 2 || text.front() != '.') return false;
  size_t fraction_end = SkipDigits(text, 1);
  if (fraction_end == 1) return false;
  if (fraction_end == text.size()) return true;
  if (text[fraction_end] != 'e' && text[fraction_end] != 'E') return false;
  size_t pos = fraction_end + 1;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  size_t exponent_end = SkipDigits(text, pos);
  return exponent_end > pos && exponent_end == text.size();
}

// The text is already known to be a well-formed decimal float; only an overflow to
// infinity makes it no number, an underflow rounds to zero.
std::optional<Value> ToFloat(std::string_view text) {
  std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
  double value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc::result_out_of_range) {
    if (std::isinf(std::strtod(std::string(digits).c_str(), nullptr))) return std::nullopt;
    return Value{digits.starts_with('-') ? -0.0 : 0.0};
  }
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return Value{value};
}

}  // namespace

Value ResolvePlainScalar(std::string_view text) {
  if (std::optional<Value> word = ResolveWord(text)) return std::move(*word);
  char first = text.front();
  if (first == '.') {
    if (IsPointFloat(text)) {
      if (std::optional<Value> number = ToFloat(text)) return std::move(*number);
    }
    return Value{std::string(text)};
  }
  // Dates (YYYY-MM-DD...) fall through every numeric form below and stay text.
  if (IsDigit(first) || first == '+' || first == '-') {
    std::string plain = WithoutUnderscores(text);
    if (std::optional<Value> integer = ParseInteger(plain)) return std::move(*integer);
    if (IsYamlStyleFloat(plain)) {
      if (std::optional<Value> number = ToFloat(plain)) return std::move(*number);
    }
    if (std::optional<Value> binary = ParseBinary(plain)) return std::move(*binary);
  }
  return Value{std::string(text)};
}

}  // namespace platform::config
