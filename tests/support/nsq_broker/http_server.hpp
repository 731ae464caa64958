#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace nsq_test {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string head;                            // request line and headers as received
  std::string body;
};

struct HttpResponse {
  int status = 200;
  // Headers the handler sets, written before Date and Content-Length like nsq's HTTP servers.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Content-Type added after Content-Length (Go's sniffed type), e.g. for plain "OK".
  std::string sniffed_content_type;
};

// nsq's JSON answer: {"message":"..."} with the JSON content types.
HttpResponse JsonResponse(int status, std::string body);
// A plain "OK" as nsqd and nsqlookupd write it; with_nsq_header adds X-Nsq-Content-Type.
HttpResponse OkResponse(bool with_nsq_header);

// A minimal HTTP/1.1 server for the fakes: keep-alive, Content-Length bodies.
class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // A request whose body is above max_body is not read: the connection is closed.
  HttpServer(asio::io_context& context, uint16_t port, Handler handler,
             size_t max_body = 16 * 1024 * 1024);
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  void Close();

 private:
  void Accept();

  asio::io_context& context_;
  asio::ip::tcp::acceptor acceptor_;
  Handler handler_;
  size_t max_body_;
};

// "Thu, 17 Dec 2026 00:32:13 GMT"
std::string HttpDate();

}  // namespace nsq_test
