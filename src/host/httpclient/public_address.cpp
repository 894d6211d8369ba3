#include "host/httpclient/public_address.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace corvane::httpclient {
namespace {

// Special-use prefixes beyond what the address predicates cover; built once, read only.
const std::array<netaddr::Prefix, 17>& RefusedPrefixes() {
  static const std::array<netaddr::Prefix, 17> prefixes = [] {
    constexpr std::array<std::string_view, 17> kTexts = {
        "0.0.0.0/8",    "100.64.0.0/10",  "127.0.0.0/8",   "169.254.0.0/16",  "192.0.0.0/24",
        "192.0.2.0/24", "192.88.99.0/24", "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24",
        "224.0.0.0/4",  "240.0.0.0/4",    "::1/128",       "fc00::/7",        "fe80::/10",
        "ff00::/8",     "2001:db8::/32"};
    std::array<netaddr::Prefix, 17> out{};
    for (size_t i = 0; i < kTexts.size(); ++i) out[i] = netaddr::ParsePrefix(kTexts[i])->Masked();
    return out;
  }();
  return prefixes;
}

const netaddr::Prefix& WellKnownPrefix() {
  static const netaddr::Prefix prefix = netaddr::ParsePrefix("64:ff9b::/96")->Masked();
  return prefix;
}

const netaddr::Prefix& LocalUsePrefix() {
  static const netaddr::Prefix prefix = netaddr::ParsePrefix("64:ff9b:1::/48")->Masked();
  return prefix;
}

// The IPv4 address embedded after a translator prefix of `bits` (RFC 6052: 32, 40, 48,
// 56, 64 or 96; bits 64 to 71 are skipped).
netaddr::Addr Embedded(const netaddr::Addr& address, int bits) {
  const std::array<uint8_t, 16> bytes = address.As16();
  std::array<uint8_t, 4> v4{};
  size_t at = static_cast<size_t>(bits / 8);
  for (uint8_t& octet : v4) {
    if (at == 8) ++at;
    octet = at < bytes.size() ? bytes[at] : 0;
    ++at;
  }
  return netaddr::AddrFrom4(v4);
}

bool PlainPublic(const netaddr::Addr& address) {
  if (!address.IsValid() || address.IsUnspecified() || address.IsLoopback() ||
      address.IsPrivate() || address.IsLinkLocalUnicast() || address.IsLinkLocalMulticast() ||
      address.IsMulticast() || !address.IsGlobalUnicast()) {
    return false;
  }
  return std::ranges::none_of(
      RefusedPrefixes(), [&](const netaddr::Prefix& prefix) { return prefix.Contains(address); });
}

bool EmbeddedPublic(const netaddr::Addr& address, int bits) {
  return PlainPublic(Embedded(address, bits));
}

}  // namespace

bool IsPublicAddress(const netaddr::Addr& address,
                     std::span<const netaddr::Prefix> translator_prefixes) {
  const netaddr::Addr plain = address.Unmap().WithZone("");
  if (!plain.Is6()) return PlainPublic(plain);
  bool translated = false;
  // The well-known prefixes as translators use them, with the IPv4 address last.
  if (WellKnownPrefix().Contains(plain) || LocalUsePrefix().Contains(plain)) {
    if (!EmbeddedPublic(plain, 96)) return false;
    translated = true;
  }
  for (const netaddr::Prefix& prefix : translator_prefixes) {
    if (!prefix.Addr().Is6() || !prefix.Contains(plain)) continue;
    if (!EmbeddedPublic(plain, prefix.Bits())) return false;
    translated = true;
  }
  return translated || PlainPublic(plain);
}

}  // namespace corvane::httpclient
