// Device identity resolution: the configured identities' bindings matched against the
// evidence the device inventory yields (static leases, leases, neighbours, sightings),
// giving one view per configured identity and per unclaimed device, one summary per
// device, and what policies may use. Pure and in memory: every call resolves afresh from
// the devices and configuration it is given; safe from any thread.
#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/time.h"
#include "observability/logs/event.h"
#include "router/service/devices/records.h"

namespace corvane::config {
struct Config;
struct DeviceIdentityBinding;
}  // namespace corvane::config

namespace corvane::service {

// Evidence that is neither active, nor from a static lease, nor without a last-seen time
// goes stale after this long (exactly this long is still fresh).
inline constexpr std::chrono::hours kDeviceEvidenceStaleAfter{720};

struct DeviceIdentityResolution {
  // Configured views first, then conflicted, then active ones, each by id.
  std::vector<DeviceIdentityView> views;
  // Index into `views` of each configured identity's view.
  std::unordered_map<std::string, size_t> configured_views;
  // One summary per input device, by device key.
  std::unordered_map<std::string, DeviceIdentitySummary> summaries;
  // For configured, policy-eligible views only, by identity id.
  std::map<std::string, std::vector<std::string>> current_ips;
  std::map<std::string, std::vector<std::string>> current_macs;
  std::map<std::string, bool> active;
};

// Resolves `devices` against the identities of `cfg` (normalised here) at `now` (the
// system clock when zero). Cannot fail: a binding whose value is not valid for its type
// shows state "missing" and claims nothing; evidence with such a value is dropped.
[[nodiscard]] DeviceIdentityResolution ResolveDeviceIdentities(const std::vector<Device>& devices,
                                                               base::Time now,
                                                               const config::Config& cfg);

// Sets every device's subject and identity summary from one resolution.
void AnnotateDevicesWithIdentities(std::vector<Device>& devices, base::Time now,
                                   const config::Config& cfg);

// One event per configured view, in list order: conflict, trusted (policy-eligible),
// confirmed or observed. Observed views yield none.
[[nodiscard]] std::vector<logs::Event> DeviceIdentityEvents(
    const std::vector<DeviceIdentityView>& views, base::Time now);

[[nodiscard]] bool EvidenceIsStale(base::Time now, const DeviceIdentityEvidence& evidence);

// The canonical form of a value of a binding type: a MAC as lower-case ':' pairs, an
// address in its canonical text (families not compared with the type), a host name
// without outer dots in lower case, a client id in lower case, anything else trimmed.
// Empty when a MAC or an address does not parse.
[[nodiscard]] std::string NormalizedEvidenceValue(std::string_view type, std::string_view value);

// "<type>|<network id>|<value>", e.g. "mac||aa:bb:cc:dd:ee:ff"; type normalised, network
// trimmed, value canonical.
[[nodiscard]] std::string IdentitySignalKey(std::string_view type, std::string_view network_id,
                                            std::string_view value);

// The signal key of a configured binding; empty when its value is not valid for its type.
[[nodiscard]] std::string NormalizedIdentityBindingKey(const config::DeviceIdentityBinding& binding);

// "observed-<network>-<device>", from the device's network id (else "network") and its
// MAC, IP or key (else "device"), each through SanitizeID.
[[nodiscard]] std::string ObservedDeviceIdentityID(const Device& device);

// Each entry trimmed, blank ones and duplicates dropped, sorted by bytes.
[[nodiscard]] std::vector<std::string> UniqueStrings(const std::vector<std::string>& texts);

// The first entry that is not blank, trimmed; empty when there is none.
[[nodiscard]] std::string FirstNonEmptyString(std::initializer_list<std::string_view> texts);

}  // namespace corvane::service
