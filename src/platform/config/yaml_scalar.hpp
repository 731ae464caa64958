#pragma once

#include <string_view>

#include "platform/config/config_store.hpp"

namespace platform::config {

// Resolves a plain (unquoted, non-block) YAML scalar by the YAML 1.1 rules:
// switches, nulls, integers (signed, else unsigned 64-bit), floats, else text.
Value ResolvePlainScalar(std::string_view text);

}  // namespace platform::config
