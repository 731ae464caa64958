#include "support/http_fake/http_fake.hpp"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/json/encode.hpp"

namespace tavrin::testing {
namespace {

constexpr std::string_view kControlPrefix = "/_fake/";
constexpr size_t kPiece = 64 * 1024;  // of a padded body, per write

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// httplib adds the peer's and its own address as pseudo headers.
bool IsPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

RecordedRequest Record(const httplib::Request& request) {
  RecordedRequest recorded;
  recorded.method = request.method;
  const size_t question = request.target.find('?');
  recorded.path = request.target.substr(0, question);
  if (question != std::string::npos) recorded.query = request.target.substr(question + 1);
  for (const auto& [name, value] : request.headers) {
    if (!IsPseudoHeader(name)) recorded.headers.emplace(name, value);
  }
  recorded.body = request.body;
  return recorded;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& entry : headers) {
    if (EqualsIgnoringCase(entry.first, name)) return true;
  }
  return false;
}

HttpFake::HttpFake(int port) : server_(std::make_unique<httplib::Server>()) {
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    Handle(request, response);
  };
  const std::string any = ".*";
  server_->Get(any, handler);
  server_->Post(any, handler);
  server_->Put(any, handler);
  server_->Delete(any, handler);
  server_->Patch(any, handler);
  // Without it a reply's head and body meet Nagle and delayed ACK: ~40 ms per call.
  server_->set_tcp_nodelay(true);
  // A kept-alive connection holds a worker between requests: enough for every client.
  server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
  // Like the real services, no cap on the requests of one kept-alive connection (the
  // library's default of 5 would make every client reconnect after five calls).
  server_->set_keep_alive_max_count(std::numeric_limits<int>::max());
  port_ = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                    : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("http fake: cannot listen");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it before handing out the fake.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpFake::~HttpFake() {
  server_->stop();
  thread_.join();
}

std::string HttpFake::Url(std::string_view path_and_query) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path_and_query);
}

void HttpFake::SetReply(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
}

std::vector<RecordedRequest> HttpFake::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpFake::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::string HttpFake::RequestsJson() const {
  platform::json::Writer out;
  out.BeginArray();
  for (const RecordedRequest& request : Requests()) {
    out.BeginObject();
    out.Key("method").String(request.method);
    out.Key("path").String(request.path);
    out.Key("query").String(request.query);
    out.Key("headers").BeginObject();
    for (const auto& [name, value] : request.headers) out.Key(name).String(value);
    out.EndObject();
    out.Key("body").String(request.body);
    out.EndObject();
  }
  out.EndArray();
  return out.Take();
}

void HttpFake::Handle(const httplib::Request& request, httplib::Response& response) {
  if (request.path.starts_with(kControlPrefix)) return HandleControl(request, response);
  FakeReply reply;
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(Record(request));
    if (const auto it = replies_.find(request.path); it != replies_.end()) {
      reply = it->second;
      found = true;
    }
  }
  if (!found) {
    response.status = 404;
    return;
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  if (Disturb(response)) return;
  response.status = reply.status;
  for (const auto& [name, value] : reply.headers) response.set_header(name, value);
  if (reply.padding > 0) return SetPaddedBody(reply, response);
  response.body = reply.body;
}

void HttpFake::SetPaddedBody(const FakeReply& reply, httplib::Response& response) {
  const std::string type = response.get_header_value("Content-Type");
  const size_t total = reply.body.size() + reply.padding;
  // Writes the bytes from `offset` on, a piece at a time; false once the client is gone.
  auto write = [this, body = reply.body, total, blanks = std::string(kPiece, ' ')](
                   size_t offset, size_t length, httplib::DataSink& sink) {
    const size_t end = std::min(total, offset + length);
    for (size_t at = offset; at < end;) {
      const bool in_body = at < body.size();
      const size_t piece = std::min(end - at, in_body ? body.size() - at : kPiece);
      if (!sink.write(in_body ? body.data() + at : blanks.data(), piece)) return false;
      if (!in_body) padded_bytes_sent_ += piece;
      at += piece;
    }
    return true;
  };
  if (!reply.chunked) {
    response.set_content_provider(total, type, write);
    return;
  }
  response.set_chunked_content_provider(
      type, [write, total](size_t offset, httplib::DataSink& sink) {
        if (offset >= total) {
          sink.done();
          return true;
        }
        return write(offset, std::min(total - offset, kPiece), sink);
      });
}

