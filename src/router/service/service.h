// The router service: the one object through which every API request and every background
// task reaches the router's state (the store, the host readers, the plan executor and a
// little memory). Its operations are grouped by area, each area in its own folder and
// source files; this header only declares them. The HTTP boundary and the schedulers'
// timing are left to their callers.
//
// The areas: core/ (config reads, the views kept with the record in force, telemetry,
// construction, test seams); lifecycle/ (the live-apply context, commit-failure recovery,
// the pending live apply and its confirmation watchdog, snapshots, rollback, the audit
// listing); config/ (the apply road: preparation, review, apply, the confirmation decision,
// the refreshes' runtime-state apply, the start-up reconcile); safety/ (the gate that
// refuses a live change which would cut off the management API); audit/ (the sanitiser of
// every text stored or shown, the lifecycle's audit texts); ids/ (device keys, identifiers,
// network membership); dns/ (its own host-name resolver); memory/ (large work and its
// estimates); devices/ (the lease report, the device inventory, identity resolution, the
// static lease, DNS host and identity changes); network/ (the host views, the single-object
// network changes); wan/ (WAN health, failover, load balancing, dynamic DNS); intrusion/
// (the intrusion gate, the protection loop); feeds/ (the guarded feed readers, the shield,
// IP reputation and rule-source refreshes, their schedulers, the log retention); aliases/
// (the firewall alias refresh); mesh/ (the site gateway); management/ (the management
// gateway's views); observability/ (the report, the event stream and evidence harvest,
// alerts, notifications, envelopes, world facts, the live export, the diagnostics bundle,
// the diagnostic and integrity runs); accounts/ (users, login, sessions, tokens, MFA, host
// terminals); storage/ (the room a change takes of the data directory, the reserve for what
// must go through).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "host/terminal/terminal.h"
#include "router/apply/result.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/login_guard.h"
#include "router/service/aliases/aliases.h"
#include "router/service/config/configuration.h"
#include "router/service/core/core.h"
#include "router/service/devices/devices.h"
#include "router/service/feeds/feeds.h"
#include "router/service/intrusion/intrusion.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/rollback_retry.h"
#include "router/service/lifecycle/watchdog_timer.h"
#include "router/service/management/management.h"
#include "router/service/memory/large_work.h"
#include "router/service/memory/memory.h"
#include "router/service/mesh/mesh.h"
#include "router/service/network/network.h"
#include "router/service/safety/safety.h"
#include "router/service/storage/room.h"
#include "router/service/storage/storage.h"
#include "router/service/wan/wan.h"

