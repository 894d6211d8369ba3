// The configuration area (config/): the apply road of the configuration (preparation,
// validation, review, apply, the confirmation decision), the road of every single-object
// change, and the runtime-state apply the refreshes commit through; records in
// config/prepare.h, config/config_apply.h and config/mutation_helpers.h.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "router/service/core/planner.h"
#include "router/service/core/runtime.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
}  // namespace corvane::store
namespace corvane::validate {
struct Result;
}  // namespace corvane::validate
namespace corvane::compile {
struct ApplyPlan;
}  // namespace corvane::compile

namespace corvane::service {

class Core;
class ConfigReads;
class RuntimeForm;
class ExecutionTelemetry;
class Memory;
class Storage;
class Safety;
class Lifecycle;
class ConfigInForce;
struct ServiceDependencies;
struct ApplyResult;
struct Device;
enum class InputForm : std::uint8_t;
struct ConfigPreparation;
struct PreparedConfig;
struct ConfigReviewBase;
struct ConfigReview;
struct ApplyPrecondition;
struct MutationBase;
struct ApplyRunInputs;
struct ApplyOutcome;
struct RuleSourceRefreshOutcome;
struct ConfigEdit;

// Every operation may be called from many tasks at once; those that change the stored
// configuration take the core's configuration lock for their read-modify-write and hold it
// across the plan's execution.
class Configuration {
 public:
  Configuration(Core& core, Memory& memory, Storage& room, Safety& safety, Lifecycle& lifecycle);
  Configuration(const Configuration&) = delete;
  Configuration& operator=(const Configuration&) = delete;

  // The validation of the prepared configuration, with the preparation's warnings after
  // its own. Takes no lock and reads no store.
  [[nodiscard]] validate::Result ValidateConfig(const base::Context& ctx,
                                                const config::Config& cfg);
  // ValidateConfig of a document config::Normalize has just given (and nothing changed
  // since that normalising would change), which is not normalised again: the same result.
  // Taken by value: a caller done with its document moves it in, and no copy is made.
  [[nodiscard]] validate::Result ValidateNormalizedConfig(const base::Context& ctx,
                                                          config::Config normal);
  // Prepares and validates `cfg`, then under mu_ checks the transition from the stored
  // configuration and compiles the plan against it (in both executor modes). An invalid
  // configuration or transition and a plan that does not compile are answers (the
  // validation invalid; "compile apply plan: ..." last among its errors), not errors; only
  // a store error is. Never refreshes rule sources, runs the safety gate or refuses a
  // pending live apply.
  [[nodiscard]] std::expected<ConfigReview, base::Error> CompileConfigReview(
      const base::Context& ctx, const config::Config& cfg);
  // CompileConfigReview of a document config::Normalize has just given, as for
  // ValidateNormalizedConfig: the same review without normalising it again.
  [[nodiscard]] std::expected<ConfigReview, base::Error> CompileNormalizedConfigReview(
      const base::Context& ctx, const config::Config& normal);
  // The same, taking the document over instead of copying it.
  [[nodiscard]] std::expected<ConfigReview, base::Error> CompileNormalizedConfigReview(
      const base::Context& ctx, config::Config&& normal);
  // Applies `cfg` if the stored record is still the one `base` describes (kErrConfigChanged
  // otherwise, before planning). The reason is sanitised; the action trimmed, empty
  // meaning "config.apply". Errors: kErrInvalidConfig (result with the validation),
  // kErrPendingLiveApply (with the pending confirmation), kErrUnsafeLiveApply, a failed
  // execution ("network apply failed: ...") or commit ("commit after network apply
  // failed: ..."); in Linux mode a change of a live configuration waits for confirmation.
  // `cfg` is prepared in place: a caller that needs it no more moves it in.
  [[nodiscard]] ApplyOutcome ApplyReviewedConfigWithAudit(
      const base::Context& ctx, const ConfigReviewBase& base, config::Config cfg,
      std::string_view actor, std::string_view reason, std::string_view action);
  // Commits `cfg`, whose change is runtime state the system keeps itself (feed and rule
  // statuses), over the live configuration read at `expected_updated_at`: kErrConfigChanged
  // when the record moved on, kErrPendingLiveApply while a live apply awaits confirmation,
  // kErrInvalidConfig when nothing live is stored. Never snapshots, never goes pending and
  // keeps the stored state; its plan leaves out a WireGuard, VRRP or flow-export step that
  // the host already runs as planned (lifecycle/steps_in_force.h). Takes mu_ for its whole
  // run.
  [[nodiscard]] ApplyOutcome ApplyRuntimeStateConfigIfUnchanged(
      const base::Context& ctx, base::Time expected_updated_at, std::string_view actor,
      const config::Config& cfg, std::string_view action, std::string_view summary);
  // The road of every single-object change (mutation_helpers.cpp): the stored
  // configuration normalised with its revision (the default and "nothing stored" when
  // none is), `edit` on a copy, then ApplyConfigMutation of the edited copy with the edit's
  // text as reason and audit summary. A refusal of the edit is the answer as it is; every
  // refusal of the apply (kErrInvalidConfig with the validation, kErrConfigChanged when the
  // stored revision moved on, ...) comes back with its result, nothing stored.
  [[nodiscard]] ApplyOutcome ApplyConfigEdit(
      const base::Context& ctx, std::string_view actor, std::string_view action,
      const std::function<std::expected<ConfigEdit, ApplyOutcome>(config::Config)>& edit);

