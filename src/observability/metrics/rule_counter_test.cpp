/*
 * Checks the kind lookup word by word and the order of the split lists. The first test walks a
 * table of kinds with the expected answer; the second tags counters with rising packet numbers, so
 * the order of each list can be read from those numbers.
 */
#include "observability/metrics/rule_counter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::metrics {
namespace {

TEST(IsNATKind, SeparatesNATKindsFromFirewallKinds) {
  struct Case {
    std::string_view kind;
    bool nat;
  };
  const Case cases[] = {
      {kKindPortForward, true},
      {kKindPortForwardAllow, true},
      {kKindPortForwardReflection, true},
      {kKindPortForwardReflectionSNAT, true},
      {kKindPortForwardReflectionAllow, true},
      {kKindOneToOneNAT, true},
      {kKindOneToOneNATSNAT, true},
      {kKindOneToOneNATAllow, true},
      {kKindOneToOneNATReflection, true},
      {kKindOneToOneNATReflectionSNAT, true},
      {kKindOneToOneNATReflectionAllow, true},
      {kKindNPTv6, true},
      {kKindNPTv6SNAT, true},
      {kKindNPTv6Allow, true},
      {kKindNAT64, true},
      {kKindNAT64Allow, true},
      {kKindOutboundNAT, true},
      {kKindOutboundNATBypass, true},
      {kKindFirewallRule, false},
      {kKindWANPrivacy, false},
      {kKindProtectionGate, false},
      {kKindIPReputation, false},
      {kKindDNSCustody, false},
      {kKindDefaultWANPolicy, false},
      {kKindDefaultLANWANPolicy, false},
      {kKindProfilePolicy, false},
      {kKindSystemRule, false},
      {kKindUnknown, false},
      // Near misses stay firewall counters.
      {"", false},
      {"nat", false},
      {"NAT64", false},
      {"port_forward ", false},
      {"nptv6_deny", false},
  };
  // Counts the rows that expect true, so a NAT row dropped from the table fails the test even
  // though each remaining row passes.
  int nat_kinds = 0;
  for (const Case& c : cases) {
    // Adds the kind to a failure message, which would otherwise name only the shared line.
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(IsNATKind(c.kind), c.nat);
    nat_kinds += c.nat ? 1 : 0;
  }
  EXPECT_EQ(nat_kinds, 18);
}

TEST(SplitRuleCounters, KeepsReaderOrderInBothLists) {
  std::vector<RuleCounter> read;
  uint64_t next = 0;
  for (std::string_view kind :
       {"firewall_rule", "port_forward_reflection_snat", "protection_gate", "outbound_nat",
        "ip_reputation", "dns_custody", "wan_privacy", "nat64"}) {
    RuleCounter& c = read.emplace_back();
    c.kind = std::string(kind);
    // Packets equal the position from 1, so "protection_gate" gets 3 and "nat64" gets 8.
    c.packets = ++next;
  }
  // Passes a copy, not a move, because read[1] is compared with the result below.
  const SplitCounters split = SplitRuleCounters(read);

  auto packets = [](const std::vector<RuleCounter>& counters) {
    std::vector<uint64_t> out;
    for (const RuleCounter& c : counters) out.push_back(c.packets);
    return out;
  };
  EXPECT_EQ(packets(split.firewall), (std::vector<uint64_t>{1, 3, 5, 6, 7}));
  EXPECT_EQ(packets(split.nat), (std::vector<uint64_t>{2, 4, 8}));
  EXPECT_EQ(split.nat[0], read[1]);

  // Empty input gives two empty lists.
  const SplitCounters none = SplitRuleCounters({});
  EXPECT_TRUE(none.firewall.empty());
  EXPECT_TRUE(none.nat.empty());
}

}  // namespace
}  // namespace corvane::metrics