namespace corvane::base {
class Logger;
}  // namespace corvane::base
namespace corvane::config {
struct Config;
struct DNSHost;
struct StaticRoute;
struct PolicyRoute;
struct RoutingProbeProfile;
struct WANFailover;
struct WANLoadBalance;
struct DNSBlocklistFeedStatus;
struct IPReputationFeedStatus;
struct IntrusionRuleStatus;
struct IntrusionRuleSource;
struct AuthAPITokenPolicyConfig;
struct AuthMFAPolicyConfig;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
struct ConfigRecord;
struct WriteMark;
struct CommitStorage;
struct Snapshot;
struct AuditRecord;
struct UserRecord;
struct UserMFARecord;
struct APITokenRecord;
struct AuthSessionRecord;
struct ProtectionBlockRecord;
}  // namespace corvane::store
namespace corvane::validate {
struct Result;
}  // namespace corvane::validate
namespace corvane::compile {
struct ApplyPlan;
struct TransitionFailure;
struct WANLoadBalancePayload;
}  // namespace corvane::compile
namespace corvane::apply {
class PlanExecutor;
struct Execution;
}  // namespace corvane::apply
namespace corvane::interfaces {
class Reader;
class CounterReader;
}  // namespace corvane::interfaces
namespace corvane::inventory {
class Reader;
}  // namespace corvane::inventory
namespace corvane::leases {
class Reader;
struct Lease;
struct ListResult;
}  // namespace corvane::leases
namespace corvane::logs {
struct Event;
}  // namespace corvane::logs
namespace corvane::neighbors {
class Reader;
struct Neighbor;
}  // namespace corvane::neighbors
namespace corvane::routes {
class Reader;
class RuleReader;
struct Route;
}  // namespace corvane::routes
namespace corvane::conntrack {
class Reader;
struct Report;
}  // namespace corvane::conntrack
namespace corvane::metrics {
class RuleCounterReader;
struct ApplyMetrics;
struct FailoverMemberMetric;
struct LoadBalanceMemberMetric;
struct ManagementGatewayMetrics;
struct ServiceHealth;
}  // namespace corvane::metrics
namespace corvane::nft {
class LogReader;
class ProtectionSetEnforcer;
}  // namespace corvane::nft
namespace corvane::dnsmasq {
class QueryLogReader;
}  // namespace corvane::dnsmasq
namespace corvane::supervise {
class ProcessChecker;
}  // namespace corvane::supervise
namespace corvane::ipv6pd {
class RuntimeChecker;
}  // namespace corvane::ipv6pd
namespace corvane::wireguard {
class StatusReader;
struct PeerStatus;
struct ClientProfile;
}  // namespace corvane::wireguard
namespace corvane::intrusion {
class AlertReader;
class NSMReader;
class ProcessChecker;
class RuleSourceRefresher;
struct Alert;
struct NSMEvent;
struct NSMReport;
}  // namespace corvane::intrusion
namespace corvane::diagnostics {
class CommandRunner;
}  // namespace corvane::diagnostics
namespace corvane::integrity {
class Runner;
}  // namespace corvane::integrity
// observability/ views
namespace corvane::alerts {
struct Alert;
}  // namespace corvane::alerts
namespace corvane::notifications {
struct Notification;
}  // namespace corvane::notifications
namespace corvane::envelope {
struct Envelope;
}  // namespace corvane::envelope
namespace corvane::liveexport {
struct Bundle;
}  // namespace corvane::liveexport
namespace corvane::diagnostics {
struct Request;
struct Result;
}  // namespace corvane::diagnostics
namespace corvane::integrity {
struct Request;
struct Result;
}  // namespace corvane::integrity
namespace corvane::store {
struct NetworkIntegrityRecord;
struct WorldSnapshot;
}  // namespace corvane::store
namespace corvane::analyze {
struct Report;
}  // namespace corvane::analyze
namespace corvane::dnsmasq {
struct QueryLogEntry;
}  // namespace corvane::dnsmasq
namespace corvane::nft {
struct LogEntry;
}  // namespace corvane::nft
namespace corvane::metrics {
struct AuditStats;
struct Report;
}  // namespace corvane::metrics
namespace corvane::management {
class GatewayStatusProvider;
struct GatewayStatus;
}  // namespace corvane::management
namespace corvane::base {
class Logger;
}  // namespace corvane::base
namespace corvane::mesh {
struct DesiredPolicy;
struct GatewayStatus;
struct Inventory;
}  // namespace corvane::mesh

namespace corvane::dyndns {
class Updater;
}  // namespace corvane::dyndns

