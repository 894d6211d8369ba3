#include "router/service/observability/diagnostics_bundle.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/text.h"
#include "router/config/codec.h"
#include "router/config/normalize.h"
#include "router/service/core/config_views.h"
#include "router/service/observability/observation.h"
#include "router/service/observability/report.h"
#include "router/service/service.h"
#include "router/store/config_store.h"
#include "security/envelope/build.h"

namespace corvane::service {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

void RedactIfSet(std::string& value) {
  if (!value.empty()) value = kRedacted;
}
// For the credentials that a blank value leaves unset.
void RedactIfNotBlank(std::string& value) {
  if (!base::TrimSpace(value).empty()) value = kRedacted;
}

void RedactAccess(config::AccessConfig& access) {
  for (auto& ssid : access.wifi.ssids) RedactIfSet(ssid.passphrase);
  for (auto& client : access.wifi.clients) RedactIfSet(client.passphrase);
  for (auto& profile : access.cellular.profiles) {
    RedactIfSet(profile.password);
    RedactIfSet(profile.sim_pin);
  }
}

void RedactVPN(config::VPNConfig& vpn) {
  for (auto& iface : vpn.wireguard.interfaces) {
    RedactIfSet(iface.private_key);
    for (auto& peer : iface.peers) RedactIfSet(peer.preshared_key);
  }
  for (auto& server : vpn.openvpn.servers) {
    RedactIfSet(server.tls_auth_key);
    RedactIfSet(server.tls_crypt_key);
  }
  for (auto& client : vpn.openvpn.clients) {
    RedactIfSet(client.password);
    RedactIfSet(client.tls_auth_key);
    RedactIfSet(client.tls_crypt_key);
  }
  for (auto& tunnel : vpn.ipsec.tunnels) RedactIfSet(tunnel.pre_shared_key);
}

// Whether a failed read ends the whole bundle: the request was cancelled or ran out of
// time, so every later read would fail the same way.
bool ShouldAbortDiagnostics(const base::Context& ctx, const base::Error& err) {
  return ctx.Err().has_value() || base::Is(err, base::kCanceled) ||
         base::Is(err, base::kDeadlineExceeded);
}

// The reads of one bundle, in order: each success fills its member, each failure adds
// one issue, and the first failure that aborts stops every later read.
class BundleReads {
 public:
  BundleReads(const base::Context& ctx, DiagnosticsBundle& bundle) : ctx_(ctx), b_(bundle) {}

  template <typename T, typename Read>
  void Into(std::string_view section, T& member, Read read) {
    if (abort_) return;
    auto got = read();
    if (got) {
      member = std::move(*got);
      return;
    }
    Failed(section, got.error());
  }

  void Failed(std::string_view section, const base::Error& err) {
    if (ShouldAbortDiagnostics(ctx_, err)) {
      abort_ = err;
      return;
    }
    b_.errors.push_back({std::string(section), DiagnosticErrorMessage(err)});
  }

  [[nodiscard]] const std::optional<base::Error>& Abort() const { return abort_; }

 private:
  const base::Context& ctx_;
  DiagnosticsBundle& b_;
  std::optional<base::Error> abort_;
};

// The redacted configuration's text as one of the record's views: every bundle of one
// stored configuration carries the same.
struct RedactedConfigText {
  std::shared_ptr<const std::string> text;
};

std::shared_ptr<const std::string> RedactedDiagnosticsConfigTextOf(const ConfigViews& views) {
  return views
      .Get<RedactedConfigText>([&views] {
        return RedactedConfigText{std::make_shared<const std::string>(
            config::EncodeCompact(RedactedDiagnosticsConfig(views.AsRead())))};
      })
      .text;
}

}  // namespace

config::Config RedactedDiagnosticsConfig(const config::Config& cfg) {
  config::Config out = config::Normalize(cfg);
  for (auto& network : out.networks) {
    if (network.interface.pppoe) RedactIfNotBlank(network.interface.pppoe->password);
  }
  for (auto& provider : out.dns.dynamic.providers) {
    RedactIfNotBlank(provider.password);
    RedactIfNotBlank(provider.token);
  }
  RedactVPN(out.vpn);
  RedactAccess(out.access);
  for (auto& peer : out.ha.config_sync.peers) RedactIfSet(peer.shared_secret);
  for (auto& group : out.ha.vrrp) RedactIfSet(group.authentication);
  RedactIfNotBlank(out.mesh.site_gateway.credentials.token);
  return out;
}

std::expected<DiagnosticsBundle, base::Error> Service::DiagnosticsBundle(const base::Context& ctx) {
  service::DiagnosticsBundle b;
  b.generated_at = now_().UTC();
  BundleReads reads(ctx, b);
  // The report, the raw lists and the events read each host source once between them.
  Observation observed(deps_, ctx);

  reads.Into("observability", b.report, [&] { return ObservabilityReport(observed); });
  if (!reads.Abort()) {
    auto views = ConfigViewsInForce(ctx);
    if (views) {
      b.config.text = RedactedDiagnosticsConfigTextOf(**views);
      b.config_persisted = (*views)->Stored();
    } else {
      b.config.text = std::make_shared<const std::string>(config::EncodeCompact(config::Config{}));
      reads.Failed("config", views.error());
    }
  }
  reads.Into("interfaces", b.interfaces, [&] { return ListInterfaces(observed); });
  reads.Into("routes", b.routes, [&] { return observed.Routes(); });
  reads.Into("policy_rules", b.policy_rules, [&] { return observed.PolicyRules(); });
  if (!reads.Abort()) {
    const auto& tracked = observed.ConntrackReport(500);
    if (tracked) {
      b.conntrack = tracked->entries;
    } else {
      reads.Failed("conntrack", tracked.error());
    }
  }
  reads.Into("neighbors", b.neighbors, [&] { return observed.Neighbors(); });
  reads.Into("dhcp", b.dhcp, [&] { return observed.Leases(); });
  reads.Into("devices", b.devices, [&]() -> std::expected<DeviceList, base::Error> {
    auto listing = DeviceListingOf(observed, false);
    if (!listing) return std::unexpected(listing.error());
    return DeviceList(std::move(*listing));
  });
  reads.Into("dns_hosts", b.dns_hosts, [&] { return ListDNSHosts(ctx); });
  // A query log not written yet is no failure here: the listing answers it empty.
  reads.Into("dns_queries", b.dns_queries, [&] { return ListDNSQueries(observed, 500); });
  reads.Into("intrusion_alerts", b.intrusion_alerts,
             [&] { return ListIntrusionAlerts(observed, 1000); });
  reads.Into("firewall_logs", b.firewall_logs, [&] { return ListFirewallLogs(observed, 1000); });
  reads.Into("firewall_analysis", b.firewall_analysis, [&] { return FirewallAnalysis(ctx); });
  reads.Into("snapshots", b.snapshots, [&] { return store_.ListSnapshots(ctx); });
  reads.Into("audit", b.audit, [&] { return ListAudit(ctx, 1000); });
  reads.Into("events", b.events, [&] { return ListObservabilityEvents(observed, 1000); });
  if (reads.Abort()) return std::unexpected(*reads.Abort());

  b.alerts = alerts::Build(b.events, b.generated_at, b.firewall_analysis, b.report);
  b.security_envelopes =
      envelope::Build(b.generated_at, b.events, b.alerts, b.report, b.firewall_analysis);
  return b;
}

}  // namespace corvane::service
