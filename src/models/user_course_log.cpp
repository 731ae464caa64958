#include "models/user_course_log.hpp"

#include "models/order_key.hpp"
#include "models/record_table.hpp"

namespace tavrin::models {
namespace {

using platform::sql::Arg;

const RecordTable<UserCourseLog>& Table() {
  static const RecordTable<UserCourseLog> table(
      "UserCourseLog", {{"Id", &UserCourseLog::Id},
                        {"SsoId", &UserCourseLog::SsoId},
                        {"KhSizeCoding", &UserCourseLog::KhSizeCoding},
                        {"OrderSn", &UserCourseLog::OrderSn},
                        {"Type", &UserCourseLog::Type},
                        {"Source", &UserCourseLog::Source},
                        {"StartTime", &UserCourseLog::StartTime},
                        {"EndTime", &UserCourseLog::EndTime},
                        {"SkuId", &UserCourseLog::SkuId},
                        {"GoodsId", &UserCourseLog::GoodsId},
                        {"GoodsName", &UserCourseLog::GoodsName},
                        {"SellGoodsCoding", &UserCourseLog::SellGoodsCoding},
                        {"IsSuccess", &UserCourseLog::IsSuccess},
                        {"OrderCreatedAt", &UserCourseLog::OrderCreatedAt},
                        {"CreatedBy", &UserCourseLog::CreatedBy},
                        {"CreatedAt", &UserCourseLog::CreatedAt}});
  return table;
}

// Sets is_success = 1 on row `id` through `session` (the engine group or a held connection).
template <typename Session>
absl::StatusOr<int64_t> MarkSuccessful(Session& session, int64_t id) {
  const Arg args[] = {int64_t{1}, id};
  static const std::string sql =
      "UPDATE `" + Table().Name() + "` SET `is_success` = ? WHERE `id` = ?";
  auto result = session.Exec(sql, args);
  if (!result.ok()) return result.status();
  return result->affected_rows;
}

}  // namespace

absl::StatusOr<int64_t> UserCourseLog::AddUserCourseLog() {
  auto engine = Engine();
  if (!engine.ok()) return engine.status();
  return Table().Insert(**engine, *this);
}

absl::StatusOr<int64_t> UserCourseLog::AddUserCourseLog(platform::sql::Lease& master) {
  return Table().Insert(master, *this);
}

absl::StatusOr<int64_t> UserCourseLog::UpdateStatusByID(int64_t id) const {
  auto engine = Engine();
  if (!engine.ok()) return engine.status();
  return MarkSuccessful(**engine, id);
}

absl::StatusOr<int64_t> UserCourseLog::UpdateStatusByID(int64_t id,
                                                        platform::sql::Lease& master) const {
  return MarkSuccessful(master, id);
}

absl::StatusOr<std::vector<UserCourseLog>> GetOrderLogs(uint32_t ssoId, const std::string& orderSn,
                                                        platform::sql::Lease& master) {
  static const std::string sql =
      Table().Select() + std::string(kOrderKeyWhere) + " ORDER BY id DESC";
  return Table().Find(master, sql, OrderKeyArgs(ssoId, orderSn));
}

}  // namespace tavrin::models
