// The snapshot listing: every row's metadata, newest first, with its integrity verdict,
// found once per row while no other process writes; and the count of the rows.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "router/store/detail/chunk_store.h"
#include "router/store/detail/chunks.h"
#include "router/store/detail/config_steps.h"
#include "router/store/detail/store_time.h"
#include "router/store/detail/text.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace detail {
namespace {

// The checksum verdict of one listed row.
void SetIntegrity(Snapshot& snapshot, std::string_view raw, std::string_view stored_checksum) {
  const std::string stored(base::TrimSpace(stored_checksum));
  auto fail = [&](const base::Error& err) {
    snapshot.config_checksum = stored;
    snapshot.config_integrity = "invalid";
    snapshot.config_issue =
        base::Sprintf("calculate snapshot checksum %s: %v", snapshot.id, err.Text());
  };
  auto decoded = config::DecodeLenient(raw);
  if (!decoded) {
    fail(base::Errorf("decode snapshot config for checksum: %w", decoded.error()));
    return;
  }
  auto normalized = NormalizeAndValidateStoredConfig("snapshot config", std::move(*decoded));
  if (!normalized) {
    fail(normalized.error());
    return;
  }
  snapshot.config_checksum = NormalizedConfigChecksum(*normalized);
  if (stored.empty() || base::AsciiEqualFold(stored, snapshot.config_checksum)) {
    snapshot.config_integrity = "ok";
    return;
  }
  snapshot.config_integrity = "checksum_mismatch";
  snapshot.config_issue = "stored snapshot checksum does not match normalized config checksum";
}

// The verdict of a row whose pieces are not all sound.
void SetPieceFault(Snapshot& snapshot, std::string_view why, std::string_view stored_checksum) {
  snapshot.config_checksum = std::string(base::TrimSpace(stored_checksum));
  snapshot.config_integrity = "invalid";
  snapshot.config_issue = base::Sprintf(
      "calculate snapshot checksum %s: read snapshot config for checksum: %s", snapshot.id, why);
}

// How the first pass over a row reached its verdict, or that it needs the whole check.
struct RowCheck {
  bool piece_fault = false;  // a piece it lists is missing, damaged or not what it names
  bool whole = false;        // no verdict yet: its text is to be decoded and validated
};

// The first pass over the listed rows that need a check, each piece through one verifier: a
// piece that many rows share is read and hashed once. A row kept in pieces whose pieces
// are sound and whose seal is the one its list and checksum give under these rules gets
// its verdict here: its text is the one checked under them when it was sealed, and the
// stored checksum is the recomputed one. Any other row (not as sealed, sealed under other
// rules, or a plain row) is left to the whole check.
class RowChecker {
 public:
  explicit RowChecker(Tx& tx) : tx_(tx), verifier_(tx) {}

  // Only SQLite failures are errors.
  Result<RowCheck> Check(int64_t rowid, Snapshot& snapshot, std::string_view stored_checksum) {
    // A row kept in pieces holds an empty config_json: its list tells the two forms apart.
    if (!content_) {
      auto prepared = tx_.Prepare(
          "SELECT config_chunks, config_seal FROM router_snapshots WHERE rowid = ?", {int64_t{0}});
      if (!prepared) return std::unexpected(prepared.error());
      content_.emplace(std::move(*prepared));
    }
    if (auto bound = content_->Rebind({rowid}); !bound) return std::unexpected(bound.error());
    auto row = content_->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row || content_->IsNull(0)) return RowCheck{.piece_fault = false, .whole = true};
    const std::string_view list = content_->BlobView(0);
    auto fault = verifier_.Check(list);
    if (!fault) return std::unexpected(fault.error());
    if (*fault) {
      SetPieceFault(snapshot, **fault, stored_checksum);
      return RowCheck{.piece_fault = true, .whole = false};
    }
    if (content_->TextView(1) != SnapshotSeal(list, stored_checksum)) {
      return RowCheck{.piece_fault = false, .whole = true};
    }
    snapshot.config_checksum = base::ToLower(base::TrimSpace(stored_checksum));
    snapshot.config_integrity = "ok";
    return RowCheck{};
  }

