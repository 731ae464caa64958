// serve_load: throughput and latency of the grant query through `tavrin serve`,
// against a baseline that sends the query's two statements (page, then count) straight
// through Connector/C at the same concurrency, on the same table, in the same run. A
// second direct line sends the one statement the service sends now (the page with the
// count in its rows): the database's own limit for that form.
//
//   eval "$(scripts/testdb.sh start /tmp/bench-db 34999)"
//   serve_load [--concurrency=16,64] [--seconds=10] [--rows=1000000] [--channels=4]
//              [--pin=SERVER_CPU:LOAD_CPU] [--tavrin=PATH] [--tls=CERT_DIR] [--db-delay=MS]
//              [--db-reply-delay=MS]
//   serve_load --held=N [--held-callers=K] [--seconds=S] ...
//   serve_load --admin-cost [--concurrency=N] [--seconds=S] ...
//   serve_load [--refusing=N] [--abandon=N] [--tavrin=PATH] [--pin=...] ...
//
// The paths take turns, one-second rounds each; serve's rounds each follow a warm-up of
// unmeasured calls, since its pool closes between them what the pause left idle, and the
// figures are of a steady load. For each concurrency it prints both paths' QPS and latency, the CPU
// time per call of `serve` and of mariadbd, the new database connections per 10,000 calls and the
// memory of `serve` (Pss_Anon and Pss) before and after the load. --pin puts serve and mariadbd on
// one CPU and this load on another (taskset); --tavrin runs another build of the server (a
// baseline) instead of this tree's; --db-delay=MS puts every path's database MS milliseconds away
// in each direction (a relay that holds each chunk); --db-reply-delay=MS holds only the database's
// replies, MS milliseconds (on top of --db-delay when both are given), and passes what is sent to
// it at once. The table is (re)seeded when it does not hold
// --rows rows.
//
// --held=N instead times the calls that need no database while N grant queries wait on the
// slave's table, write-locked by a connection of this tool's own: for S seconds K callers of
// AddUserCourse and K of server reflection (list services), each one call after another, first
// with the table free, then held; then the table is unlocked and the held calls' answers are
// counted. --admin-cost instead compares the CPU per call of two servers, one with the admin
// listener on (and scraped) and one without.
//
// --refusing and --abandon run on this tree's build and then, given --tavrin, on that build
// too, one after the other in the same run, and print their figures side by side with the
// ratio of this build's to the baseline's. Both reach the database straight (no relay).
// --refusing=N makes serve reach the slave as a database user whom the server lets open N
// connections at most (CREATE USER ... WITH MAX_USER_CONNECTIONS N, SELECT on the slave's
// database): its connects past N are refused (error 1203, too many connections). A limit of
// that user's, not max_connections, which is the whole database server's and would refuse
// everyone else who uses it. Then 300 grant queries at once with the table free, and 300 with
// it write-locked for 1.5 s by a connection of this tool's own; for each, the calls answered
// with rows, those failed (by status code), the time to answer all, the limited user's
// sessions near the unlock and the connects the server aborted.
// --abandon=N fires N grant queries with 50 ms deadlines at once (asynchronously: no thread
// of this tool's per call) on the write-locked table and waits until every one has ended; then
// the table is unlocked and 4 callers make 100 fresh calls each, one after another. It prints
// the fresh calls' p50/p99 (each from its start, the first ones at the unlock), the time from
// the unlock to their last answer, and serve's Pss_Anon and Pss when idle before the storm,
// right after it, after the fresh calls and 5 s after the storm ended; and serve's CPU time
// per call of the storm, during the storm and in those 5 s.
#include <grpcpp/grpcpp.h>
#include <mysql.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.hpp"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "service_def/usercourse/usercourse.grpc.pb.h"
#include "support/admin_probe/admin_probe.hpp"
#include "support/serve_process/serve_process.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kGrantsPerStudent = 20;

// The two statements of one GetUserCourse call with sso_id set, as the service sent them
// before it carried the count in the page's rows (kPageWithCountSql).
constexpr char kSelectSql[] =
    "SELECT `id`,`sso_id`,`kh_size_coding`,`order_sn`,`type`,`source`,`start_time`,`end_time`,"
    "`sku_id`,`sell_goods_coding`,`created_by`,`created_at` FROM `user_course` WHERE (sso_id = ?) "
    "AND (source = ?) AND (type = ?) ORDER BY id desc LIMIT ? OFFSET ?";
constexpr char kCountSql[] =
    "SELECT count(*) FROM `user_course` WHERE (sso_id = ?) AND (source = ?) AND (type = ?)";
constexpr char kPageWithCountSql[] =
    "SELECT `id`,`sso_id`,`kh_size_coding`,`order_sn`,`type`,`source`,`start_time`,`end_time`,"
    "`sku_id`,`sell_goods_coding`,`created_by`,`created_at`,(SELECT count(*) FROM `user_course` "
    "WHERE (sso_id = ?) AND (source = ?) AND (type = ?)) FROM `user_course` WHERE (sso_id = ?) "
    "AND (source = ?) AND (type = ?) ORDER BY id desc LIMIT ? OFFSET ?";

struct Options {
  std::vector<int> concurrency = {16, 64};
  int seconds = 10;
  long rows = 1000000;
  int channels = 4;
  int server_cpu = -1;  // with load_cpu: where serve and mariadbd run
  int load_cpu = -1;
  std::string tavrin;  // empty: this tree's build
  // Every database path (serve's and the direct ones) through a relay that holds each chunk
  // db_delay in each direction and each reply db_reply_delay more; both zero: straight to
  // the database.
  std::chrono::microseconds db_delay{0};
  std::chrono::microseconds db_reply_delay{0};
  int held = 0;  // grant queries held by a locked table; zero: the load of every path
  int held_callers = 1;
  int refusing = 0;  // the slave's user may open this many connections; zero: no such run
  int abandon = 0;   // calls in the storm of abandoned calls; zero: no storm
  bool admin_cost = false;
  std::string tls;  // certificates from tests/support/tls/make_certs.sh; empty: plaintext
};

using testdb::TestDb;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "serve_load: %s\n", message.c_str());
  std::exit(1);
}

// "16,64" -> {16, 64}; an empty list when any item is not a positive number.
std::vector<int> ParseList(const std::string& text, char separator) {
  std::vector<int> values;
  std::istringstream items(text);
  std::string item;
  while (std::getline(items, item, separator)) {
    const int value = std::atoi(item.c_str());
    if (value < 0 || (value == 0 && item != "0")) return {};
    values.push_back(value);
  }
  return values;
}

Options ParseOptions(int argc, char** argv) {
  constexpr char kUsage[] =
      "usage: serve_load [--concurrency=N[,N...]] [--seconds=S] [--rows=N] [--channels=N] "
      "[--pin=SERVER_CPU:LOAD_CPU] [--tavrin=PATH] [--tls=CERT_DIR] [--db-delay=MS] "
      "[--db-reply-delay=MS] [--held=N [--held-callers=K]] [--admin-cost] [--refusing=N] "
      "[--abandon=N]";
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const std::string text = eq == std::string::npos ? "" : arg.substr(eq + 1);
    if (name == "--concurrency") {
      options.concurrency = ParseList(text, ',');
      if (options.concurrency.empty() ||
          std::count(options.concurrency.begin(), options.concurrency.end(), 0) > 0)
        Die(kUsage);
      continue;
    }
    if (name == "--admin-cost") {
      options.admin_cost = true;
      continue;
    }
    if (name == "--db-delay" || name == "--db-reply-delay") {
      const double ms = std::atof(text.c_str());
      if (ms < 0) Die(kUsage);
      (name == "--db-delay" ? options.db_delay : options.db_reply_delay) =
          std::chrono::microseconds(static_cast<long>(ms * 1000));
      continue;
    }
    if (name == "--tavrin") {
      options.tavrin = text;
      continue;
    }
    if (name == "--tls") {
      options.tls = text;
      continue;
    }
    if (name == "--pin") {
      const std::vector<int> cpus = ParseList(text, ':');
      if (cpus.size() != 2) Die(kUsage);
      options.server_cpu = cpus[0];
      options.load_cpu = cpus[1];
      continue;
    }
    const long value = std::atol(text.c_str());
    if (value <= 0) Die(kUsage);
    if (name == "--seconds")
      options.seconds = static_cast<int>(value);
    else if (name == "--rows")
      options.rows = value;
    else if (name == "--channels")
      options.channels = static_cast<int>(value);
    else if (name == "--held")
      options.held = static_cast<int>(value);
    else if (name == "--held-callers")
      options.held_callers = static_cast<int>(value);
    else if (name == "--refusing")
      options.refusing = static_cast<int>(value);
    else if (name == "--abandon")
      options.abandon = static_cast<int>(value);
    else
      Die("unknown option " + name);
  }
  return options;
}

