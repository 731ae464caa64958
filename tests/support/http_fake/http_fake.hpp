#pragma once

// A recording HTTP fake for tests: serves canned replies per path on 127.0.0.1 and keeps
// every request it receives exactly as it arrived.
//
// In-process use:
//   HttpFake fake;                                   // listens on a free port
//   fake.SetReply("/api/outline", {200, R"({"code":0})"});
//   ... call fake.Url("/api/outline") ...
//   fake.Requests()[0].query                          // the raw query string
//
// The same fake runs standalone as `http_fake_server [--port N]` for end-to-end tests of
// the tavrin binary. It prints "127.0.0.1:<port>" and a newline on stdout once it listens,
// then serves until killed. Control requests go to the same port, under /_fake/:
//   PUT    /_fake/reply?path=<path>&status=<code>[&delay_ms=<ms>]   body = the reply body
//   PUT    /_fake/reply?path=<path>&status=302&location=<url>       a redirect
//   GET    /_fake/requests     every recorded request, oldest first, as a JSON array of
//                              {"method","path","query","headers":{name:value},"body"}
//   DELETE /_fake/requests     forgets the recorded requests
// Control requests are not recorded. A path without a reply gets 404 with an empty body.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tavrin::testing {

struct RecordedRequest {
  std::string method;
  std::string path;   // raw, as sent, without the query
  std::string query;  // raw, as sent, without the "?"
  // Header names as received; the same name twice keeps both.
  std::multimap<std::string, std::string> headers;
  std::string body;

  // The value of the header (name matched ignoring case), or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::multimap<std::string, std::string> headers = {{"Content-Type", "application/json"}};
  std::chrono::milliseconds delay{0};
};

class HttpFake {
 public:
  // Listens on 127.0.0.1; port 0 picks a free one.
  explicit HttpFake(int port = 0);
  ~HttpFake();
  HttpFake(const HttpFake&) = delete;
  HttpFake& operator=(const HttpFake&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path_and_query`.
  std::string Url(std::string_view path_and_query = "") const;

  void SetReply(const std::string& path, FakeReply reply);
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  // The recorded requests in the JSON form of GET /_fake/requests.
  std::string RequestsJson() const;

 private:
  void Handle(const httplib::Request& request, httplib::Response& response);
  void HandleControl(const httplib::Request& request, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeReply> replies_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tavrin::testing
