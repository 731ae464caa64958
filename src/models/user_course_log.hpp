#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "platform/sql/pool.hpp"

namespace tavrin::models {

// The processing-log row of one order handled by the course-opening workflow.
struct UserCourseLog {
  uint32_t Id = 0;
  uint32_t SsoId = 0;
  std::string KhSizeCoding;
  std::string OrderSn;
  uint8_t Type = 0;
  uint8_t Source = 0;
  uint32_t StartTime = 0;
  uint32_t EndTime = 0;
  std::string SkuId;
  std::string GoodsId;
  std::string GoodsName;
  std::string SellGoodsCoding;
  uint8_t IsSuccess = 0;
  uint32_t OrderCreatedAt = 0;
  std::string CreatedBy;
  uint32_t CreatedAt = 0;

  // Inserts this record; on success Id holds the new row id. Returns rows inserted.
  absl::StatusOr<int64_t> AddUserCourseLog();
  // Sets is_success = 1 on row `id` (not on this record). Returns rows affected.
  absl::StatusOr<int64_t> UpdateStatusByID(int64_t id) const;

  // The same two on a master connection the caller holds.
  absl::StatusOr<int64_t> AddUserCourseLog(platform::sql::Lease& master);
  absl::StatusOr<int64_t> UpdateStatusByID(int64_t id, platform::sql::Lease& master) const;
};

// The processing-log rows of one order as the master holds them, newest first, on a master
// connection the caller holds.
absl::StatusOr<std::vector<UserCourseLog>> GetOrderLogs(uint32_t ssoId, const std::string& orderSn,
                                                        platform::sql::Lease& master);

}  // namespace tavrin::models
