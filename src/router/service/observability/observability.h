// The observability area: the report, the event stream and the evidence harvest, the views
// of alerts, notifications, envelopes, world facts, the live export and the diagnostics
// bundle, the diagnostic and integrity runs, and the DNS query and firewall log views. It
// reads the other areas and changes none of them; its pure parts are the other headers of
// observability/.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::base {
class Logger;
}  // namespace corvane::base
namespace corvane::store {
class ConfigStore;
struct ConfigRecord;
struct NetworkIntegrityRecord;
struct WorldSnapshot;
}  // namespace corvane::store
namespace corvane::logs {
struct Event;
}  // namespace corvane::logs
namespace corvane::metrics {
struct AuditStats;
struct Report;
}  // namespace corvane::metrics
namespace corvane::diagnostics {
struct Request;
struct Result;
}  // namespace corvane::diagnostics
namespace corvane::integrity {
struct Request;
struct Result;
}  // namespace corvane::integrity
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
namespace corvane::analyze {
struct Report;
}  // namespace corvane::analyze
namespace corvane::dnsmasq {
struct QueryLogEntry;
}  // namespace corvane::dnsmasq
namespace corvane::nft {
struct LogEntry;
}  // namespace corvane::nft

namespace corvane::service {

class Core;
class ConfigReads;
class RuntimeForm;
class Storage;
class WAN;
class Lifecycle;
class Devices;
class Network;
class Intrusion;
class Feeds;
class Management;
class ConfigInForce;
class Observation;
class ReportBasis;
struct FeedSettings;
struct ServiceDependencies;
struct DiagnosticsBundle;
struct ObservedConfig;
struct ObservationSnapshot;
struct WorldFactsResult;
struct WorldSnapshotChoice;
template <typename Result>
struct RunOutcome;

// Every operation may be called from many tasks at once; none takes a lock of the service's
// but its own harvest lock, held only around the recently-harvested map, never across the
// collection or a store call.
class Observability {
 public:
  Observability(Core& core, Storage& room, WAN& wan, Lifecycle& lifecycle, Devices& devices,
                Network& network, Intrusion& intrusion, Feeds& feeds, Management& management);
  Observability(const Observability&) = delete;
  Observability& operator=(const Observability&) = delete;

  // Events and evidence (event_*.cpp, evidence_*.cpp; the pure parts in event_stream.h,
  // event_builders.h, evidence_harvest.h). Every call reads its sources afresh, each once
  // however many collections it runs (observation.h).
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

  // The views (records in views_records.h and diagnostics_bundle.h): alerts,
  // notifications, envelopes, world facts, the diagnostics bundle, the live export and the
  // two probes; everything derived is rebuilt on each call from one reading of the clock.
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

  // The report and the views of the firewall analysis, the DNS query log and the firewall
  // log; every call reads afresh. The report keeps only what it derives from the
  // configuration record in force alone (report_basis.h), rebuilt with each new record.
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
  friend class ObservabilityEventCollector;
  friend class EvidenceHarvestTestPeer;
  // The event operations over one request's observation, which all the collections of the
  // request share.
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error> ListObservabilityEvents(
      Observation& observed, int64_t limit);
  [[nodiscard]] std::expected<int64_t, base::Error> HarvestEvidence(Observation& observed,
                                                                    int64_t limit);
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error> CollectObservabilityEvents(
      Observation& observed, int64_t limit);
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error>
  CollectObservabilityEventCandidates(Observation& observed, int64_t limit);
  // event_collection.cpp. The stored integrity runs as events; the store's
  // error as it is.
  [[nodiscard]] std::expected<std::vector<logs::Event>, base::Error>
  NetworkIntegrityObservabilityEvents(const base::Context& ctx, int64_t limit);
  // evidence_harvest.cpp. Under evidence_harvest_mu_: the events whose
  // harvest key is empty, unknown or recorded 24 h or more before `now` (expired entries
  // pruned first); and the recording of their keys at `now`, the map cut to its newest
  // 10,000 entries once it holds more than 20,000. A zero `now` is the service's now.
  [[nodiscard]] std::vector<logs::Event> FilterUnseenEvidenceHarvestEvents(
      std::vector<logs::Event> events, base::Time now);
  void MarkEvidenceHarvestEventsSeen(const std::vector<logs::Event>& events, base::Time now);

  // world_facts.cpp. Events (with history), analysis, report, alerts and the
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
  // views_alerts.cpp. ListAlerts over the request's observation.
  [[nodiscard]] std::expected<std::vector<alerts::Alert>, base::Error> ListAlerts(
      Observation& observed, int64_t limit);
  // views_alerts.cpp. The normalised fingerprints a mark or clear acts on.
  [[nodiscard]] std::expected<std::vector<std::string>, base::Error> NotificationTargets(
      const base::Context& ctx, const std::vector<std::string>& fingerprints, bool all);

  // The report, the query view and the firewall log view over the readings of one
  // request's observation.
  [[nodiscard]] std::expected<metrics::Report, base::Error> ObservabilityReport(
      Observation& observed) const;
  [[nodiscard]] std::expected<std::vector<dnsmasq::QueryLogEntry>, base::Error> ListDNSQueries(
      Observation& observed, int64_t limit) const;
  [[nodiscard]] std::expected<std::vector<nft::LogEntry>, base::Error> ListFirewallLogs(
      Observation& observed, int64_t limit) const;
  // report_config.cpp. The effective configuration (the stored one through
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

  Core& core_;
  const ConfigReads& reads_;
  const RuntimeForm& runtime_form_;
  Storage& room_;
  WAN& wan_;
  Lifecycle& lifecycle_;
  Devices& devices_;
  Network& network_;
  Intrusion& intrusion_;
  Feeds& feeds_;
  Management& management_;
  store::ConfigStore& store_;
  ConfigInForce* config_in_force_;
  const ServiceDependencies& deps_;
  const std::function<base::Time()>& now_;
  const std::string& management_listen_;
  const FeedSettings* tasks_;   // the core's seams of downloads and waits
  const base::Logger* logger_;  // may be null
  std::mutex evidence_harvest_mu_;
  std::optional<std::map<std::string, base::Time>> evidence_harvest_seen_;
};

}  // namespace corvane::service
