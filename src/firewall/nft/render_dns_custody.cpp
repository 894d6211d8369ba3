// DNS custody: with leak protection on, clients behind the router cannot reach outside
// resolvers directly, by plain DNS, DNS over TLS or QUIC, or HTTPS to well-known public
// DNS-over-HTTPS resolvers.
#include <tuple>
#include <utility>

#include "base/text.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// Service addresses of widely used public resolvers that also answer DNS over HTTPS.
constexpr std::string_view kKnownDoHResolvers[] = {
    "1.1.1.1",
    "1.0.0.1",
    "1.1.1.2",
    "1.0.0.2",
    "1.1.1.3",
    "1.0.0.3",
    "8.8.8.8",
    "8.8.4.4",
    "9.9.9.9",
    "149.112.112.112",
    "9.9.9.10",
    "149.112.112.10",
    "9.9.9.11",
    "149.112.112.11",
    "208.67.222.222",
    "208.67.220.220",
    "208.67.222.123",
    "208.67.220.123",
    "94.140.14.14",
    "94.140.15.15",
    "94.140.14.15",
    "94.140.15.16",
    "94.140.14.140",
    "94.140.14.141",
    "185.228.168.9",
    "185.228.169.9",
    "185.228.168.10",
    "185.228.169.11",
    "185.228.168.168",
    "185.228.169.168",
    "45.90.28.0",
    "45.90.30.0",
    "194.242.2.2",
    "194.242.2.3",
    "194.242.2.4",
    "194.242.2.9",
    "76.76.2.0",
    "76.76.10.0",
    "2606:4700:4700::1111",
    "2606:4700:4700::1001",
    "2606:4700:4700::1112",
    "2606:4700:4700::1002",
    "2606:4700:4700::1113",
    "2606:4700:4700::1003",
    "2001:4860:4860::8888",
    "2001:4860:4860::8844",
    "2620:fe::fe",
    "2620:fe::9",
    "2620:fe::10",
    "2620:fe::fe:10",
    "2620:fe::11",
    "2620:fe::fe:11",
    "2620:119:35::35",
    "2620:119:53::53",
    "2a10:50c0::ad1:ff",
    "2a10:50c0::ad2:ff",
    "2a10:50c0::1:ff",
    "2a10:50c0::2:ff",
    "2a0d:2a00:1::2",
    "2a0d:2a00:2::2",
    "2a07:a8c0::",
    "2a07:a8c1::",
    "2a07:e340::2",
    "2a07:e340::3",
    "2606:1a40::",
};

ResolverElements BuildResolverElements() {
  std::vector<netaddr::Prefix> v4;
  std::vector<netaddr::Prefix> v6;
  for (std::string_view entry : kKnownDoHResolvers) {
    auto addr = netaddr::ParseAddr(base::TrimSpace(entry));
    if (!addr) continue;
    netaddr::Addr bare = addr->WithZone("");
    (bare.Is4() ? v4 : v6).push_back(netaddr::PrefixFrom(bare, bare.BitLen()));
  }
  return {CanonicalReputationElements(std::move(v4)), CanonicalReputationElements(std::move(v6))};
}

}  // namespace

const ResolverElements& KnownDoHResolverElements() {
  // Built on the first call and kept until the program ends, so the references and pointers taken
  // by the renderers stay valid. Initialisation of a local static is thread-safe.
  static const ResolverElements elements = BuildResolverElements();
  return elements;
}

// The set names and the leak protection condition must match those in RenderDNSCustodyProtection,
// since nft rejects a rule that refers to an undefined set. The sets may be defined without being
// used, when there is no source or no WAN.
base::Status Builder::RenderDNSCustodyProtectionDefinitions(std::string& out) const {
  if (!cfg->dns.privacy.leak_protection) return {};
  const ResolverElements& resolvers = KnownDoHResolverElements();
  AppendSetDefinition(out, "dns_custody_doh_v4", "ipv4_addr", resolvers.v4);
  AppendSetDefinition(out, "dns_custody_doh_v6", "ipv6_addr", resolvers.v6);
  return {};
}

base::Status Builder::RenderDNSCustodyProtection(std::string& out) const {
  if (!cfg->dns.privacy.leak_protection) return {};
  std::vector<Ident> sources = DNSLeakSourceInterfaces();
  std::vector<Ident> wan = InterfacesByRole(*cfg, {"wan"});
  // Both sides are needed: the drops cover only traffic that enters from an inside interface and
  // leaves by WAN, so DNS between inside networks is not touched.
  if (sources.empty() || wan.empty()) return {};
  auto from = QuotedSet(sources);
  if (!from) return std::unexpected(from.error());
  auto to = QuotedSet(wan);
  if (!to) return std::unexpected(to.error());
  const std::string head = "iifname " + *from + " oifname " + *to + " ";
  // An accept for a custom resolver works only if it stands before these drops, which match any
  // destination.
  AppendRule(
      out,
      head + R"(udp dport { 53, 853 } counter drop comment "dns-custody UDP/53 and DoQ bypass")");
  AppendRule(
      out,
      head + R"(tcp dport { 53, 853 } counter drop comment "dns-custody TCP/53 and DoT bypass")");
  const ResolverElements& resolvers = KnownDoHResolverElements();
  // The family word must fit the type of the set beside it: "ip" for ipv4_addr and "ip6" for
  // ipv6_addr. The tuples hold pointers, so the element lists are not copied.
  for (const auto& [family, set, elements] :
       {std::tuple{"ip", "dns_custody_doh_v4", &resolvers.v4},
        std::tuple{"ip6", "dns_custody_doh_v6", &resolvers.v6}}) {
    if (elements->empty()) continue;
    // Port 443 also carries ordinary web traffic, so it is dropped for the listed addresses alone.
    // HTTP/3 runs over UDP, hence the second rule.
    const std::string match = head + family + " daddr @" + set;
    AppendRule(
        out,
        match + R"( tcp dport 443 counter drop comment "dns-custody public DoH HTTPS bypass")");
    AppendRule(
        out,
        match + R"( udp dport 443 counter drop comment "dns-custody public DoH HTTP3 bypass")");
  }
  return {};
}

}  // namespace corvane::nft::detail