void HttpFake::SetChaos(FakeChaos chaos) {
  std::lock_guard lock(mutex_);
  chaos_ = chaos;
}

std::string HttpFake::ChaosJson() const {
  std::lock_guard lock(mutex_);
  platform::json::Writer out;
  out.BeginObject();
  out.Key("replies").Uint(replies_sent_);
  out.Key("failed").BeginObject();
  out.Key("status_500").Uint(failures_[0]);
  out.Key("garbage").Uint(failures_[1]);
  out.Key("dropped").Uint(failures_[2]);
  out.EndObject();
  out.EndObject();
  return out.Take();
}

bool HttpFake::Disturb(httplib::Response& response) {
  std::chrono::milliseconds delay{0};
  int failure = -1;
  {
    std::lock_guard lock(mutex_);
    ++replies_sent_;
    if (chaos_.max_delay > chaos_.min_delay) {
      delay = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(
          chaos_.min_delay.count(), chaos_.max_delay.count())(random_));
    } else {
      delay = chaos_.min_delay;
    }
    if (std::uniform_int_distribution<int>(0, 999)(random_) < chaos_.fail_per_mille) {
      failure = std::uniform_int_distribution<int>(0, 2)(random_);
      ++failures_[static_cast<size_t>(failure)];
    }
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  switch (failure) {
    case 0:
      response.status = 500;
      response.set_content(R"({"code":500,"retcode":500,"message":"fake internal error"})",
                           "application/json");
      return true;
    case 1:
      response.set_content("<html>502 Bad Gateway</html>", "text/html");
      return true;
    case 2:
      // The head goes out with a length that the body never meets: the client sees the
      // connection end mid-reply.
      response.set_content_provider(64, "application/json",
                                    [](size_t, size_t, httplib::DataSink&) { return false; });
      return true;
    default:
      return false;
  }
}

void HttpFake::HandleControl(const httplib::Request& request, httplib::Response& response) {
  const std::string command = request.path.substr(kControlPrefix.size());
  if (command == "reply" && request.method == "PUT" && request.has_param("path")) {
    FakeReply reply;
    reply.body = request.body;
    if (request.has_param("status")) reply.status = std::stoi(request.get_param_value("status"));
    if (request.has_param("delay_ms")) {
      reply.delay = std::chrono::milliseconds(std::stoi(request.get_param_value("delay_ms")));
    }
    if (request.has_param("location")) {
      reply.headers.emplace("Location", request.get_param_value("location"));
    }
    SetReply(request.get_param_value("path"), std::move(reply));
    response.status = 204;
  } else if (command == "chaos" && request.method == "PUT") {
    const auto number = [&request](const char* name) {
      return request.has_param(name) ? std::stoi(request.get_param_value(name)) : 0;
    };
    SetChaos({std::chrono::milliseconds(number("min_delay_ms")),
              std::chrono::milliseconds(number("max_delay_ms")), number("fail_per_mille")});
    response.status = 204;
  } else if (command == "chaos" && request.method == "GET") {
    response.set_content(ChaosJson(), "application/json");
  } else if (command == "requests" && request.method == "GET") {
    response.set_content(RequestsJson(), "application/json");
  } else if (command == "requests" && request.method == "DELETE") {
    ClearRequests();
    response.status = 204;
  } else {
    response.status = 400;
  }
}

}  // namespace tavrin::testing
