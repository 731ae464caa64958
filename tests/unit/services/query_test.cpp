// Request to filter and page window of the grant query.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "repositorires/usercourse_query.hpp"

namespace tavrin::repositorires {
namespace {

TEST(BuildUserCourseCondition, UnsetNumbersFilterOnZeroUnsetTextsTakeNoPart) {
  usercourse::GetUserCourseRequest request;
  EXPECT_EQ(BuildUserCourseCondition(request), (models::Condition{{"sso_id", "0"},
                                                                  {"order_sn", ""},
                                                                  {"source", "0"},
                                                                  {"type", "0"},
                                                                  {"kh_size_coding", ""}}));
}

TEST(BuildUserCourseCondition, EveryFieldAsSent) {
  usercourse::GetUserCourseRequest request;
  request.set_sso_id(4294967295u);
  request.set_order_sn("SN-1");
  request.set_source(3);
  request.set_type(250);
  request.set_kh_size_coding("KH' OR 1=1");
  request.set_page(2);
  request.set_page_size(50);
  EXPECT_EQ(BuildUserCourseCondition(request),
            (models::Condition{{"sso_id", "4294967295"},
                               {"order_sn", "SN-1"},
                               {"source", "3"},
                               {"type", "250"},
                               {"kh_size_coding", "KH' OR 1=1"}}));
}

TEST(PageWindowOf, PagesCountFromOneAndDefaultToTenRows) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
  struct Case {
    uint32_t page, pageSize;
    int64_t limit, offset;
  } cases[] = {
      {0, 0, 10, 0},
      {1, 0, 10, 0},
      {3, 0, 10, 20},
      {0, 25, 25, 0},
      {2, 25, 25, 25},
      {kMax, 1, 1, kMax - 1},
      {65537, 65536, 65536, int64_t{1} << 32},  // beyond 32 bits
      {kMax, kMax, kMax, kInt64Max},            // beyond 63 bits: clamped
  };
  for (const Case& c : cases) {
    usercourse::GetUserCourseRequest request;
    request.set_page(c.page);
    request.set_page_size(c.pageSize);
    const PageWindow window = PageWindowOf(request);
    EXPECT_EQ(window.limit, c.limit) << c.page << " " << c.pageSize;
    EXPECT_EQ(window.offset, c.offset) << c.page << " " << c.pageSize;
  }
}

}  // namespace
}  // namespace tavrin::repositorires