namespace corvane::service {

namespace detail {
struct ServiceDefaults;
}  // namespace detail

class ConfigInForce;
class ConfigViews;
class ExecutionLock;
class RestartingStepsInForce;
class DNSHostResolver;
struct ServiceSeams;
// accounts/records.h
struct AuthUserCreateInput;
struct AuthUserUpdateInput;
struct AuthPasswordChangeInput;
struct AuthPasswordSetInput;
struct LocalLogin;
struct APITokenCreateInput;
struct APITokenUpdateInput;
struct IssuedAPIToken;
struct MFARequirement;
struct TOTPEnrollment;
struct TerminalStatus;
struct TerminalSessionAnswer;
struct TerminalStopCount;
struct ApplyResult;
struct RollbackResult;
struct ReconcileResult;
struct PendingLiveApply;
struct ConfirmOutcome;
struct RollbackOutcome;
struct PendingRollbackOutcome;
// config/prepare.h, config/config_apply.h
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
struct ReconcileOutcome;
// devices/records.h, devices/device_listing.h
struct Device;
struct DeviceIdentityView;
class DeviceList;
class DeviceIdentityList;
class DeviceListing;
// mesh/mesh_gateway.h
struct MeshGatewayInventoryAnswer;
// observability/views_records.h, observability/diagnostics_bundle.h
template <typename Result>
struct RunOutcome;
struct WorldFactsResult;
struct ObservationSnapshot;
struct WorldSnapshotChoice;
struct DiagnosticsBundle;
using DHCPLeaseReport = leases::ListResult;
// network/views.h, network/inputs.h
struct InterfaceView;
struct WireGuardClientConfigInput;
struct StaticRouteInput;
struct PolicyRouteInput;
struct RoutingProbeProfileInput;
struct WANFailoverInput;
struct WANLoadBalanceInput;
struct InterfaceAssignment;
// devices/inputs.h, config/mutation_helpers.h
struct StaticLeaseInput;
struct DNSHostInput;
struct DeviceIdentityInput;
struct ConfigEdit;
// feeds/refresh.h
template <typename Status>
struct FeedRefreshResult;
template <typename Result>
struct RefreshOutcome;
using DNSShieldFeedRefreshResult = FeedRefreshResult<config::DNSBlocklistFeedStatus>;
using IPReputationFeedRefreshResult = FeedRefreshResult<config::IPReputationFeedStatus>;
using IntrusionRuleSourceRefreshResult = FeedRefreshResult<config::IntrusionRuleStatus>;
struct FeedSettings;
class ScheduledRefreshFailures;
struct FeedRefreshHooks;
// aliases/firewall_alias_refresh.h
struct FirewallAliasRefreshResult;
struct FirewallAliasRefreshDue;
struct FirewallAliasSchedulerWait;
struct FeedRefreshRun;
struct RefreshStart;
struct RemoteFeedGuard;
// intrusion/runtime.h, intrusion/protection_state.h
struct IntrusionRuntimeAddresses;
struct IntrusionProtectionState;
struct IntrusionProtectionRestore;
struct IntrusionProtectionPass;
using ProtectionElements = std::map<std::string, std::vector<std::string>>;
// wan/health.h, wan/failover.h, wan/load_balance.h, wan/dynamic_dns.h
struct WANHealthState;
struct WANRuntimeTexts;
struct WANRuntimeRun;
struct WANDHCPRecoveryRun;
template <typename Decision>
struct WANCheckRun;
struct WANFailoverDecision;
struct WANFailoverLeftover;
struct WANFailoverProbeOutcome;
struct WANFailoverUpdate;
struct WANLoadBalanceDecision;
struct WANLoadBalanceProbeOutcome;
struct WANLoadBalanceUpdate;
struct DynamicDNSRefreshResult;
struct DynamicDNSNext;
struct DynamicDNSDelay;
// observability/report.h
struct ObservedConfig;
// observability/report_basis.h
class ReportBasis;
// observability/observation.h
class Observation;

class Service;

// Builds the service over `store` (borrowed; it must outlive the service). Never fails: a
// dependency given is kept as it is, unset ones get their defaults (core/construction.cpp),
// and an invalid terminal policy is kept by the terminal manager, which then refuses
// sessions. With an empty runtime the service runs in dry-run mode.
[[nodiscard]] std::unique_ptr<Service> NewWithRuntime(store::ConfigStore& store,
                                                      ServiceRuntime runtime);

// Every operation may be called from many tasks at once. Locks, always in this order:
// mu_ before pending_mu_, never the reverse; mu_ before a turn of execution_, which is held
// only around a plan's execution (and the bookkeeping of what it installed) and before
// failover_mu_ and load_balance_mu_; telemetry_mu_, evidence_harvest_mu_, failover_mu_ and
// load_balance_mu_ are leaf locks, held only for short field or map operations and never
// across I/O or a call into the store.
class Service {
 public:
  // Use NewWithRuntime (or, in tests, NewWithRuntimeAndSeams).
  Service(store::ConfigStore& store, ServiceRuntime runtime, ServiceSeams seams);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  [[nodiscard]] Core& core() { return core_; }
  [[nodiscard]] const Core& core() const { return core_; }
  [[nodiscard]] Memory& memory() { return memory_; }
  [[nodiscard]] const Memory& memory() const { return memory_; }
  [[nodiscard]] Storage& storage() { return room_; }
  [[nodiscard]] const Storage& storage() const { return room_; }
  [[nodiscard]] Safety& safety() { return safety_; }
  [[nodiscard]] const Safety& safety() const { return safety_; }
  [[nodiscard]] WAN& wan() { return wan_; }
  [[nodiscard]] const WAN& wan() const { return wan_; }
  [[nodiscard]] Lifecycle& lifecycle() { return lifecycle_; }
  [[nodiscard]] const Lifecycle& lifecycle() const { return lifecycle_; }
  [[nodiscard]] Configuration& configuration() { return configuration_; }
  [[nodiscard]] const Configuration& configuration() const { return configuration_; }
  [[nodiscard]] Devices& devices() { return devices_; }
  [[nodiscard]] const Devices& devices() const { return devices_; }
  [[nodiscard]] Network& network() { return network_; }
  [[nodiscard]] const Network& network() const { return network_; }
  [[nodiscard]] Intrusion& intrusion() { return intrusion_; }
  [[nodiscard]] const Intrusion& intrusion() const { return intrusion_; }
  [[nodiscard]] Feeds& feeds() { return feeds_area_; }
  [[nodiscard]] const Feeds& feeds() const { return feeds_area_; }
  [[nodiscard]] Aliases& aliases() { return aliases_; }
  [[nodiscard]] const Aliases& aliases() const { return aliases_; }
  [[nodiscard]] Mesh& mesh() { return mesh_; }
  [[nodiscard]] const Mesh& mesh() const { return mesh_; }
  [[nodiscard]] Management& management() { return management_; }
  [[nodiscard]] const Management& management() const { return management_; }
  [[nodiscard]] Accounts& accounts() { return accounts_; }
  [[nodiscard]] const Accounts& accounts() const { return accounts_; }

