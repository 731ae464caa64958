// The shipped monitoring files against a real Prometheus: it scrapes a consumeOrder handling
// orders and two serve processes answering calls (one of them without its database), probes
// their /readyz through the blackbox exporter as docs/monitoring/prometheus.yaml says, and
// loads docs/monitoring/alerts.yaml. Every expression of the rules and of dashboard.json must
// parse and return series; an alert's condition is also asked without its threshold, and
// every metric selector on its own, so that a metric or label renamed in the code, which
// leaves an expression merely empty, fails here.
#include <gmock/gmock.h>
#include <httplib.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "../consume_order/consume_order_fixture.hpp"
#include "service_def/usercourse/usercourse.grpc.pb.h"

namespace tavrin::consume_order::testing {
namespace {

using tavrin::testing::FreePort;
using tavrin::testing::ServeConfig;
using tavrin::testing::ServeProcess;
using tavrin::testing::WaitForServing;

const std::string kMonitoring = std::string(TAVRIN_SOURCE_DIR) + "/docs/monitoring/";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// One query the running Prometheus must answer: with at least one series, or (an alert's
// whole condition, silent in a healthy run) at least without an error.
struct Check {
  std::string what;
  std::string query;
  bool series = true;
};

// Metric names of the project, the process collector, the blackbox exporter and
// Prometheus itself, with their label matchers when written: `name` or `name{...}`.
std::vector<std::string> Selectors(const std::string& expr) {
  static const std::regex kToken(R"(\{[^}]*\}|[A-Za-z_:][A-Za-z0-9_:]*)");
  static const std::regex kMetric(R"(^(tavrin[_:].*|process_.*|probe_.*|up)$)");
  std::vector<std::string> selectors;
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), kToken);
       it != std::sregex_iterator(); ++it) {
    const std::string token = it->str();
    if (token.front() == '{') continue;  // matchers: their values are no names
    if (!std::regex_match(token, kMetric)) continue;
    std::string selector = token;
    const size_t end = static_cast<size_t>(it->position() + it->length());
    if (end < expr.size() && expr[end] == '{')
      selector += expr.substr(end, expr.find('}', end) - end + 1);
    selectors.push_back(selector);
  }
  return selectors;
}

// The parts of an alert's condition joined by and/or/unless, each without a trailing
// comparison with a number: what the alert looks at, present in a healthy run too.
std::vector<std::string> Observed(const std::string& condition) {
  static const std::regex kJoin(R"(\s+(?:and|or|unless)\s+)");
  static const std::regex kThreshold(R"(^\s*([\s\S]*?)\s*(?:==|!=|>=|<=|>|<)\s*[-+0-9.eE]+\s*$)");
  std::vector<std::string> parts;
  for (auto it = std::sregex_token_iterator(condition.begin(), condition.end(), kJoin, -1);
       it != std::sregex_token_iterator(); ++it) {
    std::smatch match;
    const std::string part = *it;
    parts.push_back(std::regex_match(part, match, kThreshold) ? match[1].str() : part);
  }
  return parts;
}

void AddSelectors(const std::string& what, const std::string& expr, std::vector<Check>& checks) {
  for (const std::string& selector : Selectors(expr)) {
    checks.push_back({what + ", selector", selector});
  }
}

// Every recorded series and every alert of alerts.yaml.
std::vector<Check> RuleChecks(const YAML::Node& rules) {
  std::vector<Check> checks;
  for (const YAML::Node& group : rules["groups"]) {
    for (const YAML::Node& rule : group["rules"]) {
      const std::string expr = rule["expr"].as<std::string>();
      if (rule["record"]) {
        const std::string name = rule["record"].as<std::string>();
        checks.push_back({"recorded " + name, expr});
        checks.push_back({"recorded " + name + ", as stored", name});
      } else {
        const std::string name = "alert " + rule["alert"].as<std::string>();
        checks.push_back({name + ", whole condition", expr, false});
        for (const std::string& part : Observed(expr)) checks.push_back({name, part});
      }
      AddSelectors(rule[rule["record"] ? "record" : "alert"].as<std::string>(), expr, checks);
    }
  }
  return checks;
}

// Grafana's variables as one choice of the operator's: the job of the example scrape
// configuration, every instance.
std::string WithVariables(std::string expr) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"$__rate_interval", "1m"}, {"$instance", ".*"}, {"$job", "tavrin"}}) {
    for (size_t at = expr.find(name); at != std::string::npos; at = expr.find(name, at)) {
      expr.replace(at, name.size(), value);
    }
  }
  return expr;
}

