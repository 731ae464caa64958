// consume_load: the whole `tavrin consumeOrder` mode against its database floor, at several
// consumer counts, in one run: orders per second, CPU per order of the consumer and of
// MariaDB, what reached MariaDB per order (its status counters before and after), thread
// switches per order and the consumer's memory (Pss_Anon and Pss) idle and after the load.
//
//   eval "$(scripts/testdb.sh start /tmp/bench-db 34999)"
//   consume_load [--orders=2000] [--consumers=1,4,16] [--compare=/path/to/other/tavrin]
//                [--admin-cost] [--fake-delay=MS] [--no-floor]
//
// "floor" sends each order's own statements (count, log row, the grants' transaction, final
// mark) straight through Connector/C from as many threads as there are consumers, on one
// connection each; "floor+lock" adds the order's named lock around them, as the service
// takes it. --compare runs another build of the binary beside this one (a baseline).
// --admin-cost adds a run of this build with the admin listener on, scraped once a second.
// --fake-delay makes every outside service answer after MS milliseconds, as far services
// do; --no-floor leaves out the two direct runs.
//
// The outside services are a recording HTTP fake (answering at once unless told otherwise),
// nsqd and nsqlookupd
// the test broker, all in this process; MariaDB is the test database's server, whose
// process the CPU figures read (its pid file in TAVRIN_TEST_DB_DIR). The machine may be
// shared: compare the rows of one run with each other, not with another run.
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "support/admin_probe/admin_probe.hpp"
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
    "SELECT count(*) FROM `user_course` WHERE (sso_id = ?) AND (order_sn = ? AND BINARY order_sn "
    "= ?)";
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

// The server's counters read before and after each run.
constexpr const char* kCounters[] = {"Connections", "Com_stmt_prepare", "Com_stmt_execute",
                                     "Com_stmt_close", "Questions"};

struct Options {
  int orders = 2000;
  std::vector<int> consumers = {1, 4, 16};
  std::string compare;  // another tavrin binary, run beside this build
  bool admin_cost = false;
  std::chrono::milliseconds fake_delay{0};
  bool floor = true;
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
    } else if (arg.starts_with("--compare=")) {
      options.compare = arg.substr(10);
    } else if (arg == "--admin-cost") {
      options.admin_cost = true;
    } else if (arg.starts_with("--fake-delay=")) {
      options.fake_delay = std::chrono::milliseconds(std::atoi(arg.c_str() + 13));
    } else if (arg == "--no-floor") {
      options.floor = false;
    } else {
      Die("usage: consume_load [--orders=N] [--consumers=1,4,16] [--compare=BINARY] "
          "[--admin-cost] [--fake-delay=MS] [--no-floor]");
    }
  }
  return options;
}

// ---- what the processes and the server spent

// User and system CPU of a whole process, its ended threads included.
double ProcessCpuSeconds(pid_t pid) { return tavrin::testing::CpuMicros(pid) / 1e6; }

struct SelfUsage {
  double cpu_seconds = 0;
  int64_t switches = 0;
};

SelfUsage Self() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
}

pid_t ServerPid(const TestDb& db) {
  std::ifstream file(db.dir + "/pid");
  pid_t pid = 0;
  if (!(file >> pid)) Die("no MariaDB pid file in TAVRIN_TEST_DB_DIR (" + db.dir + ")");
  return pid;
}

std::map<std::string, int64_t> ServerCounters(const TestDb& db) {
  std::string names;
  for (const char* name : kCounters)
    names += (names.empty() ? "'" : ",'") + std::string(name) + "'";
  auto rows = db.Query(db.master, "SHOW GLOBAL STATUS WHERE Variable_name IN (" + names + ")");
  if (!rows.ok()) Die(std::string(rows.status().message()));
  std::map<std::string, int64_t> counters;
  for (const auto& row : *rows) counters[row[0].value_or("")] = std::atoll(row[1]->c_str());
  return counters;
}

// One measured run: the figures per order come from the differences over the run.
struct Sample {
  double seconds = 0;
  double cpu_seconds = 0;  // of the side under test
  double server_cpu_seconds = 0;
  int64_t switches = 0;  // of the side under test
  std::map<std::string, int64_t> counters;
  // Of the service process, once its consumers are connected and after the load; unset
  // (-1) for the floor.
  tavrin::testing::MemoryKiB idle, loaded;
};

