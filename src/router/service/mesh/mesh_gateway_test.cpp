/*
 * Checks the gateway contract in two layers. The first tests call the pure functions on values
 * made by small helpers: a resource goes into a policy, the policy into a linked and normalised
 * configuration, and the result is compared with a hash computed separately. The later tests go
 * through the service on a real store, so they can also check audit records, the stored
 * configuration and recorded sightings. Those tests must call Build before they use the service,
 * and StoreConfirmed when they need more than the default configuration.
 */
#include "router/service/mesh/mesh_gateway.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "mesh/policy.h"
#include "router/apply/executor.h"
#include "router/service/config/config_apply_fixture_test.h"
#include "router/service/errors.h"
#include "router/service/mesh/mesh.h"
#include "router/store/config_record.h"
#include "router/store/records.h"
#include "router/validate/validate.h"
#include "testing/fake_device_readers.h"
#include "testing/mesh_gateway_config.h"

namespace corvane::service {
namespace {

// Meets the contract as it stands, with one allowed group and one mesh source, and lies in the
// exported network "lan". A test can therefore break a single field and know which rule answers.
mesh::LANResource NAS(bool enabled = true) {
  mesh::LANResource r;
  r.id = "nas";
  r.enabled = enabled;
  r.name = "NAS";
  r.network_id = "lan";
  r.host = "192.168.10.20";
  r.protocol = "tcp";
  r.ports = {"445"};
  r.allowed_group_ids = {"staff"};
  r.mesh_source_cidrs = {"100.64.0.0/10"};
  return r;
}

// The hash and the three identifiers stay empty, which the candidate checks accept. Tests that are
// about them fill them in.
mesh::DesiredPolicy Policy(int64_t version, std::vector<mesh::LANResource> resources) {
  mesh::DesiredPolicy p;
  p.contract_version = std::string(mesh::kContractVersion);
  p.policy_hash_algorithm = std::string(mesh::kPolicyHashAlgorithm);
  p.desired_policy_version = version;
  p.resources = std::move(resources);
  return p;
}

// Uses the same PolicyHash as the tested code, so the tests show that the hash is carried and
// compared correctly, not that its value is right. A failure is reported and gives "", since
// ASSERT cannot be used in a function that returns a value.
std::string Hash(const mesh::DesiredPolicy& p) {
  auto hash = mesh::PolicyHash(p);
  EXPECT_TRUE(hash.has_value());
  return hash.value_or("");
}

// The linked configuration carrying `policy` (its hash filled in when `hashed`).
config::Config WithPolicy(mesh::DesiredPolicy policy, bool hashed = true) {
  config::Config cfg = testing::LinkedMeshGatewayConfig();
  // With `hashed` false the section keeps an empty hash. Such a policy can never count as applied,
  // but the status still computes a hash to show.
  if (hashed) policy.policy_hash = Hash(policy);
  cfg.mesh.site_gateway.policy = MeshGatewayPolicyConfigFromDesired(policy);
  // The status functions expect a normalised configuration. The healthy rows also rely on the hash
  // taken above still fitting after this step.
  return config::Normalize(cfg);
}

TEST(MeshGatewayStatusFrom, DecisionTableRowByRow) {
  // Version 7 with one enabled resource, shared by most rows, so that their results differ only
  // through the other inputs.
  const mesh::DesiredPolicy staged = Policy(7, {NAS()});
  struct Case {
    const char* name;
    config::Config cfg;
    std::optional<std::string> state;  // none: nothing stored
    std::string mode;
    bool pending;
    std::function<void(validate::Result&)> validation;  // after the real validation
    std::string status, enforcement;
  };
  // Leaves the real validation result as it is.
  auto none = [](validate::Result&) {};
  // A fresh Result counts as valid. The "unlinked" row needs that, because an invalid
  // configuration is reported as rejected before the link is looked at.
  auto unlinked_but_valid = [](validate::Result& v) { v = validate::Result{}; };
  // Starting from a fresh Result leaves exactly these two messages, so last_error can be compared
  // in full.
  auto invalid = [](validate::Result& v) {
    v = validate::Result{};
    v.AddErrorMessage("first problem");
    v.AddErrorMessage("second problem");
  };
  config::Config unlinked = testing::LinkedMeshGatewayConfig();
  // One missing part of the link is enough. The other two stay set.
  unlinked.mesh.site_gateway.linked_peer_id.clear();
  // Carries the same policy that is live in another row, so only the emergency switch stands
  // between it and "healthy".
  config::Config emergency = WithPolicy(staged);
  emergency.mesh.site_gateway.emergency_disabled = true;
  // Also a policy that would otherwise be live, which shows that the datapath check itself refuses
  // a disabled gateway.
  config::Config off = WithPolicy(staged);
  off.mesh.site_gateway.enabled = false;
  const std::string linux(apply::kModeLinux), dry(apply::kModeDryRun);
  const std::string confirmed(store::kConfigConfirmed), reconciled(store::kConfigReconciled);
  // Neighbouring rows often differ in one input. The same policy is staged in dry-run mode, staged
  // under Linux while the record is only initialized, and healthy once the record is confirmed or
  // reconciled. The row where pending wins over rejected passes a confirmed state together with
  // the pending flag, so the flag alone must decide.
  const std::vector<Case> cases = {
      {"no mesh section", config::Normalize(config::Default()), std::nullopt, linux, false, none,
       "disabled", "disabled"},
      {"disabled, whatever its policy", off, confirmed, linux, false, none, "disabled", "disabled"},
      {"linked without a policy", testing::LinkedMeshGatewayConfig(), confirmed, dry, false, none,
       "ready", "fail_closed"},
      {"a policy in dry-run mode", WithPolicy(staged), confirmed, dry, false, none, "staged",
       "staged_fail_closed"},
      {"a policy never confirmed", WithPolicy(staged), std::string(store::kConfigInitialized),
       linux, false, none, "staged", "staged_fail_closed"},
      {"the policy live", WithPolicy(staged), confirmed, linux, false, none, "ready", "healthy"},
      {"the policy live and reconciled", WithPolicy(staged), reconciled, linux, false, none,
       "ready", "healthy"},
      {"a version without resources", WithPolicy(Policy(3, {})), confirmed, dry, false, none,
       "staged", "staged_fail_closed"},
      {"pending confirmation", WithPolicy(staged), std::string(store::kConfigPendingConfirmation),
       linux, true, none, "rollback_pending", "fail_closed"},
      {"pending confirmation wins over rejected", WithPolicy(staged), confirmed, linux, true,
       invalid, "rollback_pending", "fail_closed"},
      {"emergency switch", emergency, confirmed, linux, false, none, "emergency_disabled",
       "fail_closed"},
      {"rejected, even when also unlinked", unlinked, confirmed, linux, false, invalid, "rejected",
       "fail_closed"},
      {"unlinked", unlinked, confirmed, linux, false, unlinked_but_valid, "unlinked",
       "fail_closed"},
  };
  // The offset of +01:00 is deliberate: the check of OffsetSeconds below would prove nothing if
  // the time were already in UTC.
  const base::Time now = *base::ParseRFC3339("2026-01-31T13:00:00+01:00");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The real validation runs for each row, even where its result is then replaced.
    validate::Result validation = validate::Config(c.cfg);
    c.validation(validation);
    const mesh::GatewayStatus got = MeshGatewayStatusFrom({.config = c.cfg,
                                                           .validation = validation,
                                                           .record_state = c.state,
                                                           .executor_mode = c.mode,
                                                           .pending_live_apply = c.pending,
                                                           .now = now});
    // Any other message means that the row's configuration does not pass the real validation. The
    // row would then be testing "rejected" instead of what its name says, so the message is shown
    // as a failure.
    for (const std::string& e : validation.errors) {
      if (e != "first problem" && e != "second problem") ADD_FAILURE() << e;
    }
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.enforcement, c.enforcement);
    EXPECT_TRUE(got.fail_closed);
    EXPECT_EQ(got.contract_version, "site-gateway.v1");
    EXPECT_EQ(got.pending_live_apply, c.pending);
    EXPECT_EQ(got.reported_at.OffsetSeconds(), 0);
    // Both messages appear joined by "; ", and in other states last_error must be empty.
    EXPECT_EQ(got.last_error, c.status == "rejected" ? "first problem; second problem" : "");
    const bool healthy = c.enforcement == "healthy";
    for (const mesh::AppliedResourceStatus& r : got.resources) {
      EXPECT_EQ(r.status, healthy ? "active" : "staged_fail_closed");
    }
    // The fixed 7 works because both healthy rows carry the `staged` policy.
    EXPECT_EQ(got.applied_policy_version, healthy ? 7 : 0);
    EXPECT_EQ(got.applied_policy_hash, healthy ? Hash(staged) : "");
    // Expects 7 or 3 in the staged rows, depending on the policy, and 0 elsewhere, the healthy
    // rows included.
    EXPECT_EQ(got.staged_policy_version,
              c.status == "staged" ? c.cfg.mesh.site_gateway.policy.desired_policy_version : 0);
  }
}

