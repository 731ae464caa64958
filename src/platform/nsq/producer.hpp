#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/nsq/config.hpp"
#include "platform/nsq/event_loop.hpp"

namespace platform::nsq {

class ProducerImpl;

// Publishes to one nsqd over at most one TCP connection, opened on demand: at the first
// Ping or Publish, and again at the next one after the connection was lost (until Stop). Safe for
// concurrent use: publishes share the connection, nsqd answers them in order, and each
// caller gets its own answer. The calls block; not to be made on the loop thread.
class Producer {
 public:
  // Refuses only invalid settings; an unusable address fails at the first Ping or Publish.
  static absl::StatusOr<std::unique_ptr<Producer>> Create(std::string address, Config config,
                                                          EventLoop* loop = nullptr);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Informational lines go to stderr by default; an empty logger switches them off.
  void SetLogger(Logger logger);

  // Connects if needed and writes NOP (nsqd does not answer it).
  absl::Status Ping();
  // PUB, then waits for nsqd's OK or error frame. An invalid topic name is refused before
  // anything is sent.
  absl::Status Publish(std::string_view topic, std::string_view body);
  // Closes the connection, or ends its hand-shake; later calls fail ("nsq: producer
  // stopped").
  void Stop();
  // Whether the connection to nsqd is open now.
  bool Connected() const;

  const std::string& address() const;

 private:
  explicit Producer(std::shared_ptr<ProducerImpl> impl);
  std::shared_ptr<ProducerImpl> impl_;
};

}  // namespace platform::nsq
