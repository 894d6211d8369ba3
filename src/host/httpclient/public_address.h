// Which addresses an outbound download of operator-named sources (feeds, rule sources)
// may dial: public unicast only, judged again through the router's own NAT64 translator,
// so that a source cannot turn the router against its own or other internal networks.
#pragma once

#include <span>

#include "base/netaddr/ip.h"

namespace corvane::httpclient {

// Whether `address` is public. An IPv4-mapped address is judged as its IPv4 address; one
// inside 64:ff9b::/96, 64:ff9b:1::/48 or one of `translator_prefixes` (the router's NAT64
// prefix while NAT64 is on) by the IPv4 address that the translator would reach: the last
// 32 bits for the two well-known prefixes, RFC 6052 for the given prefix's length.
// Refused: invalid, unspecified, loopback, private, link-local, multicast and other
// non-global-unicast addresses, and those in 0.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8,
// 169.254.0.0/16, 192.0.0.0/24, 192.0.2.0/24, 192.88.99.0/24, 198.18.0.0/15,
// 198.51.100.0/24, 203.0.113.0/24, 224.0.0.0/4, 240.0.0.0/4, ::1/128, fc00::/7, fe80::/10,
// ff00::/8 and 2001:db8::/32. Pure; safe from any thread.
[[nodiscard]] bool IsPublicAddress(const netaddr::Addr& address,
                                   std::span<const netaddr::Prefix> translator_prefixes = {});

}  // namespace corvane::httpclient