TEST(MeshGatewayStatusFrom, CopiesTheSectionAndListsEnabledResources) {
  mesh::DesiredPolicy policy = Policy(7, {NAS(), NAS(false)});
  // Both resources come from NAS and would otherwise share the id "nas".
  policy.resources[1].id = "printer";
  config::Config cfg = WithPolicy(policy, false);  // no stored hash: the status computes it
  const validate::Result validation = validate::Config(cfg);
  // Linux mode is not enough here: there is no record and no stored hash, and either one keeps the
  // policy from counting as applied.
  const mesh::GatewayStatus got = MeshGatewayStatusFrom({.config = cfg,
                                                         .validation = validation,
                                                         .record_state = std::nullopt,
                                                         .executor_mode = apply::kModeLinux,
                                                         .pending_live_apply = false,
                                                         .now = base::Time::Now()});
  EXPECT_EQ(got.status, "staged");
  EXPECT_EQ(got.coordinator_url, "https://coordinator.example.net");
  EXPECT_EQ(got.router_gateway_id, "gw-1");
  EXPECT_EQ(got.mesh_interface, "wg-mesh");
  EXPECT_EQ(got.received_policy_version, 7);
  // The status computed this from the configuration, so turning the policy into a section and
  // normalising it must keep everything the hash covers.
  EXPECT_EQ(got.policy_hash, Hash(policy));
  EXPECT_EQ(got.exported_networks, (std::vector<std::string>{"lan"}));
  // The disabled "printer" is missing. ASSERT is used because the next check reads the first
  // element.
  ASSERT_EQ(got.resources.size(), 1U);
  EXPECT_EQ(got.resources[0], (mesh::AppliedResourceStatus{.id = "nas",
                                                           .network_id = "lan",
                                                           .host = "192.168.10.20",
                                                           .device_id = "",
                                                           .protocol = "tcp",
                                                           .ports = {"445"},
                                                           .status = "staged_fail_closed"}));
}