 private:
 public:
 private:
 public:
 private:
 public:
 private:
 public:
  // ---- observability/ events and evidence (event_*.cpp, evidence_*.cpp; the pure parts in
  // observability/event_stream.h, event_builders.h, evidence_harvest.h). None takes mu_;
  // evidence_harvest_mu_ is held only around the recently-harvested map, never across the
  // collection or a store call. Every call reads its sources afresh, each once however
  // many collections it runs (observability/observation.h).
  // The event stream, newest first, at most `limit` (0 or less: 100; at most 1000): one
  // harvest with limit 1000 first (its count and error ignored), then the current events,
  // then the ledger's newest 1000 historical entries merged in (left out, without an error,
  // when the ledger cannot be read). Fails only as the current events do. Never absent.
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error> ListObservabilityEvents(
      const base::Context& ctx, int64_t limit);
  // The current events only, ordered and cut to the limit as above; no harvest, no history.
  // Fails, with the error as it is, when the audit log cannot be read, or the device
  // observations after a good lease report; every other source only degrades its part.
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error> CollectObservabilityEvents(
      const base::Context& ctx, int64_t limit);
  // Every current event in collection order, unsorted and uncut; `limit` goes unchanged to
  // the sources that take one. Fails as CollectObservabilityEvents.
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error>
  CollectObservabilityEventCandidates(const base::Context& ctx, int64_t limit);
  // One harvest pass (limit 0 or less: 1000, at most 5000): the candidates not dealt with
  // in the last 24 h go to the store's ledger, oldest first, those that are durable as
  // redacted evidence inputs in one call; all of them are then marked. Returns how many
  // inputs were handed over. The collection's or the store's error as it is; nothing is
  // marked then, so the next pass offers the same events again.
  [[nodiscard]] std::expected<int64_t, base::Error> HarvestEvidence(const base::Context& ctx,
                                                                    int64_t limit);
  // The newest ledger entries (limit 0 or less: 100, at most 5000) as events "evidence-<n>",
  // in the store's order, fields redacted; the store's error as it is.
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error> ListEvidenceEvents(
      const base::Context& ctx, int64_t limit);
  // A harvest at once, then every 60 s until `ctx` ends; failures are logged, never end it.
  void RunEvidenceHarvestScheduler(const base::Context& ctx, const base::Logger& logger);