// Reads the server's side of a run: start before, Finish after.
class ServerWatch {
 public:
  ServerWatch(const TestDb& db, pid_t server) : db_(db), server_(server) {}
  void Start() {
    counters_ = ServerCounters(db_);
    cpu_ = ProcessCpuSeconds(server_);
  }
  void Finish(Sample& sample) const {
    sample.server_cpu_seconds = ProcessCpuSeconds(server_) - cpu_;
    for (const auto& [name, value] : ServerCounters(db_)) {
      sample.counters[name] = value - counters_.at(name);
    }
  }

 private:
  const TestDb& db_;
  pid_t server_;
  std::map<std::string, int64_t> counters_;
  double cpu_ = 0;
};

// ---- the orders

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
  DirectOrders(const TestDb& db, bool lock)
      : lock_orders_(lock),
        mysql_(Connect(db)),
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
    if (lock_orders_) lock_.Run({lockName, "30"});
    count_.Run({sso, sn, sn});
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
    if (lock_orders_) unlock_.Run({lockName});
  }

 private:
  bool lock_orders_;
  MYSQL* mysql_;
  Statement lock_, count_, log_, grant_, mark_, unlock_;
};

Sample DirectRun(const TestDb& db, ServerWatch& server, int orders, int workers, bool lock) {
  std::vector<std::unique_ptr<DirectOrders>> connections;
  for (int w = 0; w < workers; ++w) {
    connections.push_back(std::make_unique<DirectOrders>(db, lock));
  }
  Sample sample;
  server.Start();
  const SelfUsage before = Self();
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w; i < orders; i += workers) connections[w]->Open(i);
    });
  }
  for (auto& thread : threads) thread.join();
  sample.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const SelfUsage after = Self();
  server.Finish(sample);
  sample.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  sample.switches = after.switches - before.switches;
  return sample;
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

void SetReplies(tavrin::testing::HttpFake& fake, std::chrono::milliseconds delay) {
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/o", R"({"code":0,"data":{"K1":["101","102"],"K2":["201"]}})"},
           {"/f", R"({"retcode":0,"data":{"101":5001,"201":12}})"},
           {"/s", R"({"code":0,"data":{}})"},
           {"/a", R"({"code":0})"},
           {"/p", R"({"retcode":0})"}}) {
    tavrin::testing::FakeReply reply;
    reply.body = body;
    reply.delay = delay;
    fake.SetReply(path, reply);
  }
}

// With `admin` (a port), the admin listener is on and scraped once a second.
Sample ServiceRun(const TestDb& db, ServerWatch& server, int orders, int consumers,
                  const std::string& binary, std::chrono::milliseconds fake_delay, int admin = 0) {
  tavrin::testing::HttpFake fake;
  SetReplies(fake, fake_delay);
  nsq_test::Nsqd::Options options;
  options.default_msg_timeout = 10min;
  nsq_test::Nsqd nsqd(options);
  nsq_test::Lookupd lookupd;
  lookupd.AddNsqd(&nsqd);
  nsqd.Publish("orders", OrderBody(orders));  // warm-up order; the topic exists for lookups
  std::string config = Config(db, consumers, lookupd, nsqd, fake);
  if (admin != 0) config += "admin:\n  address: \"127.0.0.1:" + std::to_string(admin) + "\"\n";
  tavrin::testing::ServeProcess process(config, {"consumeOrder", "-c", "{config}"}, binary);
  if (!nsqd.WaitForCommands("FIN", 1, 30s)) Die("no warm-up FIN: " + process.Stderr());
  const auto connectedBy = Clock::now() + 30s;
  while (nsqd.ClientCount() < consumers && Clock::now() < connectedBy) {
    std::this_thread::sleep_for(10ms);
  }
  Sample sample;
  const pid_t pid = process.Pid();
  sample.idle = tavrin::testing::Memory(pid);
  server.Start();
  const double cpu = ProcessCpuSeconds(pid);
  const int64_t switches = tavrin::testing::ThreadSwitches(pid);
  const auto started = Clock::now();
  std::atomic<bool> running{true};
  std::thread scraper([&] {
    while (admin != 0 && running) {
      if (!tavrin::testing::AdminGet(admin, "/metrics")) Die("no scrape");
      std::this_thread::sleep_for(1s);
    }
  });
  for (int i = 0; i < orders; ++i) nsqd.Publish("orders", OrderBody(i));
  const bool finished = nsqd.WaitForCommands("FIN", orders + 1, 10min);
  running = false;
  scraper.join();
  if (!finished) Die("orders left unfinished");
  sample.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  sample.cpu_seconds = ProcessCpuSeconds(pid) - cpu;
  sample.switches = tavrin::testing::ThreadSwitches(pid) - switches;
  sample.loaded = tavrin::testing::Memory(pid);
  server.Finish(sample);
  if (!nsqd.Commands("REQ").empty()) Die("orders were requeued: " + process.Stdout());
  if (nsqd.Published("order_status").size() != static_cast<size_t>(orders) + 1) {
    Die("status messages missing");
  }
  return sample;
}

