// GetUserCourse through the engine group's pool against the same two prepared
// statements issued directly through Connector/C on one held connection.
// Needs the test database (scripts/testdb.sh); prints the time ratio at the end.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/mysql/engine_group.hpp"
#include "models/user_course.hpp"
#include "support/testdb/testdb.hpp"

namespace {

constexpr int kStudents = 200;
constexpr int kGrantsPerStudent = 20;
constexpr char kPageSql[] =
    "SELECT `id`,`sso_id`,`kh_size_coding`,`order_sn`,`type`,`source`,`start_time`,`end_time`,"
    "`sku_id`,`sell_goods_coding`,`created_by`,`created_at` FROM `user_course` WHERE (sso_id = ?) "
    "ORDER BY id desc LIMIT ? OFFSET ?";
constexpr char kCountSql[] = "SELECT count(*) FROM `user_course` WHERE (sso_id = ?)";

tavrin::testdb::TestDb* g_db = nullptr;

// The baseline: one connection, both statements prepared once, rows bound natively.
class Direct {
 public:
  explicit Direct(const tavrin::testdb::TestDb& db) {
    mysql_ = mysql_init(nullptr);
    const mysql_protocol_type tcp = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(mysql_, MYSQL_OPT_PROTOCOL, &tcp);
    mysql_optionsv(mysql_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(mysql_, db.host.c_str(), db.user.c_str(), db.password.c_str(),
                            db.slave.c_str(), db.port, nullptr, 0)) {
      std::fprintf(stderr, "connect: %s\n", mysql_error(mysql_));
      std::exit(1);
    }
    page_ = Prepare(kPageSql);
    count_ = Prepare(kCountSql);
  }
  ~Direct() {
    mysql_stmt_close(page_);
    mysql_stmt_close(count_);
    mysql_close(mysql_);
  }

  tavrin::models::UserCoursePage Run(const std::string& sso) {
    tavrin::models::UserCoursePage page;
    unsigned long sso_length = sso.size();
    long long limit = 10, offset = 0;
    MYSQL_BIND params[3] = {};
    params[0].buffer_type = MYSQL_TYPE_STRING;
    params[0].buffer = const_cast<char*>(sso.data());
    params[0].buffer_length = sso.size();
    params[0].length = &sso_length;
    params[1].buffer_type = MYSQL_TYPE_LONGLONG;
    params[1].buffer = &limit;
    params[2].buffer_type = MYSQL_TYPE_LONGLONG;
    params[2].buffer = &offset;
    mysql_stmt_bind_param(page_, params);
    mysql_stmt_execute(page_);

    long long numbers[12] = {};
    char texts[12][128];
    unsigned long lengths[12] = {};
    MYSQL_BIND result[12] = {};
    const bool is_text[12] = {false, false, true, true, false, false,
                              false, false, true, true, true,  false};
    for (int i = 0; i < 12; ++i) {
      result[i].length = &lengths[i];
      if (is_text[i]) {
        result[i].buffer_type = MYSQL_TYPE_STRING;
        result[i].buffer = texts[i];
        result[i].buffer_length = sizeof texts[i];
      } else {
        result[i].buffer_type = MYSQL_TYPE_LONGLONG;
        result[i].buffer = &numbers[i];
      }
    }
    mysql_stmt_bind_result(page_, result);
    while (mysql_stmt_fetch(page_) == 0) {
      tavrin::models::UserCourse& c = page.rows.emplace_back();
      c.Id = static_cast<uint32_t>(numbers[0]);
      c.SsoId = static_cast<uint32_t>(numbers[1]);
      c.KhSizeCoding.assign(texts[2], lengths[2]);
      c.OrderSn.assign(texts[3], lengths[3]);
      c.Type = static_cast<uint8_t>(numbers[4]);
      c.Source = static_cast<uint8_t>(numbers[5]);
      c.StartTime = static_cast<uint32_t>(numbers[6]);
      c.EndTime = static_cast<uint32_t>(numbers[7]);
      c.SkuId.assign(texts[8], lengths[8]);
      c.SellGoodsCoding.assign(texts[9], lengths[9]);
      c.CreatedBy.assign(texts[10], lengths[10]);
      c.CreatedAt = static_cast<uint32_t>(numbers[11]);
    }
    mysql_stmt_free_result(page_);

    mysql_stmt_bind_param(count_, params);
    mysql_stmt_execute(count_);
    long long total = 0;
    MYSQL_BIND count_result = {};
    count_result.buffer_type = MYSQL_TYPE_LONGLONG;
    count_result.buffer = &total;
    mysql_stmt_bind_result(count_, &count_result);
    while (mysql_stmt_fetch(count_) == 0) {
    }
    mysql_stmt_free_result(count_);
    page.total = total;
    return page;
  }

