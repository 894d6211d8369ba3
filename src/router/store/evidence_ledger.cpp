// The evidence ledger: cleaning, hashing, the in-transaction append with de-duplication,
// the list by observation instant, and the aggregate hash backfill.
#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "router/store/detail/steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/detail/text.h"
#include "router/store/evidence_hash.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace detail {
namespace {

// Counts the keys of the input map, before cleaning, so blank and colliding keys take up places
// too.
constexpr size_t kMaxFieldKeys = 128;

std::string OrDefault(std::string text, std::string_view fallback) {
  if (text.empty()) return std::string(fallback);
  return text;
}

// The result holds views into `n` and `fields_json`, so both must outlive it. The values are
// listed in the member order of EvidenceContent.
EvidenceContent ContentOf(const NormalizedEvidence& n, std::string_view fields_json) {
  return {n.source, n.kind,    n.severity, n.subject,   n.summary,
          n.action, n.outcome, n.event_id, fields_json, n.raw_ref};
}

// The kept row of a repeated event.
struct StoredEvent {
  int64_t id = 0;
  std::string event_key, content_hash, created_at, observed_at;
  int64_t count = 0;
};

// True with `out` filled when a row has `key`.
std::expected<bool, base::Error> FindEvent(Tx& tx, const std::string& key, StoredEvent& out) {
  // Runs inside the append's own transaction, so a repeat within one batch finds the row that an
  // earlier event just inserted.
  auto stmt = tx.Prepare(
      "SELECT id, content_hash, created_at, observed_at, occurrence_count "
      "FROM evidence_events WHERE event_key = ?",
      {key});
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  out = {stmt->Int(0), key, stmt->Text(1), stmt->Text(2), stmt->Text(3), stmt->Int(4)};
  return true;
}

// The chain hash of the row with the highest id. An empty table gives "", which the first row then
// stores as its previous hash.
std::expected<std::string, base::Error> ChainHead(Tx& tx) {
  auto stmt = tx.Prepare("SELECT chain_hash FROM evidence_events ORDER BY id DESC LIMIT 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string();
  return stmt->Text(0);
}

// Counts a new row in `inserted_rows`; a repeated event only updates its row.
base::Status AppendOne(Tx& tx, const EvidenceInput& input, base::Time batch_time,
                       const std::string& batch_text, std::string& head, int64_t& inserted_rows) {
  // Hashes are taken from the normalised texts, not from the input: two inputs that clean to the
  // same texts get the same key and count as one event. The observation time is not part of the
  // key.
  const NormalizedEvidence n = NormalizeEvidenceInput(input, batch_time);
  const std::string fields_json = EncodeEvidenceFields(n.fields);
  const std::string content_hash = EvidenceContentHash(ContentOf(n, fields_json));
  const std::string key = EvidenceEventKey(n.source, n.kind, n.event_id, content_hash);

  StoredEvent s{};
  auto found = FindEvent(tx, key, s);
  if (!found) {
    return std::unexpected(base::Errorf("read duplicate evidence event: %w", found.error()));
  }
  if (*found) {
    // Only the last-seen time, the count and the aggregate hash change. The content and chain
    // hashes stay, so rows chained after this one still match, and `head` is left alone.
    const int64_t count = s.count + 1;
    const std::string aggregate = EvidenceAggregateHash(s.event_key, s.content_hash, s.created_at,
                                                        s.observed_at, batch_text, count);
    auto updated = tx.Exec(
        "UPDATE evidence_events SET last_seen_at = ?, occurrence_count = ?, aggregate_hash = ? "
        "WHERE id = ?",
        {batch_text, count, aggregate, s.id});
    if (!updated) {
      return std::unexpected(base::Errorf("update duplicate evidence event: %w", updated.error()));
    }
    return {};
  }

  const std::string observed_text = FormatStoreTime(n.observed_at);
  const std::string chain = EvidenceChainHash(head, key, content_hash);
  // Creation and last-seen time both start as the batch time, and the count 1 must agree with the
  // literal 1 in the INSERT below.
  const std::string aggregate =
      EvidenceAggregateHash(key, content_hash, batch_text, observed_text, batch_text, 1);
  auto inserted = tx.Exec(
      "INSERT INTO evidence_events (event_key, created_at, observed_at, last_seen_at, source, "
      "kind, severity, subject, summary, action, outcome, event_id, fields_json, raw_ref, "
      "content_hash, previous_hash, chain_hash, aggregate_hash, occurrence_count) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
      {key, batch_text, observed_text, batch_text, n.source, n.kind, n.severity, n.subject,
       n.summary, n.action, n.outcome, n.event_id, fields_json, n.raw_ref, content_hash, head,
       chain, aggregate});
  if (!inserted)
    return std::unexpected(base::Errorf("insert evidence event: %w", inserted.error()));
  // Without this the next new event of the batch would repeat the old previous hash and break the
  // chain.
  head = chain;
  ++inserted_rows;
  return {};
}

}  // namespace

bool EvidenceSensitiveFieldKey(std::string_view key) {
  // Folding lets one word list match several spellings: "API-Key" becomes "api_key".
  std::string folded = base::ToLower(base::TrimSpace(key));
  std::replace_if(
      folded.begin(), folded.end(), [](char c) { return c == '-' || c == '.' || c == ' '; }, '_');
  static constexpr std::array<std::string_view, 9> kWords = {
      "password",    "passwd",        "secret", "token",     "api_key",
      "private_key", "preshared_key", "cookie", "credential"};
  // A word counts anywhere in the key, so "db.password_hint" is sensitive through "password".
  return std::any_of(kWords.begin(), kWords.end(),
                     [&folded](std::string_view w) { return folded.find(w) != std::string::npos; });
}

std::map<std::string, std::string> SanitizeEvidenceFields(
    const std::map<std::string, std::string>& fields) {
  std::map<std::string, std::string> clean;
  size_t kept = 0;
  // The map iterates in ascending byte order already.
  for (const auto& [raw_key, raw_value] : fields) {
    // The post-increment lets 128 keys through and stops at the 129th.
    if (kept++ == kMaxFieldKeys) break;
    std::string key = SanitizeStoreText(raw_key, 128);
    if (key.empty()) continue;
    std::string value = SanitizeStoreText(raw_value, 2048);
    // A sensitive key hides its whole value; under other keys only the secret-looking pairs inside
    // the value are replaced.
    value = EvidenceSensitiveFieldKey(key) ? "[redacted]" : RedactSecrets(std::move(value));
    // Keys that clean to the same text overwrite each other, the later in byte order winning: "a"
    // and "a\t" leave the value of "a\t".
    clean[std::move(key)] = std::move(value);
  }
  return clean;
}

NormalizedEvidence NormalizeEvidenceInput(const EvidenceInput& in, base::Time batch_time) {
  NormalizedEvidence n;
  n.source = OrDefault(SanitizeStoreText(in.source, 64), "system");
  n.kind = OrDefault(SanitizeStoreText(in.kind, 128), "event");
  n.severity = OrDefault(SanitizeStoreText(in.severity, 32), "info");
  n.subject = SanitizeStoreText(in.subject, 256);
  // Falls back to the cleaned kind, so `kind` has to be set first; with neither given the summary
  // is "event".
  n.summary = OrDefault(RedactSecrets(SanitizeStoreText(in.summary, 1024)), n.kind);
  n.action = RedactSecrets(SanitizeStoreText(in.action, 64));
  n.outcome = RedactSecrets(SanitizeStoreText(in.outcome, 64));
  n.event_id = SanitizeStoreText(in.event_id, 256);
  n.raw_ref = SanitizeStoreText(in.raw_ref, 512);
  // UTC on both paths, so that one instant is stored as one text whatever the input's offset.
  n.observed_at = in.observed_at.IsZero() ? batch_time.UTC() : in.observed_at.UTC();
  n.fields = SanitizeEvidenceFields(in.fields);
  return n;
}

// Works in the caller's transaction and does not commit. After an error, rows written for earlier
// events are still pending there, so the caller must not commit.
base::Status AppendEvidenceEventsTx(Tx& tx, const StoreSettings& settings,
                                    const std::vector<EvidenceInput>& inputs,
                                    base::Time batch_time) {
  if (inputs.empty()) return {};
  if (batch_time.IsZero()) batch_time = settings.clock.Now();
  batch_time = batch_time.UTC();
  const std::string batch_text = FormatStoreTime(batch_time);

  auto head = ChainHead(tx);
  if (!head) return std::unexpected(base::Errorf("read evidence chain head: %w", head.error()));
  int64_t inserted = 0;
  for (const EvidenceInput& input : inputs) {
    if (auto done = AppendOne(tx, input, batch_time, batch_text, *head, inserted); !done) {
      return done;
    }
  }
  // Pruning waits until the last event, so the batch can still match repeats against rows that are
  // about to go. It also runs when nothing was inserted.
  if (auto pruned = PruneToNewestTx(tx, "evidence_events", settings.evidence_rows, inserted);
      !pruned) {
    return std::unexpected(base::Errorf("prune evidence events: %w", pruned.error()));
  }
  return {};
}

// Fills the aggregate hash of rows that have none. A filled row no longer matches the query, so a
// second run finds nothing to do.
base::Status BackfillEvidenceAggregateHashes(Lease& lease) {
  struct Row {
    int64_t id;
    std::string key, created, observed, last_seen, content;
    int64_t count;
  };
  // All rows are read into memory and the inner block ends the query before the first UPDATE, so
  // the updates do not change the set being walked.
  std::vector<Row> rows;
  {
    auto stmt = lease.Prepare(
        "SELECT id, event_key, created_at, observed_at, last_seen_at, content_hash, "
        "occurrence_count FROM evidence_events WHERE aggregate_hash = ''");
    if (!stmt) {
      return std::unexpected(
          base::Errorf("list evidence aggregate hash backfill rows: %w", stmt.error()));
    }
    while (true) {
      auto row = stmt->Step();
      if (!row) {
        return std::unexpected(
            base::Errorf("iterate evidence aggregate hash backfill rows: %w", row.error()));
      }
      if (!*row) break;
      rows.push_back({stmt->Int(0), stmt->Text(1), stmt->Text(2), stmt->Text(3), stmt->Text(4),
                      stmt->Text(5), stmt->Int(6)});
    }
  }
  for (const Row& r : rows) {
    const std::string aggregate =
        EvidenceAggregateHash(r.key, r.content, r.created, r.observed, r.last_seen, r.count);
    auto updated =
        lease.Exec("UPDATE evidence_events SET aggregate_hash = ? WHERE id = ?", {aggregate, r.id});
    if (!updated) {
      return std::unexpected(base::Errorf("backfill evidence aggregate hash: %w", updated.error()));
    }
  }
  return {};
}

}  // namespace detail

base::Status SQLiteStore::AppendEvidenceEvents(const base::Context& ctx,
                                               const std::vector<EvidenceInput>& events) {
  // Returns before Begin, so an empty batch succeeds even with a cancelled context.
  if (events.empty()) return {};
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("begin evidence append: %w", tx.error()));
  const detail::StoreSettings settings{clock_, options_.audit_rows, options_.evidence_rows};
  // An error leaves before Commit, so no part of a failed batch is committed.
  if (auto done = detail::AppendEvidenceEventsTx(*tx, settings, events, clock_.Now()); !done) {
    return done;
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("commit evidence append: %w", committed.error()));
  }
  return {};
}

}  // namespace corvane::store
