// The site gateway's status and inventory, and the Service operations of the contract:
// status, inventory, the policy candidate and its audited review.
#include "router/service/mesh/mesh_gateway.h"
#include "router/service/core/config_reads.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "config/default.h"
#include "config/normalize.h"
#include "mesh/policy.h"
#include "router/apply/executor.h"
#include "router/service/audit/summaries.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/core/config_views.h"
#include "router/service/core/core.h"
#include "router/service/devices/device_listing.h"
#include "router/service/devices/devices.h"
#include "router/service/devices/identity.h"
#include "router/service/mesh/mesh.h"
#include "router/service/observability/observation.h"
#include "router/store/config_store.h"
#include "router/validate/validate.h"

namespace corvane::service {
namespace {

// The validation of the stored document (else the normalised default), as the status shows it.
struct StoredValidation {
  // The whole result is kept, since the status needs the verdict, the warnings and, for a rejected
  // configuration, the error texts.
  validate::Result result;
};

// No errors give an empty string, and {"a", "b"} gives "a; b". The status uses this for last_error
// and the review for the summary of its "rejected" record.
std::string JoinErrors(const std::vector<std::string>& errors) {
  std::string joined;
  for (const std::string& e : errors) {
    if (!joined.empty()) joined += "; ";
    joined += e;
  }
  return joined;
}

// The hash of the configured policy; none when it cannot be computed.
std::optional<std::string> ConfiguredPolicyHash(const config::MeshSiteGatewayConfig& gateway) {
  // PolicyHash works on a desired policy, so the section is turned back into one first. A hashing
  // error is dropped here: the datapath check then counts the policy as not applied, and the
  // status shows an empty hash.
  auto hash = mesh::PolicyHash(MeshGatewayDesiredPolicyFromConfig(gateway));
  if (!hash) return std::nullopt;
  return std::move(*hash);
}

// A link needs all three values. The coordinator's id is not among them, and the mesh interface is
// tested separately by the datapath check, so a gateway without an interface still counts as
// linked.
bool Linked(const config::MeshSiteGatewayConfig& gateway) {
  return !gateway.router_gateway_id.empty() && !gateway.linked_peer_id.empty() &&
         !gateway.coordinator_url.empty();
}

// The time is moved to UTC before it is formatted: 09:00:00.75+01:00 is written as 08:00:00Z. An
// absent time becomes an empty string.
std::string InventoryTime(const std::optional<base::Time>& t) {
  return t ? base::FormatRFC3339(t->UTC()) : std::string();
}

}  // namespace

std::vector<std::string> MeshGatewayEnabledExportIDs(
    const std::vector<config::MeshGatewayNetworkExport>& exports) {
  std::vector<std::string> ids;
  for (const config::MeshGatewayNetworkExport& e : exports) {
    // This test does not trim, so an id of a single blank passes it and is dropped only by
    // UniqueStrings below.
    if (e.enabled && !e.network_id.empty()) ids.push_back(e.network_id);
  }
  // The sorting matters beyond looks: InventoryNetworks runs a binary search on this list.
  return UniqueStrings(ids);
}

bool MeshGatewayDatapathApplied(const MeshGatewayStatusInputs& in) {
  const config::MeshSiteGatewayConfig& gateway = in.config.mesh.site_gateway;
  const config::MeshGatewayPolicyConfig& policy = gateway.policy;
  // The checks are a chain of refusals, and the hash, the one costly step, is computed only for a
  // policy that has passed all the others.
  if (in.executor_mode != apply::kModeLinux || in.pending_live_apply || !in.validation.valid) {
    return false;
  }
  // Without a record the default configuration is in use, which was never confirmed. A record that
  // is merely initialized is refused as well.
  if (!in.record_state || (*in.record_state != store::kConfigConfirmed &&
                           *in.record_state != store::kConfigReconciled)) {
    return false;
  }
  // MeshGatewayStatusFrom asks this function before it looks at the switches itself, so they must
  // be refused here too. Otherwise a gateway that is switched off or stopped in an emergency could
  // be reported as ready and healthy.
  if (!gateway.enabled || gateway.emergency_disabled || !Linked(gateway) ||
      gateway.mesh_interface.empty()) {
    return false;
  }
  if (policy.contract_version != mesh::kContractVersion ||
      policy.policy_hash_algorithm != mesh::kPolicyHashAlgorithm) {
    return false;
  }
  // An empty stored hash is refused although the status computes one for display: a hash made from
  // the policy itself would match it whatever its content.
  if (policy.desired_policy_version <= 0 || policy.policy_hash.empty()) return false;
  // Computing the hash anew notices a policy changed after its hash was stored. If a resource's
  // port goes from 445 to 139 and the old hash stays, the two differ and the policy counts as
  // staged only.
  const std::optional<std::string> hash = ConfiguredPolicyHash(gateway);
  return hash && base::AsciiEqualFold(*hash, policy.policy_hash);
}

// The fields that do not depend on the decision are filled in first, then exactly one branch of
// the chain sets the status and enforcement. The order of the branches is their priority, so
// moving one changes what is reported when several conditions hold.
mesh::GatewayStatus MeshGatewayStatusFrom(const MeshGatewayStatusInputs& in) {
  const config::MeshSiteGatewayConfig& gateway = in.config.mesh.site_gateway;
  const config::MeshGatewayPolicyConfig& policy = gateway.policy;
  mesh::GatewayStatus status;
  status.contract_version = std::string(mesh::kContractVersion);
  status.enabled = gateway.enabled;
  status.emergency_disabled = gateway.emergency_disabled;
  status.status = "disabled";
  status.enforcement = "disabled";
  // No branch below changes this, not even the one for a healthy gateway.
  status.fail_closed = true;
  status.coordinator_id = gateway.coordinator_id;
  status.coordinator_url = gateway.coordinator_url;
  status.router_gateway_id = gateway.router_gateway_id;
  status.linked_peer_id = gateway.linked_peer_id;
  status.mesh_interface = gateway.mesh_interface;
  status.received_policy_version = policy.desired_policy_version;
  status.policy_hash = policy.policy_hash;
  status.exported_networks = MeshGatewayEnabledExportIDs(gateway.exported_networks);
  status.pending_live_apply = in.pending_live_apply;
  status.warnings = in.validation.warnings;
  status.reported_at = in.now.UTC();
  // A policy stored without a hash still shows one. The version test keeps a gateway that holds no
  // policy from showing the hash of an empty one, and a failed computation leaves the field empty.
  if (status.policy_hash.empty() && policy.desired_policy_version != 0) {
    status.policy_hash = ConfiguredPolicyHash(gateway).value_or("");
  }
  bool any_enabled = false;
  // Disabled resources are neither listed nor counted, so a policy of version 0 with disabled
  // resources only does not become "staged".
  for (const mesh::LANResource& r : policy.resources) {
    if (!r.enabled) continue;
    any_enabled = true;
    // Each resource starts as not in force, and only the branch for an applied datapath turns it
    // to "active".
    status.resources.push_back({.id = r.id,
                                .network_id = r.network_id,
                                .host = r.host,
                                .device_id = r.device_id,
                                .protocol = r.protocol,
                                .ports = r.ports,
                                .status = "staged_fail_closed"});
  }
  auto decide = [&status](std::string_view state, std::string_view enforcement) {
    status.status = std::string(state);
    status.enforcement = std::string(enforcement);
  };
  // This has to come first: a live policy has a version above 0 and would otherwise end in the
  // "staged" branch.
  if (MeshGatewayDatapathApplied(in)) {
    decide("ready", "healthy");
    status.applied_policy_version = policy.desired_policy_version;
    // This is the stored hash, not a computed one, because the datapath check refuses a policy
    // whose stored hash is empty.
    status.applied_policy_hash = status.policy_hash;
    status.staged_policy_version = 0;
    for (mesh::AppliedResourceStatus& r : status.resources) r.status = "active";
  } else if (!gateway.enabled) {
    // A disabled gateway is reported as such even while a configuration waits for confirmation.
    decide("disabled", "disabled");
  } else if (in.pending_live_apply) {
    // Pending comes before the validity test, so a pending configuration that is also invalid
    // shows no last_error.
    decide("rollback_pending", "fail_closed");
  } else if (gateway.emergency_disabled) {
    decide("emergency_disabled", "fail_closed");
  } else if (!in.validation.valid) {
    decide("rejected", "fail_closed");
    status.last_error = JoinErrors(in.validation.errors);
  } else if (!Linked(gateway)) {
    decide("unlinked", "fail_closed");
  } else if (any_enabled || policy.desired_policy_version != 0) {
    // A version alone is enough: version 3 without resources is staged. Enabled resources under
    // version 0 are staged too, with 0 as the staged version.
    decide("staged", "staged_fail_closed");
    status.staged_policy_version = policy.desired_policy_version;
  } else {
    // Linked and valid, but with no policy to enforce: ready to receive one, hence not "healthy".
    decide("ready", "fail_closed");
  }
  return status;
}

// The order settles overlaps. A conflict outweighs trust, and a static lease outweighs activity,
// so a leased device that is offline is "static_lease" and not "stale". An eligible identity with
// a confidence other than "trusted" falls through to the lease and activity tests.
std::string MeshDeviceTrustLevel(const Device& device) {
  if (device.identity && device.identity->conflicted) return "conflicted";
  if (device.identity && device.identity->policy_eligible &&
      device.identity->confidence == "trusted") {
    return "trusted";
  }
  if (device.static_lease) return "static_lease";
  return device.active ? "observed" : "stale";
}

namespace {

// The inventory of `cfg` at `now` without its devices.
mesh::Inventory InventoryWithoutDevices(const config::Config& cfg, base::Time now) {
  const config::MeshSiteGatewayConfig& gateway = cfg.mesh.site_gateway;
  // The networks are left empty as well, and both callers must add them: MeshGatewayInventoryFrom
  // computes them, while Mesh::MeshGatewayInventory copies the ones kept with the views.
  return {.contract_version = std::string(mesh::kContractVersion),
          .router_gateway_id = gateway.router_gateway_id,
          .linked_peer_id = gateway.linked_peer_id,
          .router_version = std::string(buildinfo::Version()),
          .display_version = buildinfo::DisplayVersion(),
          .commit = std::string(buildinfo::Commit()),
          .networks = {},
          .devices = {},
          .capabilities = {.read_only_inventory = true,
                           .mesh_to_lan_resources = true,
                           .apply_plan = true,
                           .lan_exit = false,
                           .smart_exit = false},
          .reported_at = now.UTC()};
}

std::vector<mesh::NetworkInventory> InventoryNetworks(const config::Config& cfg) {
  const std::vector<std::string> exported =
      MeshGatewayEnabledExportIDs(cfg.mesh.site_gateway.exported_networks);
  std::vector<mesh::NetworkInventory> networks;
  for (const config::NetworkConfig& network : cfg.networks) {
    // The role is compared and reported without surrounding blanks, so " opt " is listed as "opt".
    // Networks with other roles are left out of the inventory.
    const std::string_view role = base::TrimSpace(network.interface.role);
    if (role != "lan" && role != "opt") continue;
    // The binary search is valid only because the export ids come sorted by bytes, the order in
    // which std::string compares.
    networks.push_back(
        {.id = network.id,
         .role = std::string(role),
         .interface = network.interface.name,
         .cidr = network.cidr,
         .profile = network.profile,
         .exported = std::binary_search(exported.begin(), exported.end(), network.id),
         .dhcp_enabled = network.dhcp.enabled});
  }
  return networks;
}

// The inventory's networks of the normal configuration in force, kept with its views.
struct KeptInventoryNetworks {
  // These depend on the configuration alone, not on the time or the devices, which is why they can
  // be kept.
  std::vector<mesh::NetworkInventory> networks;
};

// The entries of the kept static-lease devices, encoded (empty for the others).
struct KeptInventoryDevices {
  // Position i must mean the same device here and in the listing. An empty text must never be
  // written, as it would leave a gap in the JSON array.
  std::vector<std::string> texts;  // by inventory position
};

mesh::DeviceInventory InventoryDevice(const Device& device) {
  // The identity fields start out empty, and they stay so for a device without an identity.
  mesh::DeviceInventory entry{.id = device.id,
                              .subject_id = device.subject_id,
                              .network_id = device.network_id,
                              .ip = device.ip,
                              .mac = device.mac,
                              .hostname = device.hostname,
                              .active = device.active,
                              .trust_level = MeshDeviceTrustLevel(device),
                              .identity_id = {},
                              .conflicted = false,
                              .conflicts = {},
                              .first_seen = InventoryTime(device.first_seen),
                              .last_seen = InventoryTime(device.last_seen)};
  if (device.identity) {
    entry.identity_id = device.identity->id;
    entry.conflicted = device.identity->conflicted;
    entry.conflicts = device.identity->conflicts;
  }
  return entry;
}

}  // namespace

// This builds everything afresh from plain values and uses nothing kept, so it also serves as the
// reference for what the service's answer must contain.
mesh::Inventory MeshGatewayInventoryFrom(const config::Config& cfg,
                                         const std::vector<Device>& devices, base::Time now) {
  mesh::Inventory inventory = InventoryWithoutDevices(cfg, now);
  inventory.networks = InventoryNetworks(cfg);
  inventory.devices.reserve(devices.size());
  for (const Device& device : devices) inventory.devices.push_back(InventoryDevice(device));
  return inventory;
}

namespace {

// Gives the same array as encoding each device's entry in turn, but pastes in the texts already
// encoded for kept devices.
void WriteInventoryDevices(json::Writer& w, const DeviceList& devices) {
  // An answer without a listing has no views to ask, and is written as an empty array rather than
  // null.
  if (devices.Listing() == nullptr) {
    w.BeginArray();
    w.EndArray();
    return;
  }
  const DeviceListing& listing = *devices.Listing();
  const ConfigViews& views = *listing.Views();
  // The function runs only when the views do not hold the texts yet. It encodes from the keepable
  // devices of the views, not from this listing, so the texts fit later listings on the same
  // views.
  const auto& kept = views.Get<KeptInventoryDevices>([&views] {
    KeptInventoryDevices out;
    const std::vector<const Device*> keepable = KeepableDevices(views);
    out.texts.resize(keepable.size());
    for (size_t i = 0; i < keepable.size(); ++i) {
      // Null positions are skipped but keep their place, so that the indexes stay aligned.
      if (keepable[i] != nullptr) out.texts[i] = json::Encode(InventoryDevice(*keepable[i]));
    }
    return out;
  });
  w.BeginArray();
  for (size_t i = 0; i < devices.size(); ++i) {
    if (listing.Kept(i)) {
      // The text goes in unchanged, which is right only while a kept device's entry is the same in
      // each listing. A new entry field that varies between listings would come out stale here.
      w.Raw(kept.texts[i]);
    } else {
      json::EncodeTo(w, InventoryDevice(devices[i]));
    }
  }
  w.EndArray();
}

// One field of the inventory's own list; the devices are the answer's.
template <typename M>
void WriteInventoryField(json::Writer& w, const MeshGatewayInventoryAnswer& answer,
                         const json::Field<mesh::Inventory, M>& field) {
  // The device list is recognised by its type, not its key. The answer's own inventory.devices is
  // not read, because the devices come from the listing.
  if constexpr (std::is_same_v<M, std::vector<mesh::DeviceInventory>>) {
    w.Key(field.key);
    WriteInventoryDevices(w, answer.devices);
  } else {
    const M& value = answer.inventory.*(field.member);
    // An empty value is left out under kOmitEmpty and written as null under the remaining policy,
    // while a kAlways field goes to its codec whatever it holds.
    if (field.policy != json::kAlways && json::Codec<M>::IsEmpty(value)) {
      if (field.policy == json::kOmitEmpty) return;
      w.Key(field.key);
      w.Null();
      return;
    }
    w.Key(field.key);
    json::Codec<M>::Write(w, value);
  }
}

void WriteInventoryAnswer(json::Writer& w, const MeshGatewayInventoryAnswer& answer) {
  w.BeginObject();
  // The comma fold visits the fields in the order of JsonFields, so the keys come in that order
  // and a field added there is written here too.
  std::apply([&](const auto&... field) { (WriteInventoryField(w, answer, field), ...); },
             mesh::Inventory::JsonFields());
  w.EndObject();
}

}  // namespace

mesh::Inventory MeshGatewayInventoryAnswer::Whole() const {
  // The entries are appended to this copy, so the list in `inventory` must still be empty, as
  // InventoryWithoutDevices leaves it.
  mesh::Inventory whole = inventory;
  whole.devices.reserve(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) whole.devices.push_back(InventoryDevice(devices[i]));
  return whole;
}

// Only references are held, so the core and the two areas must outlive this object.
Mesh::Mesh(Core& core, Configuration& configuration, Devices& devices)
    : core_(core),
      reads_(core.ConfigReads()),
      configuration_(configuration),
      devices_(devices),
      store_(core.Store()),
      deps_(core.Dependencies()),
      now_(core.Clock()) {}

std::expected<mesh::GatewayStatus, base::Error> Mesh::MeshGatewayStatus(
    const base::Context& ctx) const {
  auto views = reads_.ConfigViewsInForce(ctx);
  if (!views) return std::unexpected(views.error());
  const std::optional<store::ConfigRecord>& record = *(*views)->Record();
  // The stored document itself: the daemon's runtime overrides are not the coordinator's.
  const config::Config& cfg = (*views)->Normal();
  // Validation runs once for these views and its result stays with them, so repeated status
  // requests do not validate again. `views` must stay alive while the reference is used.
  const validate::Result& validation =
      (*views)
          ->Get<StoredValidation>([&cfg] { return StoredValidation{validate::Config(cfg)}; })
          .result;
  // This refers to the record's own string and stays empty when nothing is stored.
  std::optional<std::string_view> state;
  if (record) state = record->state;
  // The executor's mode and the time are read at each call, because they can change while the
  // configuration stays the same.
  return MeshGatewayStatusFrom(
      {.config = cfg,
       .validation = validation,
       .record_state = state,
       .executor_mode = deps_.executor->Mode(),
       .pending_live_apply = record && record->state == store::kConfigPendingConfirmation,
       .now = now_()});
}

std::expected<MeshGatewayInventoryAnswer, base::Error> Mesh::MeshGatewayInventory(
    const base::Context& ctx) {
  // The configuration is read before the devices are listed, so a failure here returns before any
  // sighting is recorded.
  auto views = reads_.ConfigViewsInForce(ctx);
  if (!views) return std::unexpected(views.error());
  const config::Config& cfg = (*views)->Normal();
  // A coordinator's read records the current sightings, as the API's device list does.
  Observation observed(deps_, ctx);
  auto listing = devices_.DeviceListingOf(observed, true);
  if (!listing) return std::unexpected(listing.error());
  MeshGatewayInventoryAnswer answer{.inventory = InventoryWithoutDevices(cfg, now_()),
                                    .devices = DeviceList(std::move(*listing))};
  const KeptInventoryNetworks& kept = (*views)->Get<KeptInventoryNetworks>(
      [&cfg] { return KeptInventoryNetworks{InventoryNetworks(cfg)}; });
  // Copied, because the kept list belongs to the views and the answer needs its own.
  answer.inventory.networks = kept.networks;
  return answer;
}

std::expected<config::Config, base::Error> Mesh::MeshGatewayPolicyCandidate(
    const base::Context& ctx, const mesh::DesiredPolicy& policy) const {
  // The candidate starts from the stored configuration, so its other settings stay as they are
  // when the policy is replaced.
  auto stored = reads_.GetConfig(ctx);
  if (!stored) return std::unexpected(stored.error());
  return MeshGatewayPolicyCandidateFromConfig(*stored->first, policy);
}

base::Status Mesh::AppendMeshGatewayAudit(const base::Context& ctx, std::string_view actor,
                                          std::string_view action, std::string_view summary) {
  // An actor made up of blanks counts as empty and gets the default name.
  std::string_view who = base::TrimSpace(actor);
  if (who.empty()) who = kMeshGatewayAuditActor;
  return store_.AppendAudit(ctx, who, action, NormalizeMutationReason(summary));
}

std::expected<ConfigReview, base::Error> Mesh::ReviewMeshGatewayPolicy(
    const base::Context& ctx, std::string_view actor, const mesh::DesiredPolicy& policy) {
  // Made from the policy as received, before any check, so the first record names the version even
  // of a policy that is then refused.
  const std::string summary = MeshGatewayPolicyAuditSummary(policy);
  if (auto audited = AppendMeshGatewayAudit(ctx, actor, "mesh.gateway.policy.received", summary);
      !audited) {
    return std::unexpected(audited.error());
  }
  // A failed "rejected" record does not hide why the policy was refused.
  auto candidate = MeshGatewayPolicyCandidate(ctx, policy);
  // The caller gets the candidate's own error, while the audit summary puts a short phrase in
  // front of it.
  if (!candidate) {
    (void)AppendMeshGatewayAudit(
        ctx, actor, "mesh.gateway.policy.rejected",
        MutationFailureAuditSummary("mesh gateway policy rejected", candidate.error()));
    return std::unexpected(candidate.error());
  }
  auto review = configuration_.CompileConfigReview(ctx, *candidate);
  if (!review) {
    (void)AppendMeshGatewayAudit(
        ctx, actor, "mesh.gateway.policy.rejected",
        MutationFailureAuditSummary("mesh gateway policy review failed", review.error()));
    return std::unexpected(review.error());
  }
  // An invalid configuration is not an error of the call: the review is returned with its
  // validation errors, and the caller has to look at `valid`.
  if (review->validation.valid) {
    for (std::string_view action :
         {"mesh.gateway.policy.validated", "mesh.gateway.policy.planned"}) {
      // If the second record fails, the first one stays written although the caller gets an error.
      if (auto audited = AppendMeshGatewayAudit(ctx, actor, action, summary); !audited) {
        return std::unexpected(audited.error());
      }
    }
  } else {
    (void)AppendMeshGatewayAudit(ctx, actor, "mesh.gateway.policy.rejected",
                                 JoinErrors(review->validation.errors));
  }
  // Moved only here, after the last use of the candidate. The caller thus gets the configuration
  // with the policy's hash filled in.
  review->config = std::move(*candidate);
  return review;
}

}  // namespace corvane::service

namespace corvane::json {

void Codec<service::MeshGatewayInventoryAnswer>::Write(
    Writer& w, const service::MeshGatewayInventoryAnswer& v) {
  service::WriteInventoryAnswer(w, v);
}

}  // namespace corvane::json
