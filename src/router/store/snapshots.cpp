// Configuration snapshots: ids, checksums and reasons, the in-transaction snapshot of the
// stored document with the retention of automatic snapshots, and the list, load, create
// and delete operations.
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "router/config/codec.h"
#include "router/config/normalize.h"
#include "router/store/detail/config_steps.h"
#include "router/store/detail/digest.h"
#include "router/store/detail/store_time.h"
#include "router/store/detail/text.h"
#include "router/store/errors.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace detail {
namespace {

constexpr size_t kAutomaticSnapshotsKept = 128;
constexpr size_t kMaxReasonRunes = 512;

// The one member of a document that a snapshot's metadata needs.
struct DocumentVersion {
  std::string version;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("version", &DocumentVersion::version)};
  }
};

// Calls `put` with the runs of the indented encoding of a document that make up its compact
// encoding: the writer puts white space only between tokens, and strings hold none
// unescaped but blanks.
template <typename Put>
void ForEachCompactRun(std::string_view indented, Put&& put) {
  size_t start = 0;
  bool in_string = false;
  for (size_t i = 0; i < indented.size(); ++i) {
    const char c = indented[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      if (i > start) put(indented.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < indented.size()) put(indented.substr(start));
}

// The checksum of the compact text hashed in 64 KiB pieces, not assembled: the stored
// text runs to megabytes.
std::optional<std::string> StreamedCompactChecksum(std::string_view indented) {
  std::optional<SHA256Stream> sha = SHA256Stream::Start();
  if (!sha) return std::nullopt;
  std::array<char, size_t{64} << 10> chunk;
  size_t used = 0;
  ForEachCompactRun(indented, [&](std::string_view run) {
    while (!run.empty()) {
      const size_t n = std::min(run.size(), chunk.size() - used);
      std::memcpy(chunk.data() + used, run.data(), n);
      used += n;
      run.remove_prefix(n);
      if (used == chunk.size()) {
        sha->Update({chunk.data(), used});
        used = 0;
      }
    }
  });
  sha->Update({chunk.data(), used});
  return sha->HexFinal();
}

// The snapshot named by row 1 as its pending change's rollback point; "" when none.
Result<std::string> PendingRollbackSnapshotID(Tx& tx) {
  auto stmt = tx.Prepare("SELECT pending_rollback_snapshot_id FROM router_config WHERE id = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string();
  return std::string(base::TrimSpace(stmt->TextView(0)));
}

// Keeps the newest automatic snapshots. The pending change's rollback point is never
// deleted: the watchdog's rollback needs it.
base::Status PruneAutomaticSnapshotsTx(Tx& tx) {
  auto pending = PendingRollbackSnapshotID(tx);
  if (!pending) {
    return std::unexpected(
        base::Errorf("list snapshots for retention pruning: %w", pending.error()));
  }
  std::vector<std::string> doomed;
  {
    auto stmt = tx.Prepare(base::Sprintf(
        "SELECT id, reason FROM router_snapshots ORDER BY %s(created_at) DESC, id DESC",
        kTimeKeyFunction));
    if (!stmt) {
      return std::unexpected(
          base::Errorf("list snapshots for retention pruning: %w", stmt.error()));
    }
    size_t automatic = 0;
    while (true) {
      auto row = stmt->Step();
      if (!row) {
        return std::unexpected(
            base::Errorf("iterate snapshots for retention pruning: %w", row.error()));
      }
      if (!*row) break;
      if (!IsAutomaticSnapshotReason(stmt->TextView(1))) continue;
      if (++automatic <= kAutomaticSnapshotsKept || stmt->TextView(0) == *pending) continue;
      doomed.push_back(stmt->Text(0));
    }
  }
  for (const std::string& id : doomed) {
    auto deleted = DeleteSnapshotsTx(tx, {id});
    if (!deleted) {
      return std::unexpected(base::Errorf("prune automatic snapshot %s: %w", id, deleted.error()));
    }
  }
  return {};
}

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

base::Error NotFound(std::string_view id) { return base::Errorf("%w: %q", kSnapshotNotFound, id); }

}  // namespace

Result<int64_t> DeleteSnapshotsTx(Tx& tx, const std::vector<std::string>& ids) {
  int64_t deleted = 0;
  for (const std::string& id : ids) {
    auto n = tx.Exec("DELETE FROM router_snapshots WHERE id = ?", {id});
    if (!n) return std::unexpected(n.error());
    deleted += *n;
  }
  return deleted;
}

Result<uint64_t> NewSnapshotStorageBytesTx(Tx& tx) {
  auto stmt =
      tx.Prepare("SELECT length(CAST(config_json AS BLOB)) FROM router_config WHERE id = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return uint64_t{0};
  return static_cast<uint64_t>(std::max<int64_t>(stmt->Int(0), 0));
}

std::string NormalizedConfigChecksum(const config::Config& normalized) {
  return "sha256:" + HexSHA256(config::EncodeCompact(normalized));
}

std::string SnapshotConfigChecksum(const config::Config& config) {
  return NormalizedConfigChecksum(config::Normalize(config));
}

Result<std::string> StoredDocumentVersion(std::string_view text) {
  constexpr std::string_view kHead = "{\n  \"version\": \"";
  if (text.starts_with(kHead)) {
    const std::string_view rest = text.substr(kHead.size());
    const std::string_view value = rest.substr(0, rest.find('"'));
    if (value.size() < rest.size() && value.find('\\') == std::string_view::npos) {
      return std::string(value);
    }
  }
  auto version = json::Decode<DocumentVersion>(text, json::Mode::kLenient);
  if (!version) return std::unexpected(version.error());
  return std::move(version->version);
}

std::string CanonicalTextChecksum(std::string_view canonical_json) {
  if (std::optional<std::string> hex = StreamedCompactChecksum(canonical_json)) {
    return "sha256:" + *hex;
  }
  std::string compact;
  compact.reserve(canonical_json.size());
  ForEachCompactRun(canonical_json, [&](std::string_view run) { compact.append(run); });
  return "sha256:" + HexSHA256(compact);
}

std::string NormalizeSnapshotReason(std::string_view reason) {
  std::string joined;
  for (std::string_view word : base::Fields(reason)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  joined = base::TruncateRunes(joined, kMaxReasonRunes);
  if (joined.empty()) return "pre-change";
  return joined;
}

bool IsAutomaticSnapshotReason(std::string_view reason) {
  const std::string_view r = base::TrimSpace(reason);
  for (std::string_view exact :
       {"pre-change", "pre-apply", "pre-rollback", "pre-pending-rollback"}) {
    if (r == exact) return true;
  }
  for (std::string_view prefix : {"pre-apply:", "pre-rollback:", "pre-pending-rollback:"}) {
    if (r.starts_with(prefix)) return true;
  }
  return false;
}

Result<std::string> NewSnapshotID() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::array<char, 256> reason{};
    ERR_error_string_n(ERR_get_error(), reason.data(), reason.size());
    return std::unexpected(base::Errorf("random source: %s", std::string_view(reason.data())));
  }
  return "snap-" + LowerHex(bytes);
}

// The stored text and its checksum, taken without decoding the text while it is known to be
// what this store wrote (canonical, of a valid document): decoding, validating and encoding
// a document of megabytes again inside every change would give the same bytes.
struct SnapshotContent {
  std::string encoded;  // the text to store in place of the stored one; empty: that one
  std::string checksum;
  std::string version;
};

Result<SnapshotContent> OwnSnapshotContent(std::string_view stored) {
  auto version = StoredDocumentVersion(stored);
  if (!version) {
    return std::unexpected(base::Errorf("decode current config for snapshot: %w", version.error()));
  }
  return SnapshotContent{"", CanonicalTextChecksum(stored), std::move(*version)};
}

// A text that another process may have written: the whole check. When the text turns out
// canonical it is this store's own form again, and the fast road holds from here.
Result<SnapshotContent> CheckedSnapshotContent(Tx& tx, std::string_view stored) {
  auto decoded = config::DecodeLenient(stored);
  if (!decoded) {
    return std::unexpected(base::Errorf("decode current config for snapshot: %w", decoded.error()));
  }
  auto normalized =
      NormalizeAndValidateStoredConfig("current config for snapshot", std::move(*decoded));
  if (!normalized) return std::unexpected(normalized.error());
  SnapshotContent content{config::EncodeIndented(*normalized),
                          NormalizedConfigChecksum(*normalized), normalized->version};
  if (content.encoded == stored) {
    if (auto own = tx.SetFact(kOwnConfigRowFact, 1); !own) {
      return std::unexpected(base::Errorf("load current config for snapshot: %w", own.error()));
    }
  }
  return content;
}

Result<std::optional<Snapshot>> CreateCurrentSnapshotTx(Tx& tx, const StoreSettings& settings,
                                                        std::string_view reason) {
  auto own = tx.Fact(kOwnConfigRowFact);
  if (!own) {
    return std::unexpected(base::Errorf("load current config for snapshot: %w", own.error()));
  }
  auto stmt = tx.Prepare("SELECT config_json FROM router_config WHERE id = 1");
  if (!stmt) {
    return std::unexpected(base::Errorf("load current config for snapshot: %w", stmt.error()));
  }
  auto row = stmt->Step();
  if (!row) {
    return std::unexpected(base::Errorf("load current config for snapshot: %w", row.error()));
  }
  if (!*row) return std::nullopt;
  // The statement holds its own copy of the text while it rests on the row; the writes
  // below go to another table.
  const std::string_view stored = stmt->TextView(0);
  auto content = *own ? OwnSnapshotContent(stored) : CheckedSnapshotContent(tx, stored);
  if (!content) return std::unexpected(content.error());
  const std::string_view config_json = content->encoded.empty() ? stored : content->encoded;
  Snapshot snapshot;
  snapshot.config_checksum = std::move(content->checksum);
  auto id = NewSnapshotID();
  if (!id) return std::unexpected(base::Errorf("generate snapshot id: %w", id.error()));
  snapshot.id = std::move(*id);
  snapshot.reason = NormalizeSnapshotReason(reason);
  snapshot.created_at = settings.clock.Now().UTC();
  snapshot.config_version = std::move(content->version);
  auto inserted = tx.Exec(
      "INSERT INTO router_snapshots (id, created_at, reason, config_version, config_checksum, "
      "config_json) VALUES (?, ?, ?, ?, ?, ?)",
      {snapshot.id, FormatStoreTime(snapshot.created_at), snapshot.reason, snapshot.config_version,
       snapshot.config_checksum, config_json});
  if (!inserted) {
    return std::unexpected(base::Errorf("create transaction snapshot: %w", inserted.error()));
  }
  if (auto pruned = PruneAutomaticSnapshotsTx(tx); !pruned) return std::unexpected(pruned.error());
  return snapshot;
}

}  // namespace detail

namespace {

// Set by a listing that checked the snapshots; a write by another process drops it.
constexpr std::string_view kCheckedSnapshotsFact = "snapshots-checked";

}  // namespace

Result<std::optional<Snapshot>> SQLiteStore::CreateSnapshot(const base::Context& ctx,
                                                            std::string_view reason,
                                                            const AuditInput& audit) {
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("begin snapshot transaction: %w", tx.error()));
  const detail::StoreSettings settings = Settings();
  auto snapshot = detail::CreateCurrentSnapshotTx(*tx, settings, reason);
  if (!snapshot) return std::unexpected(snapshot.error());
  if (!*snapshot) {
    return std::unexpected(base::Error("cannot create snapshot before config is initialized"));
  }
  if (auto done = detail::AuditAndCommitTx(*tx, settings, audit, "commit snapshot transaction");
      !done) {
    return std::unexpected(done.error());
  }
  return std::move(*snapshot);
}

