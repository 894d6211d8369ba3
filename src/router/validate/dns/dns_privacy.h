// Checks of the upstream side of the router's DNS service: the privacy provider and
// transport, the custom upstream servers (plain or DNS-over-TLS), and the DNS zones, local
// or forwarded to servers of their own (split DNS). They read the normalised document and
// only append to the Result; every list is read through its non-empty entries, so an [i]
// counts those. Policies of networks and devices and the records live elsewhere. Pure.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "config/config.h"
#include "router/validate/result.h"

namespace corvane::validate {

// `dns.privacy` (provider isp, quad9, cloudflare, google or custom; transport plain or dot)
// and, for the custom and isp providers, `dns.upstream_servers` as plain or DNS-over-TLS
// servers. An unknown provider or transport ends the check after its error. Warnings: the
// upstream list ignored for the preset providers, the isp provider exposing queries, and
// plain transport not encrypting.
void ValidateDNSPrivacy(const config::Config& normalized, Result& result);

// The non-empty entries of `dns.upstream_servers` as plain resolver addresses, reported
// under "dns.upstream_servers[i]": an IP address, usable as an upstream, not repeated (by
// canonical text; an IPv4 address and its IPv4-mapped form differ).
void ValidatePlainDNSUpstreams(std::span<const std::string> entries, Result& result);

// The same entries as DNS-over-TLS servers (address[@port]#server-name): the parser's own
// message, a usable address, a host-name-like server name, and no repeat of address, port
// (853 when none) and server name in any letter case.
void ValidateTLSUpstreams(std::span<const std::string> entries, Result& result);

// Every entry of `dns.zones` under "dns.zones[i]": id, domain, mode local or forward, no
// second zone of one mode for one domain, no forward zone for the local domain or a parent
// of it, and the servers of forward zones (required when enabled, checked always). Warning:
// servers of an enabled local zone are ignored.
void ValidateDNSZones(const config::Config& normalized, Result& result);

// The non-empty server entries of one forward zone, reported under `list_path` + "[i]":
// an IP address, usable as an upstream, not repeated within the zone. Warning: an address
// that is not private may leak local names.
void ValidateSplitDNSUpstreams(std::string_view list_path, std::span<const std::string> entries,
                               Result& result);

}  // namespace corvane::validate
