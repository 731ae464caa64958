#pragma once

// The course-opening workflow: one paid order becomes one course grant per course code and
// one processing-log row, the student's default classes at the education service, an
// enrolment at the class-package platform, and the order's status message.
//
// Deliveries of the same order are serialised: an in-process lock per student and order
// number, and a MySQL named lock on the master for the whole run, so that two consumers
// (threads or processes) never store two sets of grants. A delivery that finds the order
// held waits for the holder, however long it runs: waiting is not a try. The run's master
// statements go over the connection that holds the named lock.
//
// Every step done is recorded with what it read (user_course_progress), so that a later
// delivery resumes at the first step not done: an outside call that succeeded for an order
// is not made again. The same record counts the runs of the workflow: an order is run at
// most kOrderRuns times, whichever deliveries run it, and the run that fails last gives it
// up. The log row's is_success becomes 1 once every step has succeeded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "common/mysql/engine_group.hpp"
#include "models/order_progress.hpp"
#include "models/user_course.hpp"
#include "models/user_course_log.hpp"
#include "platform/json/decode.hpp"
#include "platform/sql/pool.hpp"
#include "repositorires/delivery.hpp"
#include "repositorires/order.hpp"
#include "repositorires/outside_calls.hpp"

namespace tavrin::repositorires {

// Validity given to grants whose order has no end time: 365 days from now.
inline constexpr uint32_t kDefaultValiditySeconds = 31'536'000;

// A delivery waits for another delivery of the same order in rounds of this length, and
// looks between two rounds whether the process is stopping.
inline constexpr std::chrono::seconds kOrderLockPoll{5};


// Serialises the deliveries of one order inside the process, so that only one of them at a
// time holds a master connection for the named lock.
class OrderLocks {
 public:
  using Key = std::pair<uint32_t, std::string>;  // student id, order number

  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : locks_(std::exchange(other.locks_, nullptr)), held_(other.held_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class OrderLocks;
    Guard(OrderLocks* locks, std::set<Key>::iterator held) : locks_(locks), held_(held) {}
    OrderLocks* locks_;
    std::set<Key>::iterator held_;
  };

  // Nothing when another holder keeps the order for longer than `wait`.
  std::optional<Guard> TryLock(const Key& key, std::chrono::milliseconds wait);

  // The locks shared by every workflow of the process.
  static OrderLocks& Process();

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<Key> held_;
};

// The MySQL named lock of an order: "tavrin.order." and the MD5 of the student id and the
// order number (lock names are limited to 64 characters, order numbers are not).
std::string OrderLockName(uint32_t ssoId, const std::string& orderSn);

// Seams of the workflow; the defaults are those of the running service.
struct WorkflowSeams {
  // Unix seconds: default times, the log row's creation time, the signed calls' timestamp.
  UnixClock now = &SystemUnixSeconds;
  // Publishes the order's status; empty: changeOrderStatus.
  std::function<absl::Status(const std::string& orderSn)> publishStatus;
  // Holds the named lock and runs the order's master statements on the lock's connection;
  // null: the process-wide engine group.
  mysql::EngineGroup* lockGroup = nullptr;
  // null: OrderLocks::Process().
  OrderLocks* orderLocks = nullptr;
  std::chrono::milliseconds lockPoll = kOrderLockPoll;
  // Asked between two rounds of waiting for another delivery: true ends the wait, and the
  // message is delivered again later. Empty: never.
  std::function<bool()> stopping = {};
};

// The number of a template id text (or package key): a decimal integer with an optional
// sign, anything else 0, clamped to the signed 32-bit range, then taken modulo 2^32.
uint32_t TemplateIdNumber(std::string_view text);
// A package number: truncated toward zero and reduced modulo 2^32; outside int64 (or NaN) 0.
uint32_t PackageNumber(double value);

// What the outline and package replies say about the order's course codes.
struct ClassPlan {
  std::map<std::string, std::vector<uint32_t>> codeTemplates;  // in the outline's order
  std::vector<std::string> templateIdList;                     // every id, as received
  std::map<uint32_t, uint32_t> templatePackages;
};
void ReadOutline(const platform::json::Value& data, ClassPlan& plan);
void ReadPackages(const platform::json::Value& data, ClassPlan& plan);
// The plan as recorded between deliveries, and back.
std::string EncodePlan(const ClassPlan& plan);
ClassPlan DecodePlan(std::string_view text);

struct Student {
  std::string name;     // real_name at the SSO service
  std::string account;  // username at the SSO service
};
Student ReadStudent(const platform::json::Value& data, uint32_t ssoId);
std::string EncodeStudent(const Student& student);
Student DecodeStudent(std::string_view text);

// Defaults of the order's validity: start now, end 365 days from now (read afresh).
void ApplyDefaultTimes(Order& order, UnixClock now);
std::vector<models::UserCourse> BuildGrants(const Order& order);
models::UserCourseLog BuildLog(const Order& order, uint32_t now);

struct ClassLists {
  std::vector<classInfo> classes;
  std::vector<pellumClassInfo> enrolments;  // one per class entry, same order
};
ClassLists BuildClassLists(const std::vector<models::UserCourse>& grants, const ClassPlan& plan,
                           const Student& student, uint32_t ssoId);

// Stateless apart from its seams: any instance serves.
class userCourseRepository {
 public:
  userCourseRepository() = default;
  explicit userCourseRepository(WorkflowSeams seams) : seams_(std::move(seams)) {}

