#include "repositorires/usercourse_query.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace tavrin::repositorires {

models::Condition BuildUserCourseCondition(const usercourse::GetUserCourseRequest& request) {
  return {
      {"sso_id", std::to_string(request.sso_id())}, {"order_sn", request.order_sn()},
      {"source", std::to_string(request.source())}, {"type", std::to_string(request.type())},
      {"kh_size_coding", request.kh_size_coding()},
  };
}

PageWindow PageWindowOf(const usercourse::GetUserCourseRequest& request) {
  const uint64_t size = request.page_size() == 0 ? kDefaultPageSize : request.page_size();
  const uint64_t pagesBefore = request.page() == 0 ? 0 : request.page() - 1;
  // Both factors are below 2^32, so the product fits in 64 unsigned bits.
  const uint64_t offset =
      std::min<uint64_t>(pagesBefore * size, std::numeric_limits<int64_t>::max());
  return {static_cast<int64_t>(size), static_cast<int64_t>(offset)};
}

void UserCourseQueryRepository::GetUserCourse(const usercourse::GetUserCourseRequest& request,
                                              models::PageDone done, Caller caller) const {
  const PageWindow window = PageWindowOf(request);
  models::GetUserCourse(BuildUserCourseCondition(request), window.limit, window.offset,
                        std::move(caller))
      .Start(std::move(done));
}

void UserCourseQueryRepository::GetUserCourseBySsoId(uint32_t ssoId, models::RowsDone done,
                                                     Caller caller) const {
  models::GetUserCourseBySsoId(ssoId, std::move(caller)).Start(std::move(done));
}

}  // namespace tavrin::repositorires
