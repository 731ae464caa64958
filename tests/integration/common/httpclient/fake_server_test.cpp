// The standalone fake server through its control interface, driven by the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/httpclient/httpclient.hpp"

namespace tavrin::httpclient {
namespace {

class FakeServerProcess {
 public:
  FakeServerProcess() {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      execl(HTTP_FAKE_SERVER, HTTP_FAKE_SERVER, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[64] = {};
    if (std::fgets(line, sizeof line, lines) != nullptr)
      address_ = std::string(line, std::strlen(line) - 1);
    std::fclose(lines);
  }
  ~FakeServerProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  std::string Url(const std::string& path) const { return "http://" + address_ + path; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

Response MustDo(Request request) {
  absl::StatusOr<Response> response = Shared().Do(request);
  EXPECT_TRUE(response.ok()) << response.status();
  return response.ok() ? *response : Response{};
}

TEST(FakeServerTest, ServesConfiguredRepliesAndReportsRequests) {
  FakeServerProcess server;
  ASSERT_THAT(server.address(), testing::StartsWith("127.0.0.1:"));
  MustDo({"PUT", server.Url("/_fake/reply?path=/api/x&status=500"), {}, R"({"code":0})"});
  const Response reply = MustDo({"GET", server.Url("/api/x?a=1+2"), {}, ""});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"code":0})");
  EXPECT_EQ(MustDo({"POST", server.Url("/none"), {}, "b"}).status, 404);

  const auto requests =
      nlohmann::json::parse(MustDo({"GET", server.Url("/_fake/requests"), {}, ""}).body);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["path"], "/api/x");
  EXPECT_EQ(requests[0]["query"], "a=1+2");
  EXPECT_EQ(requests[0]["headers"]["User-Agent"], "olvane client");
  EXPECT_EQ(requests[1]["body"], "b");

  EXPECT_EQ(MustDo({"DELETE", server.Url("/_fake/requests"), {}, ""}).status, 204);
  EXPECT_EQ(MustDo({"GET", server.Url("/_fake/requests"), {}, ""}).body, "[]");
}

}  // namespace
}  // namespace tavrin::httpclient
