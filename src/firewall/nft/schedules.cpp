// Firewall schedules as nftables time matches: per window one alternative, or two when the
// window crosses midnight.
#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/firewall_rules.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// Turns configured schedule windows into nftables "meta day" and "meta hour" expressions.
// BuildFirewallScheduleExpressions walks the schedules and hands each window to
// FirewallScheduleWindowExpressions, which normalizes the days, parses the clock texts and returns
// the alternatives; those of all windows end up in one flat list under the schedule id. Times are
// seconds since midnight, and the constant below is 23:59:59, the end of the part before midnight.
// The first invalid window stops the build with an error that names its position.
constexpr int64_t kLastSecond = 86399;

std::expected<std::vector<std::string>, base::Error> FirewallScheduleDays(
    const std::vector<std::string>& days) {
  std::vector<std::string> out;
  for (const auto& day : days) {
    auto name = config::NormalizeFirewallScheduleDay(day);
    if (!name) return std::unexpected(base::Errorf("day %q is not valid", day));
    // Duplicates are looked for after normalizing, so two spellings of one day leave a single
    // entry, in first-seen order.
    if (std::find(out.begin(), out.end(), *name) == out.end()) out.emplace_back(*name);
  }
  return out;
}

std::vector<std::string> NextFirewallScheduleDays(const std::vector<std::string>& days) {
  static constexpr std::string_view kWeek[] = {"sunday",   "monday", "tuesday", "wednesday",
                                               "thursday", "friday", "saturday"};
  std::vector<std::string> out;
  for (const auto& day : days) {
    int index = config::FirewallScheduleDayIndex(day).value_or(0);
    // Saturday is index 6, and (6 + 1) % 7 = 0 wraps to Sunday. kWeek must keep the order that
    // FirewallScheduleDayIndex counts in.
    out.emplace_back(kWeek[(index + 1) % 7]);
  }
  return out;
}

std::string FirewallScheduleDayExpression(const std::vector<std::string>& days) {
  std::vector<std::string> names;
  for (const auto& day : days) names.push_back(config::FirewallScheduleNftDayName(day));
  // Sorting makes the text independent of the order in which the days were configured.
  std::sort(names.begin(), names.end());
  // No days means no day match, so the window holds on every day.
  if (names.empty()) return "";
  if (names.size() == 1) return "meta day " + names.front();
  std::string out = "meta day { ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(names[i]);
  }
  return out + " }";
}

// The day match, then the hour match when `start` and `end` are both 0 or more.
std::vector<std::string> FirewallScheduleExpressions(const std::vector<std::string>& days,
                                                     int64_t start, int64_t end) {
  std::vector<std::string> out;
  if (std::string day = FirewallScheduleDayExpression(days); !day.empty()) {
    out.push_back(std::move(day));
  }
  if (start >= 0 && end >= 0) {
    out.push_back("meta hour " + Quote(config::FormatFirewallScheduleClock(start)) + "-" +
                  Quote(config::FormatFirewallScheduleClock(end)));
  }
  return out;
}

}  // namespace

// For friday and saturday from 22:00 to 06:00 the result is two alternatives: friday and saturday
// 22:00 to 23:59:59, then saturday and sunday 00:00 to 06:00.
std::expected<ScheduleAlternatives, base::Error> FirewallScheduleWindowExpressions(
    const std::vector<std::string>& days, std::string_view start, std::string_view end) {
  auto normalized = FirewallScheduleDays(days);
  if (!normalized) return std::unexpected(normalized.error());
  start = base::TrimSpace(start);
  end = base::TrimSpace(end);
  if (start.empty() != end.empty()) {
    return std::unexpected(base::Error("start and end must be set together"));
  }
  // The -1 values suppress the hour match. With no days either, the single alternative holds no
  // expressions at all.
  if (start.empty()) return ScheduleAlternatives{FirewallScheduleExpressions(*normalized, -1, -1)};
  auto from = config::ParseFirewallScheduleClock(start);
  if (!from) return std::unexpected(base::Errorf("start %w", from.error()));
  auto to = config::ParseFirewallScheduleClock(end);
  if (!to) return std::unexpected(base::Errorf("end %w", to.error()));
  // Equal times are refused because they could mean an empty window or a full day.
  if (*from == *to) return std::unexpected(base::Error("end must differ from start"));
  if (*from < *to) return ScheduleAlternatives{FirewallScheduleExpressions(*normalized, *from, *to)};
  // The part after midnight belongs to the following day, hence the shifted day list.
  return ScheduleAlternatives{
      FirewallScheduleExpressions(*normalized, *from, kLastSecond),
      FirewallScheduleExpressions(NextFirewallScheduleDays(*normalized), 0, *to)};
}

std::expected<Map<ScheduleAlternatives>, base::Error> BuildFirewallScheduleExpressions(
    const std::vector<config::FirewallSchedule>& schedules) {
  Map<ScheduleAlternatives> out;
  for (size_t i = 0; i < schedules.size(); ++i) {
    const auto& schedule = schedules[i];
    // A schedule without an id is skipped before its windows are checked, so it cannot cause an
    // error.
    if (schedule.id.empty()) continue;
    if (schedule.windows.empty()) {
      return std::unexpected(base::Errorf(
          "firewall.schedules[%d].windows requires at least one schedule window", i));
    }
    ScheduleAlternatives alternatives;
    for (size_t w = 0; w < schedule.windows.size(); ++w) {
      const auto& window = schedule.windows[w];
      auto more = FirewallScheduleWindowExpressions(window.days, window.start, window.end);
      if (!more) {
        return std::unexpected(
            base::Errorf("firewall.schedules[%d].windows[%d]: %w", i, w, more.error()));
      }
      for (auto& alternative : *more) alternatives.push_back(std::move(alternative));
    }
    // If an id occurs twice, the later schedule replaces the earlier one.
    out.insert_or_assign(schedule.id, std::move(alternatives));
  }
  return out;
}

}  // namespace corvane::nft::detail
