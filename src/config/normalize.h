// Canonical normalisation of the configuration document, and the single-field rules that
// drivers and checks apply again to the values they read. Everything here is pure: no
// clock, file or setting is read, nothing fails, and any number of threads may call it at
// once. The section rules of DNS, security, firewall and mesh live in their own headers.
// A change of what any of them gives raises validate::kRulesVersion, so that the snapshots
// sealed under the rules before are checked again.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace corvane::config {

// The canonical copy of `config`: texts trimmed, the named enumeration words lower-cased,
// defaults filled, legacy values migrated, built-in intrusion sources and categories
// completed and orphaned status records dropped. Nothing is sorted. Taken by value: a caller
// that keeps its document has it copied and never changed; the result shares nothing with
// it. Idempotent: normalising the result again gives an equal value.
[[nodiscard]] Config Normalize(Config config);

// Normalize of `config` whose three DNS domain lists (dns.security.blocked_domains and
// allowed_domains, dns.shield.managed_blocked_domains) hold one empty entry each, or
// nothing when they were empty: all that normalising asks of them. Copying a block list of
// hundreds of thousands of names costs more than using it, so callers read those entries
// from `config` itself and normalise each as they go (NormalizeDNSListDomain), which gives
// the entries Normalize would.
[[nodiscard]] Config NormalizeWithoutDomainLists(const Config& config);

// `nat.nat64` trimmed; an enabled record gets its empty fields filled ("wan",
// "64:ff9b::/96", "192.0.2.1", "192.0.2.0/24", "nat64") and an absent `dns64` set to true.
// A disabled record gets no defaults.
[[nodiscard]] NAT64Config NormalizeNAT64(NAT64Config nat64);

// True when NAT64 is enabled and `dns64` is absent or true.
[[nodiscard]] bool NAT64DNS64Enabled(const NAT64Config& nat64);

// A DHCP option name trimmed and lower-cased.
[[nodiscard]] std::string NormalizeDHCPOption(std::string_view option);

// A DNS policy mode trimmed and lower-cased; "router" when that is empty.
[[nodiscard]] std::string NormalizeDNSNetworkPolicyMode(std::string_view mode);

// A binding type trimmed and lower-cased, with its accepted aliases mapped to the
// canonical word ("ip" -> "ipv4", "hardware_address" -> "mac", ...). Unknown words are
// returned trimmed and lower-cased for validation to refuse.
[[nodiscard]] std::string NormalizeDeviceIdentityBindingType(std::string_view type);

// A binding trust trimmed and lower-cased, mapped to "trusted" (also for the empty text)
// or "hint" where it is one of their accepted forms; other words pass lower-cased.
[[nodiscard]] std::string NormalizeDeviceIdentityTrust(std::string_view trust);

}  // namespace corvane::config
