#pragma once

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace platform::admin {

// A listen address "host:port" taken apart.
struct ListenAddress {
  std::string host;  // brackets removed; empty: every interface
  int port = 0;      // 0: any free port
};

// Accepts "host:port", ":port" and "[v6 host]:port", the port being 1 to 5 decimal digits
// up to 65535. Anything else fails with "listen tcp <address>: <why>": an empty port would
// let a server pick a default of its own, and an IPv6 host without brackets cannot be told
// from its port.
absl::StatusOr<ListenAddress> ParseListenAddress(const std::string& address);

// The options of a listener that owns its port: SO_REUSEADDR (a restart need not wait for
// the last run's connections to time out) and never SO_REUSEPORT, with which any process of
// the same user could bind the port beside it and take part of its connections.
void SetExclusiveListenerOptions(int fd);

// Binds the address once, with the options above, to learn whether it can be listened on,
// and why not ("listen tcp <address>: bind: Address already in use"): servers built on
// other libraries often report only that listening failed. The socket is closed again.
absl::Status ProbeListen(const std::string& address);

}  // namespace platform::admin