// The order is taken from the ids alone and each row read after it: sorting whole rows
// would copy every stored document into SQLite's sorter before the first row came back.
Result<std::vector<Snapshot>> SQLiteStore::ListSnapshots(const base::Context& ctx) {
  // One listing at a time: those that come together while rows wait to be checked take the
  // first one's findings instead of each decoding the same documents at once.
  std::lock_guard listing(listing_mu_);
  auto tx = db_->Begin(ctx, detail::TxKind::kRead);
  if (!tx) return std::unexpected(base::Errorf("list snapshots: %w", tx.error()));
  std::vector<int64_t> order;
  {
    // Ties by insertion order, so that equal instants list in true creation order.
    auto stmt = tx->Prepare(
        base::Sprintf("SELECT rowid FROM router_snapshots ORDER BY %s(created_at) DESC, rowid DESC",
                      detail::kTimeKeyFunction));
    if (!stmt) return std::unexpected(base::Errorf("list snapshots: %w", stmt.error()));
    while (true) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(base::Errorf("iterate snapshots: %w", row.error()));
      if (!*row) break;
      order.push_back(stmt->Int(0));
    }
  }
  // A row checked before, while no other process has written since, is the same row: its
  // document is neither read nor checked again.
  auto checked_before = tx->Fact(kCheckedSnapshotsFact);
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
  std::optional<detail::Statement> document;  // prepared at the first row to check
  std::unordered_map<std::string, CheckedSnapshot> checked;
  int64_t checks = 0;
  std::vector<Snapshot> snapshots;
  snapshots.reserve(order.size());
  for (const int64_t rowid : order) {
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
    if (!created) return std::unexpected(base::Errorf("parse snapshot time: %w", created.error()));
    snapshot.created_at = *created;
    snapshot.reason = stmt->Text(2);
    snapshot.config_version = stmt->Text(3);
    const std::string_view stored_checksum = stmt->TextView(4);
    auto it = known.find(snapshot.id);
    if (it == known.end() || it->second.created_at != created_text ||
        it->second.stored_checksum != stored_checksum) {
      if (!document) {
        auto prepared =
            tx->Prepare("SELECT config_json FROM router_snapshots WHERE rowid = ?", {int64_t{0}});
        if (!prepared) return std::unexpected(base::Errorf("list snapshots: %w", prepared.error()));
        document.emplace(std::move(*prepared));
      }
      if (auto bound = document->Rebind({rowid}); !bound) {
        return std::unexpected(base::Errorf("iterate snapshots: %w", bound.error()));
      }
      auto doc_row = document->Step();
      if (!doc_row) return std::unexpected(base::Errorf("iterate snapshots: %w", doc_row.error()));
      detail::SetIntegrity(snapshot, *doc_row ? document->TextView(0) : std::string_view(),
                           stored_checksum);
      ++checks;
      it = known
               .insert_or_assign(
                   snapshot.id,
                   CheckedSnapshot{std::string(created_text), std::string(stored_checksum),
                                   snapshot.config_checksum, snapshot.config_integrity,
                                   snapshot.config_issue})
               .first;
    } else {
      snapshot.config_checksum = it->second.config_checksum;
      snapshot.config_integrity = it->second.config_integrity;
      snapshot.config_issue = it->second.config_issue;
    }
    checked.insert(*it);
    snapshots.push_back(std::move(snapshot));
  }
  if (auto kept = tx->SetFact(kCheckedSnapshotsFact, 1); !kept) {
    return std::unexpected(base::Errorf("list snapshots: %w", kept.error()));
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(base::Errorf("list snapshots: %w", committed.error()));
  }
  // What this listing saw, and no more: the rows deleted since are forgotten.
  std::lock_guard lock(checked_mu_);
  checked_snapshots_ = std::move(checked);
  snapshot_checks_ += checks;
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