 private:
  friend class ObservabilityEventCollector;
  friend class EvidenceHarvestTestPeer;
  // observability/: the operations above over one request's observation, which all the
  // collections of the request share.
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error> ListObservabilityEvents(
      Observation& observed, int64_t limit);
  [[nodiscard]] std::expected<int64_t, base::Error> HarvestEvidence(Observation& observed,
                                                                    int64_t limit);
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error> CollectObservabilityEvents(
      Observation& observed, int64_t limit);
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error>
  CollectObservabilityEventCandidates(Observation& observed, int64_t limit);
  // observability/event_collection.cpp. The stored integrity runs as events; the store's
  // error as it is.
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error>
  NetworkIntegrityObservabilityEvents(const base::Context& ctx, int64_t limit);
  // observability/evidence_harvest.cpp. Under evidence_harvest_mu_: the events whose
  // harvest key is empty, unknown or recorded 24 h or more before `now` (expired entries
  // pruned first); and the recording of their keys at `now`, the map cut to its newest
  // 10,000 entries once it holds more than 20,000. A zero `now` is the service's now.
  [[nodiscard]] std::vector<logs::Event> FilterUnseenEvidenceHarvestEvents(
      std::vector<logs::Event> events, base::Time now);
  void MarkEvidenceHarvestEventsSeen(const std::vector<logs::Event>& events, base::Time now);

 public:
  // ---- end of observability/ events and evidence.
  // ---- observability/ views (records in observability/views_records.h and
  // observability/diagnostics_bundle.h): alerts, notifications, envelopes, world facts,
  // the diagnostics bundle, the live export and the two probes. None takes a service lock;
  // everything derived is rebuilt on each call from one reading of the clock.
  // One diagnostic tool run through the diagnostics runner, audited as
  // "diagnostics.<tool, "_" as "-">.run" (".failed" appended for a failed run). A refused
  // request is the error with an empty result and no audit; a failed audit write is the
  // error beside the result.
  [[nodiscard]] RunOutcome<diagnostics::Result> RunDiagnostic(const base::Context& ctx,
                                                              std::string_view actor,
                                                              const diagnostics::Request& request);
  // One integrity test over the stored (else default) configuration, its result sanitised,
  // stored and audited as "integrity.run" (".<verdict, "_" as "-">" for a verdict other than
  // no interference). A refused or failed run is the error with an empty result, nothing
  // stored or audited; a failed store write skips the audit and comes back beside the
  // result, as does a failed audit write.
  [[nodiscard]] RunOutcome<integrity::Result> RunNetworkIntegrity(
      const base::Context& ctx, std::string_view actor, const integrity::Request& request);
  // The stored results, newest first; a limit outside 1..500 means 50.
  [[nodiscard]] std::expected<std::vector<store::NetworkIntegrityRecord>, base::Error>
  ListNetworkIntegrityResults(const base::Context& ctx, int64_t limit) const;
  // Deletes the history, then audits "integrity.results.clear"; a failed delete is not
  // audited.
  [[nodiscard]] base::Status ClearNetworkIntegrityResults(const base::Context& ctx,
                                                          std::string_view actor);
  // The current alerts from the current events (no history), the firewall analysis and a
  // full report; a limit outside 1..500 means 100. Any failing input fails the list.
  [[nodiscard]] std::expected<std::vector<alerts::Alert>, base::Error> ListAlerts(
      const base::Context& ctx, int64_t limit);
  // The notifications of the current alerts (up to 500), after their stored states are
  // synchronised: new ones stored, gone ones resolved, returning ones reopened. Limit as
  // for ListAlerts.
  [[nodiscard]] std::expected<std::vector<notifications::Notification>, base::Error>
  ListNotifications(const base::Context& ctx, int64_t limit);
  // Marks the given fingerprints (normalised), or with `all` those of every current
  // notification, read. Never audited.
  [[nodiscard]] base::Status MarkNotificationsRead(const base::Context& ctx,
                                                   const std::vector<std::string>& fingerprints,
                                                   bool all);
  // Dismisses them the same way, audited as "notifications.clear" unless none was named.
  [[nodiscard]] base::Status ClearNotifications(const base::Context& ctx,
                                                const std::vector<std::string>& fingerprints,
                                                bool all, std::string_view actor);
  // The envelopes of a fresh observation; a limit outside 1..1000 means 250.
  [[nodiscard]] std::expected<std::vector<envelope::Envelope>, base::Error> SecurityEnvelopes(
      const base::Context& ctx, int64_t limit);
  // The training-safe facts of a fresh world snapshot, which is stored; the newest stored
  // snapshot, marked stale, when observing fails (the observation's error when none is
  // stored or it fails its integrity check). Limit by NormalizeWorldFactsLimit.
  [[nodiscard]] std::expected<WorldFactsResult, base::Error> WorldFacts(const base::Context& ctx,
                                                                        int64_t limit);
  // Everything in one document, secrets redacted; a failed read is an issue in it. Only a
  // cancelled or timed-out request fails, with the context's error and no bundle.
  [[nodiscard]] std::expected<service::DiagnosticsBundle, base::Error> DiagnosticsBundle(
      const base::Context& ctx);
  // The live export over the snapshot WorldFacts would answer from, with the report (else a
  // stand-in "unavailable" report); fails only when no snapshot can be had.
  [[nodiscard]] std::expected<liveexport::Bundle, base::Error> LiveExport(const base::Context& ctx,
                                                                          int64_t limit,
                                                                          std::string_view stage,
                                                                          bool training_consent);

