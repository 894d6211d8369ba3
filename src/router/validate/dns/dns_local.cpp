/*
 * Judges the local domain and the static host entries, adding errors to the caller's Result. The
 * id, host name and address of an entry are checked independently, so one entry can give three
 * errors.
 */
#include "router/validate/dns/dns_local.h"

#include <string>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "router/validate/lookup.h"
#include "router/validate/names.h"

namespace corvane::validate {

void ValidateDNSDomain(std::string_view domain, Result& result) {
  if (domain.empty()) {
    return;
  }
  result.Check("dns.domain", ValidateHostname(domain));
}

void ValidateDNSHosts(const std::vector<config::DNSHost>& hosts, Result& result) {
  IdSet ids;
  IdSet names;  // lower case
  for (size_t i = 0; i < hosts.size(); ++i) {
    const config::DNSHost& host = hosts[i];
    const std::string path = IndexPath("dns.hosts", i);
    // The id is inserted only after it passes the rule: two equal bad ids give two rule errors and
    // no duplicate error.
    if (host.id.empty()) {
      result.AddErrorFragment(path, ".id is required");
    } else if (result.Check(path + ".id", ValidateID(host.id)) && !ids.insert(host.id).second) {
      result.AddErrorMessage(base::Sprintf("duplicate DNS host id %q", host.id));
    }
    // Names are recorded in lower case, so "nas.LAN" after "NAS.lan" is a duplicate, whereas ids
    // must match exactly.
    if (host.hostname.empty()) {
      result.AddErrorFragment(path, ".hostname is required");
    } else if (result.Check(path + ".hostname", ValidateHostname(host.hostname)) &&
               !names.insert(base::AsciiLower(host.hostname)).second) {
      result.AddErrorFragment(path, ".hostname duplicates another DNS host");
    }
    if (!netaddr::ParseAddr(host.address)) {
      result.AddErrorFragment(path, ".address must be a valid IP address");
    }
  }
}

}  // namespace corvane::validate
