// The router's own DNS names: the local domain and the static host entries. The zones,
// records and policies of `dns` are judged by their own checks. Pure; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "config/dns.h"
#include "router/validate/result.h"

namespace corvane::validate {

// `dns.domain`: empty means no local domain; any other value must pass the host-name rule
// ("dns.domain " and its text). Errors only.
void ValidateDNSDomain(std::string_view domain, Result& result);

// Each of `dns.hosts` ("dns.hosts[i]"): a valid id unique in the list ("duplicate DNS host
// id %q"), a valid host name unique without regard to letter case, an IPv4 or IPv6 address.
// Errors only.
void ValidateDNSHosts(const std::vector<config::DNSHost>& hosts, Result& result);

}  // namespace corvane::validate
