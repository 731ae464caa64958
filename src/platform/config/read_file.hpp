#pragma once

#include <string>

#include "absl/status/statusor.h"

namespace platform::config {

// The whole content of a file; on failure "open <path>: no such file or directory" (NotFound)
// or "read <path>: <reason>", the way file errors usually read.
absl::StatusOr<std::string> ReadFile(const std::string& path);

}  // namespace platform::config
