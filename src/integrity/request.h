// Normalisation and validation of an integrity Request, before any packet is sent: the
// target URL and host, the interfaces, the proxy, the trusted resolvers and the time
// budget. Pure, except ValidateRequestedInterfaces, which looks at the host's interfaces.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/url.h"
#include "integrity/integrity.h"

namespace corvane::integrity {

inline constexpr int64_t kDefaultTimeoutSeconds = 24;
inline constexpr int64_t kMaxTimeoutSeconds = 45;
inline constexpr size_t kMaxTargetBytes = 2048;
inline constexpr size_t kMaxResolvers = 3;

// What the probes work from: the request in canonical form, the target URL as probed
// (fragment removed, empty path "/", query kept) and its host (an IPv6 address without
// brackets).
struct NormalizedRequest {
  Request request;
  netaddr::URL target_url;
  std::string host;
};

// The request in canonical form, or the first refusal with its message ("target is
// required", "target must be a public routable host", ...). `settings` gives the
// resolvers used when the request names none.
[[nodiscard]] std::expected<NormalizedRequest, base::Error> NormalizeRequest(
    const Request& request, const Settings& settings);

// A host name or IP address: "target host is required", "target host is too long",
// "target host must not contain whitespace or control characters", "target must be a
// hostname or IP address".
[[nodiscard]] base::Status ValidateHost(std::string_view host);

// A valid address that is not unspecified, the limited broadcast, loopback, link-local,
// multicast or private; an IPv4-mapped address is judged by its IPv4 part.
[[nodiscard]] bool IsPublicProbeAddr(const netaddr::Addr& addr);

// An interface name as a request may give it; "" is accepted (not given).
[[nodiscard]] base::Status ValidateInterface(std::string_view name);

// True when the URL's host part ends in a port separator: ":" right after the "]" of a
// bracketed host, or the only ":" of any other host.
[[nodiscard]] bool URLHasExplicitPort(const netaddr::URL& url);

// The target's port, when given, is 80 for http and 443 for https.
[[nodiscard]] base::Status ValidateTargetPort(const netaddr::URL& url);

// A decimal port from 1 to 65535; otherwise "<label> is invalid".
[[nodiscard]] base::Status ValidateAnyPort(std::string_view port, std::string_view label);

// An http or https proxy without credentials, query or fragment, with a valid host.
[[nodiscard]] std::expected<netaddr::URL, base::Error> ParseProxyURL(std::string_view text);

// One to three canonical resolver addresses; entries past the third accepted one are
// never examined; none given gives a copy of `defaults`.
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> NormalizeResolvers(
    const std::vector<std::string>& resolvers, const std::vector<std::string>& defaults);

// One resolver as "address:port" ("[v6]:port"); "" when the entry trims to nothing.
[[nodiscard]] std::expected<std::string, base::Error> NormalizeResolverAddress(
    std::string_view text);

// Looks up interfaces by name on the host.
class InterfaceLookup {
 public:
  struct State {
    bool found = false;
    bool up = false;
  };
  virtual ~InterfaceLookup() = default;
  [[nodiscard]] virtual std::expected<State, base::Error> Lookup(std::string_view name) = 0;
};

// The host's interfaces in the caller's network namespace, through SIOCGIFFLAGS.
class HostInterfaceLookup final : public InterfaceLookup {
 public:
  [[nodiscard]] std::expected<State, base::Error> Lookup(std::string_view name) override;
};

// The request's WAN and alternate interfaces exist and are up: "WAN interface %q not
// found", "alternate interface %q is down", ... Empty names are skipped.
[[nodiscard]] base::Status ValidateRequestedInterfaces(const Request& normalized,
                                                       InterfaceLookup& lookup);

}  // namespace corvane::integrity
