// The five outside calls against recording fakes of the three services.
#include "repositorires/outside_calls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <thread>

#include "common/config/config.hpp"
#include "platform/json/decode.hpp"
#include "repositorires/common/sign.hpp"
#include "support/http_fake/drop_fake.hpp"
#include "support/http_fake/http_fake.hpp"

namespace tavrin::repositorires {
namespace {

using tavrin::testing::DropFake;
using tavrin::testing::FakeReply;
using tavrin::testing::HttpFake;
using tavrin::testing::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

constexpr int64_t kNow = 1700000000;
int64_t FixedClock() { return kNow; }

constexpr char kAppKey[] = "key-1";
constexpr char kSecret[] = "secret-1";

void LoadConfig(const std::string& yaml) {
  const std::string path = ::testing::TempDir() + "outside_calls_test.yaml";
  std::ofstream(path) << yaml;
  ASSERT_TRUE(config::Config().LoadConfig(path).ok());
}

std::string ConfigFor(const std::string& base, const std::string& sign_tail = "?sign=") {
  return "api:\n"
         "  education:\n"
         "    outline: " +
         base +
         "/edu/outline\n"
         "    automatic: " +
         base +
         "/edu/automatic\n"
         "  pellum:\n"
         "    findEduPack: " +
         base + "/pellum/find" + sign_tail +
         "\n"
         "    addStudent: " +
         base + "/pellum/add" + sign_tail +
         "\n"
         "  sso:\n"
         "    getUserById: " +
         base +
         "/sso/users?src=tavrin\n"
         "pellum:\n"
         "  appKey: " +
         std::string(kAppKey) +
         "\n"
         "  appID: " +
         std::string(kSecret) + "\n";
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// Decodes a form query ("+" is a space) into its pairs, in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(const std::string& query) {
  const auto decode = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() + 0 && i + 2 <= text.size() - 1) {
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  while (start <= query.size()) {
    const size_t end = std::min(query.find('&', start), query.size());
    const std::string_view pair(query.data() + start, end - start);
    const size_t equals = pair.find('=');
    pairs.emplace_back(decode(pair.substr(0, equals)),
                       equals == std::string_view::npos ? "" : decode(pair.substr(equals + 1)));
    start = end + 1;
  }
  return pairs;
}

// The platform's check: MD5 over the values of every parameter but `sign`, in byte order of
// their names, followed by the secret.
void ExpectValidSignature(const RecordedRequest& request) {
  std::map<std::string, std::string> signed_params;
  std::string sign;
  for (auto& [name, value] : ParseQuery(request.query)) {
    if (name == "sign") {
      sign = value;
    } else {
      signed_params[name] = value;
    }
  }
  std::string text;
  for (const auto& entry : signed_params) text += entry.second;
  EXPECT_EQ(sign, Md5Hex(text + kSecret)) << request.query;
}

class OutsideCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { LoadConfig(ConfigFor(fake_.Url())); }

  RecordedRequest OnlyRequest() {
    const auto requests = fake_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests[0];
  }

  void ExpectCommonHeaders(const RecordedRequest& request) {
    EXPECT_EQ(request.Header("User-Agent"), "olvane client");
    EXPECT_FALSE(request.HasHeader("Accept"));
  }

