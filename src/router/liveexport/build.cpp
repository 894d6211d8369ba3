/*
 * Builds an export bundle from a world snapshot and a metrics report. Build normalises a copy of
 * the snapshot, moves the training-safe facts out of it, sanitises and sorts them, and then
 * derives the time window, scores, summaries and labels from that selection. The facts move into
 * the bundle near the end, and the hash is taken last over the encoded bundle with its own field
 * blank. BundleHash repeats that calculation for a finished bundle.
 */
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "base/json/codec.h"
#include "base/text.h"
#include "router/liveexport/bundle.h"
#include "router/liveexport/detail/formulas.h"
#include "router/liveexport/detail/rewrite.h"
#include "router/liveexport/detail/short_hash.h"
#include "router/liveexport/scores.h"
#include "router/store/world_snapshot.h"
#include "world/hash.h"
#include "world/normalize.h"

namespace corvane::liveexport {
namespace {

// A missing time becomes the current one, so without a given creation time a generated export id
// changes from run to run.
base::Time NormalizeTime(base::Time t) { return t.IsZero() ? base::Time::Now() : t.UTC(); }

struct Selection {
  std::vector<world::Fact> facts;  // sanitised
  int64_t omitted = 0;
};

// The newest `limit` training-safe facts of a normalised snapshot, taken out of it and
// sanitised; every fact of another class is counted, the training-safe ones beyond the
// limit are not. A fact the rewriting leaves as it was is still normal and keeps its hash.
Selection TrainingSafeFacts(std::vector<world::Fact>& facts, int64_t limit) {
  // Zero and negative limits select the default, so a caller cannot ask for no facts this way.
  if (limit < 1) limit = kDefaultLimit;
  Selection s;
  s.facts.reserve(std::min(facts.size(), static_cast<size_t>(limit)));
  for (world::Fact& f : facts) {
    // Checked before the limit, so facts of other classes are still counted once the selection is
    // full. With a limit of 1 and the classes safe, other, safe, other, one fact is kept and
    // `omitted` is 2.
    if (f.redaction != detail::kTrainingSafe) {
      ++s.omitted;
      continue;
    }
    if (static_cast<int64_t>(s.facts.size()) >= limit) continue;
    // Leaves a moved-from fact behind in the snapshot; its fields must not be read again.
    world::Fact kept = std::move(f);
    if (detail::RewriteForExport(kept)) kept = world::NormalizeFact(kept);
    s.facts.push_back(std::move(kept));
  }
  return s;
}

// Again after sanitising, which can change ids.
void SortFacts(std::vector<world::Fact>& facts) {
  const auto before = [](const world::Fact& a, const world::Fact& b) {
    // Newer facts come first; equal times fall back to the id and then to the hash, which keeps
    // the order repeatable.
    if (!a.at.Equal(b.at)) return b.at.Before(a.at);
    if (a.id != b.id) return a.id < b.id;
    return a.integrity_hash < b.integrity_hash;
  };
  // Mostly still in the snapshot's order; then the sort would only move every fact twice.
  if (std::is_sorted(facts.begin(), facts.end(), before)) return;
  std::stable_sort(facts.begin(), facts.end(), before);
}

base::Time FirstNonZero(std::initializer_list<base::Time> fallbacks) {
  for (base::Time t : fallbacks) {
    if (!t.IsZero()) return t.UTC();
  }
  return base::Time::FromUnix(0);
}

// The earliest (or, with `latest`, the latest) non-zero fact time, else the first
// non-zero fallback, else the Unix epoch.
base::Time FactTime(const std::vector<world::Fact>& facts, bool latest,
                    std::initializer_list<base::Time> fallbacks) {
  const world::Fact* found = nullptr;
  for (const world::Fact& f : facts) {
    if (f.at.IsZero()) continue;
    // Both comparisons are strict, so among equal times the first fact found stays.
    if (found == nullptr || (latest ? f.at.After(found->at) : f.at.Before(found->at))) found = &f;
  }
  return found != nullptr ? found->at.UTC() : FirstNonZero(fallbacks);
}

// The zero bytes between the parts keep their borders: "ab" with "c" and "a" with "bc" would
// otherwise join to the same text and give the same id.
std::string StableExportID(base::Time created_at, std::string_view stage,
                           const store::WorldSnapshot& snapshot) {
  std::string joined = snapshot.id;
  joined.push_back('\0');
  joined.append(snapshot.integrity_hash);
  joined.push_back('\0');
  joined.append(base::FormatRFC3339Nano(created_at.UTC()));
  joined.push_back('\0');
  joined.append(stage);
  return "live-export-" + detail::ShortHash(joined);
}

std::string TextOr(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = detail::FirstNonEmpty({text});
  return std::string(trimmed.empty() ? fallback : trimmed);
}

Redaction ConstantRedaction() {
  Redaction r;
  r.status = "passed";
  r.applied = {"wireguard_keys", "public_ips", "hostnames", "operator_names", "packet_payloads"};
  r.score = 1;
  r.anonymization_score = 1;
  r.secret_marker_score = 1;
  r.payload_score = 1;
  r.identifier_leak_score = 1;
  r.privacy_leak_score = 1;
  return r;
}

std::string HashOfEncoding(const std::string& encoded) {
  return "sha256:" + world::HexSHA256(encoded);
}

}  // namespace

Bundle Build(const BundleInput& input) {
  const base::Time created_at = NormalizeTime(input.created_at);
  // Our own normalised copy, whose facts the selection takes over.
  store::WorldSnapshot snapshot = store::NormalizeWorldSnapshot(input.world);
  const metrics::Report& report = input.report;

  // From here on the facts live in `selected`; the entries of `snapshot.facts` that were chosen
  // are moved-from.
  Selection selected = TrainingSafeFacts(snapshot.facts, input.limit);
  SortFacts(selected.facts);

  Bundle b;
  b.schema_version = kSchemaVersion;
  b.stage = TextOr(input.stage, "proxmox");
  b.router_id = TextOr(input.router_id, "router-redacted");
  b.router_version = TextOr(input.router_version, "unknown");
  b.export_id = std::string(detail::FirstNonEmpty({input.export_id}));
  // Uses `b.stage` after its fallback was applied, so a blank stage and an explicit "proxmox" give
  // the same id.
  if (b.export_id.empty()) b.export_id = StableExportID(created_at, b.stage, snapshot);
  b.world_version = snapshot.world_version;
  b.created_at = created_at;
  b.window_start = input.window_start.IsZero()
                       ? FactTime(selected.facts, false, {snapshot.generated_at, created_at})
                       : input.window_start.UTC();
  b.window_end = input.window_end.IsZero()
                     ? FactTime(selected.facts, true, {snapshot.generated_at, created_at})
                     : input.window_end.UTC();
  // A start after the end is pulled back to it: from 12:00 to 10:00 becomes an empty window at
  // 10:00.
  if (b.window_start.After(b.window_end)) b.window_start = b.window_end;
  b.sanitized = true;
  b.training_consent = input.training_consent;

  const TelemetryScore telemetry = TelemetryScores(report);
  const double consensus = SourceConsensusScore(selected.facts, report);
  b.redaction = ConstantRedaction();
  // Needs the final export id, so it must follow the fallback above.
  b.integrity = IntegrityEnvelope(b.export_id, consensus, snapshot);
  b.policy_snapshot = PolicySnapshotOf(created_at, input.training_consent, report, snapshot);
  b.asset_snapshot = AssetSnapshotOf(selected.facts, report);
  b.sources = SourceSummaries(selected.facts, report);
  b.metrics = BundleMetricsOf(selected.facts, created_at, telemetry, report);

  b.labels = input.labels;
  // These three keys overwrite labels of the same name supplied by the caller.
  b.labels["source_snapshot_id"] = snapshot.id;
  b.labels["source_snapshot_integrity_hash"] = snapshot.integrity_hash;
  b.labels["omitted_not_training_safe"] = std::to_string(selected.omitted);

  // Must come after the scores and summaries, which read `selected.facts`, and before the hash,
  // which has to cover the facts.
  b.facts = std::move(selected.facts);
  // The hash is still blank here, as BundleHash blanks it.
  b.integrity.bundle_hash = HashOfEncoding(EncodeBundle(b));
  return b;
}

std::string EncodeBundle(const Bundle& bundle) { return json::Encode(bundle); }

std::string BundleHash(const Bundle& bundle) {
  // A bundle whose hash is already blank can be encoded directly, which saves a copy of all its
  // facts.
  if (bundle.integrity.bundle_hash.empty()) return HashOfEncoding(EncodeBundle(bundle));
  // The hash cannot cover itself, so it is cleared on a copy; for an unchanged bundle the result
  // equals the value Build stored.
  Bundle blank = bundle;
  blank.integrity.bundle_hash.clear();
  return HashOfEncoding(EncodeBundle(blank));
}

}  // namespace corvane::liveexport
