// Named interval sets: address aliases and IP reputation lists, and the set definition
// form they share.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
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

namespace {

// A masked prefix as a small sort key; sorting these instead of the prefixes keeps large
// lists in cache.
struct PrefixKey {
  std::array<uint8_t, 16> bytes;
  int bits;
  bool v4;
  uint32_t index;
};

bool KeyLess(const PrefixKey& a, const PrefixKey& b) {
  if (a.v4 != b.v4) return a.v4;
  if (int c = std::memcmp(a.bytes.data(), b.bytes.data(), 16); c != 0) return c < 0;
  return a.bits < b.bits;
}

bool KeyEqual(const PrefixKey& a, const PrefixKey& b) {
  return a.v4 == b.v4 && a.bits == b.bits && a.bytes == b.bytes;
}

// True when `outer` (of the same family, not longer) holds the start address of `inner`.
bool KeyCovers(const PrefixKey& outer, const PrefixKey& inner) {
  if (outer.v4 != inner.v4 || outer.bits > inner.bits) return false;
  int bits = outer.bits + (outer.v4 ? 96 : 0);
  int full = bits / 8;
  if (std::memcmp(outer.bytes.data(), inner.bytes.data(), static_cast<size_t>(full)) != 0) {
    return false;
  }
  if (bits % 8 == 0) return true;
  auto mask = static_cast<uint8_t>(0xFF << (8 - bits % 8));
  return (outer.bytes[full] & mask) == (inner.bytes[full] & mask);
}

}  // namespace

std::vector<std::string> CanonicalReputationElements(std::vector<netaddr::Prefix> prefixes) {
  std::vector<PrefixKey> keys;
  keys.reserve(prefixes.size());
  for (uint32_t i = 0; i < prefixes.size(); ++i) {
    if (!prefixes[i].IsValid()) continue;
    prefixes[i] = prefixes[i].Masked();
    const auto& addr = prefixes[i].Addr();
    keys.push_back({addr.As16(), prefixes[i].Bits(), addr.Is4(), i});
  }
  std::sort(keys.begin(), keys.end(), KeyLess);
  keys.erase(std::unique(keys.begin(), keys.end(), KeyEqual), keys.end());
  // Sorted by address, shorter first: only the last kept prefix can cover a candidate.
  std::vector<std::string> out;
  out.reserve(keys.size());
  const PrefixKey* last = nullptr;
  for (const auto& candidate : keys) {
    if (last != nullptr && KeyCovers(*last, candidate)) continue;
    out.push_back(prefixes[candidate.index].String());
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
