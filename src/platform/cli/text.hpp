#pragma once

#include <string>
#include <string_view>

namespace platform::cli {

// The text in double quotes with control characters, quotes, backslashes and
// invalid UTF-8 escaped, so a typed word cannot smuggle terminal control codes.
std::string Quote(std::string_view text);

// The character in single quotes, escaped like Quote.
std::string QuoteChar(char c);

// Single-character inserts, deletes and replacements from a to b, ignoring ASCII case.
size_t EditDistanceIgnoringCase(std::string_view a, std::string_view b);

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

}  // namespace platform::cli
