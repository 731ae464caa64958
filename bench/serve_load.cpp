// serve_load: throughput and latency of the grant query through `tavrin serve`,
// against a baseline that sends the same two statements straight through
// Connector/C at the same concurrency, on the same table, in the same run.
//
//   eval "$(scripts/testdb.sh start /tmp/bench-db 34999)"
//   serve_load [--concurrency=32] [--seconds=10] [--rows=1000000] [--channels=4]
//
// The table is (re)seeded when it does not hold --rows rows.
#include <grpcpp/grpcpp.h>
#include <mysql.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service_def/usercourse/usercourse.grpc.pb.h"
#include "support/serve_process/serve_process.hpp"
#include "support/testdb/testdb.hpp"

namespace tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kGrantsPerStudent = 20;

// The statements the service sends for one GetUserCourse call with sso_id set.
constexpr char kSelectSql[] =
    "SELECT `id`,`sso_id`,`kh_size_coding`,`order_sn`,`type`,`source`,`start_time`,`end_time`,"
    "`sku_id`,`sell_goods_coding`,`created_by`,`created_at` FROM `user_course` WHERE (sso_id = ?) "
    "AND (source = ?) AND (type = ?) ORDER BY id desc LIMIT ? OFFSET ?";
constexpr char kCountSql[] =
    "SELECT count(*) FROM `user_course` WHERE (sso_id = ?) AND (source = ?) AND (type = ?)";

struct Options {
  int concurrency = 32;
  int seconds = 10;
  long rows = 1000000;
  int channels = 4;
};

using testdb::TestDb;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "serve_load: %s\n", message.c_str());
  std::exit(1);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    const long value = eq == std::string::npos ? 0 : std::atol(arg.c_str() + eq + 1);
    if (value <= 0)
      Die("usage: serve_load [--concurrency=N] [--seconds=S] [--rows=N] [--channels=N]");
    if (name == "--concurrency")
      options.concurrency = static_cast<int>(value);
    else if (name == "--seconds")
      options.seconds = static_cast<int>(value);
    else if (name == "--rows")
      options.rows = value;
    else if (name == "--channels")
      options.channels = static_cast<int>(value);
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

long CountRows(MYSQL* mysql) {
  Exec(mysql, "SELECT count(*) FROM user_course");
  MYSQL_RES* result = mysql_store_result(mysql);
  const long count = std::atol(mysql_fetch_row(result)[0]);
  mysql_free_result(result);
  return count;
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
  double p50 = 0, p99 = 0, p999 = 0;  // microseconds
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
  return stats;
}

uint32_t MicrosSince(Clock::time_point start) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// ---- baseline: one blocking connection per worker, prepared like the service's pool ----

