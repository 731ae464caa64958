#pragma once

#include <string>

#include "absl/status/status.h"

namespace platform::admin {

// Binds the "host:port" address once to learn whether it can be listened on, and why
// not ("listen tcp <address>: bind: Address already in use"): servers built on other
// libraries often report only that listening failed. An empty host means every
// interface; "[v6]" hosts are accepted.
absl::Status ProbeListen(const std::string& address);

}  // namespace platform::admin
