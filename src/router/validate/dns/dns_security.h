// Checks of the router's own DNS filtering: the operator's block and allow lists with their
// sinkhole (dns.security) and the shield's categories, feeds and managed domains
// (dns.shield). No block list may block a name the router serves itself. Messages go to the
// Result; pure, and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "router/validate/result.h"

namespace corvane::validate {

// One name the router answers for, with the path that holds it ("dns.hosts[2].hostname")
// or the label "the local DNS domain".
struct DNSLocalName {
  std::string path;
  std::string name;

  bool operator==(const DNSLocalName&) const = default;
};

// A block or allow list entry: "is required", "must be a plain domain name" (a '/' or '*'
// anywhere), else ValidateHostname's text.
[[nodiscard]] base::Status ValidateDNSFilterDomain(std::string_view domain);

// The local names of a normalised document, in this order: dns.domain, each dns.hosts
// hostname, each dns.records name of type a, aaaa, cname, mx, srv or txt (enabled or not,
// qualified by DNSRecordNameForValidation; names that cannot be qualified are left out) and
// each non-empty dns.zones domain (enabled or not). With a local domain, a domain or host
// name without a dot is listed a second time in its qualified form under the same path.
[[nodiscard]] std::vector<DNSLocalName> DNSLocalNamesForBlockChecks(
    const config::Config& normalized);

// dns.security: the sinkhole address, the block list against itself and the local names,
// and the allow list against itself and the block list. With DNS security off but the
// shield on, the sinkhole and the allow list are still checked (the shield uses both).
void ValidateDNSSecurity(const config::Config& normalized, Result& result);
// The same with the entries of the block and allow lists (dns.security.blocked_domains and
// allowed_domains, dns.shield.managed_blocked_domains) read from `lists`, a DNS section that
// need not be normalised (its entries are normalised as they are read), and not from
// `normalized`, whose lists are only asked whether they are empty. Long block lists are
// checked this way instead of being copied into the normalised document.
void ValidateDNSSecurity(const config::Config& normalized, const config::DNSConfig& lists,
                         Result& result);

// dns.shield: the refresh interval, the managed block list (as the security block list,
// on its own) and the feeds (id, one of url or path, ValidateDNSShieldFeedURL), with
// warnings for a shield that blocks nothing and for feeds or refresh left without use.
void ValidateDNSShield(const config::Config& normalized, Result& result);
void ValidateDNSShield(const config::Config& normalized, const config::DNSConfig& lists,
                       Result& result);

}  // namespace corvane::validate
