#pragma once

#include <string>
#include <string_view>

namespace tavrin::log {

// "YYYY/MM/DD HH:MM:SS " in local time, the prefix of start-up and fatal lines.
std::string TimePrefix();

// A start-up line: the time-stamped form on stderr; the process goes on.
void Startup(std::string_view message);

// The fatal stop: one time-stamped line on stderr, then exit status 1 at once, no clean-up.
[[noreturn]] void Fatal(std::string_view message);

// A plain line on stdout: written whole under a lock and flushed, so lines from
// different threads never mix and a log collector sees each line at once.
void Plain(std::string_view line);

// Writes raw text to stderr unbuffered (the command-line parser's own lines).
void Stderr(std::string_view text);

}  // namespace tavrin::log