class DirectQuery {
 public:
  explicit DirectQuery(const TestDb& db) : mysql_(Connect(db, db.slave)) {
    select_ = Prepare(kSelectSql);
    count_ = Prepare(kCountSql);
    for (int i = 0; i < 12; ++i) {
      MYSQL_BIND& bind = columns_[i];
      const bool text = i == 2 || i == 3 || i == 8 || i == 9 || i == 10;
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
    mysql_stmt_close(count_);
    mysql_close(mysql_);
  }

  // One grant query: the newest page of the student's grants and their count.
  bool Run(uint32_t ssoId) {
    const std::string sso = std::to_string(ssoId);
    MYSQL_BIND params[5]{};
    Text(params[0], sso);
    Text(params[1], zero_);
    Text(params[2], zero_);
    params[3].buffer_type = params[4].buffer_type = MYSQL_TYPE_LONGLONG;
    params[3].buffer = &limit_;
    params[4].buffer = &offset_;
    if (!Execute(select_, params, columns_)) return false;
    int rows = 0;
    while (mysql_stmt_fetch(select_) == 0) ++rows;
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
  MYSQL_STMT* select_ = nullptr;
  MYSQL_STMT* count_ = nullptr;
  MYSQL_BIND columns_[12]{};
  MYSQL_BIND countBind_{};
  long long numbers_[12]{};
  char texts_[12][128]{};
  unsigned long lengths_[12]{};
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
void RunService(const Stubs& stubs, const Options& options, std::chrono::seconds duration,
                uint32_t seed, Sample& sample) {
  grpc::CompletionQueue queue;
  std::vector<Call<Method>> calls(options.concurrency);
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

// ---- the server process ----

// Resident set of a process, in KiB ("VmRSS" or "VmHWM" of /proc/<pid>/status).
long StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// CPU time a process has used so far (user and system), in microseconds.
double CpuMicros(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks * 1e6 / sysconf(_SC_CLK_TCK);
}

void Print(const char* name, const Stats& stats) {
  std::printf("%-22s %10.0f %9.0f %9.0f %9.0f %8ld\n", name, stats.qps, stats.p50, stats.p99,
              stats.p999, stats.errors);
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  using namespace tavrin;
  const Options options = ParseOptions(argc, argv);
  const std::optional<TestDb> env = TestDb::FromEnv();
  if (!env) Die("TAVRIN_TEST_DB_* not set; start scripts/testdb.sh first");
  mysql_library_init(0, nullptr, nullptr);
  const TestDb db = UseOwnDatabases(*env);
  Seed(db, options.rows);

  const std::string address = "127.0.0.1:" + std::to_string(testing::FreePort());
  testing::ServeProcess process(testing::ServeConfig(address, db.MasterDsn(), db.SlaveDsn()),
                                {"serve", "-c", "{config}"});
  const pid_t serve = process.Pid();
  Stubs stubs;
  for (int i = 0; i < options.channels; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // one TCP connection per channel
    auto channel = testing::WaitForServing(address, process, 20s, args);
    if (!channel) Die("tavrin serve did not come up:\n" + process.Stderr());
    stubs.push_back(usercourse::UserCourseService::NewStub(channel));
  }
  std::this_thread::sleep_for(500ms);
  const long idleKiB = StatusKiB(serve, "VmRSS");

  DirectQueries queries;
  for (int i = 0; i < options.concurrency; ++i) {
    queries.push_back(std::make_unique<DirectQuery>(db));
  }
  // Warm both paths (buffer pool, connection pools, prepared statements), then
  // alternate one-second slices so that both see the same machine.
  Sample direct, service, bare, warmUp;
  RunDirect(queries, options, 1s, 0, warmUp);
  RunService<GetUserCourse>(stubs, options, 1s, 0, warmUp);
  std::atomic<long> loadKiB{0};
  std::atomic<bool> loading{true};
  std::thread sampler([&] {
    while (loading) {
      loadKiB = std::max(loadKiB.load(), StatusKiB(serve, "VmRSS"));
      std::this_thread::sleep_for(100ms);
    }
  });
  double serviceCpu = 0, bareCpu = 0;  // of the serve process, microseconds
  for (int round = 1; round <= options.seconds; ++round) {
    const uint32_t seed = round * 1000;
    RunDirect(queries, options, 1s, seed, direct);
    double before = CpuMicros(serve);
    RunService<GetUserCourse>(stubs, options, 1s, seed, service);
    serviceCpu += CpuMicros(serve) - before;
    before = CpuMicros(serve);
    RunService<AddUserCourse>(stubs, options, 1s, seed, bare);
    bareCpu += CpuMicros(serve) - before;
  }
  const size_t serviceCalls = service.micros.size(), bareCalls = bare.micros.size();
  loading = false;
  sampler.join();
  const long peakKiB = StatusKiB(serve, "VmHWM");

  std::printf("table %ld rows, concurrency %d, %d one-second rounds of each, %d gRPC connections\n",
              options.rows, options.concurrency, options.seconds, options.channels);
  std::printf("%-22s %10s %9s %9s %9s %8s\n", "", "QPS", "p50 us", "p99 us", "p999 us", "errors");
  const Stats directStats = Summarise(std::move(direct));
  const Stats serviceStats = Summarise(std::move(service));
  Print("Connector/C direct", directStats);
  Print("tavrin serve (gRPC)", serviceStats);
  Print("  gRPC alone (no DB)", Summarise(std::move(bare)));
  std::printf("service / direct: QPS %.3f, p50 %.3f, p99 %.3f, p999 %.3f\n",
              serviceStats.qps / directStats.qps, serviceStats.p50 / directStats.p50,
              serviceStats.p99 / directStats.p99, serviceStats.p999 / directStats.p999);
  std::printf("serve CPU per call: %.0f us with the database, %.0f us without\n",
              serviceCpu / std::max<size_t>(1, serviceCalls),
              bareCpu / std::max<size_t>(1, bareCalls));
  std::printf("serve resident memory: idle %.1f MiB, under load %.1f MiB (peak %.1f MiB)\n",
              idleKiB / 1024.0, loadKiB / 1024.0, peakKiB / 1024.0);
  return 0;
}
