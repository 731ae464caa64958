// The shared client against a recording fake on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "common/httpclient/httpclient.hpp"
#include "support/http_fake/drop_fake.hpp"
#include "support/http_fake/http_fake.hpp"

namespace tavrin::httpclient {
namespace {

using tavrin::testing::DropFake;
using tavrin::testing::FakeReply;
using tavrin::testing::HttpFake;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

Request Get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

TEST(ClientTest, SendsUserAgentAndNoAcceptHeader) {
  HttpFake fake;
  fake.SetReply("/a", {200, "ok"});
  Client client;
  absl::StatusOr<Response> response = client.Do(Get(fake.Url("/a?x=1+2&y=%2F")));
  ASSERT_TRUE(response.ok()) << response.status();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "ok");
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/a");
  EXPECT_EQ(requests[0].query, "x=1+2&y=%2F");
  EXPECT_EQ(requests[0].Header("User-Agent"), "olvane client");
  EXPECT_FALSE(requests[0].HasHeader("Accept"));
  EXPECT_EQ(requests[0].body, "");
}

TEST(ClientTest, PostsTheBodyByteForByte) {
  HttpFake fake;
  fake.SetReply("/p", {200, "{}"});
  Request request = Get(fake.Url("/p"));
  request.method = "POST";
  request.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  request.body = std::string("{\"a\":\"\\u003c\xc3\xa9\"}") + std::string(3000, 'x');
  ASSERT_TRUE(Client().Do(request).ok());
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, request.body);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(requests[0].HasHeader("Expect"));
  EXPECT_FALSE(requests[0].HasHeader("Accept"));
}

TEST(ClientTest, StatusIsNotJudged) {
  HttpFake fake;
  fake.SetReply("/e", {500, R"({"code":0})"});
  absl::StatusOr<Response> response = Client().Do(Get(fake.Url("/e")));
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, R"({"code":0})");
}

TEST(ClientTest, RedirectsAreNotFollowed) {
  for (const int status : {301, 302, 303, 307, 308}) {
    HttpFake fake;
    fake.SetReply("/from", {status, "", {{"Location", "/to"}}});
    fake.SetReply("/to", {200, "{}"});
    const std::string url = fake.Url("/from");
    absl::StatusOr<Response> response = Client().Do(Get(url));
    ASSERT_FALSE(response.ok()) << status;
    EXPECT_EQ(response.status().message(), "GET \"" + url + "\": auto redirect is disabled");
    ASSERT_EQ(fake.Requests().size(), 1u);
    EXPECT_EQ(fake.Requests()[0].path, "/from");
  }
}

