#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "absl/status/statusor.h"

namespace tavrin::testing {

struct AdminAnswer {
  int status = 0;
  std::string body;
  std::string content_type;
};

// GET http://127.0.0.1:<port><path>; nothing when no answer comes.
std::optional<AdminAnswer> AdminGet(int port, const std::string& path);

// Samples of a text exposition by 'name{label="value",...}' (labels sorted by name), as
// the Prometheus client library's parser reads them; its refusal is the error.
using Samples = std::map<std::string, double>;
absl::StatusOr<Samples> ParseExposition(const std::string& text);

// GET /metrics, parsed.
absl::StatusOr<Samples> Scrape(int port);

// The value of a sample, or -1 when the scrape does not have it.
double Value(const Samples& samples, const std::string& key);

// TCP sockets that process `pid` listens on, leaving out those it shares with the calling
// process (listeners a child inherited from its test).
int ListeningSockets(pid_t pid);

}  // namespace tavrin::testing
