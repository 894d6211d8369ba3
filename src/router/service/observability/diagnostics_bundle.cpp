#include "router/service/observability/diagnostics_bundle.h"
#include "router/service/core/config_reads.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/codec_field.h"
#include "config/normalize.h"
#include "router/service/core/config_views.h"
#include "router/service/detail/common.h"
#include "router/service/devices/devices.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/network/network.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/observation.h"
#include "router/service/observability/report.h"
#include "router/store/config_store.h"
#include "security/envelope/build.h"

namespace corvane::service {
namespace {

// The bundle's secrets, for a visitor that is given each with how it is redacted: when set
// (not empty), or for the credentials that a blank value leaves unset, when not blank.
enum class Redact { kIfSet, kIfNotBlank };

template <typename C, typename Visit>
void VisitAccessSecrets(C& access, Visit&& visit) {
  for (auto& ssid : access.wifi.ssids) visit(ssid.passphrase, Redact::kIfSet);
  for (auto& client : access.wifi.clients) visit(client.passphrase, Redact::kIfSet);
  for (auto& profile : access.cellular.profiles) {
    visit(profile.password, Redact::kIfSet);
    visit(profile.sim_pin, Redact::kIfSet);
  }
}

template <typename C, typename Visit>
void VisitVPNSecrets(C& vpn, Visit&& visit) {
  for (auto& iface : vpn.wireguard.interfaces) {
    visit(iface.private_key, Redact::kIfSet);
    for (auto& peer : iface.peers) visit(peer.preshared_key, Redact::kIfSet);
  }
  for (auto& server : vpn.openvpn.servers) {
    visit(server.tls_auth_key, Redact::kIfSet);
    visit(server.tls_crypt_key, Redact::kIfSet);
  }
  for (auto& client : vpn.openvpn.clients) {
    visit(client.password, Redact::kIfSet);
    visit(client.tls_auth_key, Redact::kIfSet);
    visit(client.tls_crypt_key, Redact::kIfSet);
  }
  for (auto& tunnel : vpn.ipsec.tunnels) visit(tunnel.pre_shared_key, Redact::kIfSet);
}

template <typename C, typename Visit>
void VisitDiagnosticsSecrets(C& config, Visit&& visit) {
  for (auto& network : config.networks) {
    if (network.interface.pppoe) visit(network.interface.pppoe->password, Redact::kIfNotBlank);
  }
  for (auto& provider : config.dns.dynamic.providers) {
    visit(provider.password, Redact::kIfNotBlank);
    visit(provider.token, Redact::kIfNotBlank);
  }
  VisitVPNSecrets(config.vpn, visit);
  VisitAccessSecrets(config.access, visit);
  for (auto& peer : config.ha.config_sync.peers) visit(peer.shared_secret, Redact::kIfSet);
  for (auto& group : config.ha.vrrp) visit(group.authentication, Redact::kIfSet);
  visit(config.mesh.site_gateway.credentials.token, Redact::kIfNotBlank);
}

bool IsRedacted(std::string_view value, Redact when) {
  return when == Redact::kIfSet ? !value.empty() : !base::TrimSpace(value).empty();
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
        return RedactedConfigText{
            std::make_shared<const std::string>(RedactedDiagnosticsConfigText(views.Normal()))};
      })
      .text;
}

}  // namespace

config::Config RedactedDiagnosticsConfig(const config::Config& cfg) {
  config::Config out = config::Normalize(cfg);
  VisitDiagnosticsSecrets(out, [](std::string& value, Redact when) {
    if (IsRedacted(value, when)) value = detail::kRedacted;
  });
  return out;
}

std::string RedactedDiagnosticsConfigText(const config::Config& normal) {
  // Written from the document itself with its secrets masked: a large one's normalised,
  // redacted copy would cost more than its text.
  std::vector<std::string_view> secrets;
  VisitDiagnosticsSecrets(normal, [&secrets](const std::string& value, Redact when) {
    if (IsRedacted(value, when)) secrets.emplace_back(value);
  });
  const json::TextMask mask(std::move(secrets), detail::kRedacted);
  json::Writer w;
  w.Mask(&mask);
  json::EncodeTo(w, normal);
  return w.Take();
}

std::expected<DiagnosticsBundle, base::Error> Observability::DiagnosticsBundle(
    const base::Context& ctx) {
  service::DiagnosticsBundle b;
  b.generated_at = now_().UTC();
  BundleReads reads(ctx, b);
  // The report, the raw lists and the events read each host source once between them.
  Observation observed(deps_, ctx);

  reads.Into("observability", b.report, [&] { return ObservabilityReport(observed); });
  if (!reads.Abort()) {
    auto views = reads_.ConfigViewsInForce(ctx);
    if (views) {
      b.config.text = RedactedDiagnosticsConfigTextOf(**views);
      b.config_persisted = (*views)->Stored();
    } else {
      b.config.text = std::make_shared<const std::string>(config::EncodeCompact(config::Config{}));
      reads.Failed("config", views.error());
    }
  }
  reads.Into("interfaces", b.interfaces, [&] { return network_.ListInterfaces(observed); });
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
    auto listing = devices_.DeviceListingOf(observed, false);
    if (!listing) return std::unexpected(listing.error());
    return DeviceList(std::move(*listing));
  });
  reads.Into("dns_hosts", b.dns_hosts, [&] { return devices_.ListDNSHosts(ctx); });
  // A query log not written yet is no failure here: the listing answers it empty.
  reads.Into("dns_queries", b.dns_queries, [&] { return ListDNSQueries(observed, 500); });
  reads.Into("intrusion_alerts", b.intrusion_alerts,
             [&] { return network_.ListIntrusionAlerts(observed, 1000); });
  reads.Into("firewall_logs", b.firewall_logs, [&] { return ListFirewallLogs(observed, 1000); });
  reads.Into("firewall_analysis", b.firewall_analysis, [&] { return FirewallAnalysis(ctx); });
  reads.Into("snapshots", b.snapshots, [&] { return store_.ListSnapshots(ctx); });
  reads.Into("audit", b.audit, [&] { return lifecycle_.ListAudit(ctx, 1000); });
  reads.Into("events", b.events, [&] { return ListObservabilityEvents(observed, 1000); });
  if (reads.Abort()) return std::unexpected(*reads.Abort());

  b.alerts = alerts::Build(b.events, b.generated_at, b.firewall_analysis, b.report);
  b.security_envelopes =
      envelope::Build(b.generated_at, b.events, b.alerts, b.report, b.firewall_analysis);
  return b;
}

}  // namespace corvane::service