  HttpFake fake_;
};

TEST_F(OutsideCallsTest, GetEduOutlineSendsJoinedCodesAndReturnsTheEnvelope) {
  fake_.SetReply("/edu/outline", {200, R"({"code":0,"message":"ok","data":{"K1":["11","12"]}})"});
  absl::StatusOr<getTemplateResponse> reply = getEduOutline({"K1", "K 2|x"});
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(reply->Message, "ok");
  EXPECT_EQ(reply->Data["K1"][1], "12");
  const RecordedRequest request = OnlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/edu/outline");
  EXPECT_EQ(request.query, "kh_size_coding=K1%7CK+2%7Cx");
  EXPECT_EQ(request.body, "");
  ExpectCommonHeaders(request);
}

TEST_F(OutsideCallsTest, GetEduOutlineWithNoCodesSendsAnEmptyValue) {
  fake_.SetReply("/edu/outline", {200, R"({"code":0})"});
  ASSERT_TRUE(getEduOutline({}).ok());
  EXPECT_EQ(OnlyRequest().query, "kh_size_coding=");
}

TEST_F(OutsideCallsTest, FindEduPackIsSignedAfterTheConfiguredAddress) {
  fake_.SetReply("/pellum/find", {200, R"({"retcode":0,"data":{"11":900}})"});
  absl::StatusOr<getPellumClassResponse> reply = findEduPack({"11", "x y"}, &FixedClock);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(reply->Data["11"].get<double>(), 900.0);
  const RecordedRequest request = OnlyRequest();
  const std::string sign = Md5Hex(std::string(kAppKey) + "[11,x y]" + "1700000000" + kSecret);
  EXPECT_EQ(request.path, "/pellum/find");
  EXPECT_EQ(request.query,
            "sign=" + sign + "&appid=key-1&template_id=%5B11%2Cx+y%5D&timestamp=1700000000");
  ExpectValidSignature(request);
  ExpectCommonHeaders(request);
}

TEST_F(OutsideCallsTest, FindEduPackWithNoTemplatesSignsTheBracketsAlone) {
  fake_.SetReply("/pellum/find", {200, R"({"retcode":0})"});
  ASSERT_TRUE(findEduPack({}, &FixedClock).ok());
  const RecordedRequest request = OnlyRequest();
  EXPECT_THAT(request.query, EndsWith("&appid=key-1&template_id=%5B%5D&timestamp=1700000000"));
  ExpectValidSignature(request);
}

TEST_F(OutsideCallsTest, SignatureWithoutSeparatorWhenTheAddressEndsInPath) {
  LoadConfig(ConfigFor(fake_.Url(), "/"));
  fake_.SetReply("/pellum/find/" + Md5Hex(std::string(kAppKey) + "[]" + "1700000000" + kSecret),
                 {200, R"({"retcode":0})"});
  absl::StatusOr<getPellumClassResponse> reply = findEduPack({}, &FixedClock);
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(OnlyRequest().query, "appid=key-1&template_id=%5B%5D&timestamp=1700000000");
}

TEST_F(OutsideCallsTest, CreateEduDefaultClassPostsTheSortedBody) {
  fake_.SetReply("/edu/automatic", {200, R"({"code":0})"});
  Order order;
  order.SsoId = 10086;
  order.OrderSn = "SN<1>";
  order.SkuId = "sku";
  order.GoodsName = "Go & C";
  order.GoodsId = "spu";
  order.SellGoodsCoding = "SG";
  order.Source = 300;
  order.KhSizeCoding = {"not sent"};
  order.CreatedBy = "not sent";
  const std::vector<classInfo> classes{{10086, "K1", 5, 11, 900, 1700000000, "sku", 44, "E7"}};
  absl::StatusOr<bool> done = createEduDefaultClass(order, classes);
  ASSERT_TRUE(done.ok()) << done.status();
  EXPECT_TRUE(*done);
  const RecordedRequest request = OnlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/edu/automatic");
  EXPECT_EQ(request.query, "");
  EXPECT_EQ(request.Header("Content-Type"), "application/json; charset=utf-8");
  ExpectCommonHeaders(request);
  EXPECT_EQ(request.body,
            R"({"class_info":"[{\"sso_id\":10086,\"kh_size_coding\":\"K1\",\"open_course_id\":5,)"
            R"(\"template_id\":11,\"class_id\":900,\"created_at\":1700000000,\"sku_id\":\"sku\",)"
            R"(\"type\":44,\"operator\":\"E7\"}]","goods_id":"spu","goods_name":"Go \u0026 C",)"
            R"("order_sn":"SN\u003c1\u003e","sell_goods_coding":"SG","sku_id":"sku",)"
            R"("source":300,"sso_id":10086})");
}

TEST_F(OutsideCallsTest, CreateEduDefaultClassWithNoClassesSendsAnEmptyList) {
  fake_.SetReply("/edu/automatic", {200, R"({"code":0})"});
  ASSERT_TRUE(createEduDefaultClass(Order{}, {}).ok());
  EXPECT_EQ(OnlyRequest().body, R"({"class_info":"[]","goods_id":"","goods_name":"","order_sn":"",)"
                                R"("sell_goods_coding":"","sku_id":"","source":0,"sso_id":0})");
}

TEST_F(OutsideCallsTest, AddPellumStudentSignsTheJsonTextNotItsEncoding) {
  fake_.SetReply("/pellum/add", {200, R"({"retcode":0})"});
  const std::vector<pellumClassInfo> entries{{900, "A & B", "138", 10086}, {}};
  absl::StatusOr<bool> done = addPellumStudent(entries, &FixedClock);
  ASSERT_TRUE(done.ok()) << done.status();
  const RecordedRequest request = OnlyRequest();
  const std::string user_info =
      R"([{"package_id":900,"username":"A \u0026 B","phone":"138","sso_id":10086},)"
      R"({"package_id":0,"username":"","phone":"","sso_id":0}])";
  const auto pairs = ParseQuery(request.query);
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].first, "sign");
  EXPECT_EQ(pairs[0].second, Md5Hex(kAppKey + std::string("1700000000") + user_info + kSecret));
  EXPECT_EQ(pairs[1], std::make_pair(std::string("appid"), std::string(kAppKey)));
  EXPECT_EQ(pairs[2], std::make_pair(std::string("timestamp"), std::string("1700000000")));
  EXPECT_EQ(pairs[3], std::make_pair(std::string("user_info"), user_info));
  EXPECT_THAT(request.query, ::testing::HasSubstr("%22A+%5Cu0026+B%22"));
  ExpectValidSignature(request);
}