  // Opens the courses of one order. True on success, which includes an order already
  // handled; otherwise the failing step's error, unchanged. An order given up now or
  // earlier is an error too ("order ... was given up").
  absl::StatusOr<bool> AddUserCourseFromOrder(Order order) const;

  // One delivery of an order: waits while another delivery holds it, then runs the
  // workflow from the first step not done, or gives the order up (`giveUp`) when its runs
  // are spent.
  DeliveryOutcome DeliverOrder(Order order, const GiveUpOrder& giveUp) const;

  absl::StatusOr<getTemplateResponse> getEduOutline(const std::vector<std::string>& khCoding) const;
  absl::StatusOr<getPellumClassResponse> findEduPack(
      const std::vector<std::string>& templateIds) const;
  absl::StatusOr<bool> createEduDefaultClass(const Order& order,
                                             const std::vector<classInfo>& classInfoList) const;
  absl::StatusOr<bool> addPellumStudent(const std::vector<pellumClassInfo>& data) const;
  absl::StatusOr<getSsoUserResponse> getSsoUser(const std::vector<int64_t>& ssoID) const;
  absl::Status changeOrderStatus(const std::string& orderSn) const;

 private:
  struct HeldOrder;
  // Waits until this delivery alone holds the order (both locks), or the process stops.
  absl::StatusOr<HeldOrder> HoldOrder(const Order& order) const;
  // `master`: the connection that holds the order's named lock.
  DeliveryOutcome DeliverHeld(const Order& order, const GiveUpOrder& giveUp,
                              platform::sql::Lease& master) const;
  DeliveryOutcome GiveUp(const Order& order, const GiveUpOrder& giveUp, absl::Status failure,
                         platform::sql::Lease& master) const;
  struct StoredOrder {
    bool opened = false;                   // nothing left to do
    std::vector<models::UserCourse> grants;  // stored by an earlier run that stopped
    uint32_t logId = 0;                    // that run's log row
  };
  absl::StatusOr<StoredOrder> FindStored(const Order& order, platform::sql::Lease& master) const;
  // The steps not done yet, each recorded in the order's progress once done.
  absl::Status RunSteps(const Order& order, models::OrderProgress& progress, StoredOrder stored,
                        platform::sql::Lease& master) const;
  absl::Status SaveStep(const Order& order, models::OrderStep step, const std::string& plan,
                        const std::string& student, platform::sql::Lease& master) const;

  WorkflowSeams seams_;
};

}  // namespace tavrin::repositorires