TEST(ClientTest, ConnectionRefusedIsAnError) {
  int port = 0;
  {
    HttpFake gone;
    port = gone.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  absl::StatusOr<Response> response = Client().Do(Get(url));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(std::string(response.status().message()), StartsWith("GET \"" + url + "\": "));
}

TEST(ClientTest, TimeoutBoundsTheWholeExchange) {
  HttpFake fake;
  fake.SetReply("/slow", {200, "{}", {}, std::chrono::milliseconds(1500)});
  Options options;
  options.timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  absl::StatusOr<Response> response = Client(options).Do(Get(fake.Url("/slow")));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(std::string(response.status().message()), HasSubstr("imed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST(ClientTest, CookiesAreKeptAndSentBack) {
  HttpFake fake;
  fake.SetReply("/login", {200, "{}", {{"Set-Cookie", "session=s1; Path=/"}}});
  fake.SetReply("/next", {200, "{}"});
  Client client;
  ASSERT_TRUE(client.Do(Get(fake.Url("/login"))).ok());
  // Another thread borrows another handle: the cookie store is the client's, not the handle's.
  std::thread([&] {
    Client* shared = &client;
    Request first = Get(fake.Url("/next"));
    Request second = first;
    std::thread([&] { ASSERT_TRUE(shared->Do(second).ok()); }).join();
    ASSERT_TRUE(shared->Do(first).ok());
  }).join();
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_FALSE(requests[0].HasHeader("Cookie"));
  EXPECT_EQ(requests[1].Header("Cookie"), "session=s1");
  EXPECT_EQ(requests[2].Header("Cookie"), "session=s1");
}

TEST(ClientTest, ConcurrentCallsShareTheClient) {
  HttpFake fake;
  fake.SetReply("/c", {200, R"({"code":0})", {{"Set-Cookie", "n=1; Path=/"}}});
  Client& client = Shared();
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const std::string query = "t=" + std::to_string(t) + "&i=" + std::to_string(i);
        absl::StatusOr<Response> response = client.Do(Get(fake.Url("/c?" + query)));
        if (!response.ok() || response->body != R"({"code":0})") ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake.Requests().size(), static_cast<size_t>(kThreads * kCallsPerThread));
}

// Peak resident memory of the process since the last ResetPeakMemory(), in bytes.
size_t PeakMemory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// False where the kernel does not let the process restart its peak.
bool ResetPeakMemory() {
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return clear_refs.good() && PeakMemory() > 0;
}

constexpr char kEnvelope[] = R"({"code":0})";
constexpr size_t kEnvelopeSize = sizeof kEnvelope - 1;

std::string TooLarge(const std::string& url) {
  return "GET \"" + url + "\": reply larger than 1048576 bytes";
}

struct ReplySize {
  const char* name;
  size_t padding;  // blanks after the envelope
  bool chunked;
  bool read;
};

void PrintTo(const ReplySize& size, std::ostream* out) { *out << size.name; }

class ReplyBoundTest : public ::testing::TestWithParam<ReplySize> {};

TEST_P(ReplyBoundTest, ReplyUpToTheBoundIsReadAndOneByteMoreFails) {
  const ReplySize& size = GetParam();
  HttpFake fake;
  fake.SetReply("/r", {200, kEnvelope, {}, {}, size.padding, size.chunked});
  const std::string url = fake.Url("/r");
  absl::StatusOr<Response> response = Client().Do(Get(url));
  if (size.read) {
    ASSERT_TRUE(response.ok()) << response.status();
    EXPECT_EQ(response->body.size(), kEnvelopeSize + size.padding);
  } else {
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.status().message(), TooLarge(url));
    EXPECT_TRUE(absl::IsResourceExhausted(response.status()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReplyBoundTest,
    ::testing::Values(ReplySize{"at_bound_length", kMaxReplyBytes - kEnvelopeSize, false, true},
                      ReplySize{"at_bound_chunked", kMaxReplyBytes - kEnvelopeSize, true, true},
                      ReplySize{"over_length", kMaxReplyBytes - kEnvelopeSize + 1, false, false},
                      ReplySize{"over_chunked", kMaxReplyBytes - kEnvelopeSize + 1, true, false}),
    [](const auto& info) { return info.param.name; });

// A 100 MB reply (an envelope followed by blanks, which would decode) is not read to its
// end: the client stops at the bound, or at the head when it announces the length.
TEST(ClientTest, HugeReplyFailsWithoutBeingRead) {
  constexpr size_t kHuge = 100'000'000;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    HttpFake fake;
    fake.SetReply("/huge", {200, kEnvelope, {}, {}, kHuge, chunked});
    const std::string url = fake.Url("/huge");
    const bool measured = ResetPeakMemory();
    const size_t before = PeakMemory();
    absl::StatusOr<Response> response = Client().Do(Get(url));
    EXPECT_FALSE(response.ok());
    EXPECT_EQ(response.status().message(), TooLarge(url));
    EXPECT_LT(fake.PaddedBytesSent(), kHuge / 4);
    if (measured) {
      EXPECT_LT(PeakMemory() - before, size_t{64} << 20);
    }
  }
}

// The fake drops the kept-alive connection under the POST after reading it whole.
TEST(ClientTest, PostWhoseConnectionDiesIsNotSentAgain) {
  DropFake fake;
  fake.DropOnReusedConnection("/p");
  Client client;
  ASSERT_TRUE(client.Do(Get(fake.Url("/warm"))).ok());
  Request post = Get(fake.Url("/p"));
  post.method = "POST";
  post.body = R"({"sso_id":1})";
  absl::StatusOr<Response> response = client.Do(post);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.status().message(),
            "POST \"" + post.url + "\": connection died before any reply");
  EXPECT_EQ(fake.Arrivals("/p"), 1);
  // The next call opens a connection of its own.
  EXPECT_TRUE(client.Do(post).ok());
  EXPECT_EQ(fake.Arrivals("/p"), 2);
}

// Every call meets a dying connection: the copy sent again leaves behind the kept-alive
// connection that the next call reuses, and that one dies too.
TEST(ClientTest, GetWhoseConnectionDiesIsSentOnceMoreEveryTime) {
  DropFake fake;
  fake.DropOnReusedConnection("/g");
  Client client;
  ASSERT_TRUE(client.Do(Get(fake.Url("/warm"))).ok());
  for (int call = 1; call <= 8; ++call) {
    absl::StatusOr<Response> response = client.Do(Get(fake.Url("/g")));
    ASSERT_TRUE(response.ok()) << "call " << call << ": " << response.status();
    EXPECT_EQ(response->body, R"({"code":0})");
    EXPECT_EQ(fake.Arrivals("/g"), 2 * call);
  }
}

// The copy sent again has only what is left of the call's time: here the first copy is
// dropped after 1 s and the second would be answered 1 s later, past the 1.5 s bound.
TEST(ClientTest, GetSentAgainStaysWithinTheTimeout) {
  DropFake fake;
  fake.DropOnReusedConnection("/g");
  Options options;
  options.timeout = std::chrono::milliseconds(1500);
  Client client(options);
  ASSERT_TRUE(client.Do(Get(fake.Url("/warm"))).ok());
  fake.HoldEachRequest(std::chrono::milliseconds(1000));
  absl::StatusOr<Response> response = client.Do(Get(fake.Url("/g")));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(std::string(response.status().message()), HasSubstr("imed out"));
  EXPECT_EQ(fake.Arrivals("/g"), 2);
}

TEST(ClientTest, UnsupportedSchemeIsAnError) {
  absl::StatusOr<Response> response = Client().Do(Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(response.ok());
  EXPECT_THAT(std::string(response.status().message()), StartsWith("GET \"ftp://127.0.0.1/x\": "));
  EXPECT_THAT(std::string(response.status().message()), Not(EndsWith(": ")));
}

}  // namespace
}  // namespace tavrin::httpclient