TEST(MeshGatewayEnabledExportIDs, EnabledNamedUniqueSorted) {
  // " lan" and "lan" become one id after trimming, "guest" is disabled and the blank id names
  // nothing. "iot" comes before "lan" through sorting, not because of its place in the input.
  EXPECT_EQ(
      MeshGatewayEnabledExportIDs({{.network_id = " lan", .enabled = true, .description = ""},
                                   {.network_id = "iot", .enabled = true, .description = ""},
                                   {.network_id = "lan", .enabled = true, .description = ""},
                                   {.network_id = "guest", .enabled = false, .description = ""},
                                   {.network_id = " ", .enabled = true, .description = ""}}),
      (std::vector<std::string>{"iot", "lan"}));
}

TEST(MeshGatewayPolicyCandidateFromConfig, ContractHashAndIdentityRefusals) {
  struct Case {
    const char* name;
    // Applied to a fresh policy that would be accepted, so each refusal comes from this change or
    // from the router's configuration.
    std::function<void(mesh::DesiredPolicy&)> change;
    std::function<void(config::Config&)> router;  // the stored configuration
    std::string error;                            // "" when accepted
  };
  auto keep = [](config::Config&) {};
  auto same = [](mesh::DesiredPolicy&) {};
  // The rows also fix how values are compared. The contract version and the identifiers are
  // matched by letter case, so "GW-1" is not "gw-1", while a hash may be in upper case. Blanks are
  // trimmed first: an algorithm of " " is reported as missing rather than unsupported, and a group
  // of " " counts as no group. An empty gateway section names no one, so there "gw-9" is accepted.
  const std::vector<Case> cases = {
      {"another contract", [](mesh::DesiredPolicy& p) { p.contract_version = "Site-Gateway.v1"; },
       keep,
       R"(invalid router config: unsupported mesh gateway policy contract "Site-Gateway.v1")"},
      {"no hash algorithm", [](mesh::DesiredPolicy& p) { p.policy_hash_algorithm = " "; }, keep,
       "invalid router config: mesh gateway policy_hash_algorithm is required"},
      {"another hash algorithm", [](mesh::DesiredPolicy& p) { p.policy_hash_algorithm = "sha1"; },
       keep, R"(invalid router config: unsupported mesh gateway policy hash algorithm "sha1")"},
      {"an enabled resource without groups",
       [](mesh::DesiredPolicy& p) { p.resources[0].allowed_group_ids = {" "}; }, keep,
       R"(invalid router config: enabled mesh gateway resource "nas" requires at least one allowed_group_id)"},
      {"an enabled resource without mesh sources",
       [](mesh::DesiredPolicy& p) { p.resources[0].mesh_source_cidrs.clear(); }, keep,
       R"(invalid router config: enabled mesh gateway resource "nas" requires at least one mesh_source_cidr)"},
      {"a disabled resource without either",
       [](mesh::DesiredPolicy& p) {
         // The rules on groups and sources apply to enabled resources only.
         p.resources[0].enabled = false;
         p.resources[0].allowed_group_ids.clear();
         p.resources[0].mesh_source_cidrs.clear();
       },
       keep, ""},
      {"the hash in upper case",
       [](mesh::DesiredPolicy& p) {
         // The hash is computed while the field is still empty and must match once it is filled,
         // so the field cannot count towards its own hash.
         p.policy_hash = Hash(p);
         for (char& ch : p.policy_hash) ch = static_cast<char>(std::toupper(ch));
       },
       keep, ""},
      {"a wrong hash", [](mesh::DesiredPolicy& p) { p.policy_hash = std::string(64, 'a'); }, keep,
       "invalid router config: mesh gateway policy hash mismatch"},
      {"another coordinator", [](mesh::DesiredPolicy& p) { p.coordinator_id = "coord-2"; }, keep,
       "invalid router config: policy coordinator_id does not match linked Router Gateway"},
      {"another router gateway", [](mesh::DesiredPolicy& p) { p.router_gateway_id = "GW-1"; }, keep,
       "invalid router config: policy router_gateway_id does not match linked Router Gateway"},
      {"another peer", [](mesh::DesiredPolicy& p) { p.linked_peer_id = "peer-2"; }, keep,
       "invalid router config: policy linked_peer_id does not match linked Router Gateway"},
      {"the linked identifiers, blanks around them",
       [](mesh::DesiredPolicy& p) {
         // The blanks are removed before the exact comparison with "coord-1".
         p.coordinator_id = " coord-1 ";
         p.router_gateway_id = "gw-1";
         p.linked_peer_id = "peer-1";
       },
       keep, ""},
      {"a router not linked yet accepts any identifiers",
       [](mesh::DesiredPolicy& p) { p.router_gateway_id = "gw-9"; },
       [](config::Config& c) { c.mesh.site_gateway = {}; }, ""},
      {"a policy naming no one", same, keep, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each turn, because the change alters it.
    mesh::DesiredPolicy policy = Policy(7, {NAS()});
    c.change(policy);
    config::Config router = testing::LinkedMeshGatewayConfig();
    c.router(router);
    auto got = MeshGatewayPolicyCandidateFromConfig(router, policy);
    // An empty text marks a row that must be accepted. The version shows that the new policy
    // really reached the candidate.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->mesh.site_gateway.policy.desired_policy_version, 7);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Both the kind of error and its text are checked. The kind is what code can test for, while
    // the exact text tells which of the rules refused the policy.
    EXPECT_TRUE(base::Is(got.error(), kErrInvalidConfig));
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(MeshGatewayPolicyCandidateFromConfig, ReplacesOnlyThePolicySection) {
  mesh::DesiredPolicy policy = Policy(7, {NAS()});
  policy.coordinator_id = "coord-1";
  // The blanks here and the upper-case protocol below are not in normal form, so the checks can
  // tell whether the candidate was normalised.
  policy.generated_at = " 2026-01-31T12:00:00Z ";
  policy.resources[0].protocol = " TCP ";
  config::Config router = testing::LinkedMeshGatewayConfig();
  // Lies in the gateway section but outside its policy, so it must survive the replacement.
  router.mesh.site_gateway.credentials.token_id = "tok-1";
  auto got = MeshGatewayPolicyCandidateFromConfig(router, policy);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const config::MeshSiteGatewayConfig& g = got->mesh.site_gateway;
  // `policy` still holds " TCP " and the blanks, so the equality also shows that the hash is the
  // same before and after normalising.
  EXPECT_EQ(g.policy.policy_hash, Hash(policy));
  EXPECT_EQ(g.policy.policy_hash.size(), 64U);
  EXPECT_EQ(g.policy.generated_at, "2026-01-31T12:00:00Z");
  EXPECT_EQ(g.policy.resources.at(0).protocol, "tcp");
  // The rest of the section as configured.
  config::MeshSiteGatewayConfig rest = g;
  // Clears the one part that may differ, so a single comparison covers the remaining fields of the
  // section. This works because the starting configuration has no policy of its own.
  rest.policy = {};
  // The candidate comes out normalised, so the expected value must be normalised as well.
  config::MeshSiteGatewayConfig want = config::Normalize(router).mesh.site_gateway;
  EXPECT_EQ(rest, want);
  EXPECT_EQ(got->networks, config::Normalize(router).networks);
}

TEST(MeshGatewayPolicyAuditSummary, NamesTheVersion) {
  // Version 0 stands for a policy without a version, so the summary names no number.
  EXPECT_EQ(MeshGatewayPolicyAuditSummary(Policy(0, {})), "mesh gateway policy received");
  EXPECT_EQ(MeshGatewayPolicyAuditSummary(Policy(7, {})), "mesh gateway policy version 7");
}

// Has neither an identity nor a static lease, so without additions its trust level is "observed"
// or "stale", depending on `active`.
Device InventoryDevice(std::string id, bool active) {
  Device d;
  d.id = std::move(id);
  d.active = active;
  return d;
}

TEST(MeshGatewayInventoryFrom, NetworksAndDeviceTrustLevels) {
  config::Config cfg = testing::LinkedMeshGatewayConfig();
  cfg.networks.at(0).dhcp.enabled = true;
  config::NetworkConfig opt;
  opt.id = "iot";
  opt.interface.name = "eth2";
  // The blanks must not keep the network out of the inventory, and must not appear in the reported
  // role.
  opt.interface.role = " opt ";
  opt.cidr = "10.40.0.0/24";
  opt.profile = "iot";
  config::NetworkConfig other;
  other.id = "dmz";
  // Neither "lan" nor "opt", so this third network has to be missing from the result.
  other.interface.role = "dmz";
  cfg.networks.push_back(opt);
  cfg.networks.push_back(other);

  DeviceIdentitySummary trusted{.id = "tv",
                                .subject_id = "identity:tv",
                                .name = "TV",
                                .state = "matched",
                                .confidence = "trusted",
                                .policy_eligible = true,
                                .conflicted = false,
                                .conflicts = {}};
  DeviceIdentitySummary conflicted = trusted;
  // The copy stays eligible and trusted, so only the order of the tests makes it "conflicted".
  conflicted.conflicted = true;
  conflicted.conflicts = {"mac claimed twice"};
  DeviceIdentitySummary observed = trusted;
  // Still eligible, but the confidence is not "trusted", so this identity alone does not give
  // trust.
  observed.confidence = "observed";
  struct Case {
    const char* name;
    Device device;
    std::string trust;
  };
  std::vector<Case> cases = {
      {"conflicted wins over trusted", InventoryDevice("a", true), "conflicted"},
      {"trusted", InventoryDevice("b", false), "trusted"},
      {"eligible but only observed, with a static lease", InventoryDevice("c", true),
       "static_lease"},
      {"active", InventoryDevice("d", true), "observed"},
      {"neither", InventoryDevice("e", false), "stale"},
  };
  // The helper sets only the id and the activity, so identities and the lease are added by
  // position. The order of the cases must fit these indexes.
  cases[0].device.identity = conflicted;
  cases[1].device.identity = trusted;
  cases[2].device.identity = observed;
  // An otherwise empty lease will do, since only its presence counts. The device is active too, so
  // "static_lease" must win over "observed".
  cases[2].device.static_lease =
      config::StaticLease{.id = "l", .mac = "", .ip = "", .hostname = ""};
  // Has an offset and a fraction of a second, so the expected 08:00:00Z shows both the shift to
  // UTC and the dropped fraction.
  cases[1].device.first_seen = *base::ParseRFC3339("2026-01-01T09:00:00.75+01:00");
  std::vector<Device> devices;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MeshDeviceTrustLevel(c.device), c.trust);
    devices.push_back(c.device);
  }

  const mesh::Inventory got = MeshGatewayInventoryFrom(cfg, devices, base::Time::Now());
  EXPECT_EQ(got.contract_version, "site-gateway.v1");
  EXPECT_EQ(got.router_gateway_id, "gw-1");
  EXPECT_EQ(got.linked_peer_id, "peer-1");
  // The value depends on the build, so the test only asks that there is one.
  EXPECT_FALSE(got.display_version.empty());
  EXPECT_EQ(got.capabilities, (mesh::GatewayCapabilities{.read_only_inventory = true,
                                                         .mesh_to_lan_resources = true,
                                                         .apply_plan = true,
                                                         .lan_exit = false,
                                                         .smart_exit = false}));
  // Two of the three networks remain, as "dmz" is left out.
  ASSERT_EQ(got.networks.size(), 2U);
  EXPECT_EQ(got.networks[0], (mesh::NetworkInventory{.id = "lan",
                                                     .role = "lan",
                                                     .interface = "eth1",
                                                     .cidr = "192.168.10.0/24",
                                                     .profile = "",
                                                     .exported = true,
                                                     .dhcp_enabled = true}));
  EXPECT_EQ(got.networks[1].role, "opt");
  // "iot" is listed although it is not among the enabled exports: the inventory shows what could
  // be exported, not only what is.
  EXPECT_FALSE(got.networks[1].exported);
  ASSERT_EQ(got.devices.size(), 5U);
  EXPECT_EQ(got.devices[0].identity_id, "tv");
  EXPECT_TRUE(got.devices[0].conflicted);
  EXPECT_EQ(got.devices[0].conflicts, (std::vector<std::string>{"mac claimed twice"}));
  EXPECT_EQ(got.devices[1].first_seen, "2026-01-01T08:00:00Z");
  // An unset time is an empty string, not a zero date.
  EXPECT_EQ(got.devices[1].last_seen, "");
  // The fourth device has no identity, so its identity fields keep their empty values.
  EXPECT_EQ(got.devices[3].identity_id, "");
}

// ---- through the service, on the real store ----

class MeshGatewayService : public ConfigApplyTest {
 protected:
  std::vector<std::string> AuditLines() {
    std::vector<std::string> lines;
    for (const store::AuditRecord& a : Audits()) {
      // Keeps only the gateway's own records, since other operations may write to the same audit
      // log.
      if (a.action.starts_with("mesh."))
        lines.push_back(a.actor + " " + a.action + ": " + a.summary);
    }
    // The records arrive newest first. The braces call the constructor for a range, because the
    // iterators do not convert to strings.
    return {lines.rbegin(), lines.rend()};  // oldest first
  }
};

// Whether the live configuration carries the policy depends on the executor and the record.
TEST_F(MeshGatewayService, StatusOfTheStoredConfiguration) {
  // Carries a fitting hash, so under Linux with a confirmed record it satisfies each check of the
  // datapath.
  const config::Config live = WithPolicy(Policy(7, {NAS()}));
  Build(apply::kModeLinux);
  auto status = service_->mesh().MeshGatewayStatus(ctx_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->status, "disabled");  // nothing stored: the default

  StoreConfirmed(live);
  status = service_->mesh().MeshGatewayStatus(ctx_);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(status->status, "ready");
  EXPECT_EQ(status->enforcement, "healthy");
  EXPECT_EQ(status->applied_policy_version, 7);

  config::Config changed = live;
  changed.mesh.site_gateway.policy.resources[0].ports = {"139"};  // the stored hash no longer fits
  // Confirmed again under Linux, so the hash is the only thing that can turn "ready" into
  // "staged".
  StoreConfirmed(changed);
  EXPECT_EQ(service_->mesh().MeshGatewayStatus(ctx_)->status, "staged");

  // Puts back the policy that fits its hash, so the pending record is the only difference from the
  // healthy state.
  StoreConfirmed(live);
  BeginPending(live, std::chrono::seconds(120));
  status = service_->mesh().MeshGatewayStatus(ctx_);
  EXPECT_EQ(status->status, "rollback_pending");
  EXPECT_TRUE(status->pending_live_apply);

  // Starts again on another store with a dry-run executor. The same confirmed configuration is
  // then only staged, since its policy is not on the host.
  OpenStore("dry");
  Build(apply::kModeDryRun);
  StoreConfirmed(live);
  EXPECT_EQ(service_->mesh().MeshGatewayStatus(ctx_)->status, "staged");
}

TEST_F(MeshGatewayService, InventoryRecordsTheSightings) {
  testing::FakeLeaseReader leases;
  leases.answer.value = {{.expires_at = {},
                          .mac = "aa:bb:cc:00:00:20",
                          .ip = "192.168.10.20",
                          .hostname = "nas",
                          .client_id = {},
                          .active = true}};
  ServiceRuntime runtime;
  // The runtime holds only a pointer, so the reader has to live as long as the service uses it.
  runtime.dhcp_leases = &leases;
  Build(apply::kModeDryRun, {}, runtime);
  StoreConfirmed(testing::LinkedMeshGatewayConfig());
  auto answer = service_->mesh().MeshGatewayInventory(ctx_);
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  const mesh::Inventory inventory = answer->Whole();
  ASSERT_EQ(inventory.devices.size(), 1U);
  // An active lease without an identity or a static lease gives the weakest level an active device
  // can have.
  EXPECT_EQ(inventory.devices[0].trust_level, "observed");
  EXPECT_EQ(inventory.devices[0].network_id, "lan");
  // The answer writes its fields and devices with its own code, so its text is compared with the
  // plain encoding of the whole inventory. A difference in key order or in the handling of empty
  // fields would show here.
  EXPECT_EQ(json::Encode(*answer), json::Encode(inventory));
  // The test itself has recorded no sighting, so this one must come from the inventory request.
  auto seen = store_->ListDeviceObservations(ctx_);
  ASSERT_TRUE(seen.has_value());
  ASSERT_EQ(seen->size(), 1U);
  EXPECT_EQ((*seen)[0].mac, "aa:bb:cc:00:00:20");
}

TEST_F(MeshGatewayService, ReviewAuditsEachStage) {
  Build(apply::kModeDryRun);
  StoreConfirmed(testing::LinkedMeshGatewayConfig());

  // The blanks around the actor must not appear in the records.
  auto review = service_->mesh().ReviewMeshGatewayPolicy(ctx_, " coordinator ", Policy(7, {NAS()}));
  ASSERT_TRUE(review.has_value()) << review.error().Text();
  EXPECT_TRUE(review->validation.valid);
  EXPECT_FALSE(review->plan.steps.empty());
  // The policy was sent without a hash, so this one was filled in while the candidate was built.
  EXPECT_EQ(review->config.mesh.site_gateway.policy.policy_hash, Hash(Policy(7, {NAS()})));
  EXPECT_TRUE(review->base.present);
  // The order matters as well: each stage is recorded after the one before it has succeeded.
  EXPECT_EQ(AuditLines(),
            (std::vector<std::string>{
                "coordinator mesh.gateway.policy.received: mesh gateway policy version 7",
                "coordinator mesh.gateway.policy.validated: mesh gateway policy version 7",
                "coordinator mesh.gateway.policy.planned: mesh gateway policy version 7"}));
  EXPECT_EQ(Record().config,
            config::Normalize(testing::LinkedMeshGatewayConfig()));  // nothing stored

  // Refused by the contract: received, then rejected with the error, which is returned.
  OpenStore("contract");
  Build(apply::kModeDryRun);
  StoreConfirmed(testing::LinkedMeshGatewayConfig());
  // Version 0 and the empty actor below bring out both defaults in one record: the summary without
  // a number and the name "mesh-gateway".
  mesh::DesiredPolicy wrong = Policy(0, {NAS()});
  // The router is linked as "gw-1", so the identity rule refuses the policy before any
  // configuration is reviewed.
  wrong.router_gateway_id = "gw-9";
  review = service_->mesh().ReviewMeshGatewayPolicy(ctx_, "", wrong);
  ASSERT_FALSE(review.has_value());
  EXPECT_TRUE(base::Is(review.error(), kErrInvalidConfig));
  EXPECT_EQ(AuditLines(),
            (std::vector<std::string>{
                "mesh-gateway mesh.gateway.policy.received: mesh gateway policy received",
                "mesh-gateway mesh.gateway.policy.rejected: mesh gateway policy rejected: invalid "
                "router config: policy router_gateway_id does not match linked Router Gateway"}));

  // Valid as a policy, not as a configuration: rejected with the validation, no error.
  OpenStore("invalid");
  Build(apply::kModeDryRun);
  config::Config unexported = testing::LinkedMeshGatewayConfig();
  // The contract's own rules do not look at exports, so the candidate is accepted and the fault is
  // found only when the configuration is validated.
  unexported.mesh.site_gateway.exported_networks.clear();
  StoreConfirmed(unexported);
  review = service_->mesh().ReviewMeshGatewayPolicy(ctx_, "coordinator", Policy(7, {NAS()}));
  // The call succeeds although the policy is rejected. The refusal is in the validation, not in an
  // error.
  ASSERT_TRUE(review.has_value()) << review.error().Text();
  EXPECT_FALSE(review->validation.valid);
  const std::vector<std::string> lines = AuditLines();
  // Only "received" and "rejected": an invalid configuration must not be recorded as validated or
  // planned.
  ASSERT_EQ(lines.size(), 2U);
  // A result of 0 means that the line starts with this text. The rest of the line is left open, as
  // further validation messages may follow.
  EXPECT_EQ(lines[1].rfind(
                "coordinator mesh.gateway.policy.rejected: mesh.site_gateway.policy.resources[0]"
                ".network_id must be explicitly enabled",
                0),
            0U)
      << lines[1];
}

TEST_F(MeshGatewayService, AFailedFirstAuditEndsTheReview) {
  Build(apply::kModeDryRun);
  StoreConfirmed(testing::LinkedMeshGatewayConfig());
  // Makes audit writes fail. It is set after the configuration has been stored, so that only the
  // review runs into it.
  Sql(std::string(kRefuseAuditTrigger));
  auto review = service_->mesh().ReviewMeshGatewayPolicy(ctx_, "coordinator", Policy(7, {NAS()}));
  ASSERT_FALSE(review.has_value());
  // The store's own message must reach the caller.
  EXPECT_NE(review.error().Text().find("audit refused"), std::string::npos)
      << review.error().Text();
  // The review stopped at its first record, so no later stage has left one either.
  EXPECT_TRUE(AuditLines().empty());
}

}  // namespace
}  // namespace corvane::service