// Every panel's queries and every variable's label_values() selector.
std::vector<Check> DashboardChecks(const nlohmann::json& dashboard) {
  std::vector<Check> checks;
  for (const auto& panel : dashboard.at("panels")) {
    for (const auto& target : panel.value("targets", nlohmann::json::array())) {
      const std::string expr = WithVariables(target.at("expr"));
      const std::string what = "panel \"" + panel.at("title").get<std::string>() + "\"";
      checks.push_back({what, expr});
      AddSelectors(what, expr, checks);
    }
  }
  static const std::regex kLabelValues(R"(^label_values\((.*),\s*\w+\)$)");
  for (const auto& variable : dashboard.at("templating").at("list")) {
    if (variable.at("type") != "query") continue;
    std::smatch match;
    const std::string definition = WithVariables(variable.at("definition"));
    if (!std::regex_match(definition, match, kLabelValues)) {
      ADD_FAILURE() << "variable " << variable.at("name") << ": " << definition;
      continue;
    }
    checks.push_back({"variable " + variable.at("name").get<std::string>(), match[1]});
  }
  return checks;
}

// The example scrape configuration, pointed at this test's processes and blackbox
// exporter, with short intervals and the rules of this tree.
std::string PrometheusConfig(const std::vector<std::string>& targets, int blackbox) {
  YAML::Node config = YAML::LoadFile(kMonitoring + "prometheus.yaml");
  config["global"]["scrape_interval"] = "1s";
  config["global"]["scrape_timeout"] = "1s";
  config["global"]["evaluation_interval"] = "1s";
  config["rule_files"] = std::vector<std::string>{kMonitoring + "alerts.yaml"};
  for (YAML::Node job : config["scrape_configs"]) {
    job["static_configs"][0]["targets"] = targets;
    for (YAML::Node relabel : job["relabel_configs"]) {
      if (relabel["target_label"].as<std::string>() == "__address__") {
        relabel["replacement"] = Loopback(blackbox);
      }
    }
  }
  YAML::Emitter out;
  out << config;
  return out.c_str();
}

// A running Prometheus, asked over its HTTP API.
class Prometheus {
 public:
  Prometheus(const std::vector<std::string>& targets, int blackbox)
      : port_(FreePort()),
        process_(PrometheusConfig(targets, blackbox),
                 {"--config.file", "{config}", "--storage.tsdb.path=" + DataDir(),
                  "--web.listen-address=" + Loopback(port_), "--log.level=warn"},
                 TAVRIN_PROMETHEUS),
        client_("127.0.0.1", port_) {}
  ~Prometheus() { std::filesystem::remove_all(DataDir()); }

  bool Ready() {
    return Eventually([&] {
             auto answer = client_.Get("/-/ready");
             return (answer && answer->status == 200) || !process_.Running();
           }) &&
           process_.Running();
  }
  std::string Stderr() const { return process_.Stderr(); }

  // The answer's JSON; "status" is "success" or "error". A query is posted as a form,
  // so that no expression needs escaping in the path.
  nlohmann::json Query(const std::string& query) {
    return Json(client_.Post("/api/v1/query", httplib::Params{{"query", query}}));
  }
  nlohmann::json Rules() { return Json(client_.Get("/api/v1/rules")); }

  // An empty text when the check's query is answered as it needs, else why not.
  std::string Failure(const Check& check) {
    const nlohmann::json answer = Query(check.query);
    if (answer.value("status", "") != "success") return answer.dump();
    if (check.series && answer["data"]["result"].empty()) return "no series";
    return "";
  }

  // Rules whose last evaluation failed or that have not been evaluated yet.
  std::vector<std::string> RulesNotOk() {
    std::vector<std::string> failing;
    const nlohmann::json answer = Rules();
    if (answer.value("status", "") != "success") return {answer.dump()};
    for (const auto& group : answer["data"]["groups"]) {
      for (const auto& rule : group["rules"]) {
        if (rule["health"] != "ok") failing.push_back(rule.dump());
      }
    }
    return failing;
  }

 private:
  static nlohmann::json Json(const httplib::Result& answer) {
    if (!answer) return {{"status", "error"}, {"error", "no answer"}};
    nlohmann::json json = nlohmann::json::parse(answer->body, nullptr, false);
    if (json.is_discarded()) return {{"status", "error"}, {"error", answer->body}};
    return json;
  }
  std::string DataDir() const {
    return ::testing::TempDir() + "prometheus-" + std::to_string(port_);
  }

  int port_;
  ServeProcess process_;
  httplib::Client client_;
};

// Calls every method of the service once.
void CallEveryMethod(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = usercourse::UserCourseService::NewStub(channel);
  {
    grpc::ClientContext context;
    usercourse::AddUserCourseResponse response;
    (void)stub->AddUserCourse(&context, {}, &response);
  }
  {
    grpc::ClientContext context;
    usercourse::GetUserCourseResponse response;
    (void)stub->GetUserCourse(&context, {}, &response);
  }
  {
    grpc::ClientContext context;
    usercourse::GetUserCourseBySsoIdResponse response;
    (void)stub->GetUserCourseBySsoId(&context, {}, &response);
  }
}

class MonitoringTest : public ConsumeOrderTest {
 protected:
  static void SetUpTestSuite() { SetUpWorld("monitoring"); }
};

