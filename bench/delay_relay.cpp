/*
 * Accepts loopback clients, opens one connection to the target for each, and joins the two sockets
 * with a pair of pumps, one per direction, each with its own delay. A pump stamps every chunk with
 * a due time as it is read and writes the queue out in order, one chunk at a time. All handlers
 * run on the single thread that the relay starts, so the pumps need no locks. Listener and pumps
 * stay alive through the shared pointers held by their pending handlers.
 */
#include "delay_relay.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <deque>
#include <vector>

namespace tavrin::bench {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// One direction of one connection: reads chunks from `from` and writes each to `to` once it
// is `delay` old (at once when `delay` is zero). Reading goes on while earlier chunks wait.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
       std::chrono::microseconds delay)
      : from_(std::move(from)), to_(std::move(to)), delay_(delay), timer_(from_->get_executor()) {}

  void Start() { Read(); }

 private:
  struct Chunk {
    std::vector<char> bytes;
    Clock::time_point due;
  };

  // The handler copies the bytes out of buffer_ before the next read is started, because that read
  // overwrites the same buffer.
  void Read() {
    auto self = shared_from_this();
    from_->async_read_some(asio::buffer(buffer_), [self](std::error_code error, size_t size) {
      if (error) {
        // Chunks still queued when the input ends are delivered first; WriteNext closes once the
        // queue is empty.
        self->ended_ = true;
        if (self->chunks_.empty()) self->Close();
        return;
      }
      self->chunks_.push_back(
          {std::vector<char>(self->buffer_, self->buffer_ + size), Clock::now() + self->delay_});
      // Starts a write chain only when none is running: overlapping async_write calls on one
      // socket could interleave their bytes.
      if (!self->writing_) self->WriteNext();
      self->Read();
    });
  }

  void WriteNext() {
    if (chunks_.empty()) {
      writing_ = false;
      if (ended_) Close();
      return;
    }
    writing_ = true;
    if (delay_.count() == 0) return Write();
    auto self = shared_from_this();
    // The wait runs to the chunk's own due time, so delays do not add up. With a delay of 5 ms,
    // chunks read at 0 and 1 ms are due at 5 and 6 ms; a due time already past fires at once.
    timer_.expires_at(chunks_.front().due);
    timer_.async_wait([self](std::error_code) { self->Write(); });
  }

  // The chunk stays at the front of the deque until the write completes, since asio only refers to
  // its bytes. Read may append meanwhile: push_back on a deque leaves references to existing
  // elements valid.
  void Write() {
    auto self = shared_from_this();
    asio::async_write(*to_, asio::buffer(chunks_.front().bytes),
                      [self](std::error_code error, size_t) {
                        self->chunks_.pop_front();
                        if (error) return self->Close();
                        self->WriteNext();
                      });
  }

  // Shuts down this direction only, so the opposite pump can still carry the rest of an answer
  // after one side has finished sending.
  void Close() {
    std::error_code ignored;
    to_->shutdown(tcp::socket::shutdown_send, ignored);
    from_->shutdown(tcp::socket::shutdown_receive, ignored);
  }

  std::shared_ptr<tcp::socket> from_, to_;
  const std::chrono::microseconds delay_;
  asio::steady_timer timer_;
  char buffer_[16384];
  std::deque<Chunk> chunks_;
  bool writing_ = false;
  bool ended_ = false;
};

}  // namespace

class DelayRelay::Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Port 0 lets the system pick a free port, which port() then reads back from the bound acceptor.
  Listener(asio::io_context& context, int target, std::chrono::microseconds toServer,
           std::chrono::microseconds toClient)
      : acceptor_(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        target_(asio::ip::address_v4::loopback(), static_cast<unsigned short>(target)),
        to_server_(toServer),
        to_client_(toClient) {}

  int port() const { return acceptor_.local_endpoint().port(); }

  void Accept() {
    auto self = shared_from_this();
    acceptor_.async_accept([self](std::error_code error, tcp::socket client) {
      if (error) return;
      auto near = std::make_shared<tcp::socket>(std::move(client));
      auto far = std::make_shared<tcp::socket>(self->acceptor_.get_executor());
      far->async_connect(self->target_, [self, near, far](std::error_code failed) {
        // Returning drops the last references to both sockets, which closes the client's
        // connection too.
        if (failed) return;
        // Without no_delay, Nagle's algorithm could hold back small writes and add waiting time
        // beyond the configured delay.
        near->set_option(tcp::no_delay(true));
        far->set_option(tcp::no_delay(true));
        std::make_shared<Pump>(near, far, self->to_server_)->Start();
        std::make_shared<Pump>(far, near, self->to_client_)->Start();
      });
      // Accepts again without waiting for the connect above, so several clients can be served at
      // once.
      self->Accept();
    });
  }

  void Stop() { acceptor_.close(); }

 private:
  tcp::acceptor acceptor_;
  const tcp::endpoint target_;
  const std::chrono::microseconds to_server_, to_client_;
};

DelayRelay::DelayRelay(int target, std::chrono::microseconds toServer,
                       std::chrono::microseconds toClient)
    : listener_(std::make_shared<Listener>(context_, target, toServer, toClient)),
      port_(listener_->port()) {
  // The accept must be pending before the thread starts, because run() returns as soon as the
  // context has no work.
  listener_->Accept();
  thread_ = std::thread([this] { context_.run(); });
}

// stop() makes run() return even with reads and timers pending; the join then ensures that no
// handler is running while the members are destroyed.
DelayRelay::~DelayRelay() {
  context_.stop();
  thread_.join();
}

}  // namespace tavrin::bench