void Reset(const TestDb& db) {
  if (auto status = db.Reset(); !status.ok()) Die(std::string(status.message()));
}

int64_t Grants(const TestDb& db) {
  return db.QueryInt(db.master, "SELECT COUNT(*) FROM user_course").value_or(-1);
}

// ---- the table

void PrintHeader() {
  std::printf("%9s %-10s %9s %8s %8s %8s %8s %8s %8s %9s %21s %21s\n", "consumers", "run",
              "orders/s", "cpu ms", "db ms", "connects", "prepares", "executes", "queries",
              "switches", "idle anon/pss MiB", "loaded anon/pss MiB");
}

void PrintRow(int consumers, const char* name, const Sample& s, int orders) {
  const double n = orders;
  auto per = [&](const char* counter) { return s.counters.at(counter) / n; };
  auto memory = [](const tavrin::testing::MemoryKiB& m) {
    char text[32] = "-";
    if (m.pss >= 0)
      std::snprintf(text, sizeof text, "%.1f/%.1f", m.pss_anon / 1024.0, m.pss / 1024.0);
    return std::string(text);
  };
  std::printf("%9d %-10s %9.0f %8.3f %8.3f %8.3f %8.3f %8.2f %8.2f %9.1f %21s %21s\n", consumers,
              name, orders / s.seconds, 1000 * s.cpu_seconds / n, 1000 * s.server_cpu_seconds / n,
              per("Connections"), per("Com_stmt_prepare"), per("Com_stmt_execute"),
              per("Questions"), s.switches / n, memory(s.idle).c_str(), memory(s.loaded).c_str());
}

void PrintRatios(const char* label, const Sample& ours, const Sample& other) {
  std::printf("%20s %-12s orders/s %5.2fx  cpu/order %5.2fx  db cpu/order %5.2fx\n", "", label,
              other.seconds / ours.seconds, ours.cpu_seconds / other.cpu_seconds,
              ours.server_cpu_seconds / other.server_cpu_seconds);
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
  ServerWatch server(db, ServerPid(*env));
  const int orders = options.orders;

  std::printf(
      "%d orders of 2 course codes. Per order: CPU ms of the run's own process (cpu) and of "
      "MariaDB (db), the server's Connections, Com_stmt_prepare, Com_stmt_execute and Questions "
      "counters, thread switches of the run's process; tavrin's memory (Pss_Anon/Pss) with its "
      "consumers connected and after the load. Outside services answer after %lld ms.\n",
      orders, static_cast<long long>(options.fake_delay.count()));
  PrintHeader();
  for (const int consumers : options.consumers) {
    auto direct = [&](bool lock) {
      Reset(db);
      Sample sample = DirectRun(db, server, orders, consumers, lock);
      if (Grants(db) != 2 * orders) Die("direct run stored the wrong number of grants");
      return sample;
    };
    auto service = [&](const std::string& binary, int admin = 0) {
      Reset(db);
      Sample sample = ServiceRun(db, server, orders, consumers, binary, options.fake_delay, admin);
      if (Grants(db) != 2 * (orders + 1)) Die("service stored the wrong number of grants");
      return sample;
    };
    std::optional<Sample> floor, locked;
    if (options.floor) {
      floor = direct(false);
      PrintRow(consumers, "floor", *floor, orders);
      locked = direct(true);
      PrintRow(consumers, "floor+lock", *locked, orders);
    }
    std::optional<Sample> compared;
    if (!options.compare.empty()) {
      compared = service(options.compare);
      PrintRow(consumers, "compared", *compared, orders);
    }
    const Sample tavrin = service("");  // the build of this tree
    PrintRow(consumers, "tavrin", tavrin, orders);
    if (floor) PrintRatios("tavrin/floor", tavrin, *floor);
    if (locked) PrintRatios("tavrin/f+lock", tavrin, *locked);
    if (compared) PrintRatios("tavrin/compared", tavrin, *compared);
    if (options.admin_cost) {
      const Sample admin = service("", tavrin::testing::FreePort());
      PrintRow(consumers, "admin on", admin, orders);
      PrintRatios("admin on/off", admin, tavrin);
    }
    std::fflush(stdout);
  }
  mysql_library_end();
  return 0;
}
