#include "models/user_course.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>
#include <variant>

#include "common/log/log.hpp"
#include "models/order_key.hpp"
#include "models/record_table.hpp"

namespace tavrin::models {
namespace {

using platform::sql::Arg;

const RecordTable<UserCourse>& Table() {
  static const RecordTable<UserCourse> table("UserCourse",
                                             {{"Id", &UserCourse::Id},
                                              {"SsoId", &UserCourse::SsoId},
                                              {"KhSizeCoding", &UserCourse::KhSizeCoding},
                                              {"OrderSn", &UserCourse::OrderSn},
                                              {"Type", &UserCourse::Type},
                                              {"Source", &UserCourse::Source},
                                              {"StartTime", &UserCourse::StartTime},
                                              {"EndTime", &UserCourse::EndTime},
                                              {"SkuId", &UserCourse::SkuId},
                                              {"SellGoodsCoding", &UserCourse::SellGoodsCoding},
                                              {"CreatedBy", &UserCourse::CreatedBy},
                                              {"CreatedAt", &UserCourse::CreatedAt}});
  return table;
}

// The filter keys in the order their conditions are applied. Order numbers and course
// codes are identifiers: the plain comparison finds them through the index, the binary
// one keeps only exact matches on a table whose collation folds case or pads blanks.
// Every placeholder of a condition takes the key's value.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFilters = {{
    {"sso_id", "sso_id = ?"},
    {"source", "source = ?"},
    {"type", "type = ?"},
    {"order_sn", "order_sn = ? AND BINARY order_sn = ?"},
    {"kh_size_coding", "kh_size_coding = ? AND BINARY kh_size_coding = ?"},
}};

// The filter map's conditions: non-empty values only, bound as text, each
// condition in parentheses, joined with AND; no WHERE when none applies.
struct Where {
  unsigned mask = 0;      // bit i: kFilters[i] takes part
  std::vector<Arg> args;  // borrow the filter map's texts
};

Where BuildWhere(const Condition& condition) {
  Where where;
  for (size_t i = 0; i < kFilters.size(); ++i) {
    const auto it = condition.find(std::string(kFilters[i].first));
    if (it == condition.end() || it->second.empty()) continue;
    where.mask |= 1u << i;
    const auto placeholders = std::count(kFilters[i].second.begin(), kFilters[i].second.end(), '?');
    where.args.insert(where.args.end(), placeholders, Arg(std::string_view(it->second)));
  }
  return where;
}

// The count and page statements of every filter combination, built once. The page
// carries the count in every row, so a page that has rows costs one round trip; its
// placeholders are the filter's twice (the count's, then the page's) and the window.
// An empty page says nothing of the total: `counted_page` then returns the count in one row
// whose record columns are NULL, with the page's rows if some came meanwhile, so that the
// rows and the total always come from one view of the table.
struct FilteredSql {
  std::string count;
  std::string page;
  std::string counted_page;
};

const FilteredSql& SqlFor(unsigned mask) {
  static const auto all = [] {
    std::array<FilteredSql, 1u << kFilters.size()> sql;
    for (unsigned m = 0; m < sql.size(); ++m) {
      std::string clause;
      for (size_t i = 0; i < kFilters.size(); ++i) {
        if ((m & (1u << i)) == 0) continue;
        clause.append(clause.empty() ? " WHERE (" : " AND (")
            .append(kFilters[i].second)
            .append(")");
      }
      sql[m].count = "SELECT count(*) FROM `" + Table().Name() + "`" + clause;
      const std::string window = clause + " ORDER BY id desc LIMIT ? OFFSET ?";
      sql[m].page = Table().SelectWith("(" + sql[m].count + ")") + window;
      sql[m].counted_page = "SELECT p.*, c.total FROM (SELECT count(*) AS total FROM `" +
                            Table().Name() + "`" + clause + ") c LEFT JOIN (" + Table().Select() +
                            window + ") p ON 1 ORDER BY p.id DESC";
    }
    return sql;
  }();
  return all[mask];
}

absl::StatusOr<int64_t> CountOf(const absl::StatusOr<std::vector<platform::sql::Row>>& rows) {
  if (!rows.ok()) return rows.status();
  if (rows->empty() || rows->front().empty()) return 0;
  return platform::sql::AsSigned(rows->front().front());
}

// The page statement's arguments: the filter's for the count, again for the page, then the
// window.
std::vector<Arg> PageArgs(const Where& where, int64_t limit, int64_t offset) {
  std::vector<Arg> args = where.args;
  args.insert(args.end(), where.args.begin(), where.args.end());
  args.emplace_back(limit);
  args.emplace_back(offset);
  return args;
}

