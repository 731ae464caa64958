#include "platform/admin/server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace platform::admin {
namespace {

class ServerTest : public testing::Test {
 protected:
  void SetUp() override {
    auto server = Server::Start("127.0.0.1:0", {.metrics = [] { return std::string("m 1\n"); },
                                                .ready = [this] { return ready_; }});
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = *std::move(server);
  }

  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_->port());
    return client.Get(path);
  }

  absl::Status ready_;
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, AnswersEachPath) {
  struct Case {
    std::string path;
    int status;
    std::string body;
    std::string content_type;
  };
  const Case cases[] = {
      {"/healthz", 200, "ok\n", "text/plain; charset=utf-8"},
      {"/readyz", 200, "ready\n", "text/plain; charset=utf-8"},
      {"/metrics", 200, "m 1\n", "text/plain; version=0.0.4; charset=utf-8"},
      {"/", 404, "", ""},
      {"/metrics/x", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = Get(c.path);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(result->body, c.body);
      EXPECT_EQ(result->get_header_value("Content-Type"), c.content_type);
    }
  }
}

TEST_F(ServerTest, NotReadyIsServiceUnavailableWithTheReasonOnOneLine) {
  ready_ = absl::UnavailableError("slave: Can't connect to server on '127.0.0.1' (111)");
  auto result = Get("/readyz");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 503);
  EXPECT_EQ(result->body, "slave: Can't connect to server on '127.0.0.1' (111)\n");
  EXPECT_EQ(Get("/healthz")->status, 200);
}

TEST(ServerStartTest, ATakenPortSaysWhy) {
  auto first = Server::Start("127.0.0.1:0", {.metrics = [] { return std::string(); },
                                             .ready = [] { return absl::OkStatus(); }});
  ASSERT_TRUE(first.ok());
  const std::string address = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = Server::Start(
      address, {.metrics = [] { return std::string(); }, .ready = [] { return absl::OkStatus(); }});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "listen tcp " + address + ": bind: Address already in use");
}

// Another socket of the same user asking to share the port, as a second server on the
// same address would, is refused while the listener is up.
TEST_F(ServerTest, OwnsItsPortAlone) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(server_->port()));
  const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  close(fd);
  EXPECT_EQ(bound, -1);
  EXPECT_EQ(error, EADDRINUSE);
  EXPECT_EQ(Get("/healthz")->status, 200);
}

TEST(ServerStartTest, AnAddressWithoutAPortIsRefused) {
  auto server = Server::Start("127.0.0.1", {.metrics = [] { return std::string(); },
                                            .ready = [] { return absl::OkStatus(); }});
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.status().message(), "listen tcp 127.0.0.1: missing port in address");
}

TEST(ServerStartTest, StopsAtOnceAfterStarting) {
  for (int i = 0; i < 20; ++i) {
    auto server = Server::Start("127.0.0.1:0", {.metrics = [] { return std::string(); },
                                                .ready = [] { return absl::OkStatus(); }});
    ASSERT_TRUE(server.ok());
  }
}

}  // namespace
}  // namespace platform::admin
