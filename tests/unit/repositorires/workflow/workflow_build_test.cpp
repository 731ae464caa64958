// The pure pieces of the course-opening workflow: reading the outline, package and SSO
// replies, and building grants, log row and the two class lists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "repositorires/usercourse.hpp"

namespace tavrin::repositorires {

bool operator==(const classInfo& a, const classInfo& b) {
  return a.SsoId == b.SsoId && a.KhSizeCoding == b.KhSizeCoding &&
         a.OpenCourseId == b.OpenCourseId && a.TemplateId == b.TemplateId &&
         a.ClassId == b.ClassId && a.CreatedAt == b.CreatedAt && a.SkuId == b.SkuId &&
         a.Type == b.Type && a.Operator == b.Operator;
}
bool operator==(const pellumClassInfo& a, const pellumClassInfo& b) {
  return a.PackageId == b.PackageId && a.Username == b.Username && a.Phone == b.Phone &&
         a.SsoId == b.SsoId;
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Json = platform::json::Value;

TEST(TemplateIdNumberTest, ReadsSignedDecimalsClampsAndWraps) {
  const struct {
    std::string text;
    uint32_t want;
  } cases[] = {
      {"101", 101},
      {"+42", 42},
      {"007", 7},
      {"-1", 4294967295u},
      {"2147483647", 2147483647u},
      {"2147483648", 2147483647u},               // clamped to the top of int32
      {"99999999999999999999999", 2147483647u},  // far beyond int64 still clamps
      {"-2147483648", 2147483648u},              // int32 minimum, wrapped
      {"-99999999999", 2147483648u},             // clamped to the bottom, wrapped
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"12a", 0},
      {" 12", 0},
      {"1.5", 0},
      {"0x10", 0},
      {"tpl-9", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TemplateIdNumber(c.text), c.want) << '"' << c.text << '"';
}

TEST(PackageNumberTest, TruncatesTowardZeroAndKeepsTheLow32Bits) {
  const struct {
    double value;
    uint32_t want;
  } cases[] = {
      {12.7, 12},
      {-12.7, 4294967284u},  // -12 wrapped
      {0.9, 0},
      {4294967296.0 + 5, 5},
      {-1, 4294967295u},
      {9223372036854775808.0, 0},   // 2^63: outside int64
      {-9223372036854775808.0, 0},  // -2^63 is inside; its low 32 bits are 0
      {1e300, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PackageNumber(c.value), c.want) << c.value;
}

TEST(ReadOutlineTest, TakesTextIdsOfArrayMembersInOrderKeepingDuplicates) {
  ClassPlan plan;
  ReadOutline(Json::parse(R"({"K2":["201",7,"x1",null,"201"],"K1":["101","-1"],"K3":"301",)"
                          R"("K4":{"a":"1"},"K5":[]})"),
              plan);
  // Members come in the object's order (by name); elements in array order.
  EXPECT_THAT(plan.templateIdList, ElementsAre("101", "-1", "201", "x1", "201"));
  EXPECT_THAT(plan.codeTemplates.at("K1"), ElementsAre(101u, 4294967295u));
  EXPECT_THAT(plan.codeTemplates.at("K2"), ElementsAre(201u, 0u, 201u));
  EXPECT_FALSE(plan.codeTemplates.contains("K3"));
  EXPECT_FALSE(plan.codeTemplates.contains("K4"));
  EXPECT_FALSE(plan.codeTemplates.contains("K5"));
}

TEST(ReadOutlineTest, DataThatIsNoObjectGivesNoTemplates) {
  for (const char* data : {"null", R"(["101"])", R"("101")", "7"}) {
    ClassPlan plan;
    ReadOutline(Json::parse(data), plan);
    EXPECT_THAT(plan.templateIdList, IsEmpty()) << data;
    EXPECT_THAT(plan.codeTemplates, IsEmpty()) << data;
  }
}

TEST(ReadPackagesTest, NumbersOnlyKeyedByTemplateNumber) {
  ClassPlan plan;
  ReadPackages(Json::parse(R"({"101":5001,"102":12.7,"103":"5003","104":null,"+105":-1,)"
                           R"("abc":9,"106":1e19})"),
               plan);
  EXPECT_THAT(plan.templatePackages,
              ElementsAre(std::pair{0u, 9u}, std::pair{101u, 5001u}, std::pair{102u, 12u},
                          std::pair{105u, 4294967295u}, std::pair{106u, 0u}));
  ClassPlan none;
  ReadPackages(Json::parse(R"([{"101":1}])"), none);
  EXPECT_THAT(none.templatePackages, IsEmpty());
}

TEST(ReadStudentTest, TextMembersOfTheStudentOnly) {
  const struct {
    const char* data;
    std::string name;
    std::string account;
  } cases[] = {
      {R"({"7001":{"real_name":"Li Lei","username":"13800000000"}})", "Li Lei", "13800000000"},
      {R"({"7001":{"real_name":5,"username":"u"}})", "", "u"},
      {R"({"7001":{"real_name":"n"}})", "n", ""},
      {R"({"7002":{"real_name":"other","username":"x"}})", "", ""},
      {R"({"7001":"Li Lei"})", "", ""},
      {R"([{"real_name":"Li Lei"}])", "", ""},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    const Student student = ReadStudent(Json::parse(c.data), 7001);
    EXPECT_EQ(student.name, c.name) << c.data;
    EXPECT_EQ(student.account, c.account) << c.data;
  }
}

int64_t TimeA() { return 1'700'000'000; }

TEST(ApplyDefaultTimesTest, MissingTimesStartNowAndEndAYearFromNow) {
  const struct {
    uint32_t start, end, wantStart, wantEnd;
  } cases[] = {
      {0, 0, 1'700'000'000, 1'731'536'000},
      {1'600'000'000, 0, 1'600'000'000, 1'731'536'000},  // a given start plays no part
      {0, 1'650'000'000, 1'700'000'000, 1'650'000'000},
      {5, 6, 5, 6},
  };
  for (const auto& c : cases) {
    Order order;
    order.StartTime = c.start;
    order.EndTime = c.end;
    ApplyDefaultTimes(order, &TimeA);
    EXPECT_EQ(order.StartTime, c.wantStart);
    EXPECT_EQ(order.EndTime, c.wantEnd);
  }
}

Order SampleOrder() {
  return {.SsoId = 7001,
          .OrderSn = "SN-1",
          .SkuId = "sku-9",
          .GoodsName = "Algebra",
          .GoodsId = "spu-3",
          .SellGoodsCoding = "sell-4",
          .KhSizeCoding = {"K1", "K2", "K1"},
          .CreatedAt = 1'600'000'000,
          .CreatedBy = "E042",
          .StartTime = 1'650'000'000,
          .EndTime = 1'750'000'000,
          .Source = 300,
          .Type = 513};
}

TEST(BuildGrantsTest, OneGrantPerCodeWithLow8BitsAndTheOrdersCreationTime) {
  const std::vector<models::UserCourse> grants = BuildGrants(SampleOrder());
  ASSERT_EQ(grants.size(), 3u);
  for (size_t i = 0; i < grants.size(); ++i) {
    const models::UserCourse& g = grants[i];
    EXPECT_EQ(g.Id, 0u);
    EXPECT_EQ(g.SsoId, 7001u);
    EXPECT_EQ(g.KhSizeCoding, SampleOrder().KhSizeCoding[i]);
    EXPECT_EQ(g.OrderSn, "SN-1");
    EXPECT_EQ(g.Type, 1);     // 513 & 0xff
    EXPECT_EQ(g.Source, 44);  // 300 & 0xff
    EXPECT_EQ(g.StartTime, 1'650'000'000u);
    EXPECT_EQ(g.EndTime, 1'750'000'000u);
    EXPECT_EQ(g.SkuId, "sku-9");
    EXPECT_EQ(g.SellGoodsCoding, "sell-4");
    EXPECT_EQ(g.CreatedBy, "E042");
    EXPECT_EQ(g.CreatedAt, 1'600'000'000u);
  }
  Order none = SampleOrder();
  none.KhSizeCoding.clear();
  EXPECT_THAT(BuildGrants(none), IsEmpty());
}

TEST(BuildLogTest, JoinsTheCodesAndStampsNow) {
  const models::UserCourseLog log = BuildLog(SampleOrder(), 1'700'000'123);
  EXPECT_EQ(log.Id, 0u);
  EXPECT_EQ(log.SsoId, 7001u);
  EXPECT_EQ(log.KhSizeCoding, "K1,K2,K1");
  EXPECT_EQ(log.OrderSn, "SN-1");
  EXPECT_EQ(log.Type, 1);
  EXPECT_EQ(log.Source, 44);
  EXPECT_EQ(log.StartTime, 1'650'000'000u);
  EXPECT_EQ(log.EndTime, 1'750'000'000u);
  EXPECT_EQ(log.SkuId, "sku-9");
  EXPECT_EQ(log.GoodsId, "spu-3");
  EXPECT_EQ(log.GoodsName, "Algebra");
  EXPECT_EQ(log.SellGoodsCoding, "sell-4");
  EXPECT_EQ(log.IsSuccess, 0);
  EXPECT_EQ(log.OrderCreatedAt, 1'600'000'000u);
  EXPECT_EQ(log.CreatedBy, "E042");
  EXPECT_EQ(log.CreatedAt, 1'700'000'123u);

  Order none = SampleOrder();
  none.KhSizeCoding.clear();
  EXPECT_EQ(BuildLog(none, 1).KhSizeCoding, "");
}

TEST(BuildClassListsTest, OneEntryPerGrantAndTemplateInOrder) {
  std::vector<models::UserCourse> grants = BuildGrants(SampleOrder());  // K1, K2, K1
  for (uint32_t i = 0; i < grants.size(); ++i) grants[i].Id = 11 + i;
  ClassPlan plan;
  ReadOutline(Json::parse(R"({"K1":["101","x"],"K2":["201"],"K9":["901"]})"), plan);
  ReadPackages(Json::parse(R"({"101":5001,"0":77,"901":9})"), plan);
  const ClassLists lists = BuildClassLists(grants, plan, {"Li Lei", "138"}, 7001);

  const auto cls = [](std::string code, uint32_t grant, uint32_t tpl, uint32_t pkg) {
    return classInfo{7001, code, grant, tpl, pkg, 1'600'000'000, "sku-9", 1, "E042"};
  };
  // "x" is template 0, which has package 77 here; 201 has none; K9 is not the order's.
  EXPECT_THAT(lists.classes,
              ElementsAre(cls("K1", 11, 101, 5001), cls("K1", 11, 0, 77), cls("K2", 12, 201, 0),
                          cls("K1", 13, 101, 5001), cls("K1", 13, 0, 77)));
  const pellumClassInfo li5001{5001, "Li Lei", "138", 7001};
  const pellumClassInfo li77{77, "Li Lei", "138", 7001};
  EXPECT_THAT(lists.enrolments, ElementsAre(li5001, li77, pellumClassInfo{}, li5001, li77));
}

TEST(BuildClassListsTest, CodesWithoutTemplatesGiveNoEntries) {
  const ClassLists lists = BuildClassLists(BuildGrants(SampleOrder()), ClassPlan{}, {}, 7001);
  EXPECT_THAT(lists.classes, IsEmpty());
  EXPECT_THAT(lists.enrolments, IsEmpty());
}

}  // namespace
}  // namespace tavrin::repositorires