 private:
  friend class ConfigApplyTestPeer;
  friend class ServiceTestPeer;
  friend class ReconcileTestPeer;
  // `cfg` through RuntimeConfig (RuntimeConfigOfNormal for InputForm::kNormal), then the
  // DNS device-policy and dynamic-alias materialisation; their warnings in that order. The
  // result is normal: each materialisation keeps a normal document normal, and validation
  // and the transition check rely on it. Never fails; takes no lock.
  [[nodiscard]] ConfigPreparation PrepareConfigForValidation(const base::Context& ctx,
                                                             config::Config cfg, InputForm form);
  // firewall_objects_prepare.cpp: each takes a normal document and writes the
  // resolved values, statuses, errors and times of its objects into it.
  [[nodiscard]] ConfigPreparation MaterializeDNSDevicePolicies(const base::Context& ctx,
                                                               config::Config cfg);
  [[nodiscard]] ConfigPreparation MaterializeFirewallDynamicAliases(const base::Context& ctx,
                                                                    config::Config cfg);
  // firewall_objects_prepare.cpp: the devices identity resolution needs, from `cfg`'s
  // static leases, the stored sightings, the lease report and the neighbours, without
  // recording sightings; a source that fails adds a warning and nothing else.
  [[nodiscard]] std::pair<std::vector<Device>, std::vector<std::string>>
  FirewallAliasIdentityDevices(const base::Context& ctx, base::Time now, const config::Config& cfg);
  // Prepare, validate, append the preparation's warnings. No lock, no store.
  [[nodiscard]] PreparedConfig PrepareAndValidate(const base::Context& ctx, config::Config cfg,
                                                  InputForm form);
  [[nodiscard]] std::expected<ConfigReview, base::Error> CompileReview(const base::Context& ctx,
                                                                       config::Config cfg,
                                                                       InputForm form);
  // The first step of a single-object change; a store error as it is.
  [[nodiscard]] std::expected<MutationBase, base::Error> ConfigForMutation(
      const base::Context& ctx);
  // The last step of a single-object change: applies under the revision the change began
  // from, or, when nothing was stored then, requiring that still nothing is.
  [[nodiscard]] ApplyOutcome ApplyConfigMutation(const base::Context& ctx,
                                                 const std::optional<base::Time>& expected,
                                                 std::string_view actor, std::string_view reason,
                                                 config::Config cfg, std::string_view action,
                                                 std::string_view audit_summary);
  // The common road of every whole-configuration apply; takes mu_ after preparing.
  [[nodiscard]] ApplyOutcome ApplyConfigWithPrecondition(
      const base::Context& ctx, std::string_view actor, std::string_view reason,
      std::string_view action, config::Config cfg, std::string_view audit_summary,
      const ApplyPrecondition& precondition);
  // Steps of ApplyConfigWithPrecondition after the safety gate, with mu_ held: execution
  // under the live-apply context, then the pending or direct commit.
  [[nodiscard]] std::optional<base::Error> ExecuteAndCommitApply(const base::Context& ctx,
                                                                 const compile::ApplyPlan& plan,
                                                                 const ApplyRunInputs& in,
                                                                 ApplyResult& result);
  [[nodiscard]] std::optional<base::Error> CommitApply(const base::Context& exec_ctx,
                                                       const ApplyRunInputs& in,
                                                       ApplyResult& result);
  // With mu_ held, after the plan of `result.config` failed with `run_err`: with a
  // `restore_target`, a rollback plan to it is compiled and run (result.rollback_*), then
  // the failure is audited under `action` + ".failed". Returns "network apply failed: %w"
  // with "; rollback plan compile failed: %v" or "; rollback apply failed: %v", and
  // "; audit failed: %v". The caller decides the target (none in dry-run mode).
  [[nodiscard]] base::Error FinishFailedApplyExecution(
      const base::Context& exec_ctx, ApplyResult& result,
      const std::optional<config::Config>& restore_target, std::string_view actor,
      std::string_view action, const base::Error& run_err);
  // security_feeds.cpp. With mu_ held, after the transition check and before the
  // plan: refreshes the intrusion rule sources when the apply needs it (Linux mode only).
  [[nodiscard]] RuleSourceRefreshOutcome RefreshIntrusionRuleSourcesForApply(
      const base::Context& ctx, bool stored_exists, std::string_view mode, config::Config wanted,
      const config::Config& stored);

  Core& core_;
  const ConfigReads& reads_;
  const RuntimeForm& runtime_form_;
  ExecutionTelemetry& telemetry_;
  Memory& memory_;
  Storage& room_;
  Safety& safety_;
  Lifecycle& lifecycle_;
  store::ConfigStore& store_;
  ConfigInForce* config_in_force_;
  std::mutex& mu_;  // the core's configuration lock
  const ServiceDependencies& deps_;
  const std::function<base::Time()>& now_;
  const TransitionPlanner& planner_;
  const TransitionPlanner& normal_planner_;
  storage::DataStorage* storage_;  // may be null
};

}  // namespace corvane::service
