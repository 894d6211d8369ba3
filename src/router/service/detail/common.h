// Words, units and small list helpers that several areas of the service share.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::service::detail {

inline constexpr uint64_t kMiB = uint64_t{1} << 20;
// The runtime mode in which the router drives the host (the other is dry-run).
inline constexpr std::string_view kLinuxMode = "linux";
// What stands where a secret was.
inline constexpr std::string_view kRedacted = "[redacted]";
// The metric of a group member that sets none: its place in the group times this.
inline constexpr int64_t kMemberMetricStep = 100;

template <typename T, typename Pred>
[[nodiscard]] int64_t CountIf(const std::vector<T>& list, Pred pred) {
  return static_cast<int64_t>(std::ranges::count_if(list, pred));
}

// Whether any of the feeds is enabled.
template <typename Feed>
[[nodiscard]] bool AnyEnabled(const std::vector<Feed>& feeds) {
  return std::ranges::any_of(feeds, [](const Feed& f) { return f.enabled; });
}

}  // namespace corvane::service::detail