 private:
  // observability/world_facts.cpp. Events (with history), analysis, report, alerts and the
  // first `limit` envelopes (NormalizeWorldFactsLimit); the first failing read's error.
  // These three read the host through `observed`, the request's observation.
  [[nodiscard]] std::expected<ObservationSnapshot, base::Error> SecurityEnvelopeObservationSnapshot(
      Observation& observed, int64_t limit);
  // A fresh, normalised world snapshot of an observation of 1000 envelopes; not stored.
  [[nodiscard]] std::expected<store::WorldSnapshot, base::Error> CurrentWorldSnapshot(
      Observation& observed);
  // The current snapshot, stored; or the newest stored one after observing failed.
  [[nodiscard]] std::expected<WorldSnapshotChoice, base::Error> ObservedOrStoredWorldSnapshot(
      Observation& observed);
  // observability/views_alerts.cpp. ListAlerts over the request's observation.
  [[nodiscard]] std::expected<std::vector<alerts::Alert>, base::Error> ListAlerts(
      Observation& observed, int64_t limit);
  // observability/views_alerts.cpp. The normalised fingerprints a mark or clear acts on.
  [[nodiscard]] std::expected<std::vector<std::string>, base::Error> NotificationTargets(
      const base::Context& ctx, const std::vector<std::string>& fingerprints, bool all);

 public:
 private:
 public:
 private:
 public:
  // ---- observability/ (the report and the views of the firewall analysis, the DNS query
  // log and the firewall log; pure parts in observability/*.h). None takes a service lock;
  // every call reads afresh. The report keeps only what it derives from the configuration
  // record in force alone (observability/report_basis.h), rebuilt with each new record.
  // The firewall analysis of the stored (else the default) configuration; a store error as
  // it is.
  [[nodiscard]] std::expected<analyze::Report, base::Error> FirewallAnalysis(
      const base::Context& ctx) const;
  // The query log's entries (the reader bounds the limit: 1..500, else 500), newest first,
  // those the DNS filtering blocks marked so; empty without a reader and while the log
  // does not exist yet. Any other reader error as it is; without a readable configuration
  // the entries come unmarked.
  [[nodiscard]] std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> ListDNSQueries(
      const base::Context& ctx, int64_t limit) const;
  // The firewall log reader's entries; empty without a reader. Its error as it is (a missing
  // log is one).
  [[nodiscard]] std::expected<std::vector<nft::LogEntry>, base::Error> ListFirewallLogs(
      const base::Context& ctx, int64_t limit) const;
  // The observability report, built afresh. It fails only when the stored configuration,
  // its record or the audit statistics cannot be read; every other failing read leaves its
  // section empty or "unavailable" and adds one warning.
  [[nodiscard]] std::expected<metrics::Report, base::Error> ObservabilityReport(
      const base::Context& ctx) const;

