// The keepalived forms of VRRP values and the configuration text of a list of instances.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr/ip.h"
#include "network/vrrp/artifact.h"

namespace corvane::vrrp {

// A virtual address line without indentation: the trimmed address, with "/" and the
// network's length added when it is a bare address of `prefix`'s family, then " dev " and
// the interface. Prefixes, other families, non-addresses and addresses without a known
// prefix stay as written. ("192.168.10.1", 192.168.10.0/24, "eth0") gives
// "192.168.10.1/24 dev eth0".
[[nodiscard]] std::string KeepalivedVIP(std::string_view address,
                                        const std::optional<netaddr::Prefix>& prefix,
                                        std::string_view interface);

// "VI_" and the trimmed id with each character other than ASCII letters, digits, '-' and
// '_' as one '_' (an invalid UTF-8 byte counts as one); "VI_vantel" for an empty id.
// "lan.primary" gives "VI_lan_primary".
[[nodiscard]] std::string KeepalivedName(std::string_view id);

// The advert_int value of an interval in milliseconds: "1" for 0 or less, whole seconds in
// decimal ("3"), else seconds with up to three decimals ("1.5", "0.25", "1.001").
[[nodiscard]] std::string AdvertInterval(int64_t milliseconds);

// The whole keepalived.conf of `instances` (at least one): the header and global_defs,
// then one block per instance, blocks separated by one empty line, the text ending in "}"
// and one line feed. Values are written as they stand. keepalived runs one address family
// per instance, so a group with IPv4 and IPv6 addresses gives a second block of the same
// VRID for its IPv6 addresses, named with ".ipv6" added ("VI_lan.ipv6"); an IPv4 block
// whose interval is not whole seconds says "version 3", since version 2 cannot carry it.
// An instance whose KeepalivedName an earlier one took has its 1-based position added
// ("VI_lan_a.2").
[[nodiscard]] std::string RenderConfig(const std::vector<Instance>& instances);

}  // namespace corvane::vrrp
