#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "models/user_course.hpp"
#include "service_def/usercourse/usercourse.pb.h"

namespace tavrin::repositorires {

// The filter of a grant query: "sso_id", "source" and "type" always take part
// (an unset field filters on "0"); "order_sn" and "kh_size_coding" only when sent.
models::Condition BuildUserCourseCondition(const usercourse::GetUserCourseRequest& request);

struct PageWindow {
  int64_t limit = 0;
  int64_t offset = 0;
};

inline constexpr uint32_t kDefaultPageSize = 10;

// Page 0 and page 1 are the first page; page_size 0 means kDefaultPageSize.
// An offset beyond what a signed 64-bit value holds is clamped: no table has that many rows.
PageWindow PageWindowOf(const usercourse::GetUserCourseRequest& request);

// The grant queries of the query service. Each reports its result to a callback and holds no
// thread while the database works; a `caller` that leaves before its statement starts ends
// the query Cancelled, and nothing runs for it. The handler depends on this interface so that
// tests can put a fake behind a real server.
class UserCourseQueries {
 public:
  using Caller = std::shared_ptr<platform::sql::Caller>;
  virtual ~UserCourseQueries() = default;

  // One page of the newest matching grants with the count of all matching grants.
  virtual void GetUserCourse(const usercourse::GetUserCourseRequest& request,
                             models::PageDone done, Caller caller) const = 0;

  // Every grant of one student, in the database's order.
  virtual void GetUserCourseBySsoId(uint32_t ssoId, models::RowsDone done,
                                    Caller caller) const = 0;
};

// The queries on the course-record tables, on the engine's asynchronous slave pool.
// Stateless: any instance serves.
class UserCourseQueryRepository final : public UserCourseQueries {
 public:
  void GetUserCourse(const usercourse::GetUserCourseRequest& request, models::PageDone done,
                     Caller caller) const override;
  void GetUserCourseBySsoId(uint32_t ssoId, models::RowsDone done, Caller caller) const override;
};

}  // namespace tavrin::repositorires
