#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/sql/value.hpp"

namespace tavrin::models {

// The rows of one order of one student. Order numbers are identifiers: the plain
// comparison finds them through the index, the binary one keeps only exact matches on a
// table whose collation folds case or pads blanks.
inline constexpr std::string_view kOrderKeyWhere =
    " WHERE sso_id = ? AND order_sn = ? AND BINARY order_sn = ?";

// The arguments of kOrderKeyWhere; they refer to `orderSn`, which must outlive them.
inline std::array<platform::sql::Arg, 3> OrderKeyArgs(uint32_t ssoId, const std::string& orderSn) {
  return {uint64_t{ssoId}, std::string_view(orderSn), std::string_view(orderSn)};
}

}  // namespace tavrin::models
