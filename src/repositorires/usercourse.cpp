#include "repositorires/usercourse.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "common/mysql/named_lock.hpp"
#include "repositorires/order_status.hpp"

namespace tavrin::repositorires {
namespace {

using Clock = std::chrono::steady_clock;

uint32_t Now(UnixClock now) { return static_cast<uint32_t>(now()); }

}  // namespace

std::string OrderLockName(uint32_t ssoId, const std::string& orderSn) {
  const std::string key = absl::StrCat(ssoId, ":", orderSn);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "tavrin.order.";
  for (unsigned int i = 0; i < size; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xf];
  }
  return name;
}

namespace {

absl::Status OrderBusy(const Order& order) {
  return absl::UnavailableError(absl::StrCat("order ", order.OrderSn, " of sso_id ", order.SsoId,
                                             " is being opened by another delivery"));
}

absl::StatusOr<mysql::NamedLock> LockOnMaster(mysql::EngineGroup* group, const Order& order,
                                              std::chrono::milliseconds wait) {
  if (group == nullptr) {
    return absl::FailedPreconditionError("database engine group not initialised");
  }
  const auto seconds =
      std::chrono::ceil<std::chrono::seconds>(std::max(wait, std::chrono::milliseconds::zero()));
  auto lock = mysql::NamedLock::Acquire(*group, OrderLockName(order.SsoId, order.OrderSn),
                                        static_cast<int>(seconds.count()));
  if (absl::IsDeadlineExceeded(lock.status())) return OrderBusy(order);
  return lock;
}

const platform::json::Value* Member(const platform::json::Value& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string TextOrEmpty(const platform::json::Value* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// ---- in-process order locks

OrderLocks::Guard::~Guard() {
  if (locks_ == nullptr) return;
  {
    std::lock_guard lock(locks_->mutex_);
    locks_->held_.erase(held_);
  }
  locks_->released_.notify_all();
}

std::optional<OrderLocks::Guard> OrderLocks::TryLock(const Key& key,
                                                     std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!released_.wait_for(lock, wait, [&] { return !held_.contains(key); })) return std::nullopt;
  return Guard(this, held_.insert(key).first);
}

OrderLocks& OrderLocks::Process() {
  static OrderLocks locks;
  return locks;
}

// ---- reading the replies

uint32_t TemplateIdNumber(std::string_view text) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  int64_t magnitude = 0;  // saturates just past the 32-bit range
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    magnitude = std::min<int64_t>(magnitude * 10 + (c - '0'), kMax + 2);
  }
  const int64_t value = std::clamp(negative ? -magnitude : magnitude, kMin, kMax);
  return static_cast<uint32_t>(value);
}

uint32_t PackageNumber(double value) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(value >= -kTwo63 && value < kTwo63)) return 0;  // NaN included
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(value)));
}

void ReadOutline(const platform::json::Value& data, ClassPlan& plan) {
  if (!data.is_object()) return;
  for (const auto& [code, ids] : data.items()) {
    if (!ids.is_array()) continue;
    for (const auto& id : ids) {
      if (!id.is_string()) continue;
      const auto& text = id.get_ref<const std::string&>();
      plan.templateIdList.push_back(text);
      plan.codeTemplates[code].push_back(TemplateIdNumber(text));
    }
  }
}

void ReadPackages(const platform::json::Value& data, ClassPlan& plan) {
  if (!data.is_object()) return;
  for (const auto& [key, package] : data.items()) {
    if (!package.is_number()) continue;
    plan.templatePackages[TemplateIdNumber(key)] = PackageNumber(package.get<double>());
  }
}

Student ReadStudent(const platform::json::Value& data, uint32_t ssoId) {
  const platform::json::Value* user = Member(data, std::to_string(ssoId));
  if (user == nullptr) return {};
  return {TextOrEmpty(Member(*user, "real_name")), TextOrEmpty(Member(*user, "username"))};
}

// ---- building the records

void ApplyDefaultTimes(Order& order, UnixClock now) {
  if (order.StartTime == 0) order.StartTime = Now(now);
  if (order.EndTime == 0) order.EndTime = Now(now) + kDefaultValiditySeconds;
}

