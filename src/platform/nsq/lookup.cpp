/*
 * Asks an nsqlookupd over plain HTTP which nsqd nodes hold a topic. An address is split into host,
 * port, path and query; the query coroutine builds its request from these, sends it on a new
 * connection, reads until the server closes, and hands the raw bytes to the response parser. The
 * parsing and formatting functions work on strings alone and keep no state. Network and format
 * errors come back as statuses. The socket, resolver and timer of one exchange share an object
 * that the timeout handler also owns.
 */
#include "platform/nsq/lookup.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/nsq/connection.hpp"
#include "platform/nsq/text.hpp"

namespace platform::nsq {
namespace {

// Errors come back as the first element of a tuple instead of being thrown, so each step of the
// coroutine checks its own.
constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
// Reaching this size ends the read without an error, so a cut reply is left for the parser to
// notice.
constexpr size_t kMaxResponse = 16 * 1024 * 1024;
constexpr std::string_view kHttpScheme = "http://";

// The whole text must be a number once outer spaces are gone: "12x" and "" fail. A failed call may
// still have written `value` (12 for "12x"), so use it only after true.
template <typename Number>
bool ParseNumber(std::string_view text, Number& value, int base = 10) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Spaces, control bytes, DEL and non-ASCII bytes are refused because host, path and query are
// copied unescaped into the request, where a space or line break would end the field early.
bool IsUrlSafe(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '#') return false;
  }
  return true;
}

// Keeps alphanumerics and "-_.~" and writes any other byte as two hex digits, high half first: '#'
// is 0x23, so "a#b" becomes "a%23b".
std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    }
  }
  return out;
}

// For "4\r\nabcd\r\n0\r\n\r\n" the size line gives 4, "abcd" is copied, and 6 bytes are skipped to
// pass the chunk's own line break; the size 0 then ends the body, and trailers after it are
// ignored. Input that runs out before a zero chunk is an error, not a short result.
absl::StatusOr<std::string> DecodeChunked(std::string_view body) {
  std::string out;
  for (;;) {
    const size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) return absl::DataLossError("truncated chunk");
    std::string_view size_text = body.substr(0, line_end);
    // Drops a chunk extension; without ';' the find gives npos and the whole line stays.
    size_text = size_text.substr(0, size_text.find(';'));
    size_t size = 0;
    if (!ParseNumber(size_text, size, 16)) return absl::DataLossError("bad chunk size");
    body.remove_prefix(line_end + 2);
    if (size == 0) return out;
    if (body.size() < size + 2) return absl::DataLossError("truncated chunk");
    out.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
}

// A colon in the host means IPv6, which needs brackets to keep the port apart: "::1" and 4150 give
// "[::1]:4150".
std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return text::Concat("[", host, "]:", port);
  return text::Concat(host, ":", port);
}

}  // namespace