TEST_F(OutsideCallsTest, GetSsoUserKeepsTheConfiguredQuery) {
  fake_.SetReply("/sso/users", {200, R"({"code":0,"data":{"10086":{"real_name":"Ann"}}})"});
  absl::StatusOr<getSsoUserResponse> reply = getSsoUser({10086, -1});
  ASSERT_TRUE(reply.ok()) << reply.status();
  EXPECT_EQ(reply->Data["10086"]["real_name"], "Ann");
  const RecordedRequest request = OnlyRequest();
  EXPECT_EQ(request.path, "/sso/users");
  EXPECT_EQ(request.query, "src=tavrin&user_ids=%5B10086%2C-1%5D");
  ExpectCommonHeaders(request);
}

// How each envelope is judged: the HTTP status never matters, the decoded code does.
struct Judgement {
  const char* name;
  FakeReply reply;
  bool ok;
  const char* error;  // the exact text, or its start when it ends in ": "
};

class EnvelopeJudgementTest : public OutsideCallsTest,
                              public ::testing::WithParamInterface<Judgement> {
 protected:
  void ExpectJudgement(const absl::Status& status) {
    const Judgement& j = GetParam();
    ASSERT_EQ(status.ok(), j.ok) << status;
    if (j.ok) return;
    const std::string error(j.error);
    // Decoder texts carry detail; only their start is pinned. Refusals are exact.
    if (error.starts_with("json:") || error.starts_with("unexpected")) {
      EXPECT_THAT(std::string(status.message()), StartsWith(error));
    } else {
      EXPECT_EQ(status.message(), error);
    }
  }
};

