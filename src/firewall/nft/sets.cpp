// Named interval sets: address aliases and IP reputation lists, and the set definition
// form they share.
#include <algorithm>
#include <numeric>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "firewall/nft/detail/builder.h"
#include "security/reputation/reputation.h"

namespace corvane::nft::detail {
namespace {

// The alias value as an element prefix: an address as its single-address prefix (zone
// dropped), a prefix masked to its network; nothing for any other text.
std::optional<netaddr::Prefix> AliasElement(std::string_view value) {
  if (auto addr = netaddr::ParseAddr(value)) {
    netaddr::Addr bare = addr->WithZone("");
    return netaddr::PrefixFrom(bare, bare.BitLen());
  }
  if (auto prefix = netaddr::ParsePrefix(value)) return prefix->Masked();
  return std::nullopt;
}

// Canonical texts of `prefixes` in their order, without every element that a different
// element of the list covers; exact repeats stay. In a set with interval flags nft refuses
// overlapping elements, so the covered ones must go.
std::vector<std::string> WithoutCoveredElements(const std::vector<netaddr::Prefix>& prefixes) {
  std::vector<size_t> order(prefixes.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const auto& pa = prefixes[a];
    const auto& pb = prefixes[b];
    if (pa.Addr() != pb.Addr()) return pa.Addr() < pb.Addr();
    return pa.Bits() < pb.Bits();
  });
  // Sorted by address, shorter first: prefixes nest or are disjoint, so only the last
  // uncovered prefix can cover the next candidate.
  std::vector<bool> keep(prefixes.size(), true);
  const netaddr::Prefix* last = nullptr;
  for (size_t i : order) {
    const auto& candidate = prefixes[i];
    if (last != nullptr && last->Bits() <= candidate.Bits() &&
        last->Contains(candidate.Addr())) {
      if (*last != candidate) keep[i] = false;
      continue;
    }
    last = &candidate;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < prefixes.size(); ++i) {
    if (keep[i]) out.push_back(prefixes[i].String());
  }
  return out;
}

}  // namespace

void AppendRule(std::string& out, std::string_view line) {
  out.append("    ").append(line).push_back('\n');
}

void AppendSetDefinition(std::string& out, std::string_view name, std::string_view type,
                         const std::vector<std::string>& elements) {
  if (elements.empty()) return;
  out.append("  set ").append(name).append(" {\n");
  out.append("    type ").append(type).append("\n");
  out.append("    flags interval\n");
  out.append("    elements = { ");
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(elements[i]);
  }
  out.append(" }\n  }\n\n");
}

Map<AddressAliasSet> BuildAddressAliasSets(const std::vector<config::AddressAlias>& aliases) {
  Map<AddressAliasSet> out;
  for (const auto& alias : aliases) {
    if (alias.id.empty()) continue;
    std::vector<netaddr::Prefix> v4;
    std::vector<netaddr::Prefix> v6;
    for (const auto* list : {&alias.values, &alias.resolved_values}) {
      for (const auto& raw : *list) {
        std::string_view value = base::TrimSpace(raw);
        if (value.empty()) continue;
        auto element = AliasElement(value);
        if (!element) continue;
        (element->Addr().Is4() ? v4 : v6).push_back(*element);
      }
    }
    out.insert_or_assign(alias.id,
                         AddressAliasSet{.v4 = WithoutCoveredElements(v4),
                                         .v6 = WithoutCoveredElements(v6),
                                         .set_v4 = AliasSetName("addr_alias", alias.id, "v4"),
                                         .set_v6 = AliasSetName("addr_alias", alias.id, "v6")});
  }
  return out;
}

base::Status Builder::RenderAddressAliasDefinitions(std::string& out) const {
  // The map iterates its ids as sorted byte strings. nft merges two declarations of one
  // set silently, so two aliases must never write the same set name.
  std::map<std::string_view, std::string_view> written;
  for (const auto& [id, set] : address_aliases) {
    for (const auto& [name, elements] :
         {std::pair{&set.set_v4, &set.v4}, std::pair{&set.set_v6, &set.v6}}) {
      if (elements->empty()) continue;
      auto [it, fresh] = written.emplace(*name, id);
      if (!fresh) {
        return std::unexpected(base::Errorf(
            "firewall.aliases.addresses: ids %q and %q map to the same set name %q", it->second,
            id, *name));
      }
    }
    AppendSetDefinition(out, set.set_v4, "ipv4_addr", set.v4);
    AppendSetDefinition(out, set.set_v6, "ipv6_addr", set.v6);
  }
  return {};
}

