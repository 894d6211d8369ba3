// The records of the observability views: a probe's result with the error of what came
// after it (storing, auditing), the world-facts answer, the observation that facts and
// envelopes are built from, and the audit texts of the two probes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/fields.h"
#include "base/time.h"
#include "observability/logs/event.h"
#include "router/store/records.h"
#include "security/envelope/envelope.h"
#include "world/fact.h"

namespace corvane::diagnostics {
struct Result;
}  // namespace corvane::diagnostics
namespace corvane::integrity {
struct Result;
}  // namespace corvane::integrity

namespace corvane::service {

// A probe that ran: its result, and the error of storing or auditing it when one failed.
// A refused request is an error with an empty result.
template <typename Result>
struct RunOutcome {
  Result result{};
  std::optional<base::Error> error{};
};

// The facts limit of the world-facts view and the live export: below 1 is 250, above 1000
// is 1000.
[[nodiscard]] int64_t NormalizeWorldFactsLimit(int64_t limit);

// The answer of the world-facts view.
struct WorldFactsResult {
  base::Time generated_at;
  std::string world_version;
  int64_t limit = 0;
  int64_t fact_count = 0;        // facts served
  int64_t total_fact_count = 0;  // facts in the snapshot
  int64_t source_event_count = 0;
  int64_t source_envelope_count = 0;
  int64_t omitted_not_training_safe = 0;
  std::string snapshot_id;
  std::string snapshot_integrity_hash;
  bool snapshot_persisted = false;
  bool snapshot_stale = false;
  std::string snapshot_warning;
  std::vector<world::Fact> facts;

  bool operator==(const WorldFactsResult&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = WorldFactsResult;
    return std::tuple{F("generated_at", &R::generated_at),
                      F("world_version", &R::world_version),
                      F("limit", &R::limit),
                      F("fact_count", &R::fact_count),
                      F("total_fact_count", &R::total_fact_count),
                      F("source_event_count", &R::source_event_count),
                      F("source_envelope_count", &R::source_envelope_count),
                      F("omitted_not_training_safe", &R::omitted_not_training_safe),
                      F("snapshot_id", &R::snapshot_id),
                      F("snapshot_integrity_hash", &R::snapshot_integrity_hash),
                      F("snapshot_persisted", &R::snapshot_persisted),
                      F("snapshot_stale", &R::snapshot_stale),
                      F("snapshot_warning", &R::snapshot_warning, json::kOmitEmpty),
                      F("facts", &R::facts)};
  }
};

// One fresh observation: when it began (UTC), the events read and the envelopes built
// from them, cut to the observation's limit.
struct ObservationSnapshot {
  base::Time generated_at;
  std::vector<logs::Event> events;
  std::vector<envelope::Envelope> envelopes;
};

// The world snapshot a view answers from, and where it came from: the live one (persisted
// when storing it succeeded) or, when observing failed, the newest stored one (stale).
struct WorldSnapshotChoice {
  store::WorldSnapshot snapshot;
  bool persisted = false;
  bool stale = false;
  std::string warning;
};

// "ran <tool> diagnostic against <target, else interface>: <status>", then " (<error>)"
// when the run failed with one; cleaned as every audit text.
[[nodiscard]] std::string DiagnosticAuditSummary(const diagnostics::Result& result);
// "ran network integrity test against <host, else target>: <verdict>", then
// " (<confidence>)" when there is one; cleaned as every audit text.
[[nodiscard]] std::string NetworkIntegrityAuditSummary(const integrity::Result& result);

// The facts of an observation: the events' facts, then the envelopes', sorted later
// first (equal times by id, equal ids by integrity hash), the first of each id kept and
// those without id dropped.
[[nodiscard]] std::vector<world::Fact> WorldFactsFromObservation(
    const std::vector<logs::Event>& events, const std::vector<envelope::Envelope>& envelopes);
// The answer over `snapshot` (normalised again): its training-safe facts up to the limit
// brought into range, the others counted; `limit` itself is answered as given.
[[nodiscard]] WorldFactsResult WorldFactsResultFromSnapshot(int64_t limit, bool persisted,
                                                            bool stale, std::string_view warning,
                                                            const store::WorldSnapshot& snapshot);

}  // namespace corvane::service
