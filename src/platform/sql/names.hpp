#pragma once

#include <string>
#include <string_view>

namespace platform::sql {

// The snake-case name mapper: record and field names to table and column names.
// A run of capitals stays one word, except that its last capital starts a new
// word when a lower-case character follows it: SsoId -> sso_id, UserID -> user_id,
// ABCDef -> abc_def, ID -> id. No initialisms are known.
std::string ToSnakeCase(std::string_view name);

// The reverse direction: lower-case, split at "_", capitalise each part
// (user_course_log -> UserCourseLog, user_id -> UserId).
std::string FromSnakeCase(std::string_view name);

}  // namespace platform::sql
