// The read-only host views beside the interfaces: connection tracking, WireGuard peers and
// client profiles, intrusion alerts and monitoring events. Reader errors are returned as
// they are; a disabled intrusion detection or a missing reader gives an empty answer.
#include <algorithm>
#include <utility>

#include "base/text.h"
#include "config/config.h"
#include "config/default.h"
#include "ids/intrusion/interfaces.h"
#include "network/conntrack/conntrack.h"
#include "router/service/core/config_in_force.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/core.h"
#include "router/service/devices/devices.h"
#include "router/service/devices/records.h"
#include "router/service/network/inputs.h"
#include "router/service/network/network.h"
#include "router/service/network/views.h"
#include "router/service/observability/observation.h"
#include "router/store/config_record.h"
#include "vpn/wireguard/profile.h"
#include "vpn/wireguard/status.h"

namespace corvane::service {
namespace {

// The two defaults apply when a caller gives no positive limit; the maximum caps alerts and
// monitoring events alike.
constexpr int kDefaultAlertLimit = 100;
constexpr int kDefaultNSMLimit = 200;
constexpr int kMaxIntrusionLimit = 1000;

// For alerts, 0 or -5 gives 100, 250 stays 250 and 5000 becomes 1000. The minimum is taken in 64
// bits before the cast, so a huge limit is capped instead of being cut down to an unrelated int.
int ClampLimit(int64_t limit, int fallback) {
  if (limit <= 0) return fallback;
  return static_cast<int>(std::min<int64_t>(limit, kMaxIntrusionLimit));
}

}  // namespace

Network::Network(Core& core, Configuration& configuration, Devices& devices)
    : core_(core),
      reads_(core.ConfigReads()),
      configuration_(configuration),
      devices_(devices),
      deps_(core.Dependencies()) {}

// The limit is handed on as given; ClampLimit is not applied here.
std::expected<conntrack::Report, base::Error> Network::ListConntrackReport(const base::Context& ctx,
                                                                           int64_t limit) const {
  Observation observed(deps_, ctx);
  return observed.ConntrackReport(limit);
}

// Opens an observation for this one call. A caller that already has one uses the other overload,
// so that several views can share its readings.
std::expected<std::vector<wireguard::PeerStatus>, base::Error> Network::ListWireGuardStatus(
    const base::Context& ctx) const {
  Observation observed(deps_, ctx);
  return ListWireGuardStatus(observed);
}

std::expected<std::vector<wireguard::PeerStatus>, base::Error> Network::ListWireGuardStatus(
    Observation& observed) const {
  // GetConfig's configuration, read in place rather than copied: the stored record's, else
  // the default.
  auto stored = reads_.LoadConfigInForce(observed.Context());
  if (!stored) return std::unexpected(stored.error());
  // A reference into what stored holds, and cfg below may refer to the same record, so stored has
  // to stay alive until the return.
  const std::optional<store::ConfigRecord>& record = **stored;
  // Declared outside the condition because cfg may refer to it for the rest of the method. The
  // default is built only when there is no record.
  std::optional<config::Config> fallback;
  if (!record) fallback = config::Default();
  const config::Config& cfg = record ? record->config : *fallback;
  if (deps_.wire_guard_status != nullptr) return observed.WireGuardStatus(*stored, cfg);
  // Without a status reader: the configured peers, none observed.
  return wireguard::ParseDump("", cfg);
}

// Outer spaces are trimmed from the four text fields, so " wg0 " selects "wg0", while dns and
// allowed_ips are passed on unchanged. The private key comes from the input, not from the
// configuration read here.
std::expected<wireguard::ClientProfile, base::Error> Network::WireGuardClientConfig(
    const base::Context& ctx, const WireGuardClientConfigInput& input) const {
  auto stored = reads_.GetConfig(ctx);
  if (!stored) return std::unexpected(stored.error());
  const wireguard::ClientConfigRequest request{
      .interface_id = std::string(base::TrimSpace(input.interface_id)),
      .peer_id = std::string(base::TrimSpace(input.peer_id)),
      .private_key = std::string(base::TrimSpace(input.private_key)),
      .endpoint = std::string(base::TrimSpace(input.endpoint)),
      .dns = input.dns,
      .allowed_ips = input.allowed_ips};
  return wireguard::ClientConfig(*stored->first, request);
}

// A configuration that cannot be loaded is an error, not "disabled", so callers can tell a failed
// read from a switched-off feature.
std::expected<bool, base::Error> Network::IntrusionRuntimeEnabled(const base::Context& ctx) const {
  auto stored = reads_.LoadConfigInForce(ctx);
  if (!stored) return std::unexpected(stored.error());
  return NormalConfigOf(*stored)->security.intrusion.enabled;
}

std::expected<std::vector<intrusion::Alert>, base::Error> Network::ListIntrusionAlerts(
    const base::Context& ctx, int64_t limit) const {
  Observation observed(deps_, ctx);
  return ListIntrusionAlerts(observed, limit);
}

std::expected<std::vector<intrusion::Alert>, base::Error> Network::ListIntrusionAlerts(
    Observation& observed, int64_t limit) const {
  const int clamped = ClampLimit(limit, kDefaultAlertLimit);
  auto enabled = IntrusionRuntimeEnabled(observed.Context());
  if (!enabled) return std::unexpected(enabled.error());
  // Tested after the configuration read, so a failed load is reported even when there is no alert
  // reader.
  if (!*enabled || deps_.intrusion_alerts == nullptr) return std::vector<intrusion::Alert>{};
  return observed.IntrusionAlerts(clamped);
}

std::expected<intrusion::NSMReport, base::Error> Network::ListIntrusionNSM(const base::Context& ctx,
                                                                           int64_t limit) {
  Observation observed(deps_, ctx);
  return ListIntrusionNSM(observed, limit);
}

// Not const, unlike the alert listing, because attributing the events goes through the device
// inventory, which records sightings.
std::expected<intrusion::NSMReport, base::Error> Network::ListIntrusionNSM(Observation& observed,
                                                                           int64_t limit) {
  const int clamped = ClampLimit(limit, kDefaultNSMLimit);
  auto enabled = IntrusionRuntimeEnabled(observed.Context());
  if (!enabled) return std::unexpected(enabled.error());
  if (!*enabled || deps_.intrusion_nsm == nullptr) return intrusion::NSMReport{};
  // The reading is kept; the attribution (which records the sightings it lists) runs for
  // each caller, as a listing of its own would.
  std::expected<intrusion::NSMReport, base::Error> report = observed.IntrusionNSM(clamped);
  // A failed reading leaves before attribution, so no device listing is made for it.
  if (!report) return report;
  report->events = EnrichIntrusionNSMEvents(observed, std::move(report->events));
  return report;
}

// Has no error result: whatever can be loaded is used, and the events come back even if every
// source fails.
std::vector<intrusion::NSMEvent> Network::EnrichIntrusionNSMEvents(
    Observation& observed, std::vector<intrusion::NSMEvent> events) {
  // With nothing to attribute, the configuration, inventory and connection reads are all skipped.
  if (events.empty()) return events;
  // Each source that fails only removes its way of attribution for this call.
  std::optional<NormalConfigOf> cfg;
  if (auto stored = reads_.LoadConfigInForce(observed.Context())) cfg.emplace(*stored);
  std::vector<Device> devices;
  if (auto listed = devices_.ListDeviceInventory(observed, true)) devices = std::move(*listed);
  // Points into devices, so that vector must not grow or be moved while the map is in use.
  std::unordered_map<std::string, const Device*> by_ip;
  by_ip.reserve(devices.size());
  for (const Device& device : devices) {
    const std::string_view ip = base::TrimSpace(device.ip);
    if (!ip.empty()) by_ip[std::string(ip)] = &device;
  }
  std::vector<conntrack::Entry> entries;
  if (deps_.conntrack != nullptr) {
    // The number of connections asked for depends on how many events need attribution. They are
    // copied into entries because listed ends with this block, before the attribution runs.
    if (const auto& listed = observed.ConntrackEntries(NSMConntrackLimit(events.size()))) {
      entries = *listed;
    }
  }
  // Changes events in place. A failed configuration load arrives as a null cfg, and a failed
  // inventory or connection read as an empty map or list. All three inputs are borrowed from
  // locals of this method, so they are valid only during the call.
  AttributeNSMEvents(events,
                     {.devices_by_ip = by_ip, .cfg = cfg ? &**cfg : nullptr, .conntrack = entries});
  return events;
}

}  // namespace corvane::service
