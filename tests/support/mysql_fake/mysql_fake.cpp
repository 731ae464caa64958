#include "mysql_fake/mysql_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavrin::testing {
namespace {

// How often the server looks whether it is to stop, and how long it waits for a client
// that says nothing before it hangs up.
constexpr int kStopPollMs = 50;
constexpr int kSilenceMs = 2000;
constexpr char kScramble[] = "0123456789abcdefghij";  // 20 bytes of authentication data

void AppendInt(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::string Packet(uint8_t sequence, const std::string& payload) {
  std::string out;
  AppendInt(out, static_cast<uint32_t>(payload.size()), 3);
  out += static_cast<char>(sequence);
  return out + payload;
}

std::string Greeting(uint32_t capabilities) {
  std::string p(1, '\x0a');  // protocol 10
  p += std::string("5.5.5-10.11.6-MariaDB-fake") + '\0';
  AppendInt(p, 7, 4);  // connection id
  p.append(kScramble, 8);
  p += '\0';
  AppendInt(p, capabilities & 0xffff, 2);
  p += '\x2d';         // utf8mb4_general_ci
  AppendInt(p, 2, 2);  // SERVER_STATUS_AUTOCOMMIT
  AppendInt(p, capabilities >> 16, 2);
  p += static_cast<char>(sizeof(kScramble));  // authentication data length, with its NUL
  p += std::string(10, '\0');
  p.append(kScramble + 8, 12);
  p += '\0';
  p += std::string("mysql_native_password") + '\0';
  return Packet(0, p);
}

std::string AuthSwitch(uint8_t sequence) {
  return Packet(sequence, std::string("\xfe") + "mysql_clear_password" + '\0' + kScramble + '\0');
}

std::string AccessDenied(uint8_t sequence) {
  std::string p("\xff");
  AppendInt(p, 1045, 2);
  p += "#28000Access denied for user (fake server)";
  return Packet(sequence, p);
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The sequence number of the first whole packet in `pending`, which is then dropped from it;
// -1 while none is whole.
int TakePacket(std::string& pending) {
  if (pending.size() < 4) return -1;
  const size_t length = static_cast<uint8_t>(pending[0]) | static_cast<uint8_t>(pending[1]) << 8 |
                        static_cast<uint8_t>(pending[2]) << 16;
  if (pending.size() < 4 + length) return -1;
  const int sequence = static_cast<uint8_t>(pending[3]);
  pending.erase(0, 4 + length);
  return sequence;
}

}  // namespace

MysqlFake::MysqlFake(Options options) : options_(options) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("mysql fake: no loopback port");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

MysqlFake::~MysqlFake() {
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

std::string MysqlFake::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void MysqlFake::Record(const char* bytes, size_t n) {
  std::lock_guard lock(mutex_);
  received_.append(bytes, n);
}

void MysqlFake::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kStopPollMs) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    Talk(fd);
    ::close(fd);
    ++served_;
  }
}

// Greets, then answers each whole packet: the login with the auth switch (when asked for)
// or with "Access denied", whatever follows the switch with "Access denied". Returns when the
// client hangs up, after a denial, or after a silence.
void MysqlFake::Talk(int fd) {
  SendAll(fd, Greeting(options_.capabilities));
  bool switched = !options_.ask_cleartext;
  std::string pending;
  char buffer[4096];
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kSilenceMs) <= 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return;
    Record(buffer, static_cast<size_t>(n));
    pending.append(buffer, static_cast<size_t>(n));
    for (int sequence = TakePacket(pending); sequence >= 0; sequence = TakePacket(pending)) {
      const auto next = static_cast<uint8_t>(sequence + 1);
      if (!switched) {
        SendAll(fd, AuthSwitch(next));
        switched = true;
        continue;
      }
      SendAll(fd, AccessDenied(next));
      return;
    }
  }
}

}  // namespace tavrin::testing