TEST_P(EnvelopeJudgementTest, AllFiveCalls) {
  // %code% stands for the envelope's code key: "code", or "retcode" on the class-package
  // platform; %CODE% for the same in capitals.
  const auto with_key = [](std::string body, const std::string& key) {
    std::string upper = key;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    for (const auto& [mark, value] : {std::pair{"%code%", key}, std::pair{"%CODE%", upper}}) {
      if (const size_t at = body.find(mark); at != std::string::npos) body.replace(at, 6, value);
    }
    return body;
  };
  FakeReply reply = GetParam().reply;
  const std::string body = reply.body;
  reply.body = with_key(body, "code");
  fake_.SetReply("/edu/outline", reply);
  fake_.SetReply("/edu/automatic", reply);
  fake_.SetReply("/sso/users", reply);
  reply.body = with_key(body, "retcode");
  fake_.SetReply("/pellum/find", reply);
  fake_.SetReply("/pellum/add", reply);
  ExpectJudgement(getEduOutline({"K1"}).status());
  ExpectJudgement(findEduPack({"1"}).status());
  ExpectJudgement(createEduDefaultClass(Order{}, {}).status());
  ExpectJudgement(addPellumStudent({}).status());
  ExpectJudgement(getSsoUser({1}).status());
  EXPECT_EQ(fake_.Requests().size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, EnvelopeJudgementTest,
    ::testing::Values(
        Judgement{"code_zero", {200, R"({"%code%":0,"message":"fine"})"}, true, ""},
        Judgement{"status_500_code_zero", {500, R"({"%code%":0})"}, true, ""},
        Judgement{"code_absent", {200, R"({"message":"x"})"}, true, ""},
        Judgement{"code_null", {200, R"({"%code%":null})"}, true, ""},
        Judgement{"null_body", {200, "null"}, true, ""},
        Judgement{"refused",
                  {200, R"({"%code%":7,"message":"no such course"})"},
                  false,
                  "no such course"},
        Judgement{"refused_empty_message", {200, R"({"%code%":7})"}, false, ""},
        Judgement{"refused_case_insensitive", {200, R"({"%CODE%":1,"Message":"m"})"}, false, "m"},
        Judgement{"html_page",
                  {200, "<html><body>ok</body></html>", {{"Content-Type", "text/html"}}},
                  false,
                  "json: syntax error at byte 1: "},
        Judgement{"code_as_text", {200, R"({"%code%":"0"})"}, false, "json: cannot decode string "},
        Judgement{
            "code_negative", {200, R"({"%code%":-1})"}, false, "json: cannot decode number -1 "},
        Judgement{"empty_body", {200, ""}, false, "unexpected end of JSON input"},
        Judgement{"top_level_array", {200, "[]"}, false, "json: cannot decode array into value "}),
    [](const auto& info) { return info.param.name; });

TEST_F(OutsideCallsTest, RedirectFailsAndTheTargetIsNeverContacted) {
  const FakeReply redirect{302, "", {{"Location", "/elsewhere"}}};
  for (const char* path : {"/edu/outline", "/edu/automatic", "/pellum/find", "/pellum/add"}) {
    fake_.SetReply(path, redirect);
  }
  fake_.SetReply("/sso/users", redirect);
  fake_.SetReply("/elsewhere", {200, R"({"code":0,"retcode":0})"});
  for (const absl::Status& status :
       {getEduOutline({}).status(), findEduPack({}).status(),
        createEduDefaultClass(Order{}, {}).status(), addPellumStudent({}).status()}) {
    EXPECT_THAT(std::string(status.message()), EndsWith("auto redirect is disabled"));
  }
  EXPECT_EQ(std::string(getSsoUser({1}).status().message()), platform::json::kUnexpectedEnd);
  for (const RecordedRequest& request : fake_.Requests()) EXPECT_NE(request.path, "/elsewhere");
}

// The envelope followed by blanks would decode; past the client's bound it is not read.
TEST_F(OutsideCallsTest, ReplyLargerThanTheBoundFailsEveryCallNamingTheSize) {
  for (const char* path :
       {"/edu/outline", "/edu/automatic", "/pellum/find", "/pellum/add", "/sso/users"}) {
    fake_.SetReply(path, {200, R"({"code":0,"retcode":0})", {}, {}, size_t{2} << 20});
  }
  const auto expect_too_large = [](const absl::Status& status, const std::string& call) {
    EXPECT_THAT(std::string(status.message()), StartsWith(call));
    EXPECT_THAT(std::string(status.message()), EndsWith("\": reply larger than 1048576 bytes"));
  };
  expect_too_large(getEduOutline({}).status(), "GET \"" + fake_.Url("/edu/outline?"));
  expect_too_large(findEduPack({}).status(), "GET \"" + fake_.Url("/pellum/find?"));
  expect_too_large(createEduDefaultClass(Order{}, {}).status(),
                   "POST \"" + fake_.Url("/edu/automatic\""));
  expect_too_large(addPellumStudent({}).status(), "GET \"" + fake_.Url("/pellum/add?"));
  expect_too_large(getSsoUser({1}).status(), "GET \"" + fake_.Url("/sso/users?"));
}

TEST(OutsideCallsUnreachableTest, SsoFailsWithEmptyInputOthersWithTheConnectionError) {
  std::string base;
  {
    HttpFake gone;
    base = gone.Url();
  }
  LoadConfig(ConfigFor(base));
  EXPECT_EQ(std::string(getSsoUser({1}).status().message()), platform::json::kUnexpectedEnd);
  for (const absl::Status& status :
       {getEduOutline({}).status(), findEduPack({}).status(), addPellumStudent({}).status()}) {
    EXPECT_THAT(std::string(status.message()), StartsWith("GET \"" + base + "/"));
  }
  EXPECT_THAT(std::string(createEduDefaultClass(Order{}, {}).status().message()),
              StartsWith("POST \"" + base + "/edu/automatic\": "));
}

// The education service creates classes on the POST: a kept-alive connection that dies
// under it fails the call, and the service has seen the request once.
TEST(OutsideCallsDyingConnectionTest, DefaultClassesArePostedOnce) {
  DropFake fake;
  fake.DropOnReusedConnection("/edu/automatic");
  LoadConfig(ConfigFor(fake.Url("")));
  ASSERT_TRUE(getEduOutline({}).ok());  // leaves the connection the POST reuses
  EXPECT_EQ(createEduDefaultClass(Order{}, {}).status().message(),
            "POST \"" + fake.Url("/edu/automatic") + "\": connection died before any reply");
  EXPECT_EQ(fake.Arrivals("/edu/automatic"), 1);
}

TEST(OutsideCallsUnreachableTest, AddressThatIsNoUrlFailsEveryCall) {
  LoadConfig(ConfigFor("not a url"));
  for (const absl::Status& status : {getEduOutline({}).status(), findEduPack({}).status(),
                                     createEduDefaultClass(Order{}, {}).status(),
                                     addPellumStudent({}).status(), getSsoUser({1}).status()}) {
    EXPECT_THAT(std::string(status.message()), StartsWith("parse \"not a url"));
  }
}

TEST_F(OutsideCallsTest, ConcurrentCallsFromSeveralThreads) {
  fake_.SetReply("/edu/outline", {200, R"({"code":0,"data":{"K":["1"]}})"});
  fake_.SetReply("/pellum/find", {200, R"({"retcode":0})"});
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!getEduOutline({"K"}).ok() || !findEduPack({"1"}).ok()) ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake_.Requests().size(), 240u);
}

