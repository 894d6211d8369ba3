// The devices area: the DHCP lease report, the device inventory and its identities, the DNS
// host records, and the static lease, DNS host and identity changes; records in
// devices/records.h, the identity resolution in devices/identity.h. None of its operations
// takes a lock of the service's.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::base {
class Logger;
}  // namespace corvane::base
namespace corvane::config {
struct DNSHost;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
}  // namespace corvane::store
namespace corvane::leases {
struct Lease;
struct ListResult;
}  // namespace corvane::leases
namespace corvane::logs {
struct Event;
}  // namespace corvane::logs

namespace corvane::service {

class Core;
class ConfigReads;
class Configuration;
class Observation;
struct ServiceDependencies;
struct ApplyOutcome;
struct Device;
class DeviceList;
class DeviceIdentityList;
class DeviceListing;
struct StaticLeaseInput;
struct DNSHostInput;
struct DeviceIdentityInput;
using DHCPLeaseReport = leases::ListResult;

// Every operation may be called from many tasks at once.
class Devices {
 public:
  Devices(Core& core, Configuration& configuration);
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  // The lease reader's leases with its line warnings when it offers them; its error as it is.
  [[nodiscard]] std::expected<DHCPLeaseReport, base::Error> ListDHCPLeaseReport(
      const base::Context& ctx) const;
  [[nodiscard]] std::expected<std::vector<leases::Lease>, base::Error> ListDHCPLeases(
      const base::Context& ctx) const;
  // The devices of the non-WAN networks with their identity summaries, after recording the
  // current lease and neighbour sightings in the store. A reader, configuration or store
  // error is returned as it is, with no list.
  [[nodiscard]] std::expected<DeviceList, base::Error> ListDevices(const base::Context& ctx);
  // The DNS host records of the stored (else the default) configuration; empty, never absent.
  [[nodiscard]] std::expected<std::vector<config::DNSHost>, base::Error> ListDNSHosts(
      const base::Context& ctx) const;
  // The identity views of the devices (listed without recording) at the service's now.
  [[nodiscard]] std::expected<DeviceIdentityList, base::Error> ListDeviceIdentities(
      const base::Context& ctx);
  // One event per configured identity, for the observability event stream.
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error>
  DeviceIdentityObservabilityEvents(const base::Context& ctx, base::Time now);
  // dhcp_dns_devices.cpp: single-object changes (edits in dhcp_dns_devices.h), applied as
  // Configuration::ApplyConfigEdit says. A lease for a network no network has, an empty
  // identity id and an identity id no identity has are kErrNotFound, nothing applied.
  // "dhcp.static_lease.upsert", default text "configure static DHCP lease <id> on network
  // <network>".
  [[nodiscard]] ApplyOutcome AddStaticLease(const base::Context& ctx, std::string_view actor,
                                            const StaticLeaseInput& input);
  // "dns.host.upsert", "configure DNS host <id>".
  [[nodiscard]] ApplyOutcome AddDNSHost(const base::Context& ctx, std::string_view actor,
                                        const DNSHostInput& input);
  // "device.identity.upsert", "configure device identity <id>".
  [[nodiscard]] ApplyOutcome UpsertDeviceIdentity(const base::Context& ctx, std::string_view actor,
                                                  const DeviceIdentityInput& input);
  // "device.identity.delete", "remove device identity <trimmed id>"; `reason` as given.
  [[nodiscard]] ApplyOutcome DeleteDeviceIdentity(const base::Context& ctx, std::string_view id,
                                                  std::string_view reason, std::string_view actor);

  // For the other areas, over the readings of one request's observation (network/, mesh/,
  // observability/).
  // The device inventory; with `record_sightings` the current sightings are stored first
  // (the API's device list and the NSM view record, the identity listing and reports do not).
  [[nodiscard]] std::expected<std::vector<Device>, base::Error> ListDeviceInventory(
      const base::Context& ctx, bool record_sightings);
  // These four over the readings of one request's observation.
  [[nodiscard]] std::expected<std::vector<Device>, base::Error> ListDeviceInventory(
      Observation& observed, bool record_sightings);
  // The listing those and the public ones answer from; without recording it is the one the
  // observation keeps for the record in force, so a request resolves its identities once.
  [[nodiscard]] std::expected<std::shared_ptr<const DeviceListing>, base::Error> DeviceListingOf(
      Observation& observed, bool record_sightings);
  [[nodiscard]] std::expected<DeviceIdentityList, base::Error> ListDeviceIdentities(
      Observation& observed);
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error>
  DeviceIdentityObservabilityEvents(Observation& observed, base::Time now);

 private:
  Core& core_;
  const ConfigReads& reads_;
  Configuration& configuration_;
  store::ConfigStore& store_;
  const ServiceDependencies& deps_;
  const std::function<base::Time()>& now_;
  const base::Logger* logger_;  // may be null
};

}  // namespace corvane::service
