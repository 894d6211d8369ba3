/*
 * Parses addresses and CIDR prefixes and judges what they may be used for. Both text functions try
 * an address first and a prefix second, so they agree on what a text is. The usable-address
 * predicates all build on UsableUnicastAddress, and the boundary tests on IPv4Broadcast. The only
 * state is the block table, filled on first use.
 */
#include "router/validate/addresses.h"
#include "router/validate/detail/checks.h"

#include <array>
#include <cstdint>
#include <expected>

namespace corvane::validate {
namespace {

netaddr::Prefix HostPrefix(const netaddr::Addr& addr) {
  return netaddr::PrefixFrom(addr, addr.BitLen());
}

}  // namespace

base::Status ValidateAddressOrNetworkPrefix(std::string_view text) {
  if (text.empty()) return detail::Fail("is required");
  if (netaddr::ParseAddr(text).has_value()) return {};
  auto prefix = netaddr::ParsePrefix(text);
  if (!prefix.has_value()) return detail::Fail("must be an IP address or CIDR prefix");
  if (prefix->Masked() != *prefix)
    return detail::Fail("CIDR prefix must have host bits set to zero");
  return {};
}

netaddr::Prefix ParseAddressOrNetworkPrefix(std::string_view text) {
  if (auto addr = netaddr::ParseAddr(text); addr.has_value()) return HostPrefix(*addr);
  if (auto prefix = netaddr::ParsePrefix(text); prefix.has_value()) return prefix->Masked();
  return {};
}

bool UsableUnicastAddress(const netaddr::Addr& addr) {
  return addr.IsValid() && !addr.IsUnspecified() && !addr.IsLoopback() && !addr.IsMulticast();
}

bool UsableGatewayAddress(const netaddr::Addr& addr) { return UsableUnicastAddress(addr); }

bool UsableUpstreamAddress(const netaddr::Addr& addr) {
  return UsableUnicastAddress(addr) && !addr.IsLinkLocalUnicast();
}

bool UsableInternalNetworkPrefix(const netaddr::Prefix& prefix) {
  return prefix.IsValid() && prefix.Bits() != 0 && UsableUnicastAddress(prefix.Masked().Addr());
}

bool IPv4NetworkBoundary(const netaddr::Addr& addr, const netaddr::Prefix& prefix) {
  // A /31 has two addresses and a /32 one, so neither sets any aside.
  if (!addr.Is4() || !prefix.Addr().Is4() || !prefix.IsValid() || prefix.Bits() > 30) {
    return false;
  }
  netaddr::Prefix network = prefix.Masked();
  if (!network.Contains(addr)) return false;
  // The broadcast optional always holds a value here, as the prefix is known to be valid IPv4.
  return addr == network.Addr() || addr == IPv4Broadcast(network);
}

bool IPv4UsableHostBoundary(const netaddr::Addr& addr, const netaddr::Prefix& prefix) {
  return IPv4NetworkBoundary(addr, prefix);
}

std::optional<netaddr::Addr> IPv4Broadcast(const netaddr::Prefix& prefix) {
  if (!prefix.IsValid() || !prefix.Addr().Is4()) return std::nullopt;
  std::array<uint8_t, 4> bytes = prefix.Masked().Addr().As4();
  uint32_t value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                   (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  int host_bits = 32 - prefix.Bits();
  if (host_bits > 0) value |= host_bits == 32 ? 0xffffffffU : (uint32_t{1} << host_bits) - 1;
  // The lowest byte goes into the last slot first, which restores network order.
  for (int i = 3; i >= 0; --i, value >>= 8) bytes[i] = static_cast<uint8_t>(value & 0xff);
  return netaddr::AddrFrom4(bytes);
}

const std::vector<netaddr::Prefix>& SpecialPurposePrefixes() {
  static const std::vector<netaddr::Prefix> table = [] {
    constexpr std::array<std::string_view, 17> kBlocks = {
        "0.0.0.0/8",    "100.64.0.0/10",  "127.0.0.0/8",   "169.254.0.0/16",  "192.0.0.0/24",
        "192.0.2.0/24", "192.88.99.0/24", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
        "224.0.0.0/4",  "240.0.0.0/4",    "::1/128",       "fc00::/7",        "fe80::/10",
        "ff00::/8",     "2001:db8::/32",
    };
    std::vector<netaddr::Prefix> prefixes;
    prefixes.reserve(kBlocks.size());
    // Each entry must parse, because the result is dereferenced unchecked. The array size must
    // equal the number of entries, or blank ones would reach the parser.
    for (std::string_view block : kBlocks) prefixes.push_back(*netaddr::ParsePrefix(block));
    return prefixes;
  }();
  return table;
}

}  // namespace corvane::validate
