#pragma once

// A test nsqd and a test nsqlookupd that speak NSQ's protocols byte for byte as nsqd and
// nsqlookupd 1.3.0 do (magic "  V2", IDENTIFY with feature negotiation, SUB, RDY, FIN, REQ,
// TOUCH, NOP, PUB, CLS, heartbeats, error frames, message frames with attempts counted
// from 1; nsqlookupd's /lookup?topic= JSON). Each runs its own thread on 127.0.0.1.
//
// A FIN, REQ or TOUCH of a message not in flight answers a non-fatal E_FIN_FAILED,
// E_REQ_FAILED or E_TOUCH_FAILED ("... failed ID not in flight", or "... failed client does
// not own message" while another client holds it).
//
// Test controls, in process: Publish (optionally as if already delivered N times),
// Events (every command received with its raw bytes), ReleaseDeferred (deliver requeued
// messages now), CloseClients, and a time scale applied to REQ delays and message
// timeouts (0.001 turns a 90 s REQ into 90 ms; the requested delay is still recorded).
//
// The same controls over nsqd's HTTP port, for the nsq_test_broker executable:
//   POST /pub?topic=T               body = message (nsqd's own endpoint: "OK")
//   POST /topic/create?topic=T, /channel/create?topic=T&channel=C   (nsqd's own endpoints)
//   POST /test/pub?topic=T&attempts=N  publish as if delivered N times already
//   GET  /test/events               one JSON object per line: {"conn":1,"ms":12,"line":"FIN
//   ...","body":"..."} GET  /test/published?topic=T    JSON array of the bodies published on T POST
//   /test/release              deliver every requeued message now POST /test/close close every
//   client connection GET  /test/stats {"clients":N,"in_flight":N,"deferred":N,"ready":N}
// nsqlookupd's HTTP port: GET /lookup?topic=T, /ping, /topics, and
//   GET  /test/requests             one JSON string per line: each request's head
//   POST /test/fail?count=N         answer the next N lookups with status 500
//
// Registration, as between nsqd and nsqlookupd: given lookupd TCP addresses, an nsqd
// connects to each ("  V1", IDENTIFY, then REGISTER/UNREGISTER of its topics and channels,
// PING every 15 s, and again from the start after a lost connection); a Lookupd with a TCP
// port lists the nodes registered there beside those added in process (AddNsqd), and
// forgets a node when its connection closes.

#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nsq_test {

struct Event {
  int connection = 0;  // 1, 2, ... in order of accept
  std::chrono::steady_clock::time_point at;
  std::string line;  // the command line without "\n"; "CONNECT"/"DISCONNECT" for sessions
  std::string body;  // the body of IDENTIFY and PUB
  std::string raw;   // the exact bytes received for this command
};

class NsqdState;
class Registrar;

class Nsqd {
 public:
  struct Options {
    uint16_t tcp_port = 0;   // 0 picks a free port
    uint16_t http_port = 0;  // 0 picks a free port
    double time_scale = 1.0;
    std::chrono::milliseconds default_msg_timeout = std::chrono::seconds(60);
    // A REQ delay above this is cut to it, as nsqd's --max-req-timeout does.
    std::chrono::milliseconds max_req_timeout = std::chrono::hours(1);
    // nsqd's --max-msg-timeout: TOUCH never keeps a message in flight longer than this after
    // its delivery; then it goes back to the channel like any timed-out message. Scaled.
    std::chrono::milliseconds max_msg_timeout = std::chrono::minutes(15);
    // nsqd's --max-msg-size: the largest body PUB (TCP or HTTP) and Publish take.
    int64_t max_msg_size = 1048576;
    std::string broadcast_address = "127.0.0.1";
    std::vector<std::string> lookupd_tcp_addresses;  // "host:port" of each nsqlookupd
  };

  Nsqd();
  explicit Nsqd(Options options);
  ~Nsqd();
  Nsqd(const Nsqd&) = delete;
  Nsqd& operator=(const Nsqd&) = delete;

  uint16_t tcp_port() const { return tcp_port_; }
  uint16_t http_port() const { return http_port_; }
  std::string tcp_address() const;
  const std::string& broadcast_address() const { return options_.broadcast_address; }

  // Publishes as a producer would; `previous_attempts` makes the first delivery carry
  // previous_attempts + 1. A body above max_msg_size throws std::length_error.
  void Publish(const std::string& topic, const std::string& body, uint16_t previous_attempts = 0,
               int copies = 1);
  // Sends a message on `topic` to a subscribed client at once, whatever its RDY: the message
  // nsqd had sent before it read the client's RDY 0.
  void PushIgnoringRdy(const std::string& topic, const std::string& body);
  std::vector<Event> Events() const;
  // Commands received whose line starts with `prefix` (e.g. "FIN", "RDY", "REQ").
  std::vector<Event> Commands(std::string_view prefix) const;
  // Waits until `ready` holds for the events received so far.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForCommands(std::string_view prefix, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<std::string> Published(const std::string& topic) const;
  void ReleaseDeferred();
  void CloseClients();
  int ClientCount() const;
  bool HasTopic(const std::string& topic) const;
  std::vector<std::string> Topics() const;
  std::vector<std::string> Channels(const std::string& topic) const;

 private:
  friend class NsqdState;
  void Record(Event event);

  Options options_;
  asio::io_context context_;
  std::shared_ptr<NsqdState> state_;
  uint16_t tcp_port_ = 0;
  uint16_t http_port_ = 0;
  mutable std::mutex events_mutex_;
  mutable std::condition_variable events_changed_;
  std::vector<Event> events_;
  std::thread thread_;
  std::vector<std::unique_ptr<Registrar>> registrars_;
};

class LookupdState;

class Lookupd {
 public:
  // tcp_port: where nsqd nodes register; -1 takes no registrations, 0 picks a free port.
  explicit Lookupd(uint16_t http_port = 0, int tcp_port = -1);
  ~Lookupd();
  Lookupd(const Lookupd&) = delete;
  Lookupd& operator=(const Lookupd&) = delete;

  // Lists `nsqd` for the topics it holds.
  void AddNsqd(const Nsqd* nsqd);
  // Lists a node that is no test nsqd (a SilentListener) for `topic`, after the Nsqd nodes.
  void AddSilentNode(uint16_t tcp_port, const std::string& topic);
  void RemoveNsqd(const Nsqd* nsqd);
  void FailNext(int count);
  std::vector<std::string> Requests() const;  // heads of the requests received
  size_t LookupCount() const;
  uint16_t http_port() const { return http_port_; }
  uint16_t tcp_port() const { return tcp_port_; }  // 0 when it takes no registrations
  std::string address() const { return "127.0.0.1:" + std::to_string(http_port_); }

 private:
  asio::io_context context_;
  std::shared_ptr<LookupdState> state_;
  uint16_t http_port_ = 0;
  uint16_t tcp_port_ = 0;
  std::thread thread_;
};

}  // namespace nsq_test
