// TCP and UDP port ranges as every section writes them (a port or an inclusive
// range "start-end"), the port selector that also takes a port alias id, and the test
// whether the local DHCP/DNS service would listen on a network. The parser does not trim:
// blanks make such a text invalid. Pure; safe from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "router/validate/lookup.h"

namespace corvane::validate {

// A parsed port or range; a single port gives start == end.
struct PortRange {
  int start = 0;
  int end = 0;

  bool operator==(const PortRange&) const = default;
};

// A decimal port from 1 to 65535. Leading zeros and one leading '+' are accepted ("080" and
// "+80" are 80), so anything written from a parsed port uses the number, never the text.
// Errors: "port is required", "port must be between 1 and 65535".
[[nodiscard]] std::expected<int, base::Error> ParsePort(std::string_view text);

// A port, or two ports joined at the first '-' with the start not above the end. Errors:
// "is required" (the empty text), ParsePort's texts for either end (so "-80" and "80-"
// give "port is required", "1-2-3" "port must be between 1 and 65535"), and "range start
// must be lower than or equal to range end".
[[nodiscard]] std::expected<PortRange, base::Error> ParsePortSpec(std::string_view text);

// A port alias id (compared exactly, so an alias named "80" is the alias) passes; any other
// text must be a port or port range, with ParsePortSpec's error. The overload without
// aliases is for sections that have none.
[[nodiscard]] base::Status ValidatePortSelector(std::string_view text, const IdSet& port_alias_ids);
[[nodiscard]] base::Status ValidatePortSelector(std::string_view text);

// The text trimmed, and for a range both ends trimmed around one '-'; two such texts
// are duplicates when these are equal. Numbers are not rewritten ("80" and "080" differ).
[[nodiscard]] std::string NormalizePortSpec(std::string_view text);

// True when the local DHCP/DNS service would listen on `network` of `normalized`: its role
// is exactly "lan" or "opt", it has an interface name and address, and its DHCP is enabled
// or any DNS service is configured (a domain, upstream servers, hosts, an enabled record or
// zone, DNS security or DNS shield). A predicate over the document; it opens nothing.
[[nodiscard]] bool DHCPDNSServiceWouldBind(const config::Config& normalized,
                                           const config::NetworkConfig& network);

}  // namespace corvane::validate
