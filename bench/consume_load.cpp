// consume_load: orders per second through the whole `tavrin consumeOrder` mode, against the
// database floor: the same statements per order sent straight through Connector/C by the
// same number of workers, on the same server, in the same run.
//
//   eval "$(scripts/testdb.sh start /tmp/bench-db 34999)"
//   consume_load [--orders=2000] [--consumers=1,4,16]
//
// The outside services are a recording HTTP fake answering at once, nsqd and nsqlookupd
// the test broker, all in this process. Each order has two course codes: per order the
// service takes the order lock, counts, inserts the log row and two grants in a
// transaction, marks the log row and releases the lock, and makes five HTTP calls and one
// publication.
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "support/http_fake/http_fake.hpp"
#include "support/nsq_broker/broker.hpp"
#include "support/serve_process/serve_process.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testdb::TestDb;

constexpr char kLockSql[] = "SELECT GET_LOCK(?, ?)";
constexpr char kCountSql[] =
    "SELECT count(*) FROM `user_course` WHERE (sso_id = ?) AND (order_sn = ?)";
constexpr char kInsertLogSql[] =
    "INSERT INTO `user_course_log` (`sso_id`,`kh_size_coding`,`order_sn`,`type`,`source`,"
    "`start_time`,`end_time`,`sku_id`,`goods_id`,`goods_name`,`sell_goods_coding`,`is_success`,"
    "`order_created_at`,`created_by`,`created_at`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
constexpr char kInsertGrantSql[] =
    "INSERT INTO `user_course` (`sso_id`,`kh_size_coding`,`order_sn`,`type`,`source`,"
    "`start_time`,`end_time`,`sku_id`,`sell_goods_coding`,`created_by`,`created_at`) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?)";
constexpr char kMarkSql[] = "UPDATE `user_course_log` SET `is_success` = ? WHERE `id` = ?";
constexpr char kUnlockSql[] = "SELECT RELEASE_LOCK(?)";

struct Options {
  int orders = 2000;
  std::vector<int> consumers = {1, 4, 16};
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "consume_load: %s\n", message.c_str());
  std::exit(1);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--orders=")) {
      options.orders = std::atoi(arg.c_str() + 9);
    } else if (arg.starts_with("--consumers=")) {
      options.consumers.clear();
      for (auto part : absl::StrSplit(arg.substr(12), ',')) {
        options.consumers.push_back(std::atoi(std::string(part).c_str()));
      }
    } else {
      Die("usage: consume_load [--orders=N] [--consumers=1,4,16]");
    }
  }
  return options;
}

std::string OrderSn(int i) { return "LOAD-" + std::to_string(i); }
uint32_t Student(int i) { return 100000 + static_cast<uint32_t>(i); }

std::string OrderBody(int i) {
  return R"({"sso_id":)" + std::to_string(Student(i)) + R"(,"orderSn":")" + OrderSn(i) +
         R"(","sku_id":"sku-9","goods_name":"Algebra","spu_id":"spu-3",)"
         R"("sell_goods_coding":"sell-4","kh_size_coding":["K1","K2"],)"
         R"("created_at":1600000000,"created_by":"E042","source":1,"type":3})";
}