MYSQL* Connect(const TestDb& db, const std::string& name) {
  MYSQL* mysql = mysql_init(nullptr);
  if (!mysql_real_connect(mysql, db.host.c_str(), db.user.c_str(), db.password.c_str(),
                          name.c_str(), db.port, nullptr, 0)) {
    Die(std::string("connect: ") + mysql_error(mysql));
  }
  return mysql;
}

void Exec(MYSQL* mysql, const std::string& sql) {
  if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) Die(mysql_error(mysql));
}

// The first column of the first row of a text query.
std::string QueryText(MYSQL* mysql, const std::string& sql) {
  Exec(mysql, sql);
  MYSQL_RES* result = mysql_store_result(mysql);
  MYSQL_ROW row = result != nullptr ? mysql_fetch_row(result) : nullptr;
  std::string text = row != nullptr && row[0] != nullptr ? row[0] : "";
  mysql_free_result(result);
  return text;
}

long CountRows(MYSQL* mysql) {
  return std::atol(QueryText(mysql, "SELECT count(*) FROM user_course").c_str());
}

// The load runs on databases of its own, kept between runs: seeding takes a while.
TestDb UseOwnDatabases(const TestDb& env) {
  TestDb db = env;
  db.master = "tavrin_load_master";
  db.slave = "tavrin_load_slave";
  for (const std::string& name : {db.master, db.slave}) {
    const absl::Status status = env.Exec(
        env.master, "CREATE DATABASE IF NOT EXISTS " + name + "; CREATE TABLE IF NOT EXISTS " +
                        name + ".user_course LIKE " + env.master + ".user_course");
    if (!status.ok()) Die(std::string(status.message()));
  }
  return db;
}

// rows / 20 students with 20 grants each, two of them with source 1.
void Seed(const TestDb& db, long rows) {
  MYSQL* mysql = Connect(db, db.slave);
  if (CountRows(mysql) == rows) {
    mysql_close(mysql);
    return;
  }
  std::printf("seeding %ld rows ...\n", rows);
  const auto started = Clock::now();
  Exec(mysql, "TRUNCATE user_course");
  Exec(mysql, "SET unique_checks = 0");
  const long students = std::max<long>(1, rows / kGrantsPerStudent);
  constexpr long kBatch = 10000;
  for (long first = 0; first < rows; first += kBatch) {
    std::string sql =
        "INSERT INTO user_course (sso_id, kh_size_coding, order_sn, type, source, start_time, "
        "end_time, sku_id, sell_goods_coding, created_by, created_at) VALUES ";
    for (long i = first; i < std::min(rows, first + kBatch); ++i) {
      const long student = i % students + 1;
      sql += (i == first ? "(" : ",(") + std::to_string(student) + ",'KH-" +
             std::to_string(i % 997) + "','SN-" + std::to_string(i / 4) + "',0," +
             (i / students % 10 == 9 ? "1" : "0") + ",1700000000,1731536000,'SKU-" +
             std::to_string(i % 89) + "','G-" + std::to_string(i % 53) + "','E007',1700000000)";
    }
    Exec(mysql, sql);
  }
  Exec(mysql, "ANALYZE TABLE user_course");
  mysql_free_result(mysql_store_result(mysql));
  std::printf("seeded in %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
  mysql_close(mysql);
}

// Latencies and errors of one path, gathered over every round.
struct Sample {
  std::vector<uint32_t> micros;
  Clock::duration elapsed{};
  long errors = 0;

  void Add(std::vector<uint32_t> more, Clock::duration took, long failed) {
    micros.insert(micros.end(), more.begin(), more.end());
    elapsed += took;
    errors += failed;
  }
};

struct Stats {
  double qps = 0;
  double p50 = 0, p99 = 0, p999 = 0, max = 0;  // microseconds
  long errors = 0;
};

Stats Summarise(Sample sample) {
  Stats stats;
  stats.errors = sample.errors;
  std::vector<uint32_t>& micros = sample.micros;
  if (micros.empty()) return stats;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return double(micros[std::min(micros.size() - 1, size_t(q * micros.size()))]);
  };
  stats.qps = micros.size() / std::chrono::duration<double>(sample.elapsed).count();
  stats.p50 = at(0.50);
  stats.p99 = at(0.99);
  stats.p999 = at(0.999);
  stats.max = micros.back();
  return stats;
}

uint32_t MicrosSince(Clock::time_point start) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// ---- baseline: one blocking connection per worker, prepared like the service's pool ----

class DirectQuery {
 public:
  enum class Form { kTwoStatements, kOneStatement };

  DirectQuery(const TestDb& db, Form form) : mysql_(Connect(db, db.slave)), form_(form) {
    if (form_ == Form::kOneStatement) {
      select_ = Prepare(kPageWithCountSql);
    } else {
      select_ = Prepare(kSelectSql);
      count_ = Prepare(kCountSql);
    }
    for (int i = 0; i < 13; ++i) {
      MYSQL_BIND& bind = columns_[i];
      const bool text = i == 2 || i == 3 || i == 8 || i == 9 || i == 10;  // 12: the count
      bind.buffer_type = text ? MYSQL_TYPE_STRING : MYSQL_TYPE_LONGLONG;
      bind.buffer = text ? static_cast<void*>(texts_[i]) : static_cast<void*>(&numbers_[i]);
      bind.buffer_length = text ? sizeof texts_[i] : 0;
      bind.length = &lengths_[i];
    }
    countBind_.buffer_type = MYSQL_TYPE_LONGLONG;
    countBind_.buffer = &total_;
  }
  ~DirectQuery() {
    mysql_stmt_close(select_);
    if (count_ != nullptr) mysql_stmt_close(count_);
    mysql_close(mysql_);
  }

  // One grant query: the newest page of the student's grants and their count.
  bool Run(uint32_t ssoId) {
    const std::string sso = std::to_string(ssoId);
    MYSQL_BIND params[8]{};
    MYSQL_BIND* filter = params;
    if (form_ == Form::kOneStatement) {
      Text(filter[0], sso);
      Text(filter[1], zero_);
      Text(filter[2], zero_);
      filter += 3;
    }
    Text(filter[0], sso);
    Text(filter[1], zero_);
    Text(filter[2], zero_);
    filter[3].buffer_type = filter[4].buffer_type = MYSQL_TYPE_LONGLONG;
    filter[3].buffer = &limit_;
    filter[4].buffer = &offset_;
    if (!Execute(select_, params, columns_)) return false;
    int rows = 0;
    while (mysql_stmt_fetch(select_) == 0) ++rows;
    if (form_ == Form::kOneStatement) return rows > 0;
    if (!Execute(count_, params, &countBind_)) return false;
    while (mysql_stmt_fetch(count_) == 0) {
    }
    return rows > 0;
  }

