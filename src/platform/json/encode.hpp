#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// Appends `text` as a JSON string literal (quotes included). Besides the escapes JSON
// requires, <, > and & and the separators U+2028 and U+2029 are written as \u escapes
// with lower-case hex digits, so the text is safe inside HTML and JavaScript; every byte
// that is not part of valid UTF-8 becomes U+FFFD.
void AppendString(std::string& out, std::string_view text);

// The JSON string literal of `text`, as AppendString writes it.
std::string EncodeString(std::string_view text);

// Compact JSON writer: no white space, members in the order they are written.
// Separators are placed automatically; the caller keeps keys and values paired.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Uint(uint64_t value);
  Writer& Int(int64_t value);
  Writer& Bool(bool value);
  // Whole numbers below 1e21 in magnitude as integers, others in the shortest form that
  // reads back the same.
  Writer& Float(double value);
  Writer& Null();

  const std::string& View() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  template <class Integer>
  void Number(Integer value);

  std::string out_;
  // One entry per open container: true once it holds a member, so the next needs a comma.
  std::vector<bool> has_member_;
  bool after_key_ = false;
};

}  // namespace platform::json
