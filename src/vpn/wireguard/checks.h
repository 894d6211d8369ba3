// The checks of client-profile values: endpoints and host names, tunnel addresses and
// allowed IPs, DNS servers. Each returns a bare sentence as a plain error; callers put
// their subject in front. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::wireguard {

// "host:port", an IPv6 host in square brackets, the first failing test speaking: "must use
// host:port format", "host is required" (empty after trimming), "port must be between 1
// and 65535" (a decimal integer), then ValidateHostname's text for a host that is no IP
// address. "[2001:db8::1]:51820" and "vpn.example.com:51820" pass.
[[nodiscard]] base::Status ValidateEndpoint(std::string_view endpoint);

// At most 253 bytes ("must be 253 characters or fewer"); then each label between dots, in
// order: "must not contain empty labels" (also for the empty text), "labels must be 63
// characters or fewer", "labels must not start or end with hyphen", "must contain only
// letters, numbers, hyphen, and dots" (ASCII only; '_' fails).
[[nodiscard]] base::Status ValidateHostname(std::string_view name);

// An IP address or a CIDR prefix, host bits allowed (an interface address such as
// "10.8.0.2/24"). Errors: "is required" (empty after trimming), "must be an IP address or
// CIDR prefix" (the text is read untrimmed).
[[nodiscard]] base::Status ValidateAddressOrInterfacePrefix(std::string_view text);

// An IP address or a CIDR prefix without host bits. Errors: "is required", "CIDR prefix
// must have host bits set to zero", "must be an IP address or CIDR prefix".
[[nodiscard]] base::Status ValidateAddressOrPrefix(std::string_view text);

// The first failing item with its 0-based index: "client address[1] is required". An empty
// list passes.
[[nodiscard]] base::Status ValidateClientAddresses(const std::vector<std::string>& addresses);
// The same with ValidateAddressOrPrefix: "client allowed_ips[0] CIDR prefix must have host
// bits set to zero".
[[nodiscard]] base::Status ValidateClientAllowedIPs(const std::vector<std::string>& allowed_ips);

// Each item an IP address ("client dns[%d] must be a valid IP address") that is neither
// unspecified nor multicast ("client dns[%d] must be a usable DNS server address"); items
// in order, each fully before the next. An empty list passes.
[[nodiscard]] base::Status ValidateDNSServers(const std::vector<std::string>& servers);

}  // namespace corvane::wireguard
