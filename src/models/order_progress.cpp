/*
 * Records how far each order has come, in a `user_course_progress` row found by a hash of student
 * and order number. StartOrderRun creates the row and counts runs; the other writers only update
 * it, so they change nothing before the first run. GetOrderProgress reads it back. Every statement
 * runs on the lease that the caller passes in.
 */
#include "models/order_progress.hpp"

#include <openssl/evp.h>

#include <array>

#include "absl/strings/str_cat.h"

namespace tavrin::models {
namespace {

using platform::sql::Arg;

// GetOrderProgress reads these columns by position, so their order must match its row indexes.
constexpr char kSelect[] =
    "SELECT `runs`,`step`,`plan`,`student`,`given_up` FROM `user_course_progress` "
    "WHERE `order_key` = ?";
// The first run inserts `runs` = 1, the second makes it 2. A repeat leaves step, plan and student
// as saved, and relies on `order_key` being unique.
constexpr char kStartRun[] =
    "INSERT INTO `user_course_progress` (`order_key`,`sso_id`,`order_sn`,`runs`,`updated_at`) "
    "VALUES (?,?,?,1,?) ON DUPLICATE KEY UPDATE `runs` = `runs` + 1, "
    "`updated_at` = VALUES(`updated_at`)";
// An empty plan or student keeps the stored text, so a step can be saved without repeating them,
// but neither can be cleared this way.
constexpr char kSaveStep[] =
    "UPDATE `user_course_progress` SET `step` = ?, `plan` = IF(? = '', `plan`, ?), "
    "`student` = IF(? = '', `student`, ?), `updated_at` = ? WHERE `order_key` = ?";
// One statement changes both tables. If either row is missing, the join is empty and neither is
// changed.
constexpr char kMarkOpened[] =
    "UPDATE `user_course_log` AS l, `user_course_progress` AS p SET l.`is_success` = 1, "
    "p.`step` = 7, p.`updated_at` = ? WHERE l.`id` = ? AND p.`order_key` = ?";
constexpr char kGiveUp[] =
    "UPDATE `user_course_progress` SET `given_up` = 1, `updated_at` = ? WHERE `order_key` = ?";

}  // namespace

std::string OrderProgressKey(uint32_t ssoId, const std::string& orderSn) {
  // The colon keeps pairs apart: without it, 1 with "23" and 12 with "3" would both hash "123".
  const std::string key = absl::StrCat(ssoId, ":", orderSn);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: byte 0x3a gives '3', then 'a'. MD5's 16 bytes become 32 characters.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

absl::StatusOr<std::optional<OrderProgress>> GetOrderProgress(uint32_t ssoId,
                                                              const std::string& orderSn,
                                                              platform::sql::Lease& master) {
  const std::string key = OrderProgressKey(ssoId, orderSn);
  const Arg args[] = {std::string_view(key)};
  auto rows = master.Query(kSelect, args);
  if (!rows.ok()) return rows.status();
  // No row means that no run was ever recorded, which callers can tell from a failed query.
  if (rows->empty()) return std::nullopt;
  platform::sql::Row& row = rows->front();
  OrderProgress progress;
  progress.Runs = static_cast<uint32_t>(platform::sql::AsUnsigned(row[0]));
  progress.Step = static_cast<OrderStep>(platform::sql::AsUnsigned(row[1]));
  progress.Plan = platform::sql::AsText(std::move(row[2]));
  progress.Student = platform::sql::AsText(std::move(row[3]));
  progress.GivenUp = platform::sql::AsUnsigned(row[4]) != 0;
  return progress;
}

// Each call counts as a run, so it belongs once at the start of each.
absl::Status StartOrderRun(uint32_t ssoId, const std::string& orderSn, uint32_t now,
                           platform::sql::Lease& master) {
  const std::string key = OrderProgressKey(ssoId, orderSn);
  const Arg args[] = {std::string_view(key), uint64_t{ssoId}, std::string_view(orderSn),
                      uint64_t{now}};
  return master.Exec(kStartRun, args).status();
}

absl::Status SaveOrderStep(uint32_t ssoId, const std::string& orderSn, OrderStep step,
                           const std::string& plan, const std::string& student, uint32_t now,
                           platform::sql::Lease& master) {
  const std::string key = OrderProgressKey(ssoId, orderSn);
  // Follows the placeholders: plan and student appear twice, once for the emptiness test and once
  // as the value.
  const Arg args[] = {uint64_t{static_cast<uint8_t>(step)},
                      std::string_view(plan),
                      std::string_view(plan),
                      std::string_view(student),
                      std::string_view(student),
                      uint64_t{now},
                      std::string_view(key)};
  return master.Exec(kSaveStep, args).status();
}

absl::Status MarkOrderOpened(uint32_t ssoId, const std::string& orderSn, uint32_t logId,
                             uint32_t now, platform::sql::Lease& master) {
  // Breaks the build if kOpened stops matching the 7 written out in kMarkOpened.
  static_assert(static_cast<int>(OrderStep::kOpened) == 7);
  const std::string key = OrderProgressKey(ssoId, orderSn);
  const Arg args[] = {uint64_t{now}, uint64_t{logId}, std::string_view(key)};
  return master.Exec(kMarkOpened, args).status();
}

// Sets only the flag and the time, so the row still shows the step and runs reached.
absl::Status GiveUpOrder(uint32_t ssoId, const std::string& orderSn, uint32_t now,
                         platform::sql::Lease& master) {
  const std::string key = OrderProgressKey(ssoId, orderSn);
  const Arg args[] = {uint64_t{now}, std::string_view(key)};
  return master.Exec(kGiveUp, args).status();
}

}  // namespace tavrin::models
