// World snapshots: the canonical form, its hash and id, and the newest 256 kept.
#include <algorithm>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "router/store/detail/db.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/sqlite_store.h"
#include "router/store/world_snapshot.h"
#include "world/hash.h"
#include "world/normalize.h"

namespace corvane::store {
namespace {

// The limit is applied after the insert and in the same transaction, so the row just written
// counts towards it.
constexpr int64_t kWorldSnapshotsKept = 256;
constexpr std::string_view kTrainingSafe = "training_safe";

// Both bounds are inclusive: 9999 passes and 10000 fails.
bool JsonCanHold(base::Time t) {
  const int64_t year = t.ToCivil().year;
  return year >= 0 && year <= 9999;
}

// One time out of range, whether of the snapshot, a fact or an envelope, decides for the whole
// snapshot. A fact is tested on both of its times.
bool JsonCanHold(const WorldSnapshot& s) {
  if (!JsonCanHold(s.generated_at)) return false;
  for (const world::Fact& f : s.facts) {
    if (!JsonCanHold(f.at) || !JsonCanHold(f.observed_at)) return false;
  }
  for (const envelope::Envelope& e : s.envelopes) {
    if (!JsonCanHold(e.timestamp)) return false;
  }
  return true;
}

// The encoding the hash and the id are taken over: the JSON form, or the world facts'
// dump form of it when it holds a time that JSON cannot.
std::string HashInput(const WorldSnapshot& s) {
  // The prefix keeps the two forms apart: JSON text starts with a brace, so a snapshot that JSON
  // can hold never shares its hash input with one that it cannot.
  std::string encoded = json::Encode(s);
  if (!JsonCanHold(s)) encoded.insert(0, "world-dump/v1 ");
  return encoded;
}

// Both the id and the hash are blanked before hashing, so the result depends on the content alone,
// whichever of the two the argument already carries. The first 16 hex digits follow the prefix.
std::string StableWorldSnapshotID(const WorldSnapshot& snapshot) {
  const auto id = [](const WorldSnapshot& s) {
    return "world-snapshot-" + world::HexSHA256(HashInput(s)).substr(0, 16);
  };
  // Normalising derives the id before it sets either: no copy of every fact needed.
  if (snapshot.id.empty() && snapshot.integrity_hash.empty()) return id(snapshot);
  // The argument is const and the hash needs both fields blank, so this path pays for a full copy.
  WorldSnapshot blank = snapshot;
  blank.id.clear();
  blank.integrity_hash.clear();
  return id(blank);
}

// The facts must be normalised before this runs, because the last key is their integrity hash.
// With it, the order the caller gave does not reach the id or the hash unless two facts agree on
// all three keys.
void SortWorldFacts(std::vector<world::Fact>& facts) {
  const auto before = [](const world::Fact& a, const world::Fact& b) {
    // The operands are swapped here to put later times first, while the id and the hash below sort
    // upwards.
    if (!a.at.Equal(b.at)) return b.at.Before(a.at);
    if (a.id != b.id) return a.id < b.id;
    return a.integrity_hash < b.integrity_hash;
  };
  // Facts nearly always come in this order already; moving them all through the sort's
  // buffer would change nothing.
  if (std::is_sorted(facts.begin(), facts.end(), before)) return;
  std::stable_sort(facts.begin(), facts.end(), before);
}

// There is no third key: envelopes with the same timestamp and id stay in the order they were
// given.
void SortEnvelopes(std::vector<envelope::Envelope>& envelopes) {
  std::stable_sort(envelopes.begin(), envelopes.end(),
                   [](const envelope::Envelope& a, const envelope::Envelope& b) {
                     if (!a.timestamp.Equal(b.timestamp)) return b.timestamp.Before(a.timestamp);
                     return a.id < b.id;
                   });
}

// The stored text is normalised before the comparison, so the hash is checked over the canonical
// form and not over the raw bytes. A row passes only if normalising a canonical snapshot leaves it
// unchanged. A blank stored hash skips the check.
std::expected<WorldSnapshot, base::Error> DecodeWorldSnapshot(std::string_view text,
                                                              std::string_view stored_hash) {
  auto decoded = json::Decode<WorldSnapshot>(text, json::Mode::kLenient);
  if (!decoded) return std::unexpected(base::Errorf("decode world snapshot: %w", decoded.error()));
  // This replaces the hash inside the JSON with a recomputed one, so the mismatch test below
  // relies on the separate hash column.
  WorldSnapshot snapshot = NormalizeWorldSnapshot(*decoded);
  if (!stored_hash.empty() && stored_hash != snapshot.integrity_hash) {
    return std::unexpected(base::Errorf("world snapshot integrity mismatch: stored %q computed %q",
                                        stored_hash, snapshot.integrity_hash));
  }
  return snapshot;
}

}  // namespace

// The order of the steps matters: the id is derived from fields that must all be set by then, and
// the integrity hash covers the id, so it comes last. Id and hash are still blank in s when the
// helpers need them so, which spares copies of the facts.
WorldSnapshot NormalizeWorldSnapshot(const WorldSnapshot& snapshot) {
  WorldSnapshot s;
  s.generated_at =
      snapshot.generated_at.IsZero() ? base::Time::FromUnix(0) : snapshot.generated_at.UTC();
  // Trimming only decides whether the version is blank; " custom " is kept with its spaces.
  s.world_version = base::TrimSpace(snapshot.world_version).empty()
                        ? std::string(world::kWorldVersion)
                        : snapshot.world_version;
  s.facts.reserve(snapshot.facts.size());
  for (const world::Fact& f : snapshot.facts) {
    s.facts.push_back(world::NormalizeFact(f));  // a new fact, sharing nothing with f
  }
  SortWorldFacts(s.facts);
  s.envelopes = snapshot.envelopes;
  SortEnvelopes(s.envelopes);
  // The counts the caller passed are ignored. Facts counted as not training safe stay in the list,
  // and their redaction is read after normalising.
  s.fact_count = static_cast<int64_t>(s.facts.size());
  s.omitted_not_training_safe =
      std::count_if(s.facts.begin(), s.facts.end(),
                    [](const world::Fact& f) { return f.redaction != kTrainingSafe; });
  s.source_event_count = snapshot.source_event_count;
  // Zero stands for "not given": 0 with three envelopes becomes 3, while 5 stays 5.
  s.source_envelope_count = snapshot.source_envelope_count == 0
                                ? static_cast<int64_t>(s.envelopes.size())
                                : snapshot.source_envelope_count;
  s.id = base::TrimSpace(snapshot.id).empty() ? StableWorldSnapshotID(s) : snapshot.id;
  s.integrity_hash = WorldSnapshotIntegrityHash(s);
  return s;
}

// Only the hash is blanked, not the id, so the same content under another id has another hash.
std::string WorldSnapshotIntegrityHash(const WorldSnapshot& snapshot) {
  const auto hash = [](const WorldSnapshot& s) {
    return "sha256:" + world::HexSHA256(HashInput(s));
  };
  // Normalising hashes a snapshot whose hash is still blank.
  if (snapshot.integrity_hash.empty()) return hash(snapshot);
  WorldSnapshot blank = snapshot;
  blank.integrity_hash.clear();
  return hash(blank);
}

// Normalises, encodes, inserts or replaces by id, prunes and commits, and each failure returns
// before the commit. Encoding comes before Begin, so the write transaction is not held open for
// it.
base::Status SQLiteStore::AppendWorldSnapshot(const base::Context& ctx,
                                              const WorldSnapshot& snapshot) {
  const WorldSnapshot s = NormalizeWorldSnapshot(snapshot);
  // Such a snapshot would be stored in a form that does not read back.
  if (!JsonCanHold(s)) {
    return std::unexpected(
        base::Errorf("encode world snapshot: %w",
                     base::Error("json: a time outside the years 0 to 9999 cannot be written")));
  }
  const std::string encoded = json::Encode(s);
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("begin world snapshot transaction: %w", tx.error()));
  // The JSON and the hash column must always be written together: LatestWorldSnapshot refuses a
  // row whose two parts disagree.
  auto written = tx->Exec(
      "INSERT INTO world_snapshots (id, generated_at, world_version, source_event_count, "
      "source_envelope_count, omitted_not_training_safe, fact_count, snapshot_json, "
      "integrity_hash) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
      "generated_at = excluded.generated_at, world_version = excluded.world_version, "
      "source_event_count = excluded.source_event_count, "
      "source_envelope_count = excluded.source_envelope_count, "
      "omitted_not_training_safe = excluded.omitted_not_training_safe, "
      "fact_count = excluded.fact_count, snapshot_json = excluded.snapshot_json, "
      "integrity_hash = excluded.integrity_hash",
      {s.id, detail::FormatStoreTime(s.generated_at), s.world_version, s.source_event_count,
       s.source_envelope_count, s.omitted_not_training_safe, s.fact_count, encoded,
       s.integrity_hash});
  if (!written) return std::unexpected(base::Errorf("append world snapshot: %w", written.error()));
  // These are the sort keys of LatestWorldSnapshot in the opposite direction, oldest first. Keep
  // the two in step, or pruning could remove the row that counts as the latest.
  auto pruned = detail::PruneToFirstTx(
      *tx, "world_snapshots", "",
      base::Sprintf("%s(generated_at) ASC, id ASC", detail::kTimeKeyFunction), kWorldSnapshotsKept);
  if (!pruned) return std::unexpected(base::Errorf("prune world snapshots: %w", pruned.error()));
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(
        base::Errorf("commit world snapshot transaction: %w", committed.error()));
  }
  return {};
}