// A prepared statement run with text parameters; its result, if any, is read and dropped.
class Statement {
 public:
  Statement(MYSQL* mysql, const char* sql) : stmt_(mysql_stmt_init(mysql)) {
    if (mysql_stmt_prepare(stmt_, sql, std::strlen(sql)) != 0) Die(mysql_stmt_error(stmt_));
  }
  ~Statement() { mysql_stmt_close(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Run(const std::vector<std::string>& params) {
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<unsigned long> lengths(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
      lengths[i] = params[i].size();
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = const_cast<char*>(params[i].data());
      binds[i].buffer_length = lengths[i];
      binds[i].length = &lengths[i];
    }
    if (mysql_stmt_bind_param(stmt_, binds.data()) != 0 || mysql_stmt_execute(stmt_) != 0) {
      Die(mysql_stmt_error(stmt_));
    }
    if (mysql_stmt_field_count(stmt_) > 0) {
      mysql_stmt_store_result(stmt_);
      mysql_stmt_free_result(stmt_);
    }
  }
  std::string InsertId() const { return std::to_string(mysql_stmt_insert_id(stmt_)); }

 private:
  MYSQL_STMT* stmt_;
};

MYSQL* Connect(const TestDb& db) {
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql_real_connect(mysql, db.host.c_str(), db.user.c_str(), db.password.c_str(),
                          db.master.c_str(), db.port, nullptr, 0)) {
    Die(std::string("connect: ") + mysql_error(mysql));
  }
  return mysql;
}

void Query(MYSQL* mysql, const char* sql) {
  if (mysql_query(mysql, sql) != 0) Die(mysql_error(mysql));
}

// The statements of one new order, on one connection of the master.
class DirectOrders {
 public:
  explicit DirectOrders(const TestDb& db)
      : mysql_(Connect(db)),
        lock_(mysql_, kLockSql),
        count_(mysql_, kCountSql),
        log_(mysql_, kInsertLogSql),
        grant_(mysql_, kInsertGrantSql),
        mark_(mysql_, kMarkSql),
        unlock_(mysql_, kUnlockSql) {}
  ~DirectOrders() { mysql_close(mysql_); }

  void Open(int i) {
    const std::string sso = std::to_string(Student(i)), sn = OrderSn(i);
    const std::string lockName = "tavrin.order." + sso + "." + sn;
    lock_.Run({lockName, "30"});
    count_.Run({sso, sn});
    log_.Run({sso, "K1,K2", sn, "3", "1", "1700000000", "1731536000", "sku-9", "spu-3", "Algebra",
              "sell-4", "0", "1600000000", "E042", "1700000000"});
    const std::string logId = log_.InsertId();
    Query(mysql_, "BEGIN");
    for (const char* code : {"K1", "K2"}) {
      grant_.Run({sso, code, sn, "3", "1", "1700000000", "1731536000", "sku-9", "sell-4", "E042",
                  "1600000000"});
    }
    Query(mysql_, "COMMIT");
    mark_.Run({"1", logId});
    unlock_.Run({lockName});
  }

 private:
  MYSQL* mysql_;
  Statement lock_, count_, log_, grant_, mark_, unlock_;
};

double DirectOrdersPerSecond(const TestDb& db, int orders, int workers) {
  std::vector<std::unique_ptr<DirectOrders>> connections;
  for (int w = 0; w < workers; ++w) connections.push_back(std::make_unique<DirectOrders>(db));
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w; i < orders; i += workers) connections[w]->Open(i);
    });
  }
  for (auto& thread : threads) thread.join();
  return orders / std::chrono::duration<double>(Clock::now() - started).count();
}

std::string Config(const TestDb& db, int consumers, const nsq_test::Lookupd& lookupd,
                   const nsq_test::Nsqd& nsqd, const tavrin::testing::HttpFake& fake) {
  return "mysqlDb:\n  master:\n    dsn: \"" + db.MasterDsn() + "\"\n  slave:\n    dsn: \"" +
         db.SlaveDsn() + "\"\n" + "nsq:\n  order:\n    topic: orders\n    channel: tavrin\n" +
         "    consumer:\n      count: " + std::to_string(consumers) + "\n" +
         "  lookupd:\n    address: \"" + lookupd.address() + "\"\n" +
         "  nsqd:\n    address-main: \"" + nsqd.tcp_address() + "\"\n    poolInterval: 10\n" +
         "  changeOrder:\n    topic: order_status\n" + "api:\n  education:\n    outline: \"" +
         fake.Url("/o") + "\"\n    automatic: \"" + fake.Url("/a") +
         "\"\n  pellum:\n    findEduPack: \"" + fake.Url("/f?sign=") + "\"\n    addStudent: \"" +
         fake.Url("/p?sign=") + "\"\n  sso:\n    getUserById: \"" + fake.Url("/s") +
         "\"\npellum:\n  appID: secret\n  appKey: key\n";
}

