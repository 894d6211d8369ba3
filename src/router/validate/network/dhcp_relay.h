// Checks of one network's DHCP relay record and its extra DHCP options: relay servers and
// the reply interface, and the six supported options with the form of their values. The
// range, DNS server and static leases of a network are checked elsewhere. Pure apart from
// appending to the Result and the shared option id set; safe from any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "base/text_hash.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// The relay record of `network`, whose path is `path` (networks[i]). `interface_address`
// is the network's static interface address when it was read (mode "static" and an address
// that parses as a prefix, see StaticInterfacePrefix); only its family is used. `networks`
// is the whole list and `reply_targets` its Lookup::relay_reply_targets, where the reply
// interface is found. With the relay off only a warning for ignored relay settings can result.
void ValidateDHCPRelay(std::string_view path, const std::vector<config::NetworkConfig>& networks,
                       const base::TextMap<size_t>& reply_targets,
                       const config::NetworkConfig& network,
                       const std::optional<netaddr::Prefix>& interface_address, Result& result);

// The first network in list order whose `id` or else `interface.name` equals the trimmed
// `reply_interface`, found through `reply_targets` (Lookup::relay_reply_targets of
// `networks`); nullptr when none does. The pointer refers into `networks`.
[[nodiscard]] const config::NetworkConfig* DHCPRelayReplyTarget(
    const std::vector<config::NetworkConfig>& networks, const base::TextMap<size_t>& reply_targets,
    std::string_view reply_interface);

// The `dhcp.options` of `network`; silent when there are none. `option_ids` holds the
// option ids of this and the earlier networks of the document: a repeated id is an error,
// every new valid id is added. Give one set to every network of one validation.
void ValidateDHCPOptions(std::string_view path, const config::NetworkConfig& network,
                         IdSet& option_ids, Result& result);

// The `values` of one option with the name `option` (compared trimmed and in lower case),
// under the option's path `option_path`. Values are read trimmed with blank entries skipped,
// and numbered among the kept entries.
void ValidateDHCPOptionValues(std::string_view option_path, std::string_view option,
                              std::span<const std::string> values, Result& result);

// One value as a DHCP server configuration line can carry it: below 256 bytes, no comma, CR, LF or
// NUL. Errors "must be 255 characters or fewer", "must not contain commas or control characters".
[[nodiscard]] base::Status ValidateDHCPOptionAtom(std::string_view value);

// A boot file path: only ASCII letters, digits, '-', '_', '.' and '/', and no "//" or "..".
// Errors "may contain only ASCII letters, digits, '-', '_', '.', and '/'", "must not
// contain repeated slashes or parent directory segments".
[[nodiscard]] base::Status ValidateDHCPBootfile(std::string_view value);

}  // namespace corvane::validate
