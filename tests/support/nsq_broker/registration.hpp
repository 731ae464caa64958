#pragma once

// Registration of nsqd nodes with nsqlookupd over nsqlookupd's TCP port, in the lookup
// protocol: magic "  V1", then command lines; every answer is framed as size (u32 big-endian)
// | data. IDENTIFY carries the node's JSON (size-prefixed, like nsqd's IDENTIFY) and is
// answered with the lookupd's own; REGISTER/UNREGISTER "topic [channel]" and PING are
// answered "OK"; anything else is answered "E_INVALID ..." and the connection is closed.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nsq_test {

struct NodeInfo {
  std::string broadcast_address = "127.0.0.1";
  uint16_t tcp_port = 0;
  uint16_t http_port = 0;
  std::string hostname = "vm";
  std::string version = "1.3.0";
};

struct RegisteredNode {
  std::string remote_address;
  NodeInfo node;
  std::map<std::string, std::set<std::string>> topics;  // topic -> channels
};

// nsqd's side: keeps one nsqlookupd told of the node's topics and channels, as `snapshot`
// reports them (checked every 100 ms), with a PING every 15 s; after a lost or refused
// connection it starts again a second later and registers everything anew.
class Registrar {
 public:
  using Snapshot = std::function<std::map<std::string, std::vector<std::string>>()>;

  Registrar(std::string lookupd_address, NodeInfo node, Snapshot snapshot);
  ~Registrar();
  Registrar(const Registrar&) = delete;
  Registrar& operator=(const Registrar&) = delete;

 private:
  void Run();
  void Serve(int fd);
  bool Command(int fd, const std::string& line, const std::string& body = {},
               bool with_body = false);
  bool WaitOrStop(std::chrono::milliseconds pause);

  std::string host_;
  std::string port_;
  NodeInfo node_;
  Snapshot snapshot_;
  std::mutex mutex_;
  std::condition_variable stop_changed_;
  bool stopping_ = false;
  int fd_ = -1;
  std::thread thread_;
};

// nsqlookupd's side: takes registrations on a TCP port of 127.0.0.1 and forgets a node
// when its connection ends.
class RegistrationServer {
 public:
  RegistrationServer(asio::io_context& context, uint16_t port);
  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::vector<RegisteredNode> Nodes() const;  // safe from any thread
  void Close();

  struct Registry {
    mutable std::mutex mutex;
    std::map<int, RegisteredNode> nodes;  // by connection
  };

 private:
  void Accept();

  asio::io_context& context_;
  asio::ip::tcp::acceptor acceptor_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
  int connections_ = 0;
};

}  // namespace nsq_test
