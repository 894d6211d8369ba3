// Small pieces that many sections' checks share: the failed check, the WAN role's word, the
// address family test and inclusive ranges.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/netaddr/ip.h"

namespace corvane::validate::detail {

// The role word of a WAN network, compared exactly: "WAN" is no WAN network.
inline constexpr std::string_view kWAN = "wan";

// A failed check with its message.
using base::Fail;

[[nodiscard]] inline bool SameFamily(const netaddr::Addr& a, const netaddr::Addr& b) {
  return a.Is4() == b.Is4();
}

[[nodiscard]] constexpr bool InRange(int64_t value, int64_t low, int64_t high) {
  return value >= low && value <= high;
}

}  // namespace corvane::validate::detail