// A missing setting stops the process when the call needs it.
struct MissingSetting {
  const char* name;
  const char* yaml;
  const char* line;
};

class MissingSettingTest : public ::testing::TestWithParam<MissingSetting> {};

TEST_P(MissingSettingTest, StopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string yaml = GetParam().yaml;
  const std::string line = GetParam().line;
  const std::string pattern = "^[0-9/]{10} [0-9:]{8} " + line + "\n$";
  EXPECT_EXIT(
      {
        LoadConfig(yaml);
        if (line.starts_with("api.education.outline")) (void)getEduOutline({});
        if (line.starts_with("api.pellum.findEduPack")) (void)findEduPack({});
        if (line.starts_with("api.education.automatic")) (void)createEduDefaultClass({}, {});
        if (line.starts_with("api.pellum.addStudent")) (void)addPellumStudent({});
        if (line.starts_with("api.sso.getUserById")) (void)getSsoUser({1});
        if (line.starts_with("pellum.")) (void)findEduPack({});
        std::exit(0);
      },
      ::testing::ExitedWithCode(1), pattern);
}

constexpr char kAllButPellum[] = "api:\n  pellum:\n    findEduPack: http://127.0.0.1:1/f?sign=\n";

INSTANTIATE_TEST_SUITE_P(
    Settings, MissingSettingTest,
    ::testing::Values(
        MissingSetting{"outline", "api: {}\n", "api.education.outline config not found"},
        MissingSetting{"find", "pellum: {appKey: k, appID: s}\n",
                       "api.pellum.findEduPack config not found"},
        MissingSetting{"automatic", "api:\n  education:\n    automatic: [1]\n",
                       "api.education.automatic config not found"},
        MissingSetting{"add", "x: 1\n", "api.pellum.addStudent config not found"},
        MissingSetting{"sso", "api:\n  sso: {}\n", "api.sso.getUserById config not found"},
        MissingSetting{"app_key", kAllButPellum, "pellum.appKey config not found"},
        MissingSetting{"app_id",
                       "api:\n  pellum:\n    findEduPack: http://127.0.0.1:1/f?sign=\n"
                       "pellum:\n  appKey: k\n",
                       "pellum.appID config not found"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavrin::repositorires
