/*
 * Checks the upstream DNS settings and the DNS zones and adds errors and warnings to the Result.
 * ValidateDNSPrivacy first settles provider and transport, and that pair decides whether the
 * upstream list is skipped, read as plain addresses or read as DNS-over-TLS servers.
 * ValidateDNSZones goes through the zones on its own and passes the servers of forward zones to
 * the split-DNS check. The three list checks work alike: an entry that does not parse is reported
 * and skipped, while one that parses but is unusable still counts when looking for repeats.
 */
#include "router/validate/dns/dns_privacy.h"

#include <set>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "config/dns_rules.h"
#include "router/validate/addresses.h"
#include "router/validate/lookup.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

constexpr std::string_view kUpstreams = "dns.upstream_servers";

// Compares exact lower-case text, so the caller has to pass a normalised document; "ISP" would be
// unknown here.
bool KnownProvider(std::string_view provider) {
  return provider == "isp" || provider == "quad9" || provider == "cloudflare" ||
         provider == "google" || provider == "custom";
}

// Trimmed of white space, then of leading and trailing dots, lower-cased byte by byte so
// that length limits still count the stored bytes.
std::string NormalizedDomain(std::string_view text) {
  // White space goes first because it would hide the outer dots: " .LAN. " becomes "lan". A text
  // of nothing but dots ends up empty and is then treated as a missing domain.
  text = base::TrimSpace(text);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return base::AsciiLower(text);
}

// Adds at most one error per id. An id enters `seen` only once it is well formed, so repeating a
// malformed one gives the syntax error again and no duplicate error.
void CheckZoneID(const std::string& path, std::string_view id, IdSet& seen, Result& result) {
  if (base::TrimSpace(id).empty()) {
    result.AddErrorFragment(path, ".id is required");
    return;
  }
  if (!result.Check(path + ".id", ValidateID(id))) return;
  if (!seen.emplace(id).second) {
    result.AddErrorMessage(base::Sprintf("duplicate DNS zone id %q", id));
  }
}

}  // namespace

void ValidateDNSPrivacy(const config::Config& normalized, Result& result) {
  const config::DNSPrivacyConfig& privacy = normalized.dns.privacy;
  const std::string& provider = privacy.provider;
  const std::string& transport = privacy.transport;
  bool known_provider = KnownProvider(provider);
  bool known_transport = transport == "plain" || transport == "dot";
  if (!known_provider) {
    result.AddErrorMessage(
        "dns.privacy.provider must be one of isp, quad9, cloudflare, google, custom");
  }
  if (!known_transport) result.AddErrorMessage("dns.privacy.transport must be one of plain, dot");
  // Both values are tested before leaving, so a document with two wrong values gets both errors.
  // Below this line the branches can rely on known values.
  if (!known_provider || !known_transport) return;

  // Filtered once here; the list checks count positions in this filtered list.
  const std::vector<std::string> entries = NonEmptyStrings(normalized.dns.upstream_servers);
  if (provider == "isp" && transport == "dot") {
    result.AddErrorMessage("dns.privacy.provider isp cannot use DNS-over-TLS transport");
    return;
  }
  // No return here: a preset provider over plain transport goes on to get the warning about
  // unencrypted traffic too.
  if (provider != "custom" && provider != "isp" && !entries.empty()) {
    result.AddWarningMessage(
        "dns.upstream_servers are ignored unless dns.privacy.provider is custom or isp");
  }
  if (transport == "dot") {
    // A preset over DNS-over-TLS has nothing left to check, as its list is not used.
    if (provider != "custom") return;
    if (entries.empty()) {
      result.AddErrorMessage(
          "dns.upstream_servers requires at least one DNS-over-TLS server when "
          "dns.privacy.provider is custom");
    }
    ValidateTLSUpstreams(entries, result);
    return;
  }
  // The custom provider also reaches the else branch below and gets the plain transport warning,
  // whatever its servers look like.
  if (provider == "custom") {
    if (entries.empty()) {
      result.AddErrorMessage(
          "dns.upstream_servers requires at least one server when dns.privacy.provider is custom");
    }
    ValidatePlainDNSUpstreams(entries, result);
  }
  // Unlike custom, isp may have an empty list. Its own warning takes the place of the general one
  // about plain transport.
  if (provider == "isp") {
    ValidatePlainDNSUpstreams(entries, result);
    result.AddWarningMessage(
        "dns.privacy.provider isp may expose DNS queries to the upstream network");
  } else {
    result.AddWarningMessage("dns.privacy.transport plain does not encrypt upstream DNS traffic");
  }
}

