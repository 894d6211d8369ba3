// The cover test. The cheap comparisons come first, so that most pairs are settled before
// any address or interface set is looked at.
#include "firewall/analyze/rule.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace corvane::analyze {
namespace {

bool Contains(const std::vector<std::string>& sorted, std::string_view value) {
  return std::binary_search(sorted.begin(), sorted.end(), value, std::less<>{});
}

bool Includes(const std::vector<std::string>& sorted_outer,
              const std::vector<std::string>& sorted_inner) {
  return std::includes(sorted_outer.begin(), sorted_outer.end(), sorted_inner.begin(),
                       sorted_inner.end());
}

bool InterfacesCover(const InterfaceSet& earlier, const InterfaceSet& later) {
  if (earlier.any) return true;
  if (later.any) return false;
  return Includes(earlier.names, later.names) && Includes(earlier.unknown, later.unknown);
}

bool ProtocolsCover(const ProtocolSet& earlier, const ProtocolSet& later) {
  return Contains(earlier, "all") || Includes(earlier, later);
}

// As -1 is below every valid port, the invalid range -1..-1 lies only within another
// invalid range, and no valid range lies within it.
bool RangeWithin(const PortRange& inner, const PortRange& outer) {
  return outer.start <= inner.start && outer.end >= inner.end;
}

bool PortsCover(const PortSet& earlier, const PortSet& later) {
  if (earlier.any) return true;
  if (later.any) return false;
  return std::all_of(later.ranges.begin(), later.ranges.end(), [&](const PortRange& inner) {
    return std::any_of(earlier.ranges.begin(), earlier.ranges.end(),
                       [&](const PortRange& outer) { return RangeWithin(inner, outer); });
  });
}

}  // namespace

bool SelectorCovers(const Selector& earlier, const Selector& later) {
  if (earlier.any) return true;
  if (later.any) return false;
  if (!earlier.prefixes.empty() && !later.prefixes.empty()) {
    if (&earlier == &later) return true;  // one shared alias or network selector
    // A family the earlier selector lacks cannot be covered: no set needs comparing.
    if ((later.prefixes.families() & ~earlier.prefixes.families()) != 0) return false;
    const auto& items = later.prefixes.items();
    return std::all_of(items.begin(), items.end(), [&](const netaddr::Prefix& prefix) {
      return earlier.prefixes.Covers(prefix);
    });
  }
  return !earlier.raw.empty() && earlier.raw == later.raw;
}

bool MatchesCover(const NormalizedRule& earlier, const NormalizedRule& later) {
  if (earlier.rule.direction != later.rule.direction) return false;
  if (!earlier.schedule.empty() && earlier.schedule != later.schedule) return false;
  if (!ProtocolsCover(earlier.protocols, later.protocols)) return false;
  if (!PortsCover(earlier.ports, later.ports)) return false;
  if (!InterfacesCover(earlier.input_interface, later.input_interface)) return false;
  if (!InterfacesCover(earlier.output_interface, later.output_interface)) return false;
  return SelectorCovers(*earlier.source, *later.source) &&
         SelectorCovers(*earlier.destination, *later.destination);
}

}  // namespace corvane::analyze