std::vector<std::string> CanonicalReputationElements(std::vector<netaddr::Prefix> prefixes) {
  std::vector<netaddr::Prefix> valid;
  valid.reserve(prefixes.size());
  for (auto& p : prefixes) {
    if (p.IsValid()) valid.push_back(p.Masked());
  }
  auto less = [](const netaddr::Prefix& a, const netaddr::Prefix& b) {
    if (a.Addr() != b.Addr()) return a.Addr() < b.Addr();
    return a.Bits() < b.Bits();
  };
  std::sort(valid.begin(), valid.end(), less);
  valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
  // Sorted by address, shorter first: only the last kept prefix can cover a candidate.
  std::vector<std::string> out;
  out.reserve(valid.size());
  const netaddr::Prefix* last = nullptr;
  for (const auto& candidate : valid) {
    if (last != nullptr && last->Addr().Is4() == candidate.Addr().Is4() &&
        last->Bits() <= candidate.Bits() && last->Contains(candidate.Addr())) {
      continue;
    }
    out.push_back(candidate.String());
    last = &candidate;
  }
  return out;
}

std::expected<ReputationSets, base::Error> BuildIPReputationSets(
    const config::IPReputationConfig& section) {
  if (!section.enabled) return ReputationSets{};
  std::vector<netaddr::Prefix> allow_v4, allow_v6, block_v4, block_v6;
  struct Source {
    const std::vector<std::string>* values;
    std::string_view key;
    std::vector<netaddr::Prefix>* v4;
    std::vector<netaddr::Prefix>* v6;
  };
  for (const Source& source :
       {Source{&section.allowed_sources, "allowed_sources", &allow_v4, &allow_v6},
        Source{&section.blocked_sources, "blocked_sources", &block_v4, &block_v6},
        Source{&section.managed_blocked_sources, "managed_blocked_sources", &block_v4,
               &block_v6}}) {
    for (size_t i = 0; i < source.values->size(); ++i) {
      auto entry = reputation::ParseEntry((*source.values)[i]);
      if (!entry) {
        return std::unexpected(base::Errorf("security.ip_reputation.%s[%d]: %w", source.key, i,
                                            entry.error()));
      }
      (entry->family == "ipv4" ? source.v4 : source.v6)->push_back(entry->prefix);
    }
  }
  return ReputationSets{.allow_v4 = CanonicalReputationElements(std::move(allow_v4)),
                        .allow_v6 = CanonicalReputationElements(std::move(allow_v6)),
                        .block_v4 = CanonicalReputationElements(std::move(block_v4)),
                        .block_v6 = CanonicalReputationElements(std::move(block_v6))};
}

void Builder::RenderIPReputationDefinitions(std::string& out) const {
  const auto& r = ip_reputation;
  if (!r.Active()) return;
  AppendSetDefinition(out, "ip_reputation_allow_v4", "ipv4_addr", r.allow_v4);
  AppendSetDefinition(out, "ip_reputation_allow_v6", "ipv6_addr", r.allow_v6);
  AppendSetDefinition(out, "ip_reputation_block_v4", "ipv4_addr", r.block_v4);
  AppendSetDefinition(out, "ip_reputation_block_v6", "ipv6_addr", r.block_v6);
  out.append("  chain ip_reputation {\n");
  if (!r.allow_v4.empty()) {
    AppendRule(out, R"(ip saddr @ip_reputation_allow_v4 return comment "ip-reputation allow")");
  }
  if (!r.allow_v6.empty()) {
    AppendRule(out, R"(ip6 saddr @ip_reputation_allow_v6 return comment "ip-reputation allow")");
  }
  if (!r.block_v4.empty()) {
    AppendRule(out,
               R"(ip saddr @ip_reputation_block_v4 counter drop comment "ip-reputation block")");
  }
  if (!r.block_v6.empty()) {
    AppendRule(out,
               R"(ip6 saddr @ip_reputation_block_v6 counter drop comment "ip-reputation block")");
  }
  AppendRule(out, "return");
  out.append("  }\n\n");
}

}  // namespace corvane::nft::detail
