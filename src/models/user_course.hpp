#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "common/mysql/engine_group.hpp"
#include "platform/sql/caller.hpp"
#include "platform/sql/pool.hpp"
#include "platform/sql/task.hpp"

namespace tavrin::models {

// Filter of the count and page queries: only "sso_id", "source", "type",
// "order_sn" and "kh_size_coding" take part, in that order, when non-empty.
using Condition = std::map<std::string, std::string>;

// One course grant: one course code opened for one student by one order.
struct UserCourse {
  uint32_t Id = 0;
  uint32_t SsoId = 0;
  std::string KhSizeCoding;
  std::string OrderSn;
  uint8_t Type = 0;
  uint8_t Source = 0;
  uint32_t StartTime = 0;
  uint32_t EndTime = 0;
  std::string SkuId;
  std::string SellGoodsCoding;
  std::string CreatedBy;
  uint32_t CreatedAt = 0;

  // Inserts this record; on success Id holds the new row id. Returns rows inserted.
  absl::StatusOr<int64_t> AddUserCourse();
};

// Count of rows inserted together with the error, for operations whose
// failure still reports how far they got.
struct InsertResult {
  int64_t count = 0;
  absl::Status status;
};

// All grants of one order in one transaction on the master; ids written back.
InsertResult AddMultiUserCourse(std::vector<UserCourse>& courses);
// The same on a master connection the caller holds.
InsertResult AddMultiUserCourse(std::vector<UserCourse>& courses, platform::sql::Lease& master);

// Counts on the slave; Route::kMaster counts what the master holds right now.
absl::StatusOr<int64_t> GetUserCourseCount(const Condition& condition,
                                           mysql::Route route = mysql::Route::kSlave);
// Counts on a master connection the caller holds.
absl::StatusOr<int64_t> GetUserCourseCount(const Condition& condition,
                                           platform::sql::Lease& master);

struct UserCoursePage {
  std::vector<UserCourse> rows;  // newest first
  int64_t total = 0;             // every matching row
};

// The query service's two queries, on the slave; they hold no thread while the database
// works. A `caller` that leaves while it waits for a connection ends the query Cancelled, and
// no statement starts for it.
platform::sql::Task<absl::StatusOr<UserCoursePage>> GetUserCourse(
    Condition condition, int64_t limit, int64_t offset,
    std::shared_ptr<platform::sql::Caller> caller = nullptr);
platform::sql::Task<absl::StatusOr<std::vector<UserCourse>>> GetUserCourseBySsoId(
    uint32_t ssoId, std::shared_ptr<platform::sql::Caller> caller = nullptr);
using PageDone = platform::sql::Task<absl::StatusOr<UserCoursePage>>::Done;
using RowsDone = platform::sql::Task<absl::StatusOr<std::vector<UserCourse>>>::Done;

// The grants of one order as the master holds them, oldest first, on a master connection
// the caller holds.
absl::StatusOr<std::vector<UserCourse>> GetOrderUserCourses(uint32_t ssoId,
                                                            const std::string& orderSn,
                                                            platform::sql::Lease& master);

}  // namespace tavrin::models
