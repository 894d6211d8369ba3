// unbound's configuration from the router configuration: the local validating resolver
// on 127.0.0.1:5335 that serves DNS-over-TLS upstreams and DNS64. Pure; running unbound,
// its trust anchor and its CA bundle are left to the manager.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::config {
struct Config;
struct DNSConfig;
}  // namespace corvane::config

namespace corvane::unbound {

// The configuration lives in a directory of its own that unbound's group may search, since
// a reload reads it again after unbound dropped root; earlier versions kept it in the run
// directory (kLegacyConfigPath), which only root may enter.
inline constexpr std::string_view kConfigPath = "/run/vantel-router-unbound/vantel-unbound.conf";
inline constexpr std::string_view kLegacyConfigPath =
    "/run/vantel-router/unbound/vantel-unbound.conf";
inline constexpr std::string_view kPIDPath = "/run/vantel-router/unbound/vantel-unbound.pid";
inline constexpr std::string_view kLogPath = "/run/vantel-router/unbound/vantel-unbound.log";
// The control socket, in a directory of the run directory that only root may enter: the
// manager tells a running unbound through it to read its file again.
inline constexpr std::string_view kControlSocket =
    "/run/vantel-router/unbound/control/vantel-unbound.ctl";
inline constexpr std::string_view kTrustAnchor = "/var/lib/unbound/root.key";
inline constexpr std::string_view kTLSCertBundle = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr std::string_view kListenAddress = "127.0.0.1";
inline constexpr int64_t kListenPort = 5335;

// What one apply of the resolver needs; the paths and the listener are set also when
// disabled.
struct UnboundArtifact {
  bool enabled = false;
  std::string config;  // the unbound configuration text; empty when disabled
  std::string config_path;
  std::string pid_path;
  std::string listen_address;
  int64_t listen_port = 0;
  bool dnssec = false;  // validation on: true exactly when enabled
  std::string trust_anchor;
  bool dns64 = false;
  std::string dns64_prefix;  // the NAT64 prefix when dns64

  bool operator==(const UnboundArtifact&) const = default;
};

// The artifact of a normalised copy of `config`. The resolver runs for the DNS-over-TLS
// transport or for DNS64; otherwise the artifact is disabled and nothing else is looked at.
// After the server clause comes the remote-control clause of kControlSocket (a local
// socket, no TCP), then the forward zone.
// Errors come from the forward zone (see ForwardZoneLines) or from a NAT64 prefix holding a
// line break or NUL ("NAT64 prefix %q contains unsafe characters"). Thread-safe.
[[nodiscard]] std::expected<UnboundArtifact, base::Error> Render(const config::Config& config);

// Render of a configuration that config::Normalize gave already, for a caller that
// normalises once for many renders: the same result without another copy.
[[nodiscard]] std::expected<UnboundArtifact, base::Error> RenderNormalized(
    const config::Config& normalized);

// The forward-zone clause of a normalised DNS section, without a final line feed: for
// "dot" the TLS upstreams ("DNS-over-TLS requires at least one upstream" when there are
// none, an error of the upstream list unchanged), for "plain" the plain servers (no lines
// when there are none). Errors: "unsupported DNS transport %q", and a value holding a
// line break or NUL ("DNS upstream server %q contains unsafe characters",
// "DNS-over-TLS upstream 192.0.2.1 TLS server name %q contains unsafe characters").
[[nodiscard]] std::expected<std::vector<std::string>, base::Error> ForwardZoneLines(
    const config::DNSConfig& dns);

}  // namespace corvane::unbound
