// World facts: one fresh observation (events, firewall analysis, report, alerts,
// envelopes, all over one reading of each host source) made into a normalised world
// snapshot, stored on every request; the newest stored snapshot, marked stale, when the
// observation fails.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "alerts/alert.h"
#include "firewall/analyze/report.h"
#include "observability/metrics/report.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/observation.h"
#include "router/service/observability/views_records.h"
#include "router/store/config_store.h"
#include "router/store/world_snapshot.h"
#include "security/envelope/build.h"
#include "security/envelope/world_facts.h"
#include "world/event_fact.h"

namespace corvane::service {
namespace {

// Count handed to the event listing. It does not depend on the caller's limit, so a request for 10
// facts observes and stores the same snapshot as one for 1000.
constexpr int64_t kObservationEvents = 500;
constexpr std::string_view kWorldVersion = "router-world/v0.1";
constexpr std::string_view kTrainingSafe = "training_safe";

}  // namespace

// A limit below 1 means "use the default", not "use the minimum": 0 gives 250, 5000 gives 1000.
// Results lie in 1..1000 and map to themselves, so callers may normalise a limit that is already
// normalised.
int64_t NormalizeWorldFactsLimit(int64_t limit) {
  if (limit < 1) return 250;
  return std::min<int64_t>(limit, 1000);
}

std::vector<world::Fact> WorldFactsFromObservation(
    const std::vector<logs::Event>& events, const std::vector<envelope::Envelope>& envelopes) {
  std::vector<world::Fact> facts;
  facts.reserve(events.size() + envelopes.size());
  for (const logs::Event& e : events) facts.push_back(world::FactFromLogEvent(e));
  for (world::Fact& f : envelope::WorldFactsFromEnvelopes(envelopes)) {
    facts.push_back(std::move(f));
  }
  // The pass over `seen` below relies on this order. Of the facts sharing an id the newest comes
  // first and is kept; at equal times the smaller integrity hash wins, so the choice does not hang
  // on input order.
  std::stable_sort(facts.begin(), facts.end(), [](const world::Fact& a, const world::Fact& b) {
    if (!a.at.Equal(b.at)) return b.at.Before(a.at);
    if (a.id == b.id) return a.integrity_hash < b.integrity_hash;
    return a.id < b.id;
  });
  std::vector<world::Fact> kept;
  kept.reserve(facts.size());
  std::unordered_set<std::string> seen;
  for (world::Fact& f : facts) {
    // Facts without an id are dropped, since they could not be told apart. The set holds its own
    // copy of the id, so moving the fact out afterwards does not disturb it.
    if (f.id.empty() || !seen.insert(f.id).second) continue;
    kept.push_back(std::move(f));
  }
  return kept;
}

WorldFactsResult WorldFactsResultFromSnapshot(int64_t limit, bool persisted, bool stale,
                                              std::string_view warning,
                                              const store::WorldSnapshot& snapshot) {
  // The id and integrity hash reported below come from this normalised copy, so a caller may pass
  // a snapshot that was never normalised.
  const store::WorldSnapshot s = store::NormalizeWorldSnapshot(snapshot);
  // Only the cut uses the normalised limit; `r.limit` repeats the argument. A direct call with 0
  // cuts at 250 and reports 0.
  const int64_t cut = NormalizeWorldFactsLimit(limit);
  WorldFactsResult r;
  for (const world::Fact& f : s.facts) {
    // The loop runs on after the cut is full, because the omitted count covers the whole snapshot.
    // With ten facts, three of them sensitive, and a cut of 5, the result has fact_count 5,
    // omitted 3 and total 10; the two remaining safe facts show only in the total.
    if (f.redaction != kTrainingSafe) {
      ++r.omitted_not_training_safe;
    } else if (static_cast<int64_t>(r.facts.size()) < cut) {
      r.facts.push_back(f);
    }
  }
  r.generated_at = s.generated_at;
  r.world_version = s.world_version;
  r.limit = limit;
  r.fact_count = static_cast<int64_t>(r.facts.size());
  r.total_fact_count = static_cast<int64_t>(s.facts.size());
  r.source_event_count = s.source_event_count;
  r.source_envelope_count = s.source_envelope_count;
  r.snapshot_id = s.id;
  r.snapshot_integrity_hash = s.integrity_hash;
  r.snapshot_persisted = persisted;
  r.snapshot_stale = stale;
  r.snapshot_warning = std::string(warning);
  return r;
}

std::expected<ObservationSnapshot, base::Error> Observability::SecurityEnvelopeObservationSnapshot(
    Observation& observed, int64_t limit) {
  limit = NormalizeWorldFactsLimit(limit);
  ObservationSnapshot o;
  // Taken once, so the alerts, the envelopes and the snapshot carry the same time.
  o.generated_at = now_().UTC();
  auto events = ListObservabilityEvents(observed, kObservationEvents);
  if (!events) return std::unexpected(events.error());
  auto analysis = FirewallAnalysis(observed.Context());
  if (!analysis) return std::unexpected(analysis.error());
  auto report = ObservabilityReport(observed);
  if (!report) return std::unexpected(report.error());
  const std::vector<alerts::Alert> current =
      alerts::Build(*events, o.generated_at, *analysis, *report);
  o.envelopes = envelope::Build(o.generated_at, *events, current, *report, *analysis);
  // Cut only after building, so the envelopes kept are the first ones in the builder's order.
  if (o.envelopes.size() > static_cast<size_t>(limit)) {
    o.envelopes.resize(static_cast<size_t>(limit));
  }
  // Moved last: the alerts and envelopes above read the events through `*events`.
  o.events = std::move(*events);
  return o;
}

std::expected<store::WorldSnapshot, base::Error> Observability::CurrentWorldSnapshot(
    Observation& observed) {
  // 1000 is the most NormalizeWorldFactsLimit lets through. The request's own limit is applied
  // later, to the answer and not to what is stored.
  auto snapshot = SecurityEnvelopeObservationSnapshot(observed, 1000);
  if (!snapshot) return std::unexpected(snapshot.error());
  store::WorldSnapshot s;
  s.world_version = kWorldVersion;
  s.generated_at = snapshot->generated_at;
  s.source_event_count = static_cast<int64_t>(snapshot->events.size());
  s.source_envelope_count = static_cast<int64_t>(snapshot->envelopes.size());
  // Has to run before the envelopes are moved out on the next line. The source counts above are
  // taken before duplicates are dropped, so they can add up to more than the facts.
  s.facts = WorldFactsFromObservation(snapshot->events, snapshot->envelopes);
  s.envelopes = std::move(snapshot->envelopes);
  return store::NormalizeWorldSnapshot(s);
}

std::expected<WorldSnapshotChoice, base::Error> Observability::ObservedOrStoredWorldSnapshot(
    Observation& observed) {
  const base::Context& ctx = observed.Context();
  auto live = CurrentWorldSnapshot(observed);
  if (!live) {
    // The live failure is the answer when nothing stored can stand in, also when the
    // stored snapshot fails its integrity check.
    auto stored = store_.LatestWorldSnapshot(ctx);
    if (!stored || !stored->has_value()) return std::unexpected(live.error());
    return WorldSnapshotChoice{.snapshot = std::move(**stored),
                              .persisted = true,
                              .stale = true,
                              .warning = "served persisted world snapshot after live observation "
                                         "failed"};
  }
  // A failed append does not fail the request: the live snapshot is still answered, with
  // `persisted` false and a warning.
  const bool persisted = store_.AppendWorldSnapshot(ctx, *live).has_value();
  return WorldSnapshotChoice{.snapshot = std::move(*live),
                            .persisted = persisted,
                            .stale = false,
                            .warning = persisted ? "" : "world snapshot persistence failed"};
}

std::expected<WorldFactsResult, base::Error> Observability::WorldFacts(const base::Context& ctx,
                                                                       int64_t limit) {
  // Normalised here already, so the limit reported to the client is the one in effect: 0 is
  // answered as 250.
  limit = NormalizeWorldFactsLimit(limit);
  Observation observed(deps_, ctx);
  auto chosen = ObservedOrStoredWorldSnapshot(observed);
  if (!chosen) return std::unexpected(chosen.error());
  return WorldFactsResultFromSnapshot(limit, chosen->persisted, chosen->stale, chosen->warning,
                                      chosen->snapshot);
}

}  // namespace corvane::service
