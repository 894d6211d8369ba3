// Checks of the local DNS records (`dns.records`) that the router's own DNS server answers:
// id, type, name, uniqueness, CNAME exclusivity and the values by type. Every name is
// qualified with the local domain first (DNSRecordNameForValidation, dns_names.h), so a
// short name and its qualified form are one name. Only appends to the Result. Pure.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "router/validate/lookup.h"
#include "router/validate/result.h"

namespace corvane::validate {

// Every record under "dns.records[i]". Disabled records take part in the id, name,
// duplicate and CNAME checks; values are judged for enabled records only (through their
// non-empty entries). The targets of CNAME, MX and SRV records are not held to the
// host-name rule but must not hold a comma, white space or a control character, since
// the DNS server's configuration is written from them. Warning: a CNAME whose target is
// not a known address name (DNSStaticAddressRecordNames).
void ValidateDNSRecords(const config::Config& normalized, Result& result);

// The qualified names the router holds an address for: the host names of `dns.hosts`, the
// non-empty host names of every DHCP static lease, and the names of every A and AAAA
// record, enabled or not. Names that do not qualify are left out.
[[nodiscard]] IdSet DNSStaticAddressRecordNames(const config::Config& normalized);

// The qualified name of a record of the normalised `type`, or a bare error: the
// qualification's ("is required", "@ requires dns.domain"), then for "srv"
// ValidateDNSSRVName's and for every other type ValidateHostname's.
[[nodiscard]] std::expected<std::string, base::Error> ValidateDNSRecordName(std::string_view name,
                                                                            std::string_view domain,
                                                                            std::string_view type);

// A qualified SRV name: "_service._tcp." or "_service._udp." and a host name. Errors:
// "must use _service._tcp.domain or _service._udp.domain" (fewer than three labels),
// "service label " and ValidateDNSUnderscoreServiceLabel's text, "protocol label must be
// _tcp or _udp", or ValidateHostname's text for the rest.
[[nodiscard]] base::Status ValidateDNSSRVName(std::string_view qualified);

// A label of '_' and up to 62 ASCII letters, digits and '-', not starting or ending with
// '-'. Errors: "must start with '_'", "must be 63 characters or fewer", "must not start or
// end with '-'", "may contain only ASCII letters, digits, '-' after '_'".
[[nodiscard]] base::Status ValidateDNSUnderscoreServiceLabel(std::string_view label);

// The values of an A (`ipv4` true) or AAAA record under `record_path` + ".values[i]": at
// least one; each an address of the record's family, neither unspecified nor multicast,
// not repeated in the record.
void ValidateDNSAddressValues(std::string_view record_path, std::span<const std::string> values,
                              bool ipv4, Result& result);

// The values of a TXT record: at least one; each at most 255 bytes, without comma, double
// quote, carriage return, line feed or NUL.
void ValidateDNSTXTValues(std::string_view record_path, std::span<const std::string> values,
                          Result& result);

// True when a CNAME, MX or SRV record has exactly one value, that value qualifies and it
// holds no comma, white space or control character; otherwise one error and false.
[[nodiscard]] bool ValidateSingleDNSRecordTarget(std::string_view record_path,
                                                 std::span<const std::string> values,
                                                 std::string_view domain, Result& result);

}  // namespace corvane::validate
