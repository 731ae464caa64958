#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

// nsqlookupd's HTTP lookup: which nsqd nodes hold a topic.
namespace platform::nsq {

struct LookupdEndpoint {
  std::string host;
  std::string port;
  std::string path;   // "/lookup" when the address names none
  std::string query;  // the address's own query, without "?"
};

// Accepts "host:port" or, when the address holds a slash, an http URL ("http://" may be
// left out); anything else is refused.
absl::StatusOr<LookupdEndpoint> ParseLookupdAddress(std::string_view address);

// The whole HTTP request for the topic's lookup.
std::string LookupRequest(const LookupdEndpoint& endpoint, std::string_view topic);

// The nsqd TCP addresses ("broadcast_address:tcp_port") of a lookup answer (the raw HTTP
// response); a status other than 200 or a malformed body is an error.
absl::StatusOr<std::vector<std::string>> ParseLookupResponse(std::string_view response);

// One lookup: GET, read to the end, parse; the whole exchange within `timeout`.
asio::awaitable<absl::StatusOr<std::vector<std::string>>> QueryLookupd(
    asio::io_context& context, LookupdEndpoint endpoint, std::string topic,
    std::chrono::milliseconds timeout);

}  // namespace platform::nsq