absl::StatusOr<LookupdEndpoint> ParseLookupdAddress(std::string_view address) {
  LookupdEndpoint endpoint;
  if (address.find('/') == std::string_view::npos) {
    if (auto status = SplitHostPort(address, endpoint.host, endpoint.port); !status.ok()) {
      return status;
    }
    endpoint.path = "/lookup";
    return endpoint;
  }
  std::string_view rest = address;
  if (Lower(rest.substr(0, kHttpScheme.size())) == kHttpScheme) {
    rest.remove_prefix(kHttpScheme.size());
  } else if (rest.find("://") != std::string_view::npos) {
    return absl::InvalidArgumentError("unsupported lookupd URL " + std::string(address));
  }
  rest = rest.substr(0, rest.find('#'));
  const size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path_and_query =
      authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  // A colon starts a port only after the closing bracket and with something behind it. In "[::1]"
  // the last colon is at 3 and the bracket at 4, so there is no port; "host:" has none either, and
  // its colon is trimmed below.
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  const bool has_port = colon != std::string_view::npos &&
                        (bracket == std::string_view::npos || colon > bracket) &&
                        colon + 1 < authority.size();
  if (has_port) {
    if (auto status = SplitHostPort(authority, endpoint.host, endpoint.port); !status.ok()) {
      return status;
    }
  } else {
    std::string_view host = authority;
    if (!host.empty() && host.back() == ':') host.remove_suffix(1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    endpoint.host.assign(host);
    endpoint.port = "80";
  }
  if (endpoint.host.empty() || !IsUrlSafe(endpoint.host) || !IsUrlSafe(path_and_query)) {
    return absl::InvalidArgumentError("invalid lookupd URL " + std::string(address));
  }
  const size_t question = path_and_query.find('?');
  endpoint.path.assign(path_and_query.substr(0, question));
  if (question != std::string_view::npos)
    endpoint.query.assign(path_and_query.substr(question + 1));
  if (endpoint.path.empty() || endpoint.path == "/") endpoint.path = "/lookup";
  return endpoint;
}

// The endpoint's own query goes first: with "a=b" and topic "t" the target ends in "?a=b&topic=t".
// "Connection: close" is essential, since the reader takes the end of the stream as the end of the
// answer.
std::string LookupRequest(const LookupdEndpoint& endpoint, std::string_view topic) {
  std::string target = endpoint.path + "?";
  if (!endpoint.query.empty()) target += endpoint.query + "&";
  target += "topic=" + QueryEscape(topic);
  const std::string host = endpoint.host.find(':') != std::string::npos
                               ? text::Concat("[", endpoint.host, "]:", endpoint.port)
                               : text::Concat(endpoint.host, ":", endpoint.port);
  return text::Concat("GET ", target, " HTTP/1.1\r\nHost: ", host,
                      "\r\nUser-Agent: platform-nsq/1.0"
                      "\r\nAccept: application/vnd.nsq; version=1.0"
                      "\r\nConnection: close\r\n\r\n");
}

// The body's extent comes from chunked encoding if declared, else from Content-Length, else it is
// all that was received. An empty producers array is a success with no addresses.
absl::StatusOr<std::vector<std::string>> ParseLookupResponse(std::string_view response) {
  const size_t head_end = response.find("\r\n\r\n");
  if (head_end == std::string_view::npos || !response.starts_with("HTTP/1.")) {
    return absl::DataLossError("nsqlookupd: malformed HTTP response");
  }
  const std::string_view head = response.substr(0, head_end);
  std::string_view body = response.substr(head_end + 4);
  const size_t first_space = head.find(' ');
  int code = 0;
  if (first_space == std::string_view::npos ||
      !ParseNumber(head.substr(first_space + 1, 3), code)) {
    return absl::DataLossError("nsqlookupd: malformed status line");
  }
  if (code != 200) return absl::UnavailableError(text::Concat("nsqlookupd: got status ", code));

  // Declared outside the branch because `body` may point into it until the JSON is parsed.
  std::string decoded;
  const std::string lower_head = Lower(head);
  if (lower_head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    auto chunked = DecodeChunked(body);
    if (!chunked.ok()) return chunked.status();
    decoded = std::move(*chunked);
    body = decoded;
  } else if (const size_t at = lower_head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of "\r\ncontent-length:", 2 + 15. If this is the last header, value_end is
    // npos and substr stops at the end of the head.
    const size_t value_start = at + 17;
    const size_t value_end = lower_head.find("\r\n", value_start);
    size_t length = 0;
    if (!ParseNumber(std::string_view(lower_head).substr(value_start, value_end - value_start),
                     length) ||
        length > body.size()) {
      return absl::DataLossError("nsqlookupd: truncated body");
    }
    body = body.substr(0, length);
  }

  // With exceptions off, bad JSON yields a discarded value, which is not an object and so fails
  // the check below.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object() && json.contains("data") && json["data"].is_object()) {
    json = json["data"];  // the answer of nsqlookupd before version 1.0
  }
  if (!json.is_object() || !json.contains("producers") || !json["producers"].is_array()) {
    return absl::DataLossError("nsqlookupd: malformed lookup answer");
  }
  std::vector<std::string> addresses;
  // One malformed producer fails the whole answer rather than giving a partial list. An element
  // that is not an object ends here too, as find returns end() for it.
  for (const auto& producer : json["producers"]) {
    const auto address = producer.find("broadcast_address");
    const auto port = producer.find("tcp_port");
    if (address == producer.end() || !address->is_string() || port == producer.end() ||
        !port->is_number_integer()) {
      return absl::DataLossError("nsqlookupd: malformed producer");
    }
    addresses.push_back(JoinHostPort(address->get<std::string>(), port->get<int64_t>()));
  }
  return addresses;
}