 private:
  Tx& tx_;
  ChunkVerifier verifier_;
  std::optional<Statement> content_;  // prepared at the first row to check
};

// A row in pieces that the whole check found sound and as its checksum says, while its seal
// was not one of these rules (another build's, or changed behind the store's back): sealed
// again after the listing, as it was checked, unless it changed meanwhile.
struct Reseal {
  int64_t rowid = 0;
  std::string list;
  std::string seal;      // as found
  std::string checksum;  // as stored
};

struct WholeCheck {
  bool found = false;  // the row is still there
  bool piece_fault = false;
  std::string stored_checksum;  // as read for the check
  std::optional<Reseal> reseal;
};

// The whole check of one row: its text read in a transaction of its own, then decoded and
// validated with the connection free, so that a listing that decodes many large documents
// (the first after a change of the rules) does not hold up the store's other work.
Result<WholeCheck> CheckWhole(Database& db, const base::Context& ctx, int64_t rowid,
                              Snapshot& snapshot) {
  WholeCheck out;
  PooledText pieces;
  std::string plain;
  {
    auto tx = db.Begin(ctx, TxKind::kRead);
    if (!tx) return std::unexpected(tx.error());
    auto stmt = tx->Prepare(
        "SELECT config_chunks, config_seal, config_json, config_checksum FROM router_snapshots "
        "WHERE rowid = ?",
        {rowid});
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.found = true;
    out.stored_checksum = stmt->Text(3);
    if (stmt->IsNull(0)) {
      plain = stmt->Text(2);
    } else {
      ChunkCodec codec;
      auto text = AssembleChunksTx(*tx, stmt->BlobView(0), codec);
      if (!text) return std::unexpected(text.error());
      if (!text->fault.empty()) {
        SetPieceFault(snapshot, text->fault, out.stored_checksum);
        out.piece_fault = true;
        return out;
      }
      pieces = std::move(text->text);
      out.reseal = Reseal{.rowid = rowid,
                          .list = std::string(stmt->BlobView(0)),
                          .seal = stmt->Text(1),
                          .checksum = out.stored_checksum};
    }
  }
  SetIntegrity(snapshot, out.reseal ? pieces.view() : std::string_view(plain), out.stored_checksum);
  // A row without a stored checksum lists the recomputed one, which a seal would not give.
  if (snapshot.config_integrity != "ok" || base::TrimSpace(out.stored_checksum).empty()) {
    out.reseal.reset();
  }
  return out;
}

// The rows newest first, ties by insertion order, so that equal instants list in true
// creation order: from the ids alone, as sorting whole rows would copy every stored
// document into SQLite's sorter before the first row came back.
Result<std::vector<int64_t>> ListingOrderTx(Tx& tx) {
  auto stmt = tx.Prepare(
      base::Sprintf("SELECT rowid FROM router_snapshots ORDER BY %s(created_at) DESC, rowid DESC",
                    kTimeKeyFunction));
  if (!stmt) return std::unexpected(base::Errorf("list snapshots: %w", stmt.error()));
  std::vector<int64_t> order;
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("iterate snapshots: %w", row.error()));
    if (!*row) break;
    order.push_back(stmt->Int(0));
  }
  return order;
}

// Seals again the rows the listing checked whole and found sound: one transaction, each row
// only while it still holds what was checked. Best effort: a row left as it was (the file
// system full, the database busy) is checked again by the first listing of a later start.
void ResealRows(Database& db, const base::Context& ctx, const std::vector<Reseal>& rows) {
  auto tx = db.Begin(ctx, TxKind::kWrite);
  if (!tx) return;
  auto stmt = tx->Prepare(
      "UPDATE router_snapshots SET config_seal = ? WHERE rowid = ? AND config_seal = ? AND "
      "config_checksum = ? AND config_chunks = ?",
      {"", int64_t{0}, "", "", Blob{""}});
  if (!stmt) return;
  for (const Reseal& row : rows) {
    auto done = stmt->RunWith(
        {SnapshotSeal(row.list, row.checksum), row.rowid, row.seal, row.checksum, Blob{row.list}});
    if (!done) return;
  }
  (void)tx->Commit();
}

}  // namespace
}  // namespace detail