void ValidatePlainDNSUpstreams(std::span<const std::string> entries, Result& result) {
  std::set<std::string> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = IndexPath(kUpstreams, i);
    auto addr = netaddr::ParseAddr(entries[i]);
    if (!addr.has_value()) {
      result.AddErrorFragment(path, " must be a valid IP address");
      continue;
    }
    if (!UsableUpstreamAddress(*addr)) {
      result.AddErrorFragment(path, " must be a usable upstream DNS server address");
    }
    // Compares the parsed address written back as text, so 2001:DB8::1 and 2001:db8:0:0::1 are the
    // same server.
    if (!seen.insert(addr->String()).second) {
      result.AddErrorFragment(path, " duplicates another upstream DNS server");
    }
  }
}

void ValidateTLSUpstreams(std::span<const std::string> entries, Result& result) {
  std::set<std::string> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = IndexPath(kUpstreams, i);
    auto upstream = config::ParseDNSTLSUpstream(entries[i]);
    if (!upstream.has_value()) {
      // The parser's error already says what is wrong with the entry, so it is passed on under the
      // entry's path.
      result.AddError(path, upstream.error());
      continue;
    }
    auto addr = netaddr::ParseAddr(upstream->address);
    if (!addr.has_value() || !UsableUpstreamAddress(*addr)) {
      result.AddErrorFragment(path, " must use a usable upstream DNS server address");
    }
    // The server name is checked even when the address was refused, so one entry can report both.
    if (auto name = ValidateHostname(upstream->tls_server_name); !name.has_value()) {
      result.AddErrorMessage(path + " TLS server name " + name.error().Text());
    }
    std::string key = base::Sprintf("%s:%d#%s", upstream->address, upstream->port,
                                    base::AsciiLower(upstream->tls_server_name));
    if (!seen.insert(std::move(key)).second) {
      result.AddErrorFragment(path, " duplicates another DNS-over-TLS upstream");
    }
  }
}

void ValidateDNSZones(const config::Config& normalized, Result& result) {
  // Brought to the same form as the zone domains, which DomainCoversName is given below.
  const std::string local_domain = NormalizedDomain(normalized.dns.domain);
  IdSet ids;
  std::set<std::string> zones;
  for (size_t i = 0; i < normalized.dns.zones.size(); ++i) {
    const config::DNSZone& zone = normalized.dns.zones[i];
    const std::string path = IndexPath("dns.zones", i);
    CheckZoneID(path, zone.id, ids, result);

    const std::string domain = NormalizedDomain(zone.domain);
    if (domain.empty()) {
      result.AddErrorFragment(path, ".domain is required");
    } else {
      // An invalid domain is reported but still used in the checks below, so two zones named "x_y"
      // and "X_Y" are also duplicates.
      result.Check(path + ".domain", ValidateHostname(domain));
    }

    const std::string mode = config::NormalizeDNSZoneMode(zone.mode);
    if (mode != "local" && mode != "forward") {
      result.AddErrorFragment(path, ".mode must be one of local, forward");
      // With an unknown mode neither the duplicate key nor the rules for servers have a meaning,
      // so the rest of the zone is skipped.
      continue;
    }
    if (!domain.empty()) {
      // The mode is part of the key: "local|corp.example" and "forward|corp.example" may stand
      // side by side. Disabled zones count as well.
      if (!zones.insert(mode + "|" + domain).second) {
        result.AddErrorFragment(path, " duplicates another DNS zone");
      }
      // The local domain or a parent of it would take the router's own names away.
      if (mode == "forward" && !local_domain.empty() && DomainCoversName(local_domain, domain)) {
        result.AddErrorFragment(path, " must not forward the local DNS domain");
      }
    }

    const std::vector<std::string> servers = NonEmptyStrings(zone.upstream_servers);
    if (mode == "local") {
      // A disabled local zone gets no warning, and in neither case are the servers parsed.
      if (zone.enabled && !servers.empty()) {
        result.AddWarningFragment(path, ".upstream_servers are ignored for local zones");
      }
      continue;
    }
    // Only an enabled zone needs a server, but the entries of a disabled one are still checked
    // below.
    if (zone.enabled && servers.empty()) {
      result.AddErrorFragment(path,
                              ".upstream_servers requires at least one server for forward zones");
    }
    ValidateSplitDNSUpstreams(path + ".upstream_servers", servers, result);
  }
}

void ValidateSplitDNSUpstreams(std::string_view list_path, std::span<const std::string> entries,
                               Result& result) {
  std::set<std::string> seen;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = IndexPath(list_path, i);
    auto addr = netaddr::ParseAddr(entries[i]);
    if (!addr.has_value()) {
      result.AddErrorFragment(path, " must be an IP address");
      continue;
    }
    if (!UsableUpstreamAddress(*addr)) {
      result.AddErrorFragment(path, " must be a usable split-DNS server address");
    }
    if (!addr->IsPrivate()) {
      result.AddWarningFragment(
          path,
          " is not a private address; split DNS may leak local names outside the trusted network");
    }
    if (!seen.insert(addr->String()).second) {
      result.AddErrorFragment(path, " duplicates another split-DNS server");
    }
  }
}

}  // namespace corvane::validate
