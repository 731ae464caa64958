#pragma once

#include "platform/config/config_store.hpp"

namespace tavrin::config {

// The process-wide store: created empty at start-up, loaded once by the command
// line's initializer, read-only (and read without a lock) afterwards.
platform::config::ConfigStore& Config();

}  // namespace tavrin::config
