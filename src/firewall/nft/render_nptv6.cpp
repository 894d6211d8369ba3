// IPv6 network prefix translation, and the firewall side of NAT64: the translator's pool
// may leave through the WAN interface and is masqueraded there.
#include <utility>

#include "base/format.h"
#include "firewall/nft/detail/builder.h"

namespace corvane::nft::detail {
namespace {

// The guarded texts of one enabled NPTv6 entry on a known WAN network.
struct Translation {
  std::string wan;
  std::string internal;
  std::string external;
  // Points into the config list that `EachTranslation` walks and is not owned, so a callback may
  // use it during the call but should not keep it.
  const config::NPTv6Rule* rule = nullptr;
  std::string path;
};

// Calls `write` once for each enabled entry whose WAN network is known, in config order. The first
// error ends the walk and is returned, but rules already appended by earlier calls stay in the
// caller's output.
template <typename Write>
base::Status EachTranslation(const Builder& b, Write write) {
  const auto& rules = b.cfg->nat.nptv6;
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& rule = rules[i];
    if (!rule.enabled) continue;
    const NetworkRef* wan = b.NetworkForSelector(rule.interface);
    // An unknown network skips the entry without an error. This comes before the prefixes are
    // read, so a malformed prefix in a skipped entry is not reported.
    if (wan == nullptr) continue;
    Translation t;
    t.rule = &rule;
    // The index counts skipped entries too, so the path points at the real place in the config: if
    // the first of two rules is disabled, the second is still `nat.nptv6[1]`.
    t.path = base::Sprintf("nat.nptv6[%d]", i);
    auto quoted = QuotedValue(wan->interface.text, wan->interface.path);
    if (!quoted) return std::unexpected(quoted.error());
    t.wan = std::move(*quoted);
    auto internal = FamilyPrefixText(rule.internal_prefix, "ip6", t.path + ".internal_prefix");
    if (!internal) return std::unexpected(internal.error());
    t.internal = std::move(*internal);
    auto external = FamilyPrefixText(rule.external_prefix, "ip6", t.path + ".external_prefix");
    if (!external) return std::unexpected(external.error());
    t.external = std::move(*external);
    if (auto status = write(t); !status) return status;
  }
  return {};
}

// The quoted WAN interface of NAT64, or empty when NAT64 writes nothing.
std::expected<std::string, base::Error> NAT64Interface(const Builder& b) {
  const auto& nat64 = b.cfg->nat.nat64;
  // Empty text is a normal result here, not a failure, so callers check for an error first and
  // then for emptiness.
  if (!nat64.enabled || nat64.ipv4_pool.empty()) return "";
  const NetworkRef* wan = b.NetworkForSelector(nat64.interface);
  if (wan == nullptr) return "";
  return QuotedValue(wan->interface.text, wan->interface.path);
}

}  // namespace

// Inbound direction: the map swaps the prefix and keeps the rest of the address. With external
// 2001:db8:1::/48 and internal fd00:1::/48, a packet to 2001:db8:1::5 goes on to fd00:1::5.
base::Status Builder::RenderNPTv6(std::string& out) const {
  return EachTranslation(*this, [&](const Translation& t) -> base::Status {
    auto comment = Comment("nptv6 ", t.rule->id, t.path + ".id");
    if (!comment) return std::unexpected(comment.error());
    AppendRule(out, "iifname " + t.wan + " ip6 daddr " + t.external +
                        " counter dnat ip6 prefix to ip6 daddr map { " + t.external + " : " +
                        t.internal + " } comment " + *comment);
    return {};
  });
}

// Matches the internal prefix because the destination has already been rewritten when a packet is
// forwarded. `ct status dnat` limits the accept to translated connections, so a WAN packet
// addressed straight to the internal prefix does not match.
base::Status Builder::RenderNPTv6Allows(std::string& out) const {
  return EachTranslation(*this, [&](const Translation& t) -> base::Status {
    // Without `allow_inbound` the translation rules are still written; only this accept is left
    // out.
    if (!t.rule->allow_inbound) return {};
    auto comment = Comment("allow nptv6 ", t.rule->id, t.path + ".id");
    if (!comment) return std::unexpected(comment.error());
    AppendRule(out, "iifname " + t.wan + " ct status dnat ip6 daddr " + t.internal +
                        " counter accept comment " + *comment);
    return {};
  });
}

// The mirror of `RenderNPTv6`: the map runs from internal to external and applies to the source,
// so fd00:1::5 leaves as 2001:db8:1::5.
base::Status Builder::RenderNPTv6Outbound(std::string& out) const {
  return EachTranslation(*this, [&](const Translation& t) -> base::Status {
    auto comment = Comment("nptv6-snat ", t.rule->id, t.path + ".id");
    if (!comment) return std::unexpected(comment.error());
    AppendRule(out, "ip6 saddr " + t.internal + " oifname " + t.wan +
                        " counter snat ip6 prefix to ip6 saddr map { " + t.internal + " : " +
                        t.external + " } comment " + *comment);
    return {};
  });
}

base::Status Builder::RenderNAT64Allows(std::string& out) const {
  const auto& nat64 = cfg->nat.nat64;
  // The accept is bound to the translator's own interface, so without one there is nothing to
  // match. `RenderNAT64Outbound` matches only the pool and the WAN, and so does not need it.
  if (nat64.tun_interface.empty()) return {};
  auto wan = NAT64Interface(*this);
  if (!wan) return std::unexpected(wan.error());
  if (wan->empty()) return {};
  auto tun = QuotedValue(nat64.tun_interface, "nat.nat64.tun_interface");
  if (!tun) return std::unexpected(tun.error());
  auto pool = FamilyPrefixText(nat64.ipv4_pool, "ip", "nat.nat64.ipv4_pool");
  if (!pool) return std::unexpected(pool.error());
  auto comment = Comment("allow nat64 ", nat64.interface, "nat.nat64.interface");
  if (!comment) return std::unexpected(comment.error());
  // Forwarding happens before source translation, so the source is still a pool address here.
  AppendRule(out, "iifname " + *tun + " oifname " + *wan + " ip saddr " + *pool +
                      " counter accept comment " + *comment);
  return {};
}

// Masquerade takes the address of the outgoing interface, so no external address has to be
// configured for the pool.
base::Status Builder::RenderNAT64Outbound(std::string& out) const {
  const auto& nat64 = cfg->nat.nat64;
  auto wan = NAT64Interface(*this);
  if (!wan) return std::unexpected(wan.error());
  if (wan->empty()) return {};
  auto pool = FamilyPrefixText(nat64.ipv4_pool, "ip", "nat.nat64.ipv4_pool");
  if (!pool) return std::unexpected(pool.error());
  auto comment = Comment("nat64 ", nat64.interface, "nat.nat64.interface");
  if (!comment) return std::unexpected(comment.error());
  AppendRule(out,
             "ip saddr " + *pool + " oifname " + *wan + " counter masquerade comment " + *comment);
  return {};
}

}  // namespace corvane::nft::detail