std::vector<models::UserCourse> BuildGrants(const Order& order) {
  std::vector<models::UserCourse> grants;
  grants.reserve(order.KhSizeCoding.size());
  for (const std::string& code : order.KhSizeCoding) {
    models::UserCourse grant;
    grant.SsoId = order.SsoId;
    grant.KhSizeCoding = code;
    grant.OrderSn = order.OrderSn;
    grant.Type = static_cast<uint8_t>(order.Type);
    grant.Source = static_cast<uint8_t>(order.Source);
    grant.StartTime = order.StartTime;
    grant.EndTime = order.EndTime;
    grant.SkuId = order.SkuId;
    grant.SellGoodsCoding = order.SellGoodsCoding;
    grant.CreatedBy = order.CreatedBy;
    grant.CreatedAt = order.CreatedAt;
    grants.push_back(std::move(grant));
  }
  return grants;
}

models::UserCourseLog BuildLog(const Order& order, uint32_t now) {
  models::UserCourseLog log;
  log.SsoId = order.SsoId;
  log.KhSizeCoding = absl::StrJoin(order.KhSizeCoding, ",");
  log.OrderSn = order.OrderSn;
  log.Type = static_cast<uint8_t>(order.Type);
  log.Source = static_cast<uint8_t>(order.Source);
  log.StartTime = order.StartTime;
  log.EndTime = order.EndTime;
  log.SkuId = order.SkuId;
  log.GoodsId = order.GoodsId;
  log.GoodsName = order.GoodsName;
  log.SellGoodsCoding = order.SellGoodsCoding;
  log.IsSuccess = 0;
  log.OrderCreatedAt = order.CreatedAt;
  log.CreatedBy = order.CreatedBy;
  log.CreatedAt = now;
  return log;
}

ClassLists BuildClassLists(const std::vector<models::UserCourse>& grants, const ClassPlan& plan,
                           const Student& student, uint32_t ssoId) {
  ClassLists lists;
  for (const models::UserCourse& grant : grants) {
    const auto templates = plan.codeTemplates.find(grant.KhSizeCoding);
    if (templates == plan.codeTemplates.end()) continue;
    for (const uint32_t templateId : templates->second) {
      const auto package = plan.templatePackages.find(templateId);
      const bool packaged = package != plan.templatePackages.end();
      lists.classes.push_back({.SsoId = grant.SsoId,
                               .KhSizeCoding = grant.KhSizeCoding,
                               .OpenCourseId = grant.Id,
                               .TemplateId = templateId,
                               .ClassId = packaged ? package->second : 0,
                               .CreatedAt = grant.CreatedAt,
                               .SkuId = grant.SkuId,
                               .Type = grant.Type,
                               .Operator = grant.CreatedBy});
      lists.enrolments.push_back(packaged ? pellumClassInfo{.PackageId = package->second,
                                                            .Username = student.name,
                                                            .Phone = student.account,
                                                            .SsoId = ssoId}
                                          : pellumClassInfo{});
    }
  }
  return lists;
}

// ---- the workflow

absl::StatusOr<bool> userCourseRepository::AddUserCourseFromOrder(Order order) const {
  ApplyDefaultTimes(order, seams_.now);
  OrderLocks& locks = seams_.orderLocks != nullptr ? *seams_.orderLocks : OrderLocks::Process();
  const auto start = Clock::now();
  const auto local = locks.TryLock({order.SsoId, order.OrderSn}, seams_.lockWait);
  if (!local) return OrderBusy(order);
  // Held from the duplicate check to the final mark of the log row: a delivery that waited
  // must find either nothing or a finished (or abandoned) run, never one still going.
  const auto left =
      seams_.lockWait - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  auto named = LockOnMaster(
      seams_.lockGroup != nullptr ? seams_.lockGroup : mysql::engineGroup.get(), order, left);
  if (!named.ok()) return named.status();
  // The order's master statements share the lock's connection: one connection per order
  // in flight, and none of them runs once the lock is lost with its connection.
  return OpenLocked(order, named->Session());
}

absl::StatusOr<bool> userCourseRepository::OpenLocked(const Order& order,
                                                      platform::sql::Lease& master) const {
  // On the master: the slave may not have the grants of a run that just ended yet.
  auto count = models::GetUserCourseCount(
      {{"sso_id", std::to_string(order.SsoId)}, {"order_sn", order.OrderSn}}, master);
  if (!count.ok()) return count.status();
  if (*count > 0) return Resume(order, master);
  return OpenNew(order, master);
}