// A page row carries the count of every matching row after the record's columns; a counted
// page's row without a record (NULL id) carries only the count.
void AddPageRow(UserCoursePage& page, const platform::sql::RowView& row) {
  page.total = row.Signed(Table().ColumnCount());
  if (std::holds_alternative<std::monostate>(row.Get(0))) return;
  page.rows.push_back(Table().FromRow(row));
}

const std::string& BySsoIdSql() {
  static const std::string sql = Table().Select() + " WHERE sso_id = ?";
  return sql;
}

InsertResult InsertAll(absl::StatusOr<platform::sql::Transaction> transaction,
                       std::vector<UserCourse>& courses) {
  if (!transaction.ok()) return {0, transaction.status()};
  int64_t count = 0;
  for (UserCourse& course : courses) {
    auto inserted = Table().Insert(*transaction, course);
    if (!inserted.ok()) {
      log::Plain(std::string(inserted.status().message()));
      if (absl::Status rollback = transaction->Rollback(); !rollback.ok()) return {0, rollback};
      return {count, inserted.status()};
    }
    count += *inserted;
  }
  return {count, transaction->Commit()};
}

}  // namespace

absl::StatusOr<mysql::EngineGroup*> Engine() {
  if (mysql::engineGroup == nullptr) {
    return absl::FailedPreconditionError("database engine group not initialised");
  }
  return mysql::engineGroup.get();
}

absl::StatusOr<int64_t> UserCourse::AddUserCourse() {
  auto engine = Engine();
  if (!engine.ok()) return engine.status();
  return Table().Insert(**engine, *this);
}

InsertResult AddMultiUserCourse(std::vector<UserCourse>& courses) {
  auto engine = Engine();
  if (!engine.ok()) return {0, engine.status()};
  return InsertAll((*engine)->Begin(), courses);
}

InsertResult AddMultiUserCourse(std::vector<UserCourse>& courses, platform::sql::Lease& master) {
  return InsertAll(master.Begin(), courses);
}

absl::StatusOr<int64_t> GetUserCourseCount(const Condition& condition, mysql::Route route) {
  auto engine = Engine();
  if (!engine.ok()) return engine.status();
  const Where where = BuildWhere(condition);
  return CountOf((*engine)->Query(SqlFor(where.mask).count, where.args, route));
}

absl::StatusOr<int64_t> GetUserCourseCount(const Condition& condition,
                                           platform::sql::Lease& master) {
  const Where where = BuildWhere(condition);
  return CountOf(master.Query(SqlFor(where.mask).count, where.args));
}

platform::sql::Task<absl::StatusOr<UserCoursePage>> GetUserCourse(
    Condition condition, int64_t limit, int64_t offset,
    std::shared_ptr<platform::sql::Caller> caller) {
  auto engine = Engine();
  if (!engine.ok()) co_return engine.status();
  const Where where = BuildWhere(condition);
  const std::vector<Arg> args = PageArgs(where, limit, offset);
  auto lease = co_await platform::sql::Acquiring((*engine)->Slave(), std::move(caller));
  if (!lease.ok()) co_return lease.status();
  UserCoursePage page;
  auto add = [&page](const platform::sql::RowView& row) { AddPageRow(page, row); };
  absl::Status status = co_await platform::sql::Rows(*lease, SqlFor(where.mask).page, args, add);
  // An empty page says nothing of the total: its counted form, on the same connection.
  if (status.ok() && page.rows.empty()) {
    status = co_await platform::sql::Rows(*lease, SqlFor(where.mask).counted_page, args, add);
  }
  if (!status.ok()) co_return status;
  co_return page;
}

platform::sql::Task<absl::StatusOr<std::vector<UserCourse>>> GetUserCourseBySsoId(
    uint32_t ssoId, std::shared_ptr<platform::sql::Caller> caller) {
  auto engine = Engine();
  if (!engine.ok()) co_return engine.status();
  const Arg args[] = {uint64_t{ssoId}};
  auto lease = co_await platform::sql::Acquiring((*engine)->Slave(), std::move(caller));
  if (!lease.ok()) co_return lease.status();
  std::vector<UserCourse> rows;
  const absl::Status status = co_await platform::sql::Rows(
      *lease, BySsoIdSql(), args,
      [&rows](const auto& row) { rows.push_back(Table().FromRow(row)); });
  if (!status.ok()) co_return status;
  co_return rows;
}

absl::StatusOr<std::vector<UserCourse>> GetOrderUserCourses(uint32_t ssoId,
                                                            const std::string& orderSn,
                                                            platform::sql::Lease& master) {
  static const std::string sql = Table().Select() + std::string(kOrderKeyWhere) + " ORDER BY id";
  return Table().Find(master, sql, OrderKeyArgs(ssoId, orderSn));
}

}  // namespace tavrin::models
