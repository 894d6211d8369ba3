// The harvest pass, the recently-harvested map, the ledger listing and the harvest task.
#include <algorithm>
#include <utility>

#include "base/json/thread_caches.h"
#include "base/log.h"
#include "router/service/core/tasks.h"
#include "router/service/feeds/refresh.h"
#include "router/service/observability/event_stream.h"
#include "router/service/observability/evidence_harvest.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/observation.h"
#include "router/service/storage/storage.h"
#include "router/store/config_store.h"
#include "router/store/evidence.h"

namespace corvane::service {
namespace {

// Harvesting copies observability events into the evidence ledger. A pass collects candidates,
// sorts them oldest first, drops those remembered from recent passes, appends the rest to the
// store and only then remembers them, so a pass that fails to store leaves its events to be picked
// up again. The memory is a map from dedupe key to harvest time, held in the service and guarded
// by evidence_harvest_mu_. The scheduler runs one pass at once and then one per period, while the
// ledger listing just reads the store and does not touch the map.
int64_t ClampHarvestLimit(int64_t limit) {
  if (limit <= 0) return kEvidenceHarvestDefaultLimit;
  return std::min<int64_t>(limit, kEvidenceHarvestMaxLimit);
}

// Zero or a negative limit means the default number of rows, not an empty listing; larger requests
// are cut to the maximum.
int64_t ClampLedgerLimit(int64_t limit) {
  if (limit <= 0) return kEvidenceListDefaultLimit;
  return std::min<int64_t>(limit, kEvidenceListMaxLimit);
}

void SortOldestFirst(std::vector<logs::Event>& events) {
  std::stable_sort(events.begin(), events.end(), [](const logs::Event& a, const logs::Event& b) {
    // Events at the same instant are ordered by id, which keeps the ledger order repeatable;
    // events equal in both keep the order they were collected in.
    if (!a.at.Equal(b.at)) return a.at.Before(b.at);
    return a.id < b.id;
  });
}

}  // namespace

std::expected<int64_t, base::Error> Observability::HarvestEvidence(const base::Context& ctx,
                                                                   int64_t limit) {
  // The observation lasts for this one pass; the other overload lets a caller share an observation
  // it already has.
  Observation observed(deps_, ctx);
  return HarvestEvidence(observed, limit);
}

std::expected<int64_t, base::Error> Observability::HarvestEvidence(Observation& observed,
                                                                   int64_t limit) {
  const base::Context& ctx = observed.Context();
  auto candidates = CollectObservabilityEventCandidates(observed, ClampHarvestLimit(limit));
  if (!candidates) return std::unexpected(candidates.error());
  SortOldestFirst(*candidates);
  // One time serves both the filter and the marking below, so the window is measured from the same
  // instant at which the events are recorded.
  const base::Time now = now_().UTC();
  std::vector<logs::Event> unseen = FilterUnseenEvidenceHarvestEvents(std::move(*candidates), now);
  const std::vector<store::EvidenceInput> inputs = EvidenceInputsFromLogEvents(unseen);
  // With nothing new the pass succeeds with 0 before the room check, so a lack of room is reported
  // only when there is something to store.
  if (inputs.empty()) return 0;
  // Without room the events are harvested again by a later pass.
  if (auto refused = room_.RefuseWithoutRoom(ctx, StoredChange::kRecords, "system")) {
    return std::unexpected(std::move(*refused));
  }
  // A failed append returns before the marking, so the same events are still unseen for the next
  // pass.
  if (auto appended = store_.AppendEvidenceEvents(ctx, inputs); !appended) {
    return std::unexpected(appended.error());
  }
  // This must stay after the append: marking earlier would hide events that never reached the
  // ledger until the window ran out.
  MarkEvidenceHarvestEventsSeen(unseen, now);
  return static_cast<int64_t>(inputs.size());
}

// Reads and prunes the map but adds no key to it; keys are added by MarkEvidenceHarvestEventsSeen
// once the events are stored. The events that pass keep their input order.
std::vector<logs::Event> Observability::FilterUnseenEvidenceHarvestEvents(
    std::vector<logs::Event> events, base::Time now) {
  if (events.empty()) return events;
  if (now.IsZero()) now = now_().UTC();
  // The keys outside the lock: hashing every event's fields is the costly part.
  std::vector<std::string> keys;
  keys.reserve(events.size());
  for (const logs::Event& event : events) keys.push_back(EvidenceHarvestDedupeKey(event));
  const base::Time cutoff = now.Add(-std::chrono::nanoseconds(kEvidenceHarvestWindow));
  std::vector<logs::Event> out;
  std::lock_guard lock(evidence_harvest_mu_);
  if (!evidence_harvest_seen_) evidence_harvest_seen_.emplace();
  auto& seen = *evidence_harvest_seen_;
  // Pruning on each call keeps expired keys from piling up. An entry exactly at the cutoff
  // survives here, but its age then equals the window, and the strict comparison below lets its
  // event through.
  std::erase_if(seen, [&](const auto& entry) { return entry.second.Before(cutoff); });
  for (size_t i = 0; i < events.size(); ++i) {
    // An event with an empty key is never matched, and marking skips it too, so it passes the
    // filter on every call.
    if (!keys[i].empty()) {
      auto it = seen.find(keys[i]);
      // Within the window (also a time recorded after `now`, as when the clock went back).
      if (it != seen.end() && now.Sub(it->second) < kEvidenceHarvestWindow) continue;
    }
    out.push_back(std::move(events[i]));
  }
  return out;
}

void Observability::MarkEvidenceHarvestEventsSeen(const std::vector<logs::Event>& events,
                                                  base::Time now) {
  if (events.empty()) return;
  if (now.IsZero()) now = now_().UTC();
  std::vector<std::string> keys;
  keys.reserve(events.size());
  // Keys are computed before the lock is taken, as in the filter, and must come from the same
  // function or the lookups there would not match.
  for (const logs::Event& event : events) keys.push_back(EvidenceHarvestDedupeKey(event));
  std::lock_guard lock(evidence_harvest_mu_);
  if (!evidence_harvest_seen_) evidence_harvest_seen_.emplace();
  auto& seen = *evidence_harvest_seen_;
  for (std::string& key : keys) {
    // A key already in the map gets the new time, which starts its window afresh.
    if (!key.empty()) seen[std::move(key)] = now;
  }
  // The map is trimmed only once it exceeds the upper threshold, not on each insertion. An entry
  // dropped here is forgotten, so its event would pass the filter again even within the window.
  if (seen.size() > kEvidenceHarvestTrimAbove) {
    seen = NewestEvidenceHarvestSeen(std::move(seen), kEvidenceHarvestKeep);
  }
}

std::expected<std::vector<logs::Event>, base::Error> Observability::ListEvidenceEvents(
    const base::Context& ctx, int64_t limit) {
  auto records = store_.ListEvidenceEvents(ctx, ClampLedgerLimit(limit));
  if (!records) return std::unexpected(records.error());
  return EvidenceEventsAsLogs(*records);
}

void Observability::RunEvidenceHarvestScheduler(const base::Context& ctx,
                                                const base::Logger& logger) {
  // A pass that found no room shows in the event stream until one stores again; the events
  // it could not store are harvested again by the next pass.
  auto note = [this](const std::expected<int64_t, base::Error>& pass) {
    // Called after every pass, good or bad: success is passed as nullopt, failure as its error.
    // The time given is one period from now, when the next pass is due.
    room_.NoteBackgroundStorage("evidence-harvest", "observability",
                                "scheduled evidence harvest failed",
                                now_().Add(kEvidenceHarvestPeriod),
                                pass ? std::nullopt : std::optional<base::Error>(pass.error()));
  };
  // The first pass runs before any wait, so a fresh start does not leave the ledger a whole period
  // behind. Its failure is logged and the loop still starts.
  auto first = HarvestEvidence(ctx, kEvidenceHarvestDefaultLimit);
  note(first);
  if (!first) logger.Warn("initial evidence harvest failed", {{"error", first.error()}});
  // A pass reads the whole configuration; what it took goes back before the wait.
  json::ReleaseThreadMemory();
  const auto wait = tasks_->wait;
  // A true result from the wait ends the task; a false one starts the next pass. A failed pass
  // does not end the loop.
  while (!wait(ctx, kEvidenceHarvestPeriod)) {
    auto pass = HarvestEvidence(ctx, kEvidenceHarvestDefaultLimit);
    json::ReleaseThreadMemory();
    note(pass);
    if (!pass) {
      logger.Warn("scheduled evidence harvest failed", {{"error", pass.error()}});
    } else if (*pass > 0) {
      // The logged number is the count of inputs handed to the store; passes that found nothing
      // new stay silent.
      logger.Debug("scheduled evidence harvest completed", {{"candidates", *pass}});
    }
  }
}

}  // namespace corvane::service