void SetReplies(tavrin::testing::HttpFake& fake) {
  fake.SetReply("/o", {200, R"({"code":0,"data":{"K1":["101","102"],"K2":["201"]}})"});
  fake.SetReply("/f", {200, R"({"retcode":0,"data":{"101":5001,"201":12}})"});
  fake.SetReply("/s", {200, R"({"code":0,"data":{}})"});
  fake.SetReply("/a", {200, R"({"code":0})"});
  fake.SetReply("/p", {200, R"({"retcode":0})"});
}

double ServiceOrdersPerSecond(const TestDb& db, int orders, int consumers) {
  tavrin::testing::HttpFake fake;
  SetReplies(fake);
  nsq_test::Nsqd::Options options;
  options.default_msg_timeout = 10min;
  nsq_test::Nsqd nsqd(options);
  nsq_test::Lookupd lookupd;
  lookupd.AddNsqd(&nsqd);
  nsqd.Publish("orders", OrderBody(orders));  // warm-up order; the topic exists for lookups
  tavrin::testing::ServeProcess process(Config(db, consumers, lookupd, nsqd, fake),
                                        {"consumeOrder", "-c", "{config}"});
  if (!nsqd.WaitForCommands("FIN", 1, 30s)) Die("no warm-up FIN: " + process.Stderr());
  const auto connectedBy = Clock::now() + 30s;
  while (nsqd.ClientCount() < consumers && Clock::now() < connectedBy) {
    std::this_thread::sleep_for(10ms);
  }
  const auto started = Clock::now();
  for (int i = 0; i < orders; ++i) nsqd.Publish("orders", OrderBody(i));
  if (!nsqd.WaitForCommands("FIN", orders + 1, 10min)) Die("orders left unfinished");
  const double rate = orders / std::chrono::duration<double>(Clock::now() - started).count();
  if (!nsqd.Commands("REQ").empty()) Die("orders were requeued: " + process.Stdout());
  if (nsqd.Published("order_status").size() != static_cast<size_t>(orders) + 1) {
    Die("status messages missing");
  }
  return rate;
}

void Reset(const TestDb& db) {
  if (auto status = db.Reset(); !status.ok()) Die(std::string(status.message()));
}

int64_t Grants(const TestDb& db) {
  return db.QueryInt(db.master, "SELECT COUNT(*) FROM user_course").value_or(-1);
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  const Options options = ParseOptions(argc, argv);
  auto env = TestDb::FromEnv();
  if (!env) Die("TAVRIN_TEST_DB_* not set (scripts/testdb.sh start ...)");
  auto isolated = env->Isolated("consume_load");
  if (!isolated.ok()) Die(std::string(isolated.status().message()));
  const TestDb& db = *isolated;
  mysql_library_init(0, nullptr, nullptr);

  std::printf("%d orders of 2 course codes; orders per second\n", options.orders);
  std::printf("%10s %14s %14s %12s %16s %16s\n", "consumers", "db floor", "consumeOrder", "ratio",
              "floor scaling", "service scaling");
  double floorOne = 0, serviceOne = 0;
  for (const int consumers : options.consumers) {
    Reset(db);
    const double floor = DirectOrdersPerSecond(db, options.orders, consumers);
    if (Grants(db) != 2 * options.orders) Die("direct run stored the wrong number of grants");
    Reset(db);
    const double service = ServiceOrdersPerSecond(db, options.orders, consumers);
    if (Grants(db) != 2 * (options.orders + 1)) Die("service stored the wrong number of grants");
    if (floorOne == 0) floorOne = floor, serviceOne = service;
    std::printf("%10d %14.0f %14.0f %12.2f %16.2f %16.2f\n", consumers, floor, service,
                service / floor, floor / floorOne, service / serviceOne);
    std::fflush(stdout);
  }
  mysql_library_end();
  return 0;
}
