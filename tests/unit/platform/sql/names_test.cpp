#include "platform/sql/names.hpp"

#include <gtest/gtest.h>

namespace platform::sql {
namespace {

TEST(SnakeCaseTest, RecordAndFieldNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"SsoId", "sso_id"},
      {"KhSizeCoding", "kh_size_coding"},
      {"OrderCreatedAt", "order_created_at"},
      {"UserCourseLog", "user_course_log"},
      {"IsSuccess", "is_success"},
      {"Id", "id"},
      {"ID", "id"},
      {"UserID", "user_id"},
      {"ABCDef", "abc_def"},
      {"IDs", "i_ds"},
      {"HTTPServer", "http_server"},
      {"A", "a"},
      {"a", "a"},
      {"already_snake", "already_snake"},
      {"Sku2Id", "sku2_id"},
      {"", ""},
  };
  for (const auto& [name, column] : cases) EXPECT_EQ(ToSnakeCase(name), column) << name;
}

TEST(SnakeCaseTest, Reverse) {
  const std::pair<std::string, std::string> cases[] = {
      {"sso_id", "SsoId"},
      {"user_course_log", "UserCourseLog"},
      {"user_id", "UserId"},  // no initialisms
      {"id", "Id"},
      {"ID", "Id"},
      {"order_created_at", "OrderCreatedAt"},
      {"", ""},
  };
  for (const auto& [column, name] : cases) EXPECT_EQ(FromSnakeCase(column), name) << column;
}

}  // namespace
}  // namespace platform::sql
