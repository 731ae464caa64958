#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {

// U+FFFD in UTF-8: stands for every byte that is not part of valid UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence that starts at text[pos] (1 to 4), or 0 when
// the byte there starts none: stray continuation bytes, overlong forms, surrogates and
// code points above U+10FFFF are all ill-formed.
size_t ValidSequenceLength(std::string_view text, size_t pos);

// The code point of a sequence that ValidSequenceLength accepted.
uint32_t DecodeSequence(std::string_view text, size_t pos, size_t length);

// Whether the whole text is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

}  // namespace platform::json