absl::StatusOr<bool> userCourseRepository::OpenNew(const Order& order,
                                                   platform::sql::Lease& master) const {
  std::vector<models::UserCourse> grants = BuildGrants(order);
  models::UserCourseLog log = BuildLog(order, Now(seams_.now));
  auto plan = FetchPlan(order);
  if (!plan.ok()) return plan.status();
  if (auto added = log.AddUserCourseLog(master); !added.ok()) return added.status();
  if (auto added = models::AddMultiUserCourse(grants, master); !added.status.ok()) {
    return added.status;
  }
  return Finish(order, grants, *plan, log.Id, master);
}

// The grants exist. A successful log row means the order is done; no log row at all means
// the grants came some other way. Only unsuccessful log rows mean an earlier run stopped
// after storing the grants: carry its outside calls and status through, with its grants.
absl::StatusOr<bool> userCourseRepository::Resume(const Order& order,
                                                  platform::sql::Lease& master) const {
  auto logs = models::GetOrderLogs(order.SsoId, order.OrderSn, master);
  if (!logs.ok()) return logs.status();
  const bool done = std::any_of(logs->begin(), logs->end(), [](const models::UserCourseLog& log) {
    return log.IsSuccess != 0;
  });
  if (logs->empty() || done) return true;
  auto grants = models::GetOrderUserCourses(order.SsoId, order.OrderSn, master);
  if (!grants.ok()) return grants.status();
  // Without an order number the count takes in every grant of the student; nothing of
  // this order itself was stored, so there is nothing to carry through.
  if (grants->empty()) return true;
  auto plan = FetchPlan(order);
  if (!plan.ok()) return plan.status();
  return Finish(order, *grants, *plan, logs->front().Id, master);
}

absl::StatusOr<ClassPlan> userCourseRepository::FetchPlan(const Order& order) const {
  ClassPlan plan;
  auto outline = getEduOutline(order.KhSizeCoding);
  if (!outline.ok()) return outline.status();
  ReadOutline(outline->Data, plan);
  auto packages = findEduPack(plan.templateIdList);
  if (!packages.ok()) return packages.status();
  ReadPackages(packages->Data, plan);
  return plan;
}

absl::StatusOr<bool> userCourseRepository::Finish(const Order& order,
                                                  const std::vector<models::UserCourse>& grants,
                                                  const ClassPlan& plan, uint32_t logId,
                                                  platform::sql::Lease& master) const {
  auto users = getSsoUser({int64_t{order.SsoId}});
  if (!users.ok()) return users.status();
  const ClassLists lists =
      BuildClassLists(grants, plan, ReadStudent(users->Data, order.SsoId), order.SsoId);
  if (auto created = createEduDefaultClass(order, lists.classes); !created.ok()) {
    return created.status();
  }
  if (auto enrolled = addPellumStudent(lists.enrolments); !enrolled.ok()) {
    return enrolled.status();
  }
  if (absl::Status published = changeOrderStatus(order.OrderSn); !published.ok()) {
    return published;
  }
  if (auto marked = models::UserCourseLog{}.UpdateStatusByID(logId, master); !marked.ok()) {
    return marked.status();
  }
  return true;
}

// ---- the outside calls and the status, with the seams applied

absl::StatusOr<getTemplateResponse> userCourseRepository::getEduOutline(
    const std::vector<std::string>& khCoding) const {
  return repositorires::getEduOutline(khCoding);
}

absl::StatusOr<getPellumClassResponse> userCourseRepository::findEduPack(
    const std::vector<std::string>& templateIds) const {
  return repositorires::findEduPack(templateIds, seams_.now);
}

absl::StatusOr<bool> userCourseRepository::createEduDefaultClass(
    const Order& order, const std::vector<classInfo>& classInfoList) const {
  return repositorires::createEduDefaultClass(order, classInfoList);
}

absl::StatusOr<bool> userCourseRepository::addPellumStudent(
    const std::vector<pellumClassInfo>& data) const {
  return repositorires::addPellumStudent(data, seams_.now);
}

absl::StatusOr<getSsoUserResponse> userCourseRepository::getSsoUser(
    const std::vector<int64_t>& ssoID) const {
  return repositorires::getSsoUser(ssoID);
}

absl::Status userCourseRepository::changeOrderStatus(const std::string& orderSn) const {
  return seams_.publishStatus ? seams_.publishStatus(orderSn)
                              : repositorires::changeOrderStatus(orderSn);
}

}  // namespace tavrin::repositorires