 private:
  // The report, the query view and the firewall log view over the readings of one
  // request's observation.
  [[nodiscard]] std::expected<metrics::Report, base::Error> ObservabilityReport(
      Observation& observed) const;
  [[nodiscard]] std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> ListDNSQueries(
      Observation& observed, int64_t limit) const;
  [[nodiscard]] std::expected<std::vector<nft::LogEntry>, base::Error> ListFirewallLogs(
      Observation& observed, int64_t limit) const;
  // observability/report_config.cpp. The effective configuration (the stored one through
  // RuntimeConfig, else the default) with its metrics at `now` and the snapshot warning;
  // a record or audit read error as it is.
  [[nodiscard]] std::expected<ObservedConfig, base::Error> ConfigObservability(
      const base::Context& ctx, base::Time now) const;
  // The store's own statistics when it offers them, else the newest 500 audit records
  // counted; the read's error as it is.
  [[nodiscard]] std::expected<metrics::AuditStats, base::Error> ObservabilityAuditStats(
      const base::Context& ctx) const;
  // The report's basis of `stored` (a record LoadConfigInForce gave): the kept one while
  // that record is in force, else built and kept. Never null.
  [[nodiscard]] std::shared_ptr<const ReportBasis> ReportBasisOf(
      const std::shared_ptr<const std::optional<store::ConfigRecord>>& stored) const;

 public:
  // ---- end of observability/.

 private:
 private:
  friend class ServiceTestPeer;
  friend class WANTestPeer;

  friend class SafetyGateTestPeer;

 public:
 private:
  // The core, and what of it the operations below borrow; set once.
  std::unique_ptr<Core> core_owner_;
  Core& core_;
  store::ConfigStore& store_;
  ConfigInForce* config_in_force_;
  std::mutex& mu_;
  const ServiceDependencies& deps_;
  const std::string& management_listen_;
  ExecutionLock* execution_;
  const std::function<base::Time()>& now_;
  const TransitionPlanner& planner_;
  const TransitionPlanner& normal_planner_;
  const FeedSettings* feeds_;
  ScheduledRefreshFailures* refresh_failures_;
  storage::DataStorage* storage_;
  const base::Logger* logger_;
  std::unique_ptr<Memory> memory_owner_;
  Memory& memory_;
  std::unique_ptr<Storage> room_owner_;
  Storage& room_;
  std::unique_ptr<Safety> safety_owner_;
  Safety& safety_;
  std::unique_ptr<WAN> wan_owner_;
  WAN& wan_;
  std::unique_ptr<Lifecycle> lifecycle_owner_;
  Lifecycle& lifecycle_;
  std::unique_ptr<Configuration> configuration_owner_;
  Configuration& configuration_;
  std::unique_ptr<Devices> devices_owner_;
  Devices& devices_;
  std::unique_ptr<Network> network_owner_;
  Network& network_;
  std::unique_ptr<Intrusion> intrusion_owner_;
  Intrusion& intrusion_;
  std::unique_ptr<Feeds> feeds_owner_;
  Feeds& feeds_area_;
  std::unique_ptr<Aliases> aliases_owner_;
  Aliases& aliases_;
  std::unique_ptr<Mesh> mesh_owner_;
  Mesh& mesh_;
  std::unique_ptr<Management> management_owner_;
  Management& management_;
  std::unique_ptr<Accounts> accounts_owner_;
  Accounts& accounts_;
  std::mutex evidence_harvest_mu_;
  std::optional<std::map<std::string, base::Time>> evidence_harvest_seen_;
};

}  // namespace corvane::service
