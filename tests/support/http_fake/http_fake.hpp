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
//   PUT    /_fake/chaos?min_delay_ms=A&max_delay_ms=B&fail_per_mille=F
//                              every reply waits a random A..B ms, and F in a thousand fail
//                              instead: status 500 with an error code in the envelope, a
//                              body that is not JSON, or a connection dropped after the head
//   GET    /_fake/chaos        {"replies":N,"failed":{"status_500":N,"garbage":N,"dropped":N}}
// Control requests are not recorded. A path without a reply gets 404 with an empty body.

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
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
  // When not 0, `body` is followed by this many blanks, made as they are sent (the fake
  // holds none of them), under a Content-Length or, with `chunked`, in chunks.
  size_t padding = 0;
  bool chunked = false;
};

// Random latency and failing answers for soak runs.
struct FakeChaos {
  std::chrono::milliseconds min_delay{0};
  std::chrono::milliseconds max_delay{0};
  int fail_per_mille = 0;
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
  void SetChaos(FakeChaos chaos);
  std::string ChaosJson() const;
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  // Bytes of padded bodies the connections took so far: less than was asked for when the
  // client stopped reading.
  size_t PaddedBytesSent() const { return padded_bytes_sent_; }

  // The recorded requests in the JSON form of GET /_fake/requests.
  std::string RequestsJson() const;

 private:
  void Handle(const httplib::Request& request, httplib::Response& response);
  void HandleControl(const httplib::Request& request, httplib::Response& response);
  // Applies the chaos settings; true when the reply was replaced by a failure.
  bool Disturb(httplib::Response& response);
  void SetPaddedBody(const FakeReply& reply, httplib::Response& response);

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, FakeReply> replies_;
  std::vector<RecordedRequest> requests_;
  FakeChaos chaos_;
  std::mt19937 random_{std::random_device{}()};
  size_t replies_sent_ = 0;
  std::array<size_t, 3> failures_{};  // status 500, garbage, dropped
  std::atomic<size_t> padded_bytes_sent_{0};
};

}  // namespace tavrin::testing
