/*
 * Sorts rule counters into firewall and NAT lists by looking each kind up in a fixed table, with
 * anything not found counted as firewall.
 */
#include "observability/metrics/rule_counter.h"

#include <algorithm>
#include <array>
#include <utility>

namespace corvane::metrics {
namespace {

// The array's size is deduced from the list, so adding a kind needs no count changed here.
constexpr std::array kNATKinds{
    kKindNAT64,
    kKindNPTv6,
    kKindNPTv6SNAT,
    kKindNAT64Allow,
    kKindNPTv6Allow,
    kKindOutboundNAT,
    kKindPortForward,
    kKindOneToOneNAT,
    kKindPortForwardAllow,
    kKindOneToOneNATSNAT,
    kKindOutboundNATBypass,
    kKindOneToOneNATAllow,
    kKindPortForwardReflection,
    kKindOneToOneNATReflection,
    kKindPortForwardReflectionSNAT,
    kKindPortForwardReflectionAllow,
    kKindOneToOneNATReflectionSNAT,
    kKindOneToOneNATReflectionAllow,
};

}  // namespace

bool IsNATKind(std::string_view kind) {
  return std::ranges::find(kNATKinds, kind) != kNATKinds.end();
}

SplitCounters SplitRuleCounters(std::vector<RuleCounter> counters) {
  SplitCounters split;
  for (RuleCounter& counter : counters) {
    if (IsNATKind(counter.kind)) {
      // Moving empties only this function's own vector, since the parameter is taken by value.
      split.nat.push_back(std::move(counter));
    } else {
      split.firewall.push_back(std::move(counter));
    }
  }
  return split;
}

}  // namespace corvane::metrics