 private:
  MYSQL_STMT* Prepare(const char* sql) {
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (mysql_stmt_prepare(stmt, sql, std::strlen(sql)) != 0) Die(mysql_stmt_error(stmt));
    return stmt;
  }
  static void Text(MYSQL_BIND& bind, const std::string& text) {
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = const_cast<char*>(text.data());
    bind.buffer_length = text.size();
  }
  static bool Execute(MYSQL_STMT* stmt, MYSQL_BIND* params, MYSQL_BIND* results) {
    return mysql_stmt_bind_param(stmt, params) == 0 && mysql_stmt_execute(stmt) == 0 &&
           mysql_stmt_bind_result(stmt, results) == 0;
  }

  MYSQL* mysql_;
  const Form form_;
  MYSQL_STMT* select_ = nullptr;
  MYSQL_STMT* count_ = nullptr;
  MYSQL_BIND columns_[13]{};
  MYSQL_BIND countBind_{};
  long long numbers_[13]{};
  char texts_[13][128]{};
  unsigned long lengths_[13]{};
  long long total_ = 0, limit_ = 10, offset_ = 0;
  const std::string zero_ = "0";
};

using DirectQueries = std::vector<std::unique_ptr<DirectQuery>>;

void RunDirect(DirectQueries& queries, const Options& options, std::chrono::seconds duration,
               uint32_t seed, Sample& sample) {
  std::vector<std::vector<uint32_t>> micros(queries.size());
  std::atomic<long> errors{0};
  const long students = std::max<long>(1, options.rows / kGrantsPerStudent);
  const auto started = Clock::now();
  const auto deadline = started + duration;
  std::vector<std::thread> workers;
  for (size_t w = 0; w < queries.size(); ++w) {
    workers.emplace_back([&, w] {
      std::mt19937 random(seed + w);
      std::uniform_int_distribution<uint32_t> student(1, students);
      while (Clock::now() < deadline) {
        const auto start = Clock::now();
        if (queries[w]->Run(student(random))) {
          micros[w].push_back(MicrosSince(start));
        } else {
          errors++;
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const auto elapsed = Clock::now() - started;
  for (auto& part : micros) sample.Add(std::move(part), {}, 0);
  sample.Add({}, elapsed, errors);
}

// ---- the service: an async client keeping `concurrency` calls in flight ----

using Stubs = std::vector<std::unique_ptr<usercourse::UserCourseService::Stub>>;

// The grant query of one random student.
struct GetUserCourse {
  using Request = usercourse::GetUserCourseRequest;
  using Response = usercourse::GetUserCourseResponse;
  static auto Start(usercourse::UserCourseService::Stub& stub, grpc::ClientContext* context,
                    const Request& request, grpc::CompletionQueue* queue) {
    return stub.AsyncGetUserCourse(context, request, queue);
  }
  static bool Answered(const Response& response) { return response.list_size() > 0; }
};

// A call that touches no database: what gRPC itself costs.
struct AddUserCourse {
  using Request = usercourse::AddUserCourseRequest;
  using Response = usercourse::AddUserCourseResponse;
  static auto Start(usercourse::UserCourseService::Stub& stub, grpc::ClientContext* context,
                    const Request& request, grpc::CompletionQueue* queue) {
    return stub.AsyncAddUserCourse(context, request, queue);
  }
  static bool Answered(const Response& response) { return !response.message().empty(); }
};

template <typename Method>
struct Call {
  std::unique_ptr<grpc::ClientContext> context;
  typename Method::Request request;
  typename Method::Response response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<typename Method::Response>> reader;
  usercourse::UserCourseService::Stub* stub = nullptr;
  Clock::time_point started;
};

void SetStudent(usercourse::GetUserCourseRequest& request, uint32_t student) {
  request.set_sso_id(student);
}
void SetStudent(usercourse::AddUserCourseRequest& request, uint32_t student) {
  request.mutable_order()->set_sso_id(student);
}

template <typename Method>
void RunService(const Stubs& stubs, const Options& options, int concurrency,
                Clock::duration duration, uint32_t seed, Sample& sample) {
  grpc::CompletionQueue queue;
  std::vector<Call<Method>> calls(concurrency);
  std::vector<uint32_t> micros;
  micros.reserve(1 << 20);
  long errors = 0;
  const long students = std::max<long>(1, options.rows / kGrantsPerStudent);
  std::mt19937 random(seed);
  std::uniform_int_distribution<uint32_t> student(1, students);
  auto start = [&](Call<Method>& call) {
    call.context = std::make_unique<grpc::ClientContext>();
    SetStudent(call.request, student(random));
    call.response.Clear();
    call.started = Clock::now();
    call.reader = Method::Start(*call.stub, call.context.get(), call.request, &queue);
    call.reader->Finish(&call.response, &call.status, &call);
  };
  const auto started = Clock::now();
  const auto deadline = started + duration;
  for (size_t i = 0; i < calls.size(); ++i) {
    calls[i].stub = stubs[i % stubs.size()].get();
    start(calls[i]);
  }
  size_t inFlight = calls.size();
  void* tag = nullptr;
  bool ok = false;
  while (inFlight > 0 && queue.Next(&tag, &ok)) {
    Call<Method>& call = *static_cast<Call<Method>*>(tag);
    if (ok && call.status.ok() && Method::Answered(call.response)) {
      micros.push_back(MicrosSince(call.started));
    } else {
      errors++;
    }
    if (Clock::now() < deadline) {
      start(call);
    } else {
      --inFlight;
    }
  }
  const auto elapsed = Clock::now() - started;
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  sample.Add(std::move(micros), elapsed, errors);
}

// How long serve's calls run before each of its rounds is measured: long enough for a pool
// started cold to connect and prepare, a few round trips to the database.
std::chrono::milliseconds RoundWarmUp(const Options& options) {
  const auto roundTrip = 2 * options.db_delay + options.db_reply_delay;
  return 200ms + std::chrono::duration_cast<std::chrono::milliseconds>(8 * roundTrip);
}

// ---- the server process and the database server ----

// Where the measured paths' database is, for the headings.
std::string DatabaseDistance(const Options& options) {
  if (options.db_delay.count() == 0 && options.db_reply_delay.count() == 0)
    return "database straight on loopback";
  char text[160];
  std::snprintf(
      text, sizeof text, "database through a relay: %.1f ms to it, %.1f ms back (every path)",
      options.db_delay.count() / 1e3, (options.db_delay + options.db_reply_delay).count() / 1e3);
  return text;
}

void PrintMemory(const char* when, const testing::MemoryKiB& memory) {
  std::printf("serve memory %s: Pss_Anon %.1f MiB, Pss %.1f MiB\n", when, memory.pss_anon / 1024.0,
              memory.pss / 1024.0);
}

// What a slice of load cost the two servers.
struct Usage {
  double serve_cpu = 0;  // microseconds
  double db_cpu = 0;
  long connects = 0;  // new database sessions
  long switches = 0;  // thread switches in serve

  Usage& operator+=(const Usage& other) {
    serve_cpu += other.serve_cpu;
    db_cpu += other.db_cpu;
    connects += other.connects;
    switches += other.switches;
    return *this;
  }
};

class Meter {
 public:
  Meter(pid_t serve, pid_t mariadb, MYSQL* admin)
      : serve_(serve), mariadb_(mariadb), admin_(admin) {}

  template <typename Run>
  Usage Measure(Run&& run) {
    const Usage before = Now();
    run();
    const Usage after = Now();
    return {after.serve_cpu - before.serve_cpu, after.db_cpu - before.db_cpu,
            after.connects - before.connects, after.switches - before.switches};
  }

 private:
  Usage Now() {
    return {testing::CpuMicros(serve_), testing::CpuMicros(mariadb_),
            std::atol(QueryText(admin_,
                                "SELECT VARIABLE_VALUE FROM information_schema."
                                "GLOBAL_STATUS WHERE VARIABLE_NAME = 'CONNECTIONS'")
                          .c_str()),
            testing::ThreadSwitches(serve_)};
  }
  pid_t serve_, mariadb_;
  MYSQL* admin_;
};

// The process id of the database server this load talks to (same machine).
pid_t MariaDbPid(MYSQL* admin) {
  std::ifstream file(QueryText(admin, "SELECT @@pid_file"));
  long pid = 0;
  if (!(file >> pid) || pid <= 0) Die("cannot read mariadbd's pid file");
  return static_cast<pid_t>(pid);
}

// Every thread of `pid`, and those it starts later, on one CPU.
void PinProcess(pid_t pid, int cpu) {
  const std::string command =
      "taskset -a -p -c " + std::to_string(cpu) + " " + std::to_string(pid) + " >/dev/null";
  if (std::system(command.c_str()) != 0) Die("taskset failed: " + command);
}

void PinSelf(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) Die("cannot pin the load to its CPU");
}

struct Path {
  explicit Path(const char* path_name) : name(path_name) {}
  const char* name;
  Sample sample;
  Usage usage;
};

void PrintHeader() {
  std::printf("%-20s %9s %8s %8s %8s %6s %9s %9s %9s %9s\n", "", "QPS", "p50 us", "p99 us",
              "p999 us", "errors", "serve us", "db us", "conn/10k", "sw/call");
}

Stats PrintPath(Path& path) {
  const double calls = std::max<double>(1, path.sample.micros.size());
  const Usage& usage = path.usage;
  const Stats stats = Summarise(std::move(path.sample));
  std::printf("%-20s %9.0f %8.0f %8.0f %8.0f %6ld %9.1f %9.1f %9.2f %9.2f\n", path.name, stats.qps,
              stats.p50, stats.p99, stats.p999, stats.errors, usage.serve_cpu / calls,
              usage.db_cpu / calls, usage.connects * 10000.0 / calls, usage.switches / calls);
  return stats;
}

// ---- held: the calls that need no database, timed while grant queries wait on a lock ----

using Channels = std::vector<std::shared_ptr<grpc::Channel>>;
namespace reflection = grpc::reflection::v1alpha;

// One AddUserCourse call: the service answers it without the database.
class AddCaller {
 public:
  explicit AddCaller(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(usercourse::UserCourseService::NewStub(channel)) {
    SetStudent(request_, 1);
  }

  bool Call(std::chrono::system_clock::time_point deadline) {
    grpc::ClientContext context;
    context.set_deadline(deadline);
    usercourse::AddUserCourseResponse response;
    return stub_->AddUserCourse(&context, request_, &response).ok() &&
           AddUserCourse::Answered(response);
  }

 private:
  std::unique_ptr<usercourse::UserCourseService::Stub> stub_;
  usercourse::AddUserCourseRequest request_;
};

// One reflection stream that lists the services, as a reflection client begins.
class ReflectCaller {
 public:
  explicit ReflectCaller(const std::shared_ptr<grpc::Channel>& channel)
      : stub_(reflection::ServerReflection::NewStub(channel)) {
    list_.set_list_services("");
  }

  bool Call(std::chrono::system_clock::time_point deadline) {
    grpc::ClientContext context;
    context.set_deadline(deadline);
    auto stream = stub_->ServerReflectionInfo(&context);
    reflection::ServerReflectionResponse services;
    const bool listed = stream->Write(list_) && stream->Read(&services) &&
                        services.list_services_response().service_size() > 0;
    stream->WritesDone();
    return stream->Finish().ok() && listed;
  }

 private:
  std::unique_ptr<reflection::ServerReflection::Stub> stub_;
  reflection::ServerReflectionRequest list_;
};

// `callers` threads of each kind, each timing one call after another until Stop. A call
// may take `patience`: one that waits behind the locked table is timed to its answer.
class NoDatabaseCallers {
 public:
  NoDatabaseCallers(const Channels& channels, int callers, std::chrono::seconds patience)
      : patience_(patience), started_(Clock::now()) {
    for (int i = 0; i < callers; ++i) {
      const std::shared_ptr<grpc::Channel>& channel = channels[i % channels.size()];
      Start(AddCaller(channel), add_);
      Start(ReflectCaller(channel), reflect_);
    }
  }
  ~NoDatabaseCallers() {
    Stop();
    for (std::thread& thread : threads_) thread.join();
  }

  // No call starts after this; those in flight run to their answer.
  void Stop() {
    if (!stop_.exchange(true)) stopped_ = Clock::now();
  }

  // Every caller's figures, once their last calls have ended.
  void Collect(Sample& add, Sample& reflect) {
    Stop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    add.Add(std::move(add_.micros), stopped_ - started_, add_.errors);
    reflect.Add(std::move(reflect_.micros), stopped_ - started_, reflect_.errors);
  }

 private:
  template <typename Caller>
  void Start(Caller caller, Sample& into) {
    threads_.emplace_back([this, caller = std::move(caller), &into]() mutable {
      Sample mine;
      while (!stop_) {
        const auto start = Clock::now();
        if (caller.Call(std::chrono::system_clock::now() + patience_)) {
          mine.micros.push_back(MicrosSince(start));
        } else {
          mine.errors++;
        }
      }
      const std::lock_guard<std::mutex> hold(lock_);
      into.Add(std::move(mine.micros), {}, mine.errors);
    });
  }

  const std::chrono::seconds patience_;
  const Clock::time_point started_;
  Clock::time_point stopped_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  Sample add_, reflect_;
  std::vector<std::thread> threads_;
};

void TimeNoDatabaseCalls(const Channels& channels, const Options& options,
                         std::chrono::seconds duration, Sample& add, Sample& reflect) {
  NoDatabaseCallers callers(channels, options.held_callers, duration + 30s);
  std::this_thread::sleep_for(duration);
  callers.Collect(add, reflect);
}

// `count` grant queries started at once, each with `patience` to be answered.
class HeldQueries {
 public:
  HeldQueries(const Stubs& stubs, const Options& options, int count,
              std::chrono::seconds patience)
      : calls_(count) {
    const long students = std::max<long>(1, options.rows / kGrantsPerStudent);
    std::mt19937 random(7);
    std::uniform_int_distribution<uint32_t> student(1, students);
    for (size_t i = 0; i < calls_.size(); ++i) {
      Call<GetUserCourse>& call = calls_[i];
      call.context = std::make_unique<grpc::ClientContext>();
      call.context->set_deadline(std::chrono::system_clock::now() + patience);
      SetStudent(call.request, student(random));
      call.started = Clock::now();
      call.reader =
          stubs[i % stubs.size()]->AsyncGetUserCourse(call.context.get(), call.request, &queue_);
      call.reader->Finish(&call.response, &call.status, &call);
    }
  }

  struct Outcome {
    Sample held;                    // start to answer, of the calls answered with rows
    std::string failure;            // the first other answer
    std::map<int, long> by_code;    // the other answers, by status code (OK: no rows)
    Clock::duration last{};         // the unlock to the last answer
  };

  // Waits for every call's answer.
  Outcome Collect(Clock::time_point unlocked) {
    Outcome outcome;
    void* tag = nullptr;
    bool ok = false;
    for (size_t answered = 0; answered < calls_.size() && queue_.Next(&tag, &ok); ++answered) {
      const Call<GetUserCourse>& call = *static_cast<Call<GetUserCourse>*>(tag);
      if (ok && call.status.ok() && GetUserCourse::Answered(call.response)) {
        outcome.held.micros.push_back(MicrosSince(call.started));
      } else {
        outcome.held.errors++;
        outcome.by_code[call.status.error_code()]++;
        if (outcome.failure.empty())
          outcome.failure =
              std::to_string(call.status.error_code()) + " " + call.status.error_message();
      }
    }
    outcome.last = Clock::now() - unlocked;
    queue_.Shutdown();
    while (queue_.Next(&tag, &ok)) {
    }
    return outcome;
  }

 private:
  grpc::CompletionQueue queue_;
  std::vector<Call<GetUserCourse>> calls_;
};

// The sessions of `database` waiting for a table lock, once there are `expected` or after
// five seconds (a server that runs only a few statements at once never gets there).
long WaitersOnTheLock(MYSQL* admin, const std::string& database, long expected) {
  const std::string sql = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" +
                          database + "' AND STATE = 'Waiting for table metadata lock'";
  const auto giveUp = Clock::now() + 5s;
  long waiting = 0;
  while ((waiting = std::atol(QueryText(admin, sql).c_str())) < expected && Clock::now() < giveUp)
    std::this_thread::sleep_for(10ms);
  return waiting;
}

void PrintHeldRow(const char* name, Sample sample) {
  const size_t calls = sample.micros.size();
  const Stats stats = Summarise(std::move(sample));
  std::printf("%-24s %8zu %7ld %9.0f %9.0f %9.0f\n", name, calls, stats.errors, stats.p50,
              stats.p99, stats.max);
}

// AddUserCourse and reflection timed with the slave's table free, then while `options.held`
// grant queries wait on it, write-locked by a session of this tool's own; then the table is
// unlocked and the held queries' answers are counted.
void RunHeld(const TestDb& db, const Options& options, const Channels& channels, const Stubs& stubs,
             MYSQL* admin, pid_t serve) {
  const std::chrono::seconds duration(options.seconds);
  Sample warmAdd, warmReflect, freeAdd, freeReflect, heldAdd, heldReflect;
  TimeNoDatabaseCalls(channels, options, 1s, warmAdd, warmReflect);
  TimeNoDatabaseCalls(channels, options, duration, freeAdd, freeReflect);

  MYSQL* locker = Connect(db, db.slave);
  Exec(locker, "LOCK TABLES user_course WRITE");
  HeldQueries held(stubs, options, options.held, duration + 30s);
  const long waiting = WaitersOnTheLock(admin, db.slave, options.held);
  const testing::MemoryKiB memory = testing::Memory(serve);
  NoDatabaseCallers callers(channels, options.held_callers, duration + 30s);
  std::this_thread::sleep_for(duration);
  callers.Stop();
  const auto unlocked = Clock::now();
  Exec(locker, "UNLOCK TABLES");
  callers.Collect(heldAdd, heldReflect);
  HeldQueries::Outcome outcome = held.Collect(unlocked);
  mysql_close(locker);

  std::printf(
      "\nheld: %d grant queries on the slave's write-locked user_course, %ld of them waiting on "
      "the lock when timing began; %d caller(s) of each kind, one call after another, %d s with "
      "the table free, then %d s held\n",
      options.held, waiting, options.held_callers, options.seconds, options.seconds);
  PrintMemory("while held", memory);
  std::printf("%-24s %8s %7s %9s %9s %9s\n", "", "calls", "errors", "p50 us", "p99 us", "max us");
  const double addFree = Summarise(freeAdd).p99, reflectFree = Summarise(freeReflect).p99;
  const double addHeld = Summarise(heldAdd).p99, reflectHeld = Summarise(heldReflect).p99;
  PrintHeldRow("AddUserCourse, free", std::move(freeAdd));
  PrintHeldRow("AddUserCourse, held", std::move(heldAdd));
  PrintHeldRow("reflection, free", std::move(freeReflect));
  PrintHeldRow("reflection, held", std::move(heldReflect));
  std::printf("held / free p99: AddUserCourse %.2f, reflection %.2f\n", addHeld / addFree,
              reflectHeld / reflectFree);
  const size_t answered = outcome.held.micros.size();
  const Stats heldFor = Summarise(std::move(outcome.held));
  std::printf(
      "unlocked: %zu of %d held queries answered with rows, held p50 %.2f s, max %.2f s; the "
      "last answered %.1f ms after the unlock%s%s\n",
      answered, options.held, heldFor.p50 / 1e6, heldFor.max / 1e6,
      std::chrono::duration<double, std::milli>(outcome.last).count(),
      outcome.failure.empty() ? "" : "; first failure: ", outcome.failure.c_str());
}

// ---- refusing and abandon: each build in turn, this tree's and the baseline's ----

// A `tavrin serve` and this tool's gRPC connections to it.
struct RunningServe {
  std::unique_ptr<testing::ServeProcess> process;
  Channels channels;
  Stubs stubs;
};

RunningServe StartServe(const std::string& masterDsn, const std::string& slaveDsn,
                        const Options& options, const std::string& binary) {
  const std::string address = "127.0.0.1:" + std::to_string(testing::FreePort());
  RunningServe serve;
  serve.process = std::make_unique<testing::ServeProcess>(
      testing::ServeConfig(address, masterDsn, slaveDsn),
      std::vector<std::string>{"serve", "-c", "{config}"}, binary);
  for (int i = 0; i < options.channels; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one TCP connection per channel
    auto channel = testing::WaitForServing(address, *serve.process, 20s, args);
    if (!channel) Die("tavrin serve did not come up:\n" + serve.process->Stderr());
    serve.channels.push_back(channel);
    serve.stubs.push_back(usercourse::UserCourseService::NewStub(channel));
  }
  return serve;
}

// The builds these scenarios run, in turn: this tree's, then the one given with --tavrin.
struct Build {
  std::string name;
  std::string binary;  // empty: this tree's
};

std::vector<Build> Builds(const Options& options) {
  std::vector<Build> builds{{"this build", ""}};
  if (!options.tavrin.empty()) builds.push_back({"baseline", options.tavrin});
  return builds;
}

// One figure of every build, printed as a row with the ratio of this build's to the
// baseline's.
struct Figure {
  std::string name;
  std::vector<double> values;  // one a build
};

void PrintFigures(const std::vector<Build>& builds, const std::vector<Figure>& figures) {
  std::printf("%-36s", "");
  for (const Build& build : builds) std::printf(" %12s", build.name.c_str());
  std::printf("%s\n", builds.size() == 2 ? "    this/base" : "");
  for (const Figure& figure : figures) {
    std::printf("%-36s", figure.name.c_str());
    for (const double value : figure.values) std::printf(" %12.1f", value);
    if (figure.values.size() == 2)
      std::printf(" %12.3f", figure.values[1] != 0 ? figure.values[0] / figure.values[1] : 0.0);
    std::printf("\n");
  }
}

double MiB(long kib) { return kib / 1024.0; }
double Millis(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

std::string CodeName(int code) {
  switch (static_cast<grpc::StatusCode>(code)) {
    case grpc::StatusCode::OK: return "OK without rows";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    default: return "code " + std::to_string(code);
  }
}

std::string ByCode(const std::map<int, long>& counts) {
  std::string text;
  for (const auto& [code, count] : counts)
    text += (text.empty() ? "" : ", ") + CodeName(code) + " " + std::to_string(count);
  return text.empty() ? "none" : text;
}

constexpr char kLimitedUser[] = "tavrin_load_limited";
constexpr int kRefusingCalls = 300;
constexpr auto kRefusingLock = 1500ms;

// The slave's database as a user whom the server lets open `limit` connections at most: past
// them it refuses the connect (error 1203, too many connections of that user). A limit of the
// user's own, not max_connections, which is the whole server's and would refuse everyone else
// who shares the database server.
TestDb LimitedUser(const TestDb& db, int limit) {
  TestDb limited = db;
  limited.user = kLimitedUser;
  limited.password = "tavrin-limited";
  const std::string account = "'" + limited.user + "'@'" + db.host + "'";
  const absl::Status status =
      db.Exec(db.slave, "DROP USER IF EXISTS " + account + "; CREATE USER " + account +
                            " IDENTIFIED BY '" + limited.password + "' WITH MAX_USER_CONNECTIONS " +
                            std::to_string(limit) + "; GRANT SELECT ON " + db.slave + ".* TO " +
                            account);
  if (!status.ok()) Die("cannot create the limited user: " + std::string(status.message()));
  return limited;
}

long GlobalStatus(MYSQL* admin, const std::string& name) {
  return std::atol(QueryText(admin,
                             "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE "
                             "VARIABLE_NAME = '" + name + "'")
                       .c_str());
}

// What a burst of grant queries met.
struct BurstOutcome {
  HeldQueries::Outcome calls;  // `last`: the first call's start to the last answer
  long sessions = 0;           // the limited user's sessions while the table was locked
  long refused = 0;            // connects the database server aborted meanwhile
};

// kRefusingCalls grant queries at once; with `lockFor`, on the slave's table write-locked by
// a session of this tool's own (as db's user, not the limited one) from just before the calls
// until lockFor later.
BurstOutcome RunBurst(const TestDb& db, const Options& options, const Stubs& stubs, MYSQL* admin,
                      Clock::duration lockFor) {
  BurstOutcome burst;
  const long abortedBefore = GlobalStatus(admin, "Aborted_connects");
  MYSQL* locker = Connect(db, db.slave);
  if (lockFor > 0s) Exec(locker, "LOCK TABLES user_course WRITE");
  const auto started = Clock::now();
  HeldQueries calls(stubs, options, kRefusingCalls, 30s);
  std::this_thread::sleep_until(started + lockFor - std::min<Clock::duration>(lockFor, 100ms));
  burst.sessions = std::atol(QueryText(admin,
                                       "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                       "WHERE USER = '" + std::string(kLimitedUser) + "'")
                                 .c_str());
  std::this_thread::sleep_until(started + lockFor);
  if (lockFor > 0s) Exec(locker, "UNLOCK TABLES");
  burst.calls = calls.Collect(started);
  mysql_close(locker);
  burst.refused = GlobalStatus(admin, "Aborted_connects") - abortedBefore;
  return burst;
}

void AddBurstFigures(const char* name, const BurstOutcome& burst, std::vector<Figure>& figures,
                     size_t row) {
  const std::string prefix = name;
  const double values[] = {static_cast<double>(burst.calls.held.micros.size()),
                           static_cast<double>(burst.calls.held.errors),
                           Millis(burst.calls.last), static_cast<double>(burst.sessions),
                           static_cast<double>(burst.refused)};
  const char* names[] = {": calls OK", ": calls failed", ": all answered, ms",
                         ": limited user's sessions", ": connects refused"};
  for (size_t i = 0; i < std::size(values); ++i) {
    if (figures.size() <= row + i) figures.push_back({prefix + names[i], {}});
    figures[row + i].values.push_back(values[i]);
  }
}

// serve reaches the slave as a user limited to `options.refusing` connections; bursts of
// kRefusingCalls grant queries, with the table free and then locked kRefusingLock.
void RunRefusing(const TestDb& db, const Options& options, MYSQL* admin, pid_t mariadb) {
  const TestDb limited = LimitedUser(db, options.refusing);
  const std::vector<Build> builds = Builds(options);
  std::vector<Figure> figures;
  std::printf(
      "\nrefusing: serve reaches the slave as a user limited to %d connections; %d grant queries "
      "at once, with the table free, then with it write-locked %lld ms\n",
      options.refusing, kRefusingCalls, static_cast<long long>(kRefusingLock.count()));
  for (const Build& build : builds) {
    RunningServe serve = StartServe(db.MasterDsn(), limited.SlaveDsn(), options, build.binary);
    if (options.server_cpu >= 0) {
      PinProcess(mariadb, options.server_cpu);
      PinProcess(serve.process->Pid(), options.server_cpu);
    }
    std::this_thread::sleep_for(500ms);
    const BurstOutcome free = RunBurst(db, options, serve.stubs, admin, 0s);
    // The pool closes what the burst left idle: the locked burst starts from few connections.
    std::this_thread::sleep_for(3s);
    const BurstOutcome locked = RunBurst(db, options, serve.stubs, admin, kRefusingLock);
    AddBurstFigures("free", free, figures, 0);
    AddBurstFigures("locked", locked, figures, 5);
    std::printf("%s: failed by code: free %s; locked %s%s%s\n", build.name.c_str(),
                ByCode(free.calls.by_code).c_str(), ByCode(locked.calls.by_code).c_str(),
                locked.calls.failure.empty() && free.calls.failure.empty() ? "" : "; first: ",
                (free.calls.failure.empty() ? locked.calls.failure : free.calls.failure).c_str());
  }
  PrintFigures(builds, figures);
}

constexpr auto kAbandonDeadline = 50ms;
constexpr int kFreshCallers = 4;
constexpr int kFreshCallsEach = 100;

// `count` grant queries with `patience` each, fired through the callback API: no thread of
// this tool's waits for any one of them.
class Storm {
 public:
  Storm(const Stubs& stubs, const Options& options, int count, Clock::duration patience)
      : pending_(count) {
    const long students = std::max<long>(1, options.rows / kGrantsPerStudent);
    std::mt19937 random(11);
    std::uniform_int_distribution<uint32_t> student(1, students);
    for (int i = 0; i < count; ++i) {
      calls_.push_back(std::make_unique<StormCall>());
      StormCall& call = *calls_.back();
      call.context.set_deadline(std::chrono::system_clock::now() + patience);
      SetStudent(call.request, student(random));
      stubs[i % stubs.size()]->async()->GetUserCourse(
          &call.context, &call.request, &call.response,
          [this](grpc::Status status) { Ended(status.error_code()); });
    }
  }

  // Once every call has ended: their answers, by status code.
  std::map<int, long> Wait() {
    std::unique_lock lock(mutex_);
    none_.wait(lock, [this] { return pending_ == 0; });
    return by_code_;
  }

 private:
  struct StormCall {
    grpc::ClientContext context;
    usercourse::GetUserCourseRequest request;
    usercourse::GetUserCourseResponse response;
  };

  void Ended(int code) {
    const std::lock_guard lock(mutex_);
    by_code_[code]++;
    if (--pending_ == 0) none_.notify_all();
  }

  std::vector<std::unique_ptr<StormCall>> calls_;
  std::mutex mutex_;
  std::condition_variable none_;
  long pending_;
  std::map<int, long> by_code_;
};

// kFreshCallers callers, kFreshCallsEach grant queries each, one after another; `last`: from
// `since` to the last answer.
Sample FreshCalls(const Stubs& stubs, const Options& options, Clock::time_point since,
                  Clock::duration& last) {
  Sample sample;
  std::mutex lock;
  std::vector<std::thread> callers;
  const long students = std::max<long>(1, options.rows / kGrantsPerStudent);
  for (int c = 0; c < kFreshCallers; ++c) {
    callers.emplace_back([&, c] {
      std::mt19937 random(100 + c);
      std::uniform_int_distribution<uint32_t> student(1, students);
      Sample mine;
      for (int i = 0; i < kFreshCallsEach; ++i) {
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 30s);
        usercourse::GetUserCourseRequest request;
        usercourse::GetUserCourseResponse response;
        SetStudent(request, student(random));
        const auto start = Clock::now();
        const grpc::Status status =
            stubs[c % stubs.size()]->GetUserCourse(&context, request, &response);
        if (status.ok() && GetUserCourse::Answered(response)) {
          mine.micros.push_back(MicrosSince(start));
        } else {
          mine.errors++;
        }
      }
      const std::lock_guard hold(lock);
      sample.Add(std::move(mine.micros), {}, mine.errors);
    });
  }
  for (std::thread& caller : callers) caller.join();
  last = Clock::now() - since;
  sample.elapsed = last;
  return sample;
}

struct AbandonFigures {
  std::map<int, long> storm;  // the storm's calls by status code
  Clock::duration fired{}, drained{};
  long waiting = 0;  // statements waiting on the lock when the storm had drained
  double stormCpu = 0;  // serve's CPU time from the storm's start to its end, microseconds
  double drainCpu = 0;  // and from then until 5 s after it
  Stats fresh;
  long freshFailed = 0;
  Clock::duration freshLast{};
  testing::MemoryKiB idle, stormed, unlocked, later;
};

// On one build: idle memory, the storm against the locked table, then the unlock and fresh
// calls while the memory is read again 5 s after the storm drained.
AbandonFigures RunStorm(const TestDb& db, const Options& options, MYSQL* admin, pid_t mariadb,
                        const Build& build) {
  RunningServe serve = StartServe(db.MasterDsn(), db.SlaveDsn(), options, build.binary);
  const pid_t pid = serve.process->Pid();
  if (options.server_cpu >= 0) {
    PinProcess(mariadb, options.server_cpu);
    PinProcess(pid, options.server_cpu);
  }
  Sample warmUp;
  RunService<GetUserCourse>(serve.stubs, options, 16, 1s, 0, warmUp);
  std::this_thread::sleep_for(3s);  // quiet: the pool back to its idle connections
  AbandonFigures figures;
  figures.idle = testing::Memory(pid);
  MYSQL* locker = Connect(db, db.slave);
  Exec(locker, "LOCK TABLES user_course WRITE");
  const double cpuBefore = testing::CpuMicros(pid);
  const auto started = Clock::now();
  Storm storm(serve.stubs, options, options.abandon, kAbandonDeadline);
  figures.fired = Clock::now() - started;
  figures.storm = storm.Wait();
  const auto drained = Clock::now();
  figures.drained = drained - started;
  figures.stormed = testing::Memory(pid);
  figures.stormCpu = testing::CpuMicros(pid) - cpuBefore;
  figures.waiting = WaitersOnTheLock(admin, db.slave, 0);
  std::thread later([&] {
    std::this_thread::sleep_until(drained + 5s);
    figures.later = testing::Memory(pid);
    figures.drainCpu = testing::CpuMicros(pid) - cpuBefore - figures.stormCpu;
  });
  const auto unlocked = Clock::now();
  Exec(locker, "UNLOCK TABLES");
  mysql_close(locker);
  Sample fresh = FreshCalls(serve.stubs, options, unlocked, figures.freshLast);
  figures.freshFailed = fresh.errors;
  figures.fresh = Summarise(std::move(fresh));
  figures.unlocked = testing::Memory(pid);
  later.join();
  return figures;
}

void RunAbandon(const TestDb& db, const Options& options, MYSQL* admin, pid_t mariadb) {
  const std::vector<Build> builds = Builds(options);
  std::printf(
      "\nabandon: %d grant queries with %lld ms deadlines against the slave's write-locked "
      "user_course; once all have ended the table is unlocked and %d callers make %d calls each, "
      "one after another\n",
      options.abandon, static_cast<long long>(kAbandonDeadline.count()), kFreshCallers,
      kFreshCallsEach);
  std::vector<AbandonFigures> runs;
  for (const Build& build : builds) {
    runs.push_back(RunStorm(db, options, admin, mariadb, build));
    const AbandonFigures& run = runs.back();
    std::printf(
        "%s: storm fired in %.0f ms, all ended %.0f ms after the first: %s; %ld statements "
        "waiting on the lock then; fresh calls failed: %ld\n",
        build.name.c_str(), Millis(run.fired), Millis(run.drained), ByCode(run.storm).c_str(),
        run.waiting, run.freshFailed);
  }
  std::vector<Figure> figures = {
      {"serve CPU in the storm, us per call", {}},
      {"serve CPU, 5 s after, us per call", {}},
      {"fresh calls: p50 ms", {}},          {"fresh calls: p99 ms", {}},
      {"fresh calls: max ms", {}},          {"unlock to the last answer, ms", {}},
      {"Pss_Anon idle, MiB", {}},           {"Pss_Anon after the storm, MiB", {}},
      {"Pss_Anon after the fresh calls", {}}, {"Pss_Anon 5 s after the storm", {}},
      {"Pss_Anon 5 s after - idle, MiB", {}}, {"Pss idle, MiB", {}},
      {"Pss after the storm, MiB", {}},     {"Pss after the fresh calls, MiB", {}},
      {"Pss 5 s after the storm, MiB", {}},
  };
  for (const AbandonFigures& run : runs) {
    const double calls = std::max(1, options.abandon);
    const double values[] = {run.stormCpu / calls,
                             run.drainCpu / calls,
                             run.fresh.p50 / 1e3,
                             run.fresh.p99 / 1e3,
                             run.fresh.max / 1e3,
                             Millis(run.freshLast),
                             MiB(run.idle.pss_anon),
                             MiB(run.stormed.pss_anon),
                             MiB(run.unlocked.pss_anon),
                             MiB(run.later.pss_anon),
                             MiB(run.later.pss_anon - run.idle.pss_anon),
                             MiB(run.idle.pss),
                             MiB(run.stormed.pss),
                             MiB(run.unlocked.pss),
                             MiB(run.later.pss)};
    for (size_t i = 0; i < figures.size(); ++i) figures[i].values.push_back(values[i]);
  }
  PrintFigures(builds, figures);
}

// Two serve processes on the same tables, one with the admin listener (scraped once a
// round, far more often than Prometheus would) and one without; one-second rounds of each
// call kind alternate between them, so that both see the same machine.
void CompareAdminCost(const TestDb& db, const Options& options) {
  struct Server {
    std::unique_ptr<testing::ServeProcess> process;
    Stubs stubs;
    int admin = 0;
    double cpu[2] = {0, 0};  // AddUserCourse, GetUserCourse; microseconds
    size_t calls[2] = {0, 0};
  };
  const int concurrency = options.concurrency.front();
  Server servers[2];
  for (int i = 0; i < 2; ++i) {
    const std::string address = "127.0.0.1:" + std::to_string(testing::FreePort());
    std::string config = testing::ServeConfig(address, db.MasterDsn(), db.SlaveDsn());
    if (i == 1) {
      servers[i].admin = testing::FreePort();
      config += "admin:\n  address: \"127.0.0.1:" + std::to_string(servers[i].admin) + "\"\n";
    }
    servers[i].process = std::make_unique<testing::ServeProcess>(
        config, std::vector<std::string>{"serve", "-c", "{config}"}, options.tavrin);
    for (int c = 0; c < options.channels; ++c) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto channel = testing::WaitForServing(address, *servers[i].process, 20s, args);
      if (!channel) Die("tavrin serve did not come up:\n" + servers[i].process->Stderr());
      servers[i].stubs.push_back(usercourse::UserCourseService::NewStub(channel));
    }
  }
  Sample warmUp;
  for (Server& server : servers) {
    RunService<GetUserCourse>(server.stubs, options, concurrency, 1s, 0, warmUp);
    RunService<AddUserCourse>(server.stubs, options, concurrency, 1s, 0, warmUp);
  }
  for (int round = 1; round <= options.seconds; ++round) {
    const uint32_t seed = round * 1000;
    for (const int i : round % 2 == 0 ? std::vector<int>{0, 1} : std::vector<int>{1, 0}) {
      Server& server = servers[i];
      const pid_t pid = server.process->Pid();
      Sample add, get;
      double before = testing::CpuMicros(pid);
      if (server.admin != 0 && !testing::AdminGet(server.admin, "/metrics")) Die("no scrape");
      RunService<AddUserCourse>(server.stubs, options, concurrency, 1s, seed, add);
      server.cpu[0] += testing::CpuMicros(pid) - before;
      server.calls[0] += add.micros.size();
      before = testing::CpuMicros(pid);
      RunService<GetUserCourse>(server.stubs, options, concurrency, 1s, seed, get);
      server.cpu[1] += testing::CpuMicros(pid) - before;
      server.calls[1] += get.micros.size();
    }
  }
  std::printf(
      "admin listener cost: %d one-second rounds of each call kind per server, "
      "concurrency %d, one scrape per round\n",
      options.seconds, concurrency);
  const char* kinds[2] = {"AddUserCourse (no DB)", "GetUserCourse"};
  for (int k = 0; k < 2; ++k) {
    const double off = servers[0].cpu[k] / std::max<size_t>(1, servers[0].calls[k]);
    const double on = servers[1].cpu[k] / std::max<size_t>(1, servers[1].calls[k]);
    std::printf(
        "%-22s CPU per call: admin off %.1f us, on %.1f us, on/off %.3f (calls %zu / %zu)\n",
        kinds[k], off, on, on / off, servers[0].calls[k], servers[1].calls[k]);
  }
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  const Options options = ParseOptions(argc, argv);
  const std::optional<TestDb> env = TestDb::FromEnv();
  if (!env) Die("TAVRIN_TEST_DB_* not set; start scripts/testdb.sh first");
  if (options.load_cpu >= 0) PinSelf(options.load_cpu);  // before any thread starts
  mysql_library_init(0, nullptr, nullptr);
  const TestDb db = UseOwnDatabases(*env);
  Seed(db, options.rows);
  if (options.admin_cost) {
    CompareAdminCost(db, options);
    return 0;
  }
  MYSQL* admin = Connect(db, db.slave);
  const pid_t mariadb = MariaDbPid(admin);
  if (options.refusing > 0 || options.abandon > 0) {
    if (options.refusing > 0) RunRefusing(db, options, admin, mariadb);
    if (options.abandon > 0) RunAbandon(db, options, admin, mariadb);
    mysql_close(admin);
    return 0;
  }
  // The paths measured reach the database through the relay, if any; seeding and the
  // counters go straight.
  std::optional<bench::DelayRelay> relay;
  TestDb far = db;
  if (options.db_delay.count() > 0 || options.db_reply_delay.count() > 0) {
    relay.emplace(static_cast<int>(db.port), options.db_delay,
                  options.db_delay + options.db_reply_delay);
    far.port = static_cast<unsigned>(relay->port());
  }

  const std::string address = "127.0.0.1:" + std::to_string(testing::FreePort());
  std::string config = testing::ServeConfig(address, far.MasterDsn(), far.SlaveDsn());
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (!options.tls.empty()) {
    // A later top-level key replaces the earlier one: the same address, now with TLS.
    config += "services:\n  tavrinService:\n    address: \"" + address + "\"\n    tls:\n" +
              "      certFile: " + options.tls + "/server.pem\n      keyFile: " + options.tls +
              "/server.key\n";
    grpc::SslCredentialsOptions trust;
    std::ifstream ca(options.tls + "/ca.pem");
    trust.pem_root_certs.assign(std::istreambuf_iterator<char>(ca), {});
    credentials = grpc::SslCredentials(trust);
  }
  testing::ServeProcess process(config, {"serve", "-c", "{config}"}, options.tavrin);
  const pid_t serve = process.Pid();
  if (options.server_cpu >= 0) {
    PinProcess(mariadb, options.server_cpu);
    PinProcess(serve, options.server_cpu);
  }
  Channels channels;
  Stubs stubs;
  for (int i = 0; i < options.channels; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one TCP connection per channel
    auto channel = testing::WaitForServing(address, process, 20s, args, credentials);
    if (!channel) Die("tavrin serve did not come up:\n" + process.Stderr());
    channels.push_back(channel);
    stubs.push_back(usercourse::UserCourseService::NewStub(channel));
  }
  std::this_thread::sleep_for(500ms);
  std::printf("%s\n", DatabaseDistance(options).c_str());
  if (options.held > 0) {
    RunHeld(db, options, channels, stubs, admin, serve);
    mysql_close(admin);
    return 0;
  }
  const testing::MemoryKiB idle = testing::Memory(serve);
  std::printf(
      "table %ld rows, %d one-second rounds of each path (serve's each after %lld ms of "
      "unmeasured calls), %d gRPC connections%s, %s\n",
      options.rows, options.seconds, static_cast<long long>(RoundWarmUp(options).count()),
      options.channels, options.tls.empty() ? "" : " over TLS",
      options.server_cpu >= 0 ? ("serve and mariadbd on CPU " + std::to_string(options.server_cpu) +
                                 ", load on CPU " + std::to_string(options.load_cpu))
                                    .c_str()
                              : "not pinned");
  PrintMemory("before the load", idle);
  std::printf(
      "per call: serve/db us = CPU time of serve/mariadbd; conn/10k = new database "
      "connections per 10,000 calls; sw/call = thread switches in serve\n");

  Meter meter(serve, mariadb, admin);
  for (const int concurrency : options.concurrency) {
    DirectQueries queries, oneStatement;
    for (int i = 0; i < concurrency; ++i) {
      queries.push_back(std::make_unique<DirectQuery>(far, DirectQuery::Form::kTwoStatements));
      oneStatement.push_back(std::make_unique<DirectQuery>(far, DirectQuery::Form::kOneStatement));
    }
    // Warm both paths (buffer pool, connection pools, prepared statements), then
    // alternate one-second slices so that both see the same machine.
    Sample warmUp;
    RunDirect(queries, options, 1s, 0, warmUp);
    RunDirect(oneStatement, options, 1s, 0, warmUp);
    RunService<GetUserCourse>(stubs, options, concurrency, 1s, 0, warmUp);
    Path direct{"Connector/C direct"}, service{"tavrin serve (gRPC)"}, bare{"  gRPC alone (no DB)"};
    Path single{"  direct, one statement"};
    for (int round = 1; round <= options.seconds; ++round) {
      const uint32_t seed = round * 1000;
      direct.usage += meter.Measure([&] { RunDirect(queries, options, 1s, seed, direct.sample); });
      single.usage +=
          meter.Measure([&] { RunDirect(oneStatement, options, 1s, seed, single.sample); });
      // serve's pool has closed what its last round left idle: the calls come back to it
      // cold, as after any pause. Its reconnects are not the steady load this measures.
      RunService<GetUserCourse>(stubs, options, concurrency, RoundWarmUp(options), seed, warmUp);
      service.usage += meter.Measure([&] {
        RunService<GetUserCourse>(stubs, options, concurrency, 1s, seed, service.sample);
      });
      bare.usage += meter.Measure(
          [&] { RunService<AddUserCourse>(stubs, options, concurrency, 1s, seed, bare.sample); });
    }
    std::printf("\nconcurrency %d\n", concurrency);
    PrintHeader();
    const double directDb = direct.usage.db_cpu / std::max<size_t>(1, direct.sample.micros.size());
    const double serviceDb =
        service.usage.db_cpu / std::max<size_t>(1, service.sample.micros.size());
    const Stats directStats = PrintPath(direct);
    const Stats serviceStats = PrintPath(service);
    PrintPath(single);
    PrintPath(bare);
    std::printf(
        "serve / direct: QPS %.3f, p50 %.2f, p99 %.2f, p999 %.2f, mariadbd CPU per call %.2f\n",
        serviceStats.qps / directStats.qps, serviceStats.p50 / directStats.p50,
        serviceStats.p99 / directStats.p99, serviceStats.p999 / directStats.p999,
        serviceDb / directDb);
    PrintMemory("after the load", testing::Memory(serve));
    // Idle connections past the pool's limit linger a second after a load.
    std::this_thread::sleep_for(2s);
    PrintMemory("2 s after the load", testing::Memory(serve));
  }
  mysql_close(admin);
  return 0;
}
