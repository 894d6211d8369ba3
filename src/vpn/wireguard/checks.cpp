/*
 * Validates client-profile text by parsing it and returning the first rule it breaks.
 * ValidateEndpoint splits off the port and passes a host that is no IP address to
 * ValidateHostname, which checks label by label. The list validators for addresses and allowed IPs
 * share CheckItems, which adds the item's index to the message of a single-item check. Nothing is
 * rewritten or trimmed for the caller.
 */
#include "vpn/wireguard/checks.h"

#include <expected>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "base/netaddr/ip.h"
#include "base/text.h"

namespace corvane::wireguard {
namespace {

bool IsLabelChar(char c) { return base::IsAsciiAlnum(c) || c == '-'; }

base::Status CheckLabel(std::string_view label) {
  if (label.empty()) return base::Fail("must not contain empty labels");
  if (label.size() > 63) return base::Fail("labels must be 63 characters or fewer");
  // front() and back() need a character, which the empty check above ensures.
  if (label.front() == '-' || label.back() == '-') {
    return base::Fail("labels must not start or end with hyphen");
  }
  for (char c : label) {
    if (!IsLabelChar(c)) return base::Fail("must contain only letters, numbers, hyphen, and dots");
  }
  return {};
}

// The items checked in order; the first failure reads "<what>[i] <message>".
base::Status CheckItems(const std::vector<std::string>& items, std::string_view what,
                        base::Status (*check)(std::string_view)) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (auto ok = check(items[i]); !ok) {
      // The inner message is appended unchanged, so the single-item checks must return text that
      // reads on after "what[i]".
      return base::Fail(base::Sprintf("%s[%d] %s", what, i, ok.error().Text()));
    }
  }
  return {};
}

}  // namespace

base::Status ValidateEndpoint(std::string_view endpoint) {
  auto split = netaddr::SplitHostPort(endpoint);
  if (!split) return base::Fail("must use host:port format");
  // Trimming serves this test alone; a host with spaces around it goes on untrimmed and fails the
  // label check.
  if (base::TrimSpace(split->host).empty()) return base::Fail("host is required");
  auto port = base::ParseInt(split->port);
  // Text that is no integer, an empty port and a number out of range all share this one message.
  if (!port || *port < 1 || *port > 65535) return base::Fail("port must be between 1 and 65535");
  // Must come before the host name check, whose labels allow no colon and would refuse every IPv6
  // address.
  if (netaddr::ParseAddr(split->host)) return {};
  return ValidateHostname(split->host);
}

base::Status ValidateHostname(std::string_view name) {
  if (name.size() > 253) return base::Fail("must be 253 characters or fewer");
  // Splitting keeps empty pieces, so "a..b", a leading dot and a trailing dot each yield an empty
  // label, which CheckLabel refuses.
  for (std::string_view label : base::Split(name, '.')) {
    if (auto ok = CheckLabel(label); !ok) return ok;
  }
  return {};
}

base::Status ValidateAddressOrInterfacePrefix(std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::Fail("is required");
  if (netaddr::ParseAddr(text) || netaddr::ParsePrefix(text)) return {};
  return base::Fail("must be an IP address or CIDR prefix");
}

base::Status ValidateAddressOrPrefix(std::string_view text) {
  if (base::TrimSpace(text).empty()) return base::Fail("is required");
  if (netaddr::ParseAddr(text)) return {};
  if (auto prefix = netaddr::ParsePrefix(text)) {
    if (prefix->Masked() != *prefix)
      return base::Fail("CIDR prefix must have host bits set to zero");
    return {};
  }
  return base::Fail("must be an IP address or CIDR prefix");
}

base::Status ValidateClientAddresses(const std::vector<std::string>& addresses) {
  return CheckItems(addresses, "client address", &ValidateAddressOrInterfacePrefix);
}

base::Status ValidateClientAllowedIPs(const std::vector<std::string>& allowed_ips) {
  return CheckItems(allowed_ips, "client allowed_ips", &ValidateAddressOrPrefix);
}

base::Status ValidateDNSServers(const std::vector<std::string>& servers) {
  for (size_t i = 0; i < servers.size(); ++i) {
    auto addr = netaddr::ParseAddr(servers[i]);
    if (!addr) return base::Fail(base::Sprintf("client dns[%d] must be a valid IP address", i));
    if (addr->IsUnspecified() || addr->IsMulticast()) {
      return base::Fail(base::Sprintf("client dns[%d] must be a usable DNS server address", i));
    }
  }
  return {};
}

}  // namespace corvane::wireguard