// The first pass in one read transaction, in the listing's order (ListingOrderTx): each row's
// metadata, and the verdicts that its pieces and seal give or that an earlier listing found.
// Then the whole checks, each row in a read of its own; then the seals made again.
Result<std::vector<Snapshot>> SQLiteStore::ListSnapshots(const base::Context& ctx) {
  // One listing at a time: those that come together while rows wait to be checked take the
  // first one's findings instead of each decoding the same documents at once.
  std::lock_guard listing(listing_mu_);
  std::vector<Snapshot> snapshots;
  std::unordered_map<std::string, CheckedSnapshot> checked;
  int64_t checks = 0;
  // The rows left to the whole check: where they stand in `snapshots`, their rowid and the
  // creation time as stored.
  struct Whole {
    size_t index;
    int64_t rowid;
    std::string created_at;
  };
  std::vector<Whole> wholes;
  {
    auto tx = db_->Begin(ctx, detail::TxKind::kRead);
    if (!tx) return std::unexpected(base::Errorf("list snapshots: %w", tx.error()));
    auto order = detail::ListingOrderTx(*tx);
    if (!order) return std::unexpected(order.error());
    // A row checked before, while no other process has written since, is the same row: its
    // document is neither read nor checked again.
    auto checked_before = tx->Fact(detail::kCheckedSnapshotsFact);
    if (!checked_before)
      return std::unexpected(base::Errorf("list snapshots: %w", checked_before.error()));
    std::unordered_map<std::string, CheckedSnapshot> known;
    {
      std::lock_guard lock(checked_mu_);
      if (*checked_before) known = checked_snapshots_;
    }
    auto stmt = tx->Prepare(
        "SELECT id, created_at, reason, config_version, config_checksum "
        "FROM router_snapshots WHERE rowid = ?",
        {int64_t{0}});
    if (!stmt) return std::unexpected(base::Errorf("list snapshots: %w", stmt.error()));
    detail::RowChecker rows(*tx);
    // Whether a verdict rests on a bad piece, which a later snapshot may write anew.
    bool piece_faults = false;
    snapshots.reserve(order->size());
    for (const int64_t rowid : *order) {
      if (auto bound = stmt->Rebind({rowid}); !bound) {
        return std::unexpected(base::Errorf("iterate snapshots: %w", bound.error()));
      }
      auto row = stmt->Step();
      if (!row) return std::unexpected(base::Errorf("iterate snapshots: %w", row.error()));
      if (!*row) continue;
      Snapshot snapshot;
      snapshot.id = stmt->Text(0);
      const std::string_view created_text = stmt->TextView(1);
      auto created = detail::ParseStoreTime(created_text);
      if (!created)
        return std::unexpected(base::Errorf("parse snapshot time: %w", created.error()));
      snapshot.created_at = *created;
      snapshot.reason = stmt->Text(2);
      snapshot.config_version = stmt->Text(3);
      const std::string_view stored_checksum = stmt->TextView(4);
      auto it = known.find(snapshot.id);
      if (it == known.end() || it->second.created_at != created_text ||
          it->second.stored_checksum != stored_checksum) {
        auto done = rows.Check(rowid, snapshot, stored_checksum);
        if (!done) return std::unexpected(base::Errorf("iterate snapshots: %w", done.error()));
        ++checks;
        if (done->whole) {
          wholes.push_back({snapshots.size(), rowid, std::string(created_text)});
          snapshots.push_back(std::move(snapshot));
          continue;
        }
        it = known
                 .insert_or_assign(
                     snapshot.id,
                     CheckedSnapshot{std::string(created_text), std::string(stored_checksum),
                                     snapshot.config_checksum, snapshot.config_integrity,
                                     snapshot.config_issue, done->piece_fault})
                 .first;
      } else {
        snapshot.config_checksum = it->second.config_checksum;
        snapshot.config_integrity = it->second.config_integrity;
        snapshot.config_issue = it->second.config_issue;
      }
      piece_faults = piece_faults || it->second.piece_fault;
      checked.insert(*it);
      snapshots.push_back(std::move(snapshot));
    }
    if (auto kept = tx->SetFact(
            detail::kCheckedSnapshotsFact,
            piece_faults ? detail::kSnapshotsCheckedWithFaults : detail::kSnapshotsChecked);
        !kept) {
      return std::unexpected(base::Errorf("list snapshots: %w", kept.error()));
    }
    if (auto committed = tx->Commit(); !committed) {
      return std::unexpected(base::Errorf("list snapshots: %w", committed.error()));
    }
  }
  int64_t decodes = 0;
  std::vector<detail::Reseal> reseals;
  std::vector<bool> gone(snapshots.size(), false);
  for (const Whole& w : wholes) {
    Snapshot& snapshot = snapshots[w.index];
    auto done = detail::CheckWhole(*db_, ctx, w.rowid, snapshot);
    if (!done) return std::unexpected(base::Errorf("iterate snapshots: %w", done.error()));
    if (!done->found) {  // deleted since the first pass
      gone[w.index] = true;
      continue;
    }
    decodes += done->piece_fault ? 0 : 1;
    if (done->reseal) reseals.push_back(std::move(*done->reseal));
    checked.insert_or_assign(
        snapshot.id,
        CheckedSnapshot{w.created_at, done->stored_checksum, snapshot.config_checksum,
                        snapshot.config_integrity, snapshot.config_issue, done->piece_fault});
  }
  if (std::find(gone.begin(), gone.end(), true) != gone.end()) {
    std::vector<Snapshot> kept;
    kept.reserve(snapshots.size());
    for (size_t i = 0; i < snapshots.size(); ++i) {
      if (!gone[i]) kept.push_back(std::move(snapshots[i]));
    }
    snapshots = std::move(kept);
  }
  // Rows sealed under other rules, once: the listings after this one find them sealed.
  if (!reseals.empty()) detail::ResealRows(*db_, ctx, reseals);
  // What this listing saw, and no more: the rows deleted since are forgotten.
  std::lock_guard lock(checked_mu_);
  checked_snapshots_ = std::move(checked);
  snapshot_checks_ += checks;
  snapshot_decodes_ += decodes;
  return snapshots;
}

Result<int64_t> SQLiteStore::CountSnapshots(const base::Context& ctx) {
  auto tx = db_->Begin(ctx, detail::TxKind::kRead);
  if (!tx) return std::unexpected(base::Errorf("list snapshots: %w", tx.error()));
  auto stmt = tx->Prepare("SELECT created_at FROM router_snapshots");
  if (!stmt) return std::unexpected(base::Errorf("list snapshots: %w", stmt.error()));
  int64_t count = 0;
  while (true) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(base::Errorf("iterate snapshots: %w", row.error()));
    if (!*row) break;
    // A time the listing could not read fails the count as it fails the listing.
    auto created = detail::ParseStoreTime(stmt->TextView(0));
    if (!created) return std::unexpected(base::Errorf("parse snapshot time: %w", created.error()));
    ++count;
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("list snapshots: %w", committed.error()));
  }
  return count;
}

int64_t SQLiteStore::SnapshotChecks() const {
  std::lock_guard lock(checked_mu_);
  return snapshot_checks_;
}

int64_t SQLiteStore::SnapshotDecodes() const {
  std::lock_guard lock(checked_mu_);
  return snapshot_decodes_;
}

}  // namespace corvane::store
