#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"

namespace tavrin::httpclient {

// Query parameters, one value per name, kept in ascending byte order of the names.
using Params = std::map<std::string, std::string>;

// Form-encodes the parameters: name=value pairs in name order joined by "&"; letters,
// digits and - _ . ~ stay, a space becomes +, every other byte becomes %XX (upper case).
std::string EncodeQuery(const Params& params);

// The address with the parameters added to its query: after "&" when the address already
// carries a query, else as its query. The rest of the address stays as given. Fails when
// the address does not parse as a URL.
absl::StatusOr<std::string> WithQuery(std::string_view address, const Params& params);

struct Request {
  std::string method = "GET";
  std::string url;  // complete, query included
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty
};

struct Response {
  long status = 0;
  std::string body;
};

// The outside services answer with envelopes of a few kilobytes; a reply far beyond that is
// a fault of the service, and reading it whole would hold the process's memory hostage.
inline constexpr size_t kMaxReplyBytes = size_t{1} << 20;

struct Options {
  // Bounds the whole exchange: connecting, sending and reading the complete body.
  std::chrono::milliseconds timeout{std::chrono::seconds(100)};
  std::string user_agent = "olvane client";
  // The largest reply body read; a larger one fails the call as soon as it is known.
  size_t max_reply_bytes = kMaxReplyBytes;
};

// An HTTP client safe for concurrent use. Every request is sent once; only a GET whose
// kept-alive connection died before any answer is sent once more, on another connection (a
// POST that met such a death fails: the service may have done its work). Redirects are not
// followed; the status is not judged (apart from redirects) and the whole body, up to the
// bound, is returned; cookies set by replies are kept in memory and sent back to the same
// site. No Accept header is sent, and proxy settings of the environment are ignored.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fails with `<METHOD> "<url>": <reason>` when the request cannot be sent or the reply
  // not read: refused, timed out, `connection died before any reply` (a kept-alive
  // connection that died under a request not sent again), ...; with `<METHOD> "<url>":
  // auto redirect is disabled` for a reply with status 301, 302, 303, 307 or 308; and with
  // `<METHOD> "<url>": reply larger than <max_reply_bytes> bytes` (code kResourceExhausted,
  // which no other failure has) once the reply's length or the bytes read pass the bound.
  absl::StatusOr<Response> Do(const Request& request) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// libcurl's process-wide set-up (TLS, DNS), which is not safe to run beside other threads:
// call it before the first thread starts. A client makes sure it has run, for the callers
// that make no threads.
void GlobalInit();

// The process-wide client every outside call shares (default Options), made on first use
// and never destroyed.
Client& Shared();

}  // namespace tavrin::httpclient
