#include "repositorires/usercourse.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "common/mysql/named_lock.hpp"
#include "repositorires/order_status.hpp"

namespace tavrin::repositorires {
namespace {

uint32_t Now(UnixClock now) { return static_cast<uint32_t>(now()); }

}  // namespace

std::string OrderLockName(uint32_t ssoId, const std::string& orderSn) {
  return "tavrin.order." + models::OrderProgressKey(ssoId, orderSn);
}

namespace {

absl::Status OrderBusy(const Order& order) {
  return absl::UnavailableError(absl::StrCat("order ", order.OrderSn, " of sso_id ", order.SsoId,
                                             " is being opened by another delivery"));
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

// The plan and the student as recorded between deliveries. Template ids are kept as
// numbers per code and as received in the list.
std::string EncodePlan(const ClassPlan& plan) {
  platform::json::Value codes = platform::json::Value::array();
  for (const auto& [code, ids] : plan.codeTemplates) codes.push_back({code, ids});
  platform::json::Value packages = platform::json::Value::array();
  for (const auto& [id, package] : plan.templatePackages) packages.push_back({id, package});
  const platform::json::Value encoded = {
      {"codes", std::move(codes)}, {"ids", plan.templateIdList}, {"packages", std::move(packages)}};
  return encoded.dump(-1, ' ', false, platform::json::Value::error_handler_t::replace);
}

ClassPlan DecodePlan(std::string_view text) {
  ClassPlan plan;
  const auto decoded = platform::json::Value::parse(text, nullptr, false);
  if (!decoded.is_object()) return plan;
  for (const auto& entry : decoded.value("codes", platform::json::Value::array())) {
    plan.codeTemplates[entry.at(0).get<std::string>()] = entry.at(1).get<std::vector<uint32_t>>();
  }
  plan.templateIdList = decoded.value("ids", std::vector<std::string>{});
  for (const auto& entry : decoded.value("packages", platform::json::Value::array())) {
    plan.templatePackages[entry.at(0).get<uint32_t>()] = entry.at(1).get<uint32_t>();
  }
  return plan;
}

std::string EncodeStudent(const Student& student) {
  const platform::json::Value encoded = {{"name", student.name}, {"account", student.account}};
  return encoded.dump(-1, ' ', false, platform::json::Value::error_handler_t::replace);
}

Student DecodeStudent(std::string_view text) {
  const auto decoded = platform::json::Value::parse(text, nullptr, false);
  if (!decoded.is_object()) return {};
  return {decoded.value("name", ""), decoded.value("account", "")};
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

struct userCourseRepository::HeldOrder {
  OrderLocks::Guard local;
  mysql::NamedLock named;
};

absl::StatusOr<bool> userCourseRepository::AddUserCourseFromOrder(Order order) const {
  const std::string orderSn = order.OrderSn;
  const uint32_t ssoId = order.SsoId;
  DeliveryOutcome outcome = DeliverOrder(std::move(order), [](const absl::Status&) { return absl::OkStatus(); });
  switch (outcome.verdict) {
    case Verdict::kOpened:
      return true;
    case Verdict::kRetry:
      return outcome.status;
    case Verdict::kGivenUp:
    case Verdict::kEnded:
      if (!outcome.status.ok()) return outcome.status;
      break;
  }
  return absl::FailedPreconditionError(
      absl::StrCat("order ", orderSn, " of sso_id ", ssoId, " was given up"));
}

DeliveryOutcome userCourseRepository::DeliverOrder(Order order, const GiveUpOrder& giveUp) const {
  ApplyDefaultTimes(order, seams_.now);
  auto held = HoldOrder(order);
  if (!held.ok()) return {Verdict::kRetry, held.status()};
  // The order's master statements share the lock's connection: one connection per order
  // in flight, and none of them runs once the lock is lost with its connection.
  return DeliverHeld(order, giveUp, held->named.Session());
}

absl::StatusOr<userCourseRepository::HeldOrder> userCourseRepository::HoldOrder(
    const Order& order) const {
  mysql::EngineGroup* group = seams_.lockGroup != nullptr ? seams_.lockGroup : mysql::engineGroup.get();
  if (group == nullptr) {
    return absl::FailedPreconditionError("database engine group not initialised");
  }
  OrderLocks& locks = seams_.orderLocks != nullptr ? *seams_.orderLocks : OrderLocks::Process();
  const auto poll = std::max(seams_.lockPoll, std::chrono::milliseconds(1));
  const int pollSeconds =
      static_cast<int>(std::chrono::ceil<std::chrono::seconds>(poll).count());
  // The holder's run is bounded (every outside call and statement has its time limit), and
  // the consumer keeps this copy of the message alive meanwhile: wait as long as it runs.
  for (;;) {
    if (seams_.stopping && seams_.stopping()) return OrderBusy(order);
    auto local = locks.TryLock({order.SsoId, order.OrderSn}, poll);
    if (!local) continue;
    auto named = mysql::NamedLock::Acquire(*group, OrderLockName(order.SsoId, order.OrderSn),
                                           pollSeconds);
    if (named.ok()) return HeldOrder{*std::move(local), *std::move(named)};
    if (!absl::IsDeadlineExceeded(named.status())) return named.status();
  }
}

// Held from reading the progress to recording the run's end: a delivery that waited finds
// either nothing or what the last run left, never a run still going.
DeliveryOutcome userCourseRepository::DeliverHeld(const Order& order, const GiveUpOrder& giveUp,
                                                  platform::sql::Lease& master) const {
  auto recorded = models::GetOrderProgress(order.SsoId, order.OrderSn, master);
  if (!recorded.ok()) return {Verdict::kRetry, recorded.status()};
  models::OrderProgress progress = recorded->value_or(models::OrderProgress{});
  if (progress.GivenUp) return {Verdict::kEnded, {}};
  if (progress.Step == models::OrderStep::kOpened) return {Verdict::kOpened, {}};
  auto stored = FindStored(order, master);
  if (!stored.ok()) return {Verdict::kRetry, stored.status()};
  if (stored->opened) return {Verdict::kOpened, {}};
  // Spent by earlier deliveries: only the giving up is left (its dead letter was refused).
  if (progress.Runs >= kOrderRuns) return GiveUp(order, giveUp, absl::OkStatus(), master);
  // Counted before anything is done, so that a run cut short counts too.
  absl::Status started = models::StartOrderRun(order.SsoId, order.OrderSn, Now(seams_.now), master);
  if (!started.ok()) return {Verdict::kRetry, std::move(started)};
  ++progress.Runs;
  absl::Status run = RunSteps(order, progress, *std::move(stored), master);
  if (run.ok()) return {Verdict::kOpened, {}};
  if (progress.Runs < kOrderRuns) return {Verdict::kRetry, std::move(run)};
  return GiveUp(order, giveUp, std::move(run), master);
}

DeliveryOutcome userCourseRepository::GiveUp(const Order& order, const GiveUpOrder& giveUp,
                                             absl::Status failure,
                                             platform::sql::Lease& master) const {
  // A refused dead letter keeps the order; the giver-up prints why.
  if (!giveUp(failure).ok()) return {Verdict::kRetry, std::move(failure)};
  // Not recorded (the database failed just now): a later copy gives it up once more, and a
  // replayed dead letter of an opened order is recognised and left alone.
  (void)models::GiveUpOrder(order.SsoId, order.OrderSn, Now(seams_.now), master);
  return {Verdict::kGivenUp, std::move(failure)};
}

// What the tables hold of the order. Grants with a successful log row: done. Grants without
// any log row came some other way: nothing to do. Grants with only unsuccessful log rows:
// an earlier run stopped after storing them, and the next run carries them through.
absl::StatusOr<userCourseRepository::StoredOrder> userCourseRepository::FindStored(
    const Order& order, platform::sql::Lease& master) const {
  // On the master: the slave may not have the grants of a run that just ended yet.
  auto count = models::GetUserCourseCount(
      {{"sso_id", std::to_string(order.SsoId)}, {"order_sn", order.OrderSn}}, master);
  if (!count.ok()) return count.status();
  if (*count == 0) return StoredOrder{};
  auto logs = models::GetOrderLogs(order.SsoId, order.OrderSn, master);
  if (!logs.ok()) return logs.status();
  const bool done = std::any_of(logs->begin(), logs->end(), [](const models::UserCourseLog& log) {
    return log.IsSuccess != 0;
  });
  if (logs->empty() || done) return StoredOrder{.opened = true, .grants = {}, .logId = 0};
  auto grants = models::GetOrderUserCourses(order.SsoId, order.OrderSn, master);
  if (!grants.ok()) return grants.status();
  // Without an order number the count takes in every grant of the student; nothing of
  // this order itself was stored, so there is nothing to carry through.
  if (grants->empty()) return StoredOrder{.opened = true, .grants = {}, .logId = 0};
  return StoredOrder{.opened = false, .grants = *std::move(grants), .logId = logs->front().Id};
}

// Steps are written as soon as they are done only where repeating them would do something
// twice at a service (the classes, the enrolment), and at the end. The reads before them
// (outline, packages, student, status) are written with the next such write, or when the
// run fails: a run that fails loses none of them, one cut short repeats only reads.
absl::Status userCourseRepository::RunSteps(const Order& order, models::OrderProgress& progress,
                                            StoredOrder stored,
                                            platform::sql::Lease& master) const {
  using models::OrderStep;
  OrderStep written = progress.Step;
  ClassPlan plan = DecodePlan(progress.Plan);
  Student student = DecodeStudent(progress.Student);
  bool planRead = false;  // by this run, so not written yet
  bool studentRead = false;
  const auto due = [&](OrderStep step) { return progress.Step < step; };
  const auto write = [&]() -> absl::Status {
    if (progress.Step == written) return absl::OkStatus();
    absl::Status saved =
        SaveStep(order, progress.Step, planRead ? EncodePlan(plan) : std::string(),
                 studentRead ? EncodeStudent(student) : std::string(), master);
    if (saved.ok()) {
      written = progress.Step;
      planRead = studentRead = false;
    }
    return saved;
  };
  const auto fail = [&](absl::Status failure) {
    (void)write();  // the database may be what failed: the steps are then read again
    return failure;
  };

  if (due(OrderStep::kOutline)) {
    auto outline = getEduOutline(order.KhSizeCoding);
    if (!outline.ok()) return fail(outline.status());
    ReadOutline(outline->Data, plan);
    progress.Step = OrderStep::kOutline;
    planRead = true;
  }
  if (due(OrderStep::kPackages)) {
    auto packages = findEduPack(plan.templateIdList);
    if (!packages.ok()) return fail(packages.status());
    ReadPackages(packages->Data, plan);
    progress.Step = OrderStep::kPackages;
    planRead = true;
  }

  // The grants and the log row, unless an earlier run stored them.
  std::vector<models::UserCourse> grants = std::move(stored.grants);
  uint32_t logId = stored.logId;
  if (grants.empty()) {
    grants = BuildGrants(order);
    models::UserCourseLog log = BuildLog(order, Now(seams_.now));
    if (auto added = log.AddUserCourseLog(master); !added.ok()) return fail(added.status());
    if (auto added = models::AddMultiUserCourse(grants, master); !added.status.ok()) {
      return fail(added.status);
    }
    logId = log.Id;
  }

  if (due(OrderStep::kStudent)) {
    auto users = getSsoUser({int64_t{order.SsoId}});
    if (!users.ok()) return fail(users.status());
    student = ReadStudent(users->Data, order.SsoId);
    progress.Step = OrderStep::kStudent;
    studentRead = true;
  }
  const ClassLists lists = BuildClassLists(grants, plan, student, order.SsoId);
  if (due(OrderStep::kClasses)) {
    if (auto created = createEduDefaultClass(order, lists.classes); !created.ok()) {
      return fail(created.status());
    }
    progress.Step = OrderStep::kClasses;
    if (absl::Status saved = write(); !saved.ok()) return saved;
  }
  if (due(OrderStep::kEnrolment)) {
    if (auto enrolled = addPellumStudent(lists.enrolments); !enrolled.ok()) {
      return fail(enrolled.status());
    }
    progress.Step = OrderStep::kEnrolment;
    if (absl::Status saved = write(); !saved.ok()) return saved;
  }
  if (due(OrderStep::kStatus)) {
    if (absl::Status published = changeOrderStatus(order.OrderSn); !published.ok()) {
      return fail(std::move(published));
    }
    progress.Step = OrderStep::kStatus;
  }
  if (absl::Status marked =
          models::MarkOrderOpened(order.SsoId, order.OrderSn, logId, Now(seams_.now), master);
      !marked.ok()) {
    return fail(std::move(marked));
  }
  progress.Step = OrderStep::kOpened;
  return absl::OkStatus();
}

absl::Status userCourseRepository::SaveStep(const Order& order, models::OrderStep step,
                                            const std::string& plan, const std::string& student,
                                            platform::sql::Lease& master) const {
  return models::SaveOrderStep(order.SsoId, order.OrderSn, step, plan, student, Now(seams_.now),
                               master);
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
