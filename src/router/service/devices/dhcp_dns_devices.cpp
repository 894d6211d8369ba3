// Static leases, DNS hosts and device identities as single-object changes of the stored
// configuration, each applied through the validated apply under a fixed audit action.
#include "router/service/devices/dhcp_dns_devices.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "config/normalize.h"
#include "router/service/config/configuration.h"
#include "router/service/devices/devices.h"
#include "router/service/errors.h"
#include "router/service/ids/identifiers.h"

namespace corvane::service {
namespace {

// Wraps an error as the refusal of an edit: the outcome's first member stays empty and only the
// error is filled.
std::unexpected<ApplyOutcome> Refuse(base::Error err) {
  return std::unexpected(ApplyOutcome{{}, std::move(err)});
}

// The first binding value that is not empty, as given.
std::string FirstBindingValue(const std::vector<config::DeviceIdentityBinding>& bindings) {
  for (const config::DeviceIdentityBinding& binding : bindings) {
    if (!binding.value.empty()) return binding.value;
  }
  // Reached when there are no bindings or all their values are empty; the caller then has no text
  // to base an id on.
  return "";
}

}  // namespace

// Works on its own copy of the configuration, so a refusal simply drops it. The network has to
// exist already, and only its own list of leases is changed.
std::expected<ConfigEdit, ApplyOutcome> UpsertStaticLease(config::Config cfg,
                                                          const StaticLeaseInput& input) {
  const std::string_view network_id = base::TrimSpace(input.network_id);
  // The id is compared after trimming, so " lan " finds "lan", while the error below quotes the
  // input as it was given. The iterator stays valid until the configuration is moved out at the
  // end, as no network is added or removed.
  auto network = std::find_if(cfg.networks.begin(), cfg.networks.end(),
                              [&](const config::NetworkConfig& n) { return n.id == network_id; });
  if (network == cfg.networks.end()) {
    return Refuse(base::Errorf("%w: network %q", kErrNotFound, input.network_id));
  }
  // Trimming comes first because the id, the match and the audit text below all use these values.
  // The MAC is also lowered: " AA:BB:CC:00:00:01 " becomes "aa:bb:cc:00:00:01".
  config::StaticLease lease{.id = base::Trimmed(input.id),
                            .mac = base::AsciiLower(base::TrimSpace(input.mac)),
                            .ip = base::Trimmed(input.ip),
                            .hostname = base::Trimmed(input.hostname)};
  // A made-up id avoids the lease ids of every network, not just the target's. With "printer" in
  // use on lan, a new lease on guest does not get that id either.
  if (lease.id.empty()) {
    std::unordered_set<std::string> used;
    for (const config::NetworkConfig& n : cfg.networks) {
      used.merge(UsedIDs(n.dhcp.static_leases));
    }
    lease.id = UniqueID("lease", LeaseIDBase(lease), used);
  }
  // Copies, because the lease is moved away in the next call while the matching function still
  // compares with its id and MAC.
  std::string id = lease.id;
  const std::string mac = lease.mac;
  // A lease is matched by id or by MAC, so a known MAC sent with a new id takes the place of its
  // old entry instead of adding a second one. The MAC is compared without regard to case, as a
  // stored one need not be lower case.
  ReplaceOrAppend(network->dhcp.static_leases, std::move(lease),
                  [&](const config::StaticLease& existing) {
                    return existing.id == id || base::EqualFold(existing.mac, mac);
                  });
  // Has to be built before the return, which moves away both the id and the configuration that
  // `network` points into.
  std::string text = MutationText(
      input.reason, base::Sprintf("configure static DHCP lease %s on network %s", id, network->id));
  return ConfigEdit{std::move(cfg), std::move(id), std::move(text)};
}

// Has no refusal of its own, so it returns a plain edit; AddDNSHost turns that into the expected
// type the apply takes.
ConfigEdit UpsertDNSHost(config::Config cfg, const DNSHostInput& input) {
  config::DNSHost host{.id = base::Trimmed(input.id),
                       .hostname = base::Trimmed(input.hostname),
                       .address = base::Trimmed(input.address)};
  std::vector<config::DNSHost>& hosts = cfg.dns.hosts;
  // The new id is based on the host name and must be set before the copy below, which feeds the
  // match, the audit text and the result.
  if (host.id.empty()) host.id = UniqueID("host", host.hostname, UsedIDs(hosts));
  std::string id = host.id;
  const std::string hostname = host.hostname;
  // Matching by host name as well as id means that an input without an id, naming a host already
  // listed as "NAS" or "nas", replaces that record, which then carries the new id.
  ReplaceOrAppend(hosts, std::move(host), [&](const config::DNSHost& existing) {
    return existing.id == id || base::EqualFold(existing.hostname, hostname);
  });
  std::string text = MutationText(input.reason, base::Sprintf("configure DNS host %s", id));
  return {std::move(cfg), std::move(id), std::move(text)};
}

// Normalizes the new identity alone, inside an otherwise empty configuration, so the identities
// already in the list pass through as they are. Reading `front()` relies on Normalize keeping that
// single device.
std::vector<config::DeviceIdentity> UpsertDeviceIdentity(
    std::vector<config::DeviceIdentity> identities, config::DeviceIdentity identity) {
  config::Config alone;
  alone.devices.push_back(std::move(identity));
  config::Config normal = config::Normalize(std::move(alone));
  UpsertByID(identities, std::move(normal.devices.front()));
  return identities;
}

// Text fields are trimmed here, while bindings and tags are taken as given and left to the
// normalization in UpsertDeviceIdentity.
ConfigEdit UpsertDeviceIdentityEdit(config::Config cfg, const DeviceIdentityInput& input) {
  config::DeviceIdentity identity{.id = base::Trimmed(input.id),
                                  .name = base::Trimmed(input.name),
                                  .description = base::Trimmed(input.description),
                                  .confirmed = input.confirmed,
                                  .policy_eligible = input.policy_eligible,
                                  .bindings = input.bindings,
                                  .tags = input.tags,
                                  .notes = base::Trimmed(input.notes)};
  // The name is the first choice for an id and the bindings are the fallback: with no name and
  // binding values "" and "aa:bb:cc:00:00:04", the id is based on the MAC.
  if (identity.id.empty()) {
    const std::string id_base =
        identity.name.empty() ? FirstBindingValue(identity.bindings) : identity.name;
    identity.id = UniqueID("device", id_base, UsedIDs(cfg.devices));
  }
  std::string id = identity.id;
  // The list is moved out and the updated one assigned back. `id` was copied above because
  // `identity` is given away here.
  cfg.devices = UpsertDeviceIdentity(std::move(cfg.devices), std::move(identity));
  std::string text = MutationText(input.reason, base::Sprintf("configure device identity %s", id));
  return {std::move(cfg), std::move(id), std::move(text)};
}

std::expected<ConfigEdit, ApplyOutcome> RemoveDeviceIdentity(config::Config cfg,
                                                             std::string_view id,
                                                             std::string_view reason) {
  const std::string trimmed = base::Trimmed(id);
  // Refused before any search, so an id of blanks can never match an identity whose stored id is
  // empty.
  if (trimmed.empty()) {
    return Refuse(base::Errorf("%w: device identity id is required", kErrNotFound));
  }
  // Erases every identity with this id, and the count tells a removal from an unknown id. With 0
  // the edit is refused, so no unchanged configuration goes on to be applied.
  const auto removed = std::erase_if(
      cfg.devices, [&](const config::DeviceIdentity& identity) { return identity.id == trimmed; });
  if (removed == 0) return Refuse(base::Errorf("%w: device identity %q", kErrNotFound, trimmed));
  std::string text = MutationText(reason, base::Sprintf("remove device identity %s", trimmed));
  return ConfigEdit{std::move(cfg), trimmed, std::move(text)};
}

ApplyOutcome Devices::AddStaticLease(const base::Context& ctx, std::string_view actor,
                                     const StaticLeaseInput& input) {
  // The edit keeps a reference to `input`, so it must not be used after this call returns. It only
  // reads the input, and takes the configuration it is to change as its argument.
  return configuration_.ApplyConfigEdit(
      ctx, actor, "dhcp.static_lease.upsert",
      [&input](config::Config cfg) { return UpsertStaticLease(std::move(cfg), input); });
}

ApplyOutcome Devices::AddDNSHost(const base::Context& ctx, std::string_view actor,
                                 const DNSHostInput& input) {
  // The return type is spelled out because UpsertDNSHost returns a bare ConfigEdit; without it the
  // lambda would not return the expected type.
  return configuration_.ApplyConfigEdit(
      ctx, actor, "dns.host.upsert",
      [&input](config::Config cfg) -> std::expected<ConfigEdit, ApplyOutcome> {
        return UpsertDNSHost(std::move(cfg), input);
      });
}

ApplyOutcome Devices::UpsertDeviceIdentity(const base::Context& ctx, std::string_view actor,
                                           const DeviceIdentityInput& input) {
  // Within this class the bare name UpsertDeviceIdentity finds this member and hides the free
  // function, so the edit goes through UpsertDeviceIdentityEdit.
  return configuration_.ApplyConfigEdit(
      ctx, actor, "device.identity.upsert",
      [&input](config::Config cfg) -> std::expected<ConfigEdit, ApplyOutcome> {
        return UpsertDeviceIdentityEdit(std::move(cfg), input);
      });
}

ApplyOutcome Devices::DeleteDeviceIdentity(const base::Context& ctx, std::string_view id,
                                           std::string_view reason, std::string_view actor) {
  // The views are captured by value but not their characters, which the caller has to keep alive
  // for the length of the call.
  return configuration_.ApplyConfigEdit(ctx, actor, "device.identity.delete",
                                        [id, reason](config::Config cfg) {
                                          return RemoveDeviceIdentity(std::move(cfg), id, reason);
                                        });
}

}  // namespace corvane::service
