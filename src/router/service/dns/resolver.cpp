/*
 * Resolves a host name in two stages: a direct query that yields a TTL, then a platform lookup
 * that does not. LookupIPAddr is the TTL variant with the TTL dropped, so both share the trimming,
 * the fallback and the error texts. Addresses from either stage pass through CanonicalIPAddrs, so
 * their order does not depend on where they came from.
 */
#include "router/service/dns/resolver.h"

#include <map>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "router/service/dns/lookup.h"

namespace corvane::service {

SystemDNSHostResolver::SystemDNSHostResolver(SystemDNSHostResolverOptions options)
    : options_(std::move(options)) {}

std::expected<std::vector<netaddr::Addr>, base::Error> SystemDNSHostResolver::LookupIPAddr(
    const base::Context& ctx, std::string_view host) {
  auto answer = LookupIPAddrWithTTL(ctx, host);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->addrs);
}

std::expected<TTLAnswer, base::Error> SystemDNSHostResolver::LookupIPAddrWithTTL(
    const base::Context& ctx, std::string_view host) {
  std::string_view name = base::TrimSpace(host);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return std::unexpected(base::Error("empty host"));

  auto direct = LookupDNS(ctx, name, options_);
  if (direct && !direct->addrs.empty()) return direct;

  auto fallback = options_.fallback ? options_.fallback(ctx, name) : PlatformLookupIPAddr(ctx, name);
  if (fallback) return TTLAnswer{.addrs = CanonicalIPAddrs(*fallback), .ttl = {}};
  // The direct query succeeded but left no address, so it has no error to join.
  if (direct) return std::unexpected(fallback.error());
  // Only the fallback's error is wrapped; the direct one enters as text, so base::Is matches
  // against the fallback's.
  return std::unexpected(
      base::Errorf("%v; fallback resolver: %w", direct.error(), fallback.error()));
}

std::vector<netaddr::Addr> CanonicalIPAddrs(const std::vector<netaddr::Addr>& addrs) {
  // Keyed by the text, so that the order is textual ("10.0.0.10" before "10.0.0.9").
  std::map<std::string, netaddr::Addr> by_text;
  for (const netaddr::Addr& addr : addrs) {
    if (!addr.IsValid()) continue;
    // The key leaves out the zone, so fe80::1%eth0 and fe80::1%eth1 share one entry.
    std::string key = addr.Unmap().WithZone("").String();
    auto parsed = netaddr::ParseAddr(key);
    if (!parsed) continue;
    // The address is rebuilt from the unmapped text and gets its zone back; a later duplicate
    // replaces the earlier one.
    by_text.insert_or_assign(std::move(key), parsed->WithZone(addr.Zone()));
  }
  std::vector<netaddr::Addr> out;
  out.reserve(by_text.size());
  for (auto& [key, addr] : by_text) out.push_back(std::move(addr));
  return out;
}

}  // namespace corvane::service