Result<StoredSnapshot> SQLiteStore::LoadSnapshot(const base::Context& ctx, std::string_view id) {
  const std::string trimmed(base::TrimSpace(id));
  auto lease = db_->Acquire(ctx);
  if (!lease) return std::unexpected(base::Errorf("load snapshot: %w", lease.error()));
  auto stmt = lease->Prepare(
      "SELECT created_at, reason, config_version, config_checksum, config_json "
      "FROM router_snapshots WHERE id = ?",
      {trimmed});
  if (!stmt) return std::unexpected(base::Errorf("load snapshot: %w", stmt.error()));
  auto row = stmt->Step();
  if (!row) return std::unexpected(base::Errorf("load snapshot: %w", row.error()));
  if (!*row) return std::unexpected(detail::NotFound(trimmed));
  StoredSnapshot out;
  out.snapshot.id = trimmed;
  auto created = detail::ParseStoreTime(stmt->TextView(0));
  if (!created) return std::unexpected(base::Errorf("parse snapshot time: %w", created.error()));
  out.snapshot.created_at = *created;
  out.snapshot.reason = stmt->Text(1);
  out.snapshot.config_version = stmt->Text(2);
  const std::string stored(base::TrimSpace(stmt->TextView(3)));
  auto decoded = config::DecodeLenient(stmt->TextView(4));
  if (!decoded) return std::unexpected(base::Errorf("decode snapshot config: %w", decoded.error()));
  auto normalized =
      detail::NormalizeAndValidateStoredConfig("snapshot config", std::move(*decoded));
  if (!normalized) return std::unexpected(normalized.error());
  const std::string computed = detail::NormalizedConfigChecksum(*normalized);
  if (stored.empty()) {
    out.snapshot.config_checksum = computed;
  } else if (base::AsciiEqualFold(stored, computed)) {
    out.snapshot.config_checksum = stored;
  } else {
    return std::unexpected(base::Errorf("snapshot config checksum mismatch for %s", trimmed));
  }
  out.config = std::move(*normalized);
  return out;
}

base::Status SQLiteStore::DeleteSnapshot(const base::Context& ctx, std::string_view id,
                                         const AuditInput& audit) {
  const std::string trimmed(base::TrimSpace(id));
  if (trimmed.empty()) return std::unexpected(base::Error("snapshot id is required"));
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) {
    return std::unexpected(base::Errorf("begin snapshot delete transaction: %w", tx.error()));
  }
  auto deleted = detail::DeleteSnapshotsTx(*tx, {trimmed});
  if (!deleted) return std::unexpected(base::Errorf("delete snapshot: %w", deleted.error()));
  if (*deleted == 0) return std::unexpected(detail::NotFound(trimmed));
  return detail::AuditAndCommitTx(*tx, Settings(), audit, "commit snapshot delete transaction");
}

}  // namespace corvane::store