TEST(MonitoringExpressionsTest, AlertsAreAskedWithoutThresholdAndBySelector) {
  EXPECT_THAT(Observed(R"(sum by (job) (rate(a_total{x="1"}[5m])) > 0.05)"),
              ::testing::ElementsAre(R"(sum by (job) (rate(a_total{x="1"}[5m])))"));
  EXPECT_THAT(Observed("sum(x) == 0 and sum(y) > 0"), ::testing::ElementsAre("sum(x)", "sum(y)"));
  EXPECT_THAT(Observed("up{job=\"a\"} == 0"), ::testing::ElementsAre("up{job=\"a\"}"));
  EXPECT_THAT(
      Selectors(R"(histogram_quantile(0.99, sum by (le, job) (tavrin:a:rate5m{job=~"tavrin"}))
                         / ignoring (code) group_left sum(rate(tavrin_b_total[1m])) + up)"),
      ::testing::ElementsAre(R"(tavrin:a:rate5m{job=~"tavrin"})", "tavrin_b_total", "up"));
}

TEST_F(MonitoringTest, PrometheusEvaluatesEveryRuleAndPanelOnBothModes) {
  // consumeOrder: an order given up at the class-package lookup on its last delivery, then
  // orders that are finished.
  const int consumeAdmin = FreePort();
  FailCall(kFindPath, "package service down");
  Publish(OrderBody("SN-F"), 2);
  Start({.adminAddress = Loopback(consumeAdmin)});
  ASSERT_TRUE(WaitForAnswers(1));
  SetDefaultReplies();
  for (const char* sn : {"SN-1", "SN-2"}) Publish(OrderBody(sn));
  ASSERT_TRUE(WaitForAnswers(3));

  // serve: one replica on the test database, one whose database nobody listens on
  // (UNAVAILABLE answers, /readyz 503).
  const int serveAdmin = FreePort();
  const int brokenAdmin = FreePort();
  const std::string serveAddress = Loopback(FreePort());
  const std::string brokenAddress = Loopback(FreePort());
  const std::string deadDsn = "tavrin:pw@tcp(" + Loopback(FreePort()) + ")/tavrin";
  const auto withAdmin = [](std::string config, int admin) {
    return config + "admin:\n  address: \"" + Loopback(admin) + "\"\n";
  };
  ServeProcess serve(
      withAdmin(ServeConfig(serveAddress, Db().MasterDsn(), Db().SlaveDsn()), serveAdmin),
      {"serve", "-c", "{config}"});
  ServeProcess broken(withAdmin(ServeConfig(brokenAddress, deadDsn, deadDsn), brokenAdmin),
                      {"serve", "-c", "{config}"});
  for (auto [address, process] : {std::pair{serveAddress, &serve}, {brokenAddress, &broken}}) {
    auto channel = WaitForServing(address, *process, 20s);
    ASSERT_TRUE(channel) << process->Stderr();
    CallEveryMethod(channel);
  }

  const int blackboxPort = FreePort();
  ServeProcess blackbox(
      "modules:\n  http_2xx:\n    prober: http\n",
      {"--config.file", "{config}", "--web.listen-address=" + Loopback(blackboxPort)},
      TAVRIN_BLACKBOX_EXPORTER);
  Prometheus prometheus({Loopback(consumeAdmin), Loopback(serveAdmin), Loopback(brokenAdmin)},
                        blackboxPort);
  ASSERT_TRUE(prometheus.Ready()) << prometheus.Stderr();

  std::vector<Check> checks = RuleChecks(YAML::LoadFile(kMonitoring + "alerts.yaml"));
  const std::vector<Check> panels =
      DashboardChecks(nlohmann::json::parse(ReadFile(kMonitoring + "dashboard.json")));
  ASSERT_FALSE(panels.empty());
  checks.insert(checks.end(), panels.begin(), panels.end());

  // Until two scrapes and evaluations have passed, rates and recorded series are missing.
  std::map<std::string, std::string> failing;
  std::vector<std::string> rulesNotOk;
  const bool all = Eventually([&] {
    failing.clear();
    for (const Check& check : checks) {
      if (std::string why = prometheus.Failure(check); !why.empty()) {
        failing[check.what + ": " + check.query] = why;
      }
    }
    rulesNotOk = prometheus.RulesNotOk();
    if (failing.empty() && rulesNotOk.empty()) return true;
    std::this_thread::sleep_for(200ms);  // a round asks a hundred queries: ask less often
    return false;
  });
  for (const auto& [check, why] : failing) ADD_FAILURE() << check << "\n  " << why;
  for (const auto& rule : rulesNotOk) ADD_FAILURE() << "rule not evaluated cleanly: " << rule;
  EXPECT_TRUE(all) << prometheus.Stderr();

  // The probe tells the ready replica from the one without its database.
  const nlohmann::json ready = prometheus.Query(R"(probe_success{job="tavrin-ready"})");
  std::map<std::string, std::string> byInstance;
  for (const auto& series : ready["data"]["result"]) {
    byInstance[series["metric"]["instance"]] = series["value"][1];
  }
  EXPECT_EQ(byInstance, (std::map<std::string, std::string>{{Loopback(consumeAdmin), "1"},
                                                            {Loopback(serveAdmin), "1"},
                                                            {Loopback(brokenAdmin), "0"}}));
}

}  // namespace
}  // namespace tavrin::consume_order::testing