// An empty table is a success without a snapshot, not an error. The inner block ends the statement
// and then the lease before the JSON is decoded and hashed, so the connection is not held for that
// work.
Result<std::optional<WorldSnapshot>> SQLiteStore::LatestWorldSnapshot(const base::Context& ctx) {
  std::string text;
  std::string stored_hash;
  {
    auto lease = db_->Acquire(ctx);
    if (!lease)
      return std::unexpected(base::Errorf("load latest world snapshot: %w", lease.error()));
    auto stmt = lease->Prepare(base::Sprintf(
        "SELECT snapshot_json, integrity_hash FROM world_snapshots ORDER BY %s(generated_at) "
        "DESC, id DESC LIMIT 1",
        detail::kTimeKeyFunction));
    if (!stmt) return std::unexpected(base::Errorf("load latest world snapshot: %w", stmt.error()));
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("load latest world snapshot: %w", row.error()));
    if (!*row) return std::optional<WorldSnapshot>();
    text = stmt->Text(0);
    stored_hash = stmt->Text(1);
  }
  auto snapshot = DecodeWorldSnapshot(text, stored_hash);
  if (!snapshot) return std::unexpected(snapshot.error());
  return std::optional<WorldSnapshot>(std::move(*snapshot));
}

// Nothing in either program lists stored snapshots; the newest one is LatestWorldSnapshot's.
Result<std::vector<WorldSnapshot>> SQLiteStore::ListWorldSnapshots(const base::Context&, int64_t) {
  return std::vector<WorldSnapshot>();
}

}  // namespace corvane::store
