#pragma once

// An HTTP/1.1 fake whose kept-alive connections die under a request. It answers every
// request {"code":0} and keeps the connection open, except that a request for a path given
// to DropOnReusedConnection, arriving on a connection that has answered before, is read
// whole and then the connection is closed without a byte of answer: what a client sees
// when a service (or a balancer before it) drops an idle connection just as a request
// goes out on it. A request arriving first on its connection is always answered.
//
//   DropFake fake;
//   fake.DropOnReusedConnection("/p");
//   ... GET /warm (answered, the connection stays), then POST /p (read, then dropped) ...
//   fake.Arrivals("/p")   // how many copies of the request reached the fake

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tavrin::testing {

class DropFake {
 public:
  // Listens on 127.0.0.1, on a free port.
  DropFake();
  ~DropFake();
  DropFake(const DropFake&) = delete;
  DropFake& operator=(const DropFake&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;

  void DropOnReusedConnection(const std::string& path);
  // Every request read from now on is held this long before it is answered or dropped.
  void HoldEachRequest(std::chrono::milliseconds hold);
  // Requests for `path` read whole so far, answered or not.
  int Arrivals(const std::string& path) const;

 private:
  void AcceptLoop();
  void Serve(size_t connection);
  // Counts the request for `path`, the `index`-th (from 0) of its connection; after the
  // hold, whether it is dropped.
  bool Record(const std::string& path, size_t index);
  void Close(size_t connection);

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> sockets_;  // per connection; -1 once closed
  std::vector<std::thread> servers_;
  std::map<std::string, int> arrivals_;
  std::vector<std::string> dropped_paths_;
  std::chrono::milliseconds hold_{0};
};

}  // namespace tavrin::testing
