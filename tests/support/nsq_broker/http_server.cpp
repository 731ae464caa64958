#include "nsq_broker/http_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <ctime>
#include <memory>

namespace nsq_test {
namespace {

constexpr auto kAwait = asio::experimental::as_tuple(asio::use_awaitable);
constexpr size_t kMaxHead = 64 * 1024;

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

// tolower is undefined for negative values, so each char passes through unsigned char first.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a query component: "a%2Fb+c" becomes "a/b c", as %2F is 2 * 16 + 15 = 47, the code of
// '/'. A '%' without two hex digits after it is kept as it stands.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

// Returns false only when the request line lacks its two spaces. The path is not unescaped, and a
// repeated query key or header keeps its last value.
bool ParseHead(const std::string& head, HttpRequest& request) {
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) return false;
  request.method = line.substr(0, first);
  const std::string target = line.substr(first + 1, second - first - 1);
  const size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) {
    std::string_view query(target);
    query.remove_prefix(question + 1);
    while (!query.empty()) {
      const std::string_view pair = query.substr(0, query.find('&'));
      const size_t equals = pair.find('=');
      request.query[Unescape(pair.substr(0, equals))] =
          equals == std::string_view::npos ? "" : Unescape(pair.substr(equals + 1));
      // The last pair has no '&' after it, so pair.size() + 1 would run one past the end; min
      // stops at the end and ends the loop.
      query.remove_prefix(std::min(query.size(), pair.size() + 1));
    }
  }
  size_t at = line_end;
  // `at` stands on the "\r\n" before the next header. The blank line that ends the head yields an
  // empty header without a colon, which is skipped, and then at + 2 reaches head.size().
  while (at != std::string::npos && at + 2 < head.size()) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string header = head.substr(at + 2, next - at - 2);
    const size_t colon = header.find(':');
    if (colon != std::string::npos) {
      size_t value = colon + 1;
      while (value < header.size() && header[value] == ' ') ++value;
      request.headers[Lower(header.substr(0, colon))] = header.substr(value);
    }
    at = next;
  }
  return true;
}

std::string Serialize(const HttpResponse& response, bool close) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
  out += "Date: " + HttpDate() + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  if (!response.sniffed_content_type.empty()) {
    out += "Content-Type: " + response.sniffed_content_type + "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  out += response.body;
  return out;
}

asio::awaitable<void> Serve(asio::ip::tcp::socket socket, HttpServer::Handler handler,
                            size_t max_body) {
  std::string buffer;
  for (;;) {
    // A head that does not end within kMaxHead bytes gives an error here, and the connection
    // closes without a reply.
    auto [ec, head_size] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buffer, kMaxHead), "\r\n\r\n", kAwait);
    if (ec) co_return;
    HttpRequest request;
    request.head = buffer.substr(0, head_size);
    buffer.erase(0, head_size);
    if (!ParseHead(request.head, request)) co_return;
    size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      length = std::strtoull(it->second.c_str(), nullptr, 10);
      if (length > max_body) co_return;
    }
    // The read for the head may have brought in part or all of the body, so only the missing bytes
    // are awaited; asking for more would hang on a client that waits for its reply.
    if (buffer.size() < length) {
      auto [read_error, n] =
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer, max_body),
                                    asio::transfer_exactly(length - buffer.size()), kAwait);
      if (read_error) co_return;
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    const bool close = Lower(request.headers["connection"]) == "close" ||
                       request.head.find(" HTTP/1.0\r\n") != std::string::npos;
    // The reply is a named local because asio::buffer only refers to its bytes, which must last
    // until the write completes.
    const std::string reply = Serialize(handler(request), close);
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(reply), kAwait);
    if (write_error || close) co_return;
  }
}

}  // namespace

HttpResponse JsonResponse(int status, std::string body) {
  HttpResponse response;
  response.status = status;
  // Content-Type is set here and not through sniffed_content_type, so Serialize writes it before
  // Date and does not add a second one.
  response.headers = {{"Content-Type", "application/json; charset=utf-8"},
                      {"X-Nsq-Content-Type", "nsq; version=1.0"}};
  response.body = std::move(body);
  return response;
}

HttpResponse OkResponse(bool with_nsq_header) {
  HttpResponse response;
  if (with_nsq_header) response.headers = {{"X-Nsq-Content-Type", "nsq; version=1.0"}};
  response.body = "OK";
  response.sniffed_content_type = "text/plain; charset=utf-8";
  return response;
}

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// The acceptor is bound and listening once it is constructed, so port() gives the real port even
// when 0 was asked for. A port already in use throws.
HttpServer::HttpServer(asio::io_context& context, uint16_t port, Handler handler,
                       size_t max_body)
    : context_(context),
      acceptor_(context, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)),
      handler_(std::move(handler)),
      max_body_(max_body) {
  Accept();
}

void HttpServer::Accept() {
  acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
    if (ec) return;
    // The coroutine gets its own copy of the handler and the limit, so a connection does not refer
    // back to this server.
    asio::co_spawn(context_, Serve(std::move(socket), handler_, max_body_), asio::detached);
    Accept();
  });
}

// Ends accepting only: the pending accept completes with an error and is not renewed, while
// connections already being served go on.
void HttpServer::Close() {
  std::error_code ignored;
  acceptor_.close(ignored);
}

}  // namespace nsq_test
