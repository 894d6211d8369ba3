// The health entries of the observability report: the twelve parts of the router that the
// daemon runs, supervises or depends on, in kServiceNames order, and the prefix-delegation
// client's runtime status, both over a service's process checkers; and the WireGuard entry,
// which needs no checker.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "observability/metrics/report.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::wireguard {
struct PeerStatus;
}  // namespace corvane::wireguard
namespace corvane::ipv6pd {
struct RuntimeStatus;
}  // namespace corvane::ipv6pd

namespace corvane::service {

class Core;
class Management;

// The twelve entries checked at `checked_at` for `cfg` (normalised here): `config_present`
// whether a record is stored, `firewall_status` "ok" when the firewall counters were read,
// the WireGuard peers with the error of their read. The service's process checkers are
// asked only in executor mode "linux"; a daemon without one is asked through a default
// manager over its fixed paths, found under `checker_root` (empty in the daemon; a test's
// directory otherwise). Never fails; takes no lock; starts or changes nothing.
[[nodiscard]] std::vector<metrics::ServiceHealth> ServiceHealth(
    const Core& core, const Management& management, bool config_present,
    std::string_view firewall_status, const std::vector<wireguard::PeerStatus>& peers,
    const std::optional<base::Error>& peers_error, const config::Config& cfg, base::Time checked_at,
    std::string_view checker_root = {});

// Whether each daemon with a render step is wanted by a normal configuration: its render's
// `enabled`, or the render's error as it is. The renders are pure, so one configuration
// revision always gives the same answers.
struct RenderedDaemons {
  std::expected<bool, base::Error> dnsmasq;
  std::expected<bool, base::Error> unbound;
  std::expected<bool, base::Error> ntp;
  std::expected<bool, base::Error> nat64;
  std::expected<bool, base::Error> ipv6_pd;
};

// The renders of `normal` (config::Normalize gave it), each run once.
[[nodiscard]] RenderedDaemons RenderDaemons(const config::Config& normal);

// ServiceHealth of a configuration normalised already, with its renders.
[[nodiscard]] std::vector<metrics::ServiceHealth> ServiceHealthOfNormal(
    const Core& core, const Management& management, bool config_present,
    std::string_view firewall_status, const std::vector<wireguard::PeerStatus>& peers,
    const std::optional<base::Error>& peers_error, const config::Config& normal,
    const RenderedDaemons& rendered, base::Time checked_at, std::string_view checker_root = {});

// The DHCPv6-PD client's process and hook status when `cfg` enables IPv6 and the executor
// mode is "linux" (through the default manager under `checker_root` when the service holds
// no checker); else nothing. The hook's `path` is the status file the driver read.
[[nodiscard]] std::optional<ipv6pd::RuntimeStatus> IPv6PDRuntimeStatus(
    const Core& core, const config::Config& cfg, std::string_view checker_root = {});
// The same for a configuration normalised already.
[[nodiscard]] std::optional<ipv6pd::RuntimeStatus> IPv6PDRuntimeStatusOfNormal(
    const Core& core, const config::Config& normal, std::string_view checker_root = {});

// "wireguard": "disabled" without an enabled interface, "unavailable" outside mode "linux",
// "degraded" when the status read failed (`peers_error`) or some enabled peer of an enabled
// interface is not observed in `peers`, else "ok" with the interface count. `cfg` is
// normalised here.
[[nodiscard]] metrics::ServiceHealth WireGuardHealth(std::string_view mode,
                                                     const config::Config& cfg,
                                                     const std::vector<wireguard::PeerStatus>& peers,
                                                     const std::optional<base::Error>& peers_error,
                                                     base::Time checked_at);
// The same for a configuration normalised already.
[[nodiscard]] metrics::ServiceHealth WireGuardHealthOfNormal(
    std::string_view mode, const config::Config& normal,
    const std::vector<wireguard::PeerStatus>& peers, const std::optional<base::Error>& peers_error,
    base::Time checked_at);

}  // namespace corvane::service