 private:
  MYSQL_STMT* Prepare(const char* sql) {
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (mysql_stmt_prepare(stmt, sql, std::strlen(sql)) != 0) {
      std::fprintf(stderr, "prepare: %s\n", mysql_stmt_error(stmt));
      std::exit(1);
    }
    return stmt;
  }

  MYSQL* mysql_;
  MYSQL_STMT* page_;
  MYSQL_STMT* count_;
};

void BM_DirectConnectorC(benchmark::State& state) {
  Direct direct(*g_db);
  int student = 0;
  for (auto _ : state) {
    auto page = direct.Run(std::to_string(1 + student++ % kStudents));
    if (page.rows.size() != 10 || page.total != kGrantsPerStudent) state.SkipWithError("bad page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_DirectConnectorC)->UseRealTime();

void BM_PoolGetUserCourse(benchmark::State& state) {
  int student = 0;
  for (auto _ : state) {
    auto page = platform::sql::Wait(tavrin::models::GetUserCourse(
        {{"sso_id", std::to_string(1 + student++ % kStudents)}}, 10, 0));
    if (!page.ok() || page->rows.size() != 10 || page->total != kGrantsPerStudent) {
      state.SkipWithError("bad page");
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_PoolGetUserCourse)->UseRealTime();

// Keeps each run's time per iteration for the closing ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // With repetitions the median stands for the benchmark.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (run.iterations > 0) {
        real_[run.run_name.function_name] = run.GetAdjustedRealTime();
        cpu_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> real_;
  std::map<std::string, double> cpu_;
};

bool Seed(const tavrin::testdb::TestDb& db) {
  std::string sql =
      "INSERT INTO user_course (sso_id, kh_size_coding, order_sn, type, source, start_time, "
      "end_time, sku_id, sell_goods_coding, created_by, created_at) VALUES ";
  for (int s = 1; s <= kStudents; ++s) {
    for (int g = 0; g < kGrantsPerStudent; ++g) {
      if (s > 1 || g > 0) sql += ",";
      sql += "(" + std::to_string(s) + ",'KH-" + std::to_string(g) + "-course','ORD-" +
             std::to_string(s) + "',1,2,1700000000,1731536000,'sku-" + std::to_string(g) +
             "','goods-item','E1001',1699999999)";
    }
  }
  return db.Exec(db.slave, sql).ok();
}

}  // namespace

int main(int argc, char** argv) {
  auto env = tavrin::testdb::TestDb::FromEnv();
  if (!env) {
    std::printf("storage_bench: TAVRIN_TEST_DB_* not set (start scripts/testdb.sh); skipped\n");
    return 0;
  }
  auto db = env->Isolated("bench");
  if (!db.ok() || !Seed(*db)) {
    std::fprintf(stderr, "storage_bench: cannot prepare the database\n");
    return 1;
  }
  g_db = &*db;
  tavrin::mysql::engineGroup = tavrin::mysql::EngineGroup::Create(
      {.master_dsn = db->MasterDsn(), .slave_dsn = db->SlaveDsn()});

  // Opens the pool's connection before timing, as the baseline connects before its loop.
  if (!platform::sql::Wait(tavrin::models::GetUserCourse({{"sso_id", "1"}}, 10, 0)).ok()) {
    std::fprintf(stderr, "storage_bench: the pool cannot reach the database\n");
    return 1;
  }

  // Repetitions interleaved at random, so that a change in machine load hits both sides alike;
  // flags given on the command line come later and win.
  std::vector<char*> args = {argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.end(), {repetitions, interleave, aggregates});
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const char* kDirect = "BM_DirectConnectorC";
  const char* kPool = "BM_PoolGetUserCourse";
  if (reporter.real_[kDirect] > 0 && reporter.cpu_[kDirect] > 0) {
    std::printf(
        "pool+GetUserCourse / direct Connector/C: real time ratio %.3f, client CPU ratio %.3f\n",
        reporter.real_[kPool] / reporter.real_[kDirect],
        reporter.cpu_[kPool] / reporter.cpu_[kDirect]);
  }
  benchmark::Shutdown();
  return 0;
}
