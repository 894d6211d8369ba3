// Network profile policies: how the hosts of each internal network or WireGuard interface
// reach the router, each other and the WAN.
#include <utility>

#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// "profile " + the entry's profile ("standard" when empty) + " " + `what`, quoted.
std::expected<std::string, base::Error> ProfileComment(const NetworkRef& entry,
                                                       std::string_view what) {
  std::string_view profile = entry.profile.text;
  if (profile.empty()) profile = "standard";
  // The leading space separates the profile from `what`: an entry without a profile and with "WAN
  // policy" gives "profile standard WAN policy".
  return Comment("profile ", profile, entry.profile.path, std::string(" ").append(what));
}

}  // namespace

// Sorts the router interfaces into one group per access level first, then writes the rules per
// group, so networks with the same level share a rule instead of getting one each.
base::Status Builder::RenderProfileRouterAccess(std::string& out) const {
  std::vector<Ident> full;
  std::vector<Ident> limited;
  std::vector<Ident> rejected;
  std::vector<Ident> dropped;
  for (const auto& entry : InternalNetworks()) {
    const std::string& access = EffectivePolicy(entry.profile.text).router_access;
    std::vector<Ident>* list = access == "full"      ? &full
                               : access == "limited" ? &limited
                               : access == "reject"  ? &rejected
                               : access == "deny"    ? &dropped
                                                     : nullptr;
    // An access value outside the four known ones adds no interface to any group, so no line is
    // written for that network and other rules decide.
    if (list != nullptr) list->insert(list->end(), entry.router_interfaces.begin(),
                                      entry.router_interfaces.end());
  }
  auto emit = [&](const std::vector<Ident>& names, std::string_view rest) -> base::Status {
    // A group without interfaces writes no rule, as there would be no name to match.
    if (names.empty()) return {};
    auto set = QuotedSet(names);
    if (!set) return std::unexpected(set.error());
    AppendRule(out, "iifname " + *set + " " + std::string(rest));
    return {};
  };
  const bool ntp = cfg->services.ntp.enabled;
  // Kept in a named string because the list below holds only views, which need the text to stay
  // alive through the loop.
  const std::string limited_udp =
      ntp ? R"(udp dport { 53, 67, 123 } counter accept comment "profile DNS/DHCP/NTP access to router")"
          : R"(udp dport { 53, 67 } counter accept comment "profile DNS/DHCP access to router")";
  // nft takes the first final verdict, so accepts stand before reject and drop. An interface
  // listed as both limited and rejected would still reach DNS and DHCP, and the rest would be
  // rejected. The limited group appears twice because DNS also needs TCP.
  for (auto [names, rest] : std::initializer_list<std::pair<const std::vector<Ident>*, std::string_view>>{
           {&full, R"(counter accept comment "profile router access")"},
           {&limited, limited_udp},
           {&limited, R"(tcp dport 53 counter accept comment "profile TCP DNS access to router")"},
           {&rejected, R"(counter reject comment "profile router access denied")"},
           {&dropped, R"(counter drop comment "profile router access denied")"}}) {
    if (auto status = emit(*names, rest); !status) return status;
  }
  return {};
}

// Lines are gathered in three buffers and added to `out` only at the end, so an error on any entry
// leaves `out` unchanged.
base::Status Builder::RenderProfileForwardPolicy(std::string& out) const {
  const std::vector<NetworkRef> entries = InternalNetworks();
  const std::vector<Ident> wan = InterfacesByRole(*cfg, {"wan"});
  std::string wan_set;
  if (!wan.empty()) {
    auto set = QuotedSet(wan);
    if (!set) return std::unexpected(set.error());
    wan_set = std::move(*set);
  }
  std::string inter_allow;
  std::string inter_isolate;
  std::string wan_lines;
  for (const auto& e : entries) {
    auto from = QuotedValue(e.interface.text, e.interface.path);
    if (!from) return std::unexpected(from.error());
    const auto& policy = EffectivePolicy(e.profile.text);

    std::vector<Ident> peers;
    for (const auto& other : entries) {
      // Entries are compared by interface name, not position, so two entries on one interface are
      // not each other's peers. With lan, iot and guest, the peers of iot are lan and guest.
      if (!other.interface.text.empty() && other.interface.text != e.interface.text) {
        peers.push_back(other.interface);
      }
    }
    if (!peers.empty()) {
      auto peer_set = QuotedSet(peers);
      if (!peer_set) return std::unexpected(peer_set.error());
      const bool allow = policy.inter_network == "allow";
      auto comment = ProfileComment(e, allow ? "inter-network access" : "inter-network isolation");
      if (!comment) return std::unexpected(comment.error());
      // Anything other than "allow" or "reject", including an unknown value, isolates with a drop.
      // The policy is that of the sending network: if lan allows and iot denies, lan to iot is
      // accepted while iot to lan is dropped.
      std::string verdict = allow ? "accept" : policy.inter_network == "reject" ? "reject" : "drop";
      AppendRule(allow ? inter_allow : inter_isolate,
                 "iifname " + *from + " oifname " + *peer_set + " counter " + verdict +
                     " comment " + *comment);
    }

    if (wan_set.empty()) continue;
    const std::string head = "iifname " + *from + " oifname " + wan_set + " ";
    const std::string& access = policy.wan_access;
    // Restricted access writes only accepts, for web and DNS. It adds no closing drop, so other
    // traffic to the WAN is left to whatever rules follow.
    if (access == "restricted") {
      for (auto [match, what] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
               {"tcp dport { 80, 443 }", "web update access"},
               {"udp dport 53", "DNS update access"},
               {"tcp dport 53", "TCP DNS update access"}}) {
        auto comment = ProfileComment(e, what);
        if (!comment) return std::unexpected(comment.error());
        AppendRule(wan_lines, head + std::string(match) + " counter accept comment " + *comment);
      }
      continue;
    }
    std::string_view verdict;
    if (access == "allow") verdict = "accept";
    if (access == "deny") verdict = "drop";
    if (access == "reject") verdict = "reject";
    // "default" defers to the firewall-wide setting for outgoing LAN traffic. If no verdict
    // results, from this or an unknown value, no WAN line is written for the entry.
    if (access == "default") verdict = Verdict(cfg->firewall.default_lan_out);
    if (verdict.empty()) continue;
    auto comment = ProfileComment(e, "WAN policy");
    if (!comment) return std::unexpected(comment.error());
    AppendRule(wan_lines, head + "counter " + std::string(verdict) + " comment " + *comment);
  }
  // The order matters when two entries share an interface but have different profiles: the accept
  // from one is then met before the isolation line from the other.
  out.append(inter_allow).append(inter_isolate).append(wan_lines);
  return {};
}

}  // namespace corvane::nft::detail
