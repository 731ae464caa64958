// Wire form of the usercourse schema: what a client of any language sees.
#include <gtest/gtest.h>

#include <string>

#include "service_def/usercourse/usercourse.pb.h"

namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

TEST(UserCourseSchema, ZeroValuesAreNotSent) {
  usercourse::GetUserCourseResponse empty;
  empty.set_total(0);
  EXPECT_EQ(empty.SerializeAsString(), "");

  usercourse::AddUserCourseResponse success;
  success.set_is_success(true);
  EXPECT_EQ(Hex(success.SerializeAsString()), "0801");
}

TEST(UserCourseSchema, FieldNumbersFollowTheSchemaNotTheRecord) {
  usercourse::UserCourse sku;
  sku.set_sku_id("S");
  EXPECT_EQ(Hex(sku.SerializeAsString()), "620153");  // field 12, length 1

  usercourse::UserCourse created;
  created.set_created_by("A");
  created.set_created_at(1);
  created.set_sell_goods_coding("G");
  EXPECT_EQ(Hex(created.SerializeAsString()),
            "4a01415001"
            "5a0147");  // fields 9, 10, 11
}

TEST(UserCourseSchema, RepeatedCourseCodesTravelAsSeparateEntriesInOrder) {
  usercourse::Order order;
  for (const char* code : {"a", "bb", "c"}) order.add_kh_size_coding(code);
  EXPECT_EQ(Hex(order.SerializeAsString()),
            "3a0161"
            "3a026262"
            "3a0163");
}

TEST(UserCourseSchema, UnknownFieldsDecodeWithoutEffect) {
  usercourse::GetUserCourseRequest plain;
  plain.set_sso_id(7);
  // sso_id 7, then field 99 (varint 5) that the schema does not declare.
  const std::string wire = plain.SerializeAsString() + std::string("\x98\x06\x05", 3);
  usercourse::GetUserCourseRequest decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_EQ(decoded.sso_id(), 7u);
  EXPECT_EQ(decoded.page(), 0u);
  EXPECT_EQ(decoded.page_size(), 0u);
}

TEST(UserCourseSchema, DescriptorDeclaresElevenMessagesAndBothServices) {
  const google::protobuf::FileDescriptor* file = usercourse::Order::descriptor()->file();
  EXPECT_EQ(file->name(), "usercourse.proto");
  EXPECT_EQ(file->package(), "usercourse");
  EXPECT_EQ(file->dependency_count(), 0);
  const char* kMessages[] = {"Order",
                             "UserCourse",
                             "UserOrderCourse",
                             "AddUserCourseRequest",
                             "AddUserCourseResponse",
                             "GetUserCourseRequest",
                             "GetUserCourseResponse",
                             "GetUserCourseBySsoIdRequest",
                             "GetUserCourseBySsoIdResponse",
                             "ChangeOrderStatusRequest",
                             "ChangeOrderStatusResponse"};
  ASSERT_EQ(file->message_type_count(), 11);
  for (int i = 0; i < 11; ++i) EXPECT_EQ(file->message_type(i)->name(), kMessages[i]) << i;
  ASSERT_EQ(file->service_count(), 2);
  EXPECT_EQ(file->service(0)->full_name(), "usercourse.UserCourseService");
  EXPECT_EQ(file->service(1)->full_name(), "usercourse.OrderService");
  const google::protobuf::ServiceDescriptor* service = file->service(0);
  ASSERT_EQ(service->method_count(), 3);
  EXPECT_EQ(service->method(0)->name(), "AddUserCourse");
  EXPECT_EQ(service->method(1)->name(), "GetUserCourse");
  EXPECT_EQ(service->method(2)->name(), "GetUserCourseBySsoId");
}

}  // namespace
