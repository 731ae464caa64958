#include "tcp_relay/tcp_relay.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <future>
#include <vector>

namespace tavrin::testing {
namespace {

using asio::ip::tcp;

// Children the test starts later must not hold the relay's sockets: a listener they held
// would still take connections after the relay stopped listening.
template <typename Socket>
void CloseOnExec(Socket& socket) {
  const int fd = socket.native_handle();
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The two sockets of one relayed connection. Either side ending, or the relay being cut,
// closes both.
class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(tcp::socket client, tcp::socket server, std::shared_ptr<std::atomic<uint64_t>> sent)
      : client_(std::move(client)), server_(std::move(server)), sent_(std::move(sent)) {}

  void Start() {
    Pump(client_, server_, to_server_, sent_.get());
    Pump(server_, client_, to_client_, nullptr);
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    for (tcp::socket* socket : {&client_, &server_}) {
      std::error_code ignored;
      socket->shutdown(tcp::socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  }

 private:
  using Buffer = std::array<char, 16384>;

  // One direction: a chunk read is written whole before the next read.
  // `counted`, if any, adds up the bytes passed on.
  void Pump(tcp::socket& from, tcp::socket& to, Buffer& buffer, std::atomic<uint64_t>* counted) {
    from.async_read_some(asio::buffer(buffer), [self = shared_from_this(), &from, &to, &buffer,
                                                counted](std::error_code error, size_t size) {
      if (error || self->closed_) return self->Close();
      if (counted != nullptr) *counted += size;
      asio::async_write(to, asio::buffer(buffer.data(), size),
                        [self, &from, &to, &buffer, counted](std::error_code error, size_t) {
                          if (error || self->closed_) return self->Close();
                          self->Pump(from, to, buffer, counted);
                        });
    });
  }

  tcp::socket client_;
  tcp::socket server_;
  Buffer to_server_{};
  Buffer to_client_{};
  const std::shared_ptr<std::atomic<uint64_t>> sent_;  // to the target, by every link
  bool closed_ = false;
};

}  // namespace

// Lives on the relay's thread: every member is touched only by handlers run there.
class TcpRelay::Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& context, uint16_t target)
      : acceptor_(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        target_(asio::ip::address_v4::loopback(), target) {
    CloseOnExec(acceptor_);
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  uint64_t BytesToTarget() const { return *sent_; }

  void Accept() {
    acceptor_.async_accept([self = shared_from_this()](std::error_code error, tcp::socket client) {
      if (error || self->refusing_) return;
      self->Join(std::move(client));
      self->Accept();
    });
  }

  void Refuse() {
    refusing_ = true;
    // Shut down first: it stops the listening even where a copy of the socket lives on.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    std::error_code ignored;
    acceptor_.close(ignored);
  }

  void Cut() {
    Refuse();
    cut_ = true;
    for (const auto& weak : links_) {
      if (auto link = weak.lock()) link->Close();
    }
    links_.clear();
  }

 private:
  void Join(tcp::socket client) {
    auto near = std::make_shared<tcp::socket>(std::move(client));
    auto far = std::make_shared<tcp::socket>(acceptor_.get_executor(), tcp::v4());
    CloseOnExec(*near);
    CloseOnExec(*far);
    far->async_connect(target_, [self = shared_from_this(), near, far](std::error_code failed) {
      if (failed || self->cut_) {
        std::error_code ignored;
        near->close(ignored);
        far->close(ignored);
        return;
      }
      near->set_option(tcp::no_delay(true));
      far->set_option(tcp::no_delay(true));
      auto link = std::make_shared<Link>(std::move(*near), std::move(*far), self->sent_);
      self->links_.push_back(link);
      link->Start();
    });
  }

  tcp::acceptor acceptor_;
  const tcp::endpoint target_;
  std::vector<std::weak_ptr<Link>> links_;
  const std::shared_ptr<std::atomic<uint64_t>> sent_ = std::make_shared<std::atomic<uint64_t>>(0);
  bool refusing_ = false;
  bool cut_ = false;
};

TcpRelay::TcpRelay(uint16_t target)
    : work_(asio::make_work_guard(context_)),
      listener_(std::make_shared<Listener>(context_, target)),
      port_(listener_->port()) {
  listener_->Accept();
  thread_ = std::thread([this] { context_.run(); });
}

TcpRelay::~TcpRelay() {
  context_.stop();
  thread_.join();
}

uint64_t TcpRelay::BytesToTarget() const { return listener_->BytesToTarget(); }

void TcpRelay::Refuse() { OnRelayThread(&Listener::Refuse); }

void TcpRelay::Cut() { OnRelayThread(&Listener::Cut); }

void TcpRelay::OnRelayThread(void (Listener::*action)()) {
  std::promise<void> done;
  asio::post(context_, [this, action, &done] {
    (listener_.get()->*action)();
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace tavrin::testing