// Endpoint and topic are taken by value so that they live in the coroutine's frame across
// suspensions; `context` is a reference and must outlive the exchange.
asio::awaitable<absl::StatusOr<std::vector<std::string>>> QueryLookupd(
    asio::io_context& context, LookupdEndpoint endpoint, std::string topic,
    std::chrono::milliseconds timeout) {
  struct Exchange {
    explicit Exchange(asio::io_context& c) : socket(c), resolver(c), timer(c) {}
    asio::ip::tcp::socket socket;
    asio::ip::tcp::resolver resolver;
    asio::steady_timer timer;
    bool done = false;
    bool timed_out = false;
  };
  // Shared with the timer's handler, which can still run after the coroutine has returned.
  auto exchange = std::make_shared<Exchange>(context);
  exchange->timer.expires_after(timeout);
  exchange->timer.async_wait([exchange](std::error_code ec) {
    // Cancelling does not recall a handler already queued with success, so `done` is checked as
    // well as `ec`.
    if (ec || exchange->done) return;
    exchange->timed_out = true;
    // Cancelling the resolver and closing the socket make a pending operation complete with an
    // error, which resumes the coroutine.
    exchange->resolver.cancel();
    std::error_code ignored;
    exchange->socket.close(ignored);
  });
  // Exits go through here to stop the timer. A timeout replaces the given status, since the error
  // seen after it is only the aborted operation.
  const auto finish = [&](absl::Status status) {
    exchange->done = true;
    exchange->timer.cancel();
    if (exchange->timed_out) return absl::DeadlineExceededError("nsqlookupd: timeout");
    return status;
  };

  auto [resolve_error, endpoints] =
      co_await exchange->resolver.async_resolve(endpoint.host, endpoint.port, kAwait);
  if (resolve_error)
    co_return finish(absl::UnavailableError("nsqlookupd: " + resolve_error.message()));
  auto [connect_error, peer] = co_await asio::async_connect(exchange->socket, endpoints, kAwait);
  if (connect_error)
    co_return finish(absl::UnavailableError("nsqlookupd: " + connect_error.message()));
  // Named so that it stays alive until the write completes; asio::buffer only refers to it.
  const std::string request = LookupRequest(endpoint, topic);
  auto [write_error, written] =
      co_await asio::async_write(exchange->socket, asio::buffer(request), kAwait);
  if (write_error) co_return finish(absl::UnavailableError("nsqlookupd: " + write_error.message()));
  std::string response;
  auto [read_error, read] = co_await asio::async_read(
      exchange->socket, asio::dynamic_buffer(response, kMaxResponse), kAwait);
  // End of file is the normal end, as the request asked the server to close.
  if (read_error && read_error != asio::error::eof) {
    co_return finish(absl::UnavailableError("nsqlookupd: " + read_error.message()));
  }
  // Checked even after a good read: a timeout that fired just before still wins, and the response
  // is then not parsed.
  if (auto status = finish(absl::OkStatus()); !status.ok()) co_return status;
  co_return ParseLookupResponse(response);
}

}  // namespace platform::nsq
