#include "platform/sql/statement_log.hpp"

#include <ctime>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace platform::sql {
namespace {

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('"');
}

void AppendArg(std::string& out, const Arg& arg) {
  if (const auto* text = std::get_if<std::string_view>(&arg)) {
    AppendQuoted(out, *text);
  } else if (const auto* s = std::get_if<int64_t>(&arg)) {
    absl::StrAppend(&out, *s);
  } else {
    absl::StrAppend(&out, std::get<uint64_t>(arg));
  }
}

}  // namespace

StatementLog::StatementLog(std::string tag, LineSink sink)
    : tag_(std::move(tag)), sink_(std::move(sink)) {}

void StatementLog::Write(std::string_view sql, Args args) const {
  sink_(Format(sql, args, std::chrono::system_clock::now()));
}

std::string StatementLog::Format(std::string_view sql, Args args,
                                 std::chrono::system_clock::time_point when) const {
  const auto since_epoch = when.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() % 1000000;
  std::tm local{};
  localtime_r(&seconds, &local);
  std::string line = absl::StrFormat("%s [info] %04d/%02d/%02d %02d:%02d:%02d.%06d [SQL] ", tag_,
                                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                     local.tm_hour, local.tm_min, local.tm_sec, micros);
  line.append(sql);
  if (!args.empty()) {
    line.append(" [");
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) line.push_back(' ');
      AppendArg(line, args[i]);
    }
    line.push_back(']');
  }
  return line;
}

}  // namespace platform::sql
