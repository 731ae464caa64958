#include "support/http_fake/drop_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tavrin::testing {
namespace {

constexpr std::string_view kAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 10\r\n\r\n"
    "{\"code\":0}";

bool ReadMore(int fd, std::string& buffer) {
  char chunk[4096];
  const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  buffer.append(chunk, static_cast<size_t>(got));
  return true;
}

size_t ContentLength(std::string head) {
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::string_view kName = "\r\ncontent-length:";
  const size_t at = head.find(kName);
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + kName.size()));
}

// Takes one whole request off the front of `buffer`, reading as needed, and gives its
// path; false when the connection ends first.
bool ReadRequest(int fd, std::string& buffer, std::string& path) {
  size_t head_end = 0;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadMore(fd, buffer)) return false;
  }
  const std::string head = buffer.substr(0, head_end + 2);
  const size_t target = head.find(' ') + 1;
  path = head.substr(target, head.find_first_of(" ?", target) - target);
  const size_t total = head_end + 4 + ContentLength(head);
  while (buffer.size() < total) {
    if (!ReadMore(fd, buffer)) return false;
  }
  buffer.erase(0, total);
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

}  // namespace

DropFake::DropFake() {
  listener_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 64) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("drop fake: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

DropFake::~DropFake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);  // wakes accept()
    for (const int fd : sockets_) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);  // wakes recv()
    }
  }
  acceptor_.join();
  for (std::thread& server : servers_) server.join();
  close(listener_);
}

std::string DropFake::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void DropFake::DropOnReusedConnection(const std::string& path) {
  std::lock_guard lock(mutex_);
  dropped_paths_.push_back(path);
}

int DropFake::Arrivals(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = arrivals_.find(path);
  return it == arrivals_.end() ? 0 : it->second;
}

void DropFake::AcceptLoop() {
  for (;;) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    if (stopping_) {
      close(fd);
      return;
    }
    sockets_.push_back(fd);
    servers_.emplace_back([this, connection = sockets_.size() - 1] { Serve(connection); });
  }
}

void DropFake::Serve(size_t connection) {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    fd = sockets_[connection];
  }
  std::string buffer;
  std::string path;
  for (size_t index = 0; ReadRequest(fd, buffer, path); ++index) {
    if (Record(path, index) || !WriteAll(fd, kAnswer)) break;
  }
  Close(connection);
}

void DropFake::HoldEachRequest(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

bool DropFake::Record(const std::string& path, size_t index) {
  std::chrono::milliseconds hold{0};
  bool drop = false;
  {
    std::lock_guard lock(mutex_);
    ++arrivals_[path];
    hold = hold_;
    drop = index > 0 &&
           std::find(dropped_paths_.begin(), dropped_paths_.end(), path) != dropped_paths_.end();
  }
  std::this_thread::sleep_for(hold);
  return drop;
}

void DropFake::Close(size_t connection) {
  std::lock_guard lock(mutex_);
  close(sockets_[connection]);
  sockets_[connection] = -1;
}

}  // namespace tavrin::testing
