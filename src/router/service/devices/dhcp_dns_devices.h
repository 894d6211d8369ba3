// The edits behind the service's static lease, DNS host and device identity changes: one
// lease put into a network's DHCP section (by id or MAC), one local DNS record (by id or
// host name), one configured identity inserted, replaced or removed (by id). Pure and in
// memory; formats are left to the validation of the apply. The devices area's operations
// that apply them are declared in devices/devices.h.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "router/service/config/mutation_helpers.h"
#include "router/service/devices/inputs.h"

namespace corvane::service {

// The lease (id, IP and host name trimmed, MAC trimmed and lower-cased; a missing id made
// from the host name, IP or MAC, unique over every network's leases) replacing the first
// lease of the network of the trimmed `network_id` whose id, or MAC ignoring case, is the
// same, else appended. kErrNotFound ("not found: network \"x\"") without such a network.
[[nodiscard]] std::expected<ConfigEdit, ApplyOutcome> UpsertStaticLease(
    config::Config cfg, const StaticLeaseInput& input);

// The record (texts trimmed; a missing id "host-<host name>", unique) replacing the first
// record with the same id, or host name ignoring case, else appended.
[[nodiscard]] ConfigEdit UpsertDNSHost(config::Config cfg, const DNSHostInput& input);

// `identity` normalised as the configuration normaliser does a devices entry, replacing the
// identity of exactly its id in a copy of `identities`, else appended.
[[nodiscard]] std::vector<config::DeviceIdentity> UpsertDeviceIdentity(
    std::vector<config::DeviceIdentity> identities, config::DeviceIdentity identity);

// The identity of the input (texts trimmed; a missing id "device-<name or first binding
// value>", or "device", unique) put in by UpsertDeviceIdentity.
[[nodiscard]] ConfigEdit UpsertDeviceIdentityEdit(config::Config cfg,
                                                  const DeviceIdentityInput& input);

// Every identity of the trimmed id removed, the others kept in order. kErrNotFound for a
// blank id ("not found: device identity id is required") and for an id no identity has.
[[nodiscard]] std::expected<ConfigEdit, ApplyOutcome> RemoveDeviceIdentity(config::Config cfg,
                                                                           std::string_view id,
                                                                           std::string_view reason);

}  // namespace corvane::service
