#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "platform/sql/value.hpp"

namespace platform::sql {

using LineSink = std::function<void(std::string_view line)>;

// Writes each statement as one line:
//   <tag> [info] 2026/12/17 02:05:04.123456 [SQL] SELECT ... WHERE (id = ?) [7 "x"]
// The argument list follows only when there are arguments.
class StatementLog {
 public:
  StatementLog(std::string tag, LineSink sink);

  void Write(std::string_view sql, Args args) const;

  // The line for a statement sent at `when` (local time), without the newline.
  std::string Format(std::string_view sql, Args args,
                     std::chrono::system_clock::time_point when) const;

 private:
  std::string tag_;
  LineSink sink_;
};

}  // namespace platform::sql
