#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin::testing {

// A loopback server that speaks just enough of the MySQL protocol to see what a client sends
// before it knows the session is safe: it greets every connection with a handshake v10
// packet carrying `capabilities` (CLIENT_SSL left out by default, so it offers no TLS), and
// answers the client's login either with an auth switch to mysql_clear_password, which asks
// for the password itself, or with "Access denied". It records every byte clients send.
// Connections are served one at a time on its own thread; it stops when destroyed.
class MysqlFake {
 public:
  // CLIENT_PROTOCOL_41, CLIENT_SECURE_CONNECTION, CLIENT_PLUGIN_AUTH and the other flags a
  // MariaDB server offers, CLIENT_SSL (0x0800) left out.
  static constexpr uint32_t kPlainCapabilities = 0x81fff7fe;

  struct Options {
    uint32_t capabilities = kPlainCapabilities;
    bool ask_cleartext = false;  // answer the login with a switch to mysql_clear_password
  };

  explicit MysqlFake(Options options);
  ~MysqlFake();
  MysqlFake(const MysqlFake&) = delete;
  MysqlFake& operator=(const MysqlFake&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Every byte clients have sent so far, one connection after the other.
  std::string Received() const;
  // How many connections have been served to their end.
  int served() const { return served_.load(); }

 private:
  void Serve();
  void Talk(int fd);
  void Record(const char* bytes, size_t n);

  const Options options_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace tavrin::testing
