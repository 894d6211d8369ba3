// Configuration snapshots: ids, checksums and reasons, the in-transaction snapshot of the
// stored document in pieces with the retention of automatic snapshots, and the load, create
// and delete operations (the listing is snapshot_list.cpp's).
#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/normalize.h"
#include "router/store/detail/chunk_store.h"
#include "router/store/detail/chunks.h"
#include "router/store/detail/config_steps.h"
#include "router/store/detail/digest.h"
#include "router/store/detail/store_time.h"
#include "router/store/detail/text.h"
#include "router/store/errors.h"
#include "router/store/sqlite_store.h"

namespace corvane::store {
namespace detail {
namespace {

// Copies the stored configuration document into a snapshot row that lists shared pieces, reads
// such rows back, and deletes them. CreateCurrentSnapshotTx does the creating inside its caller's
// write transaction: it reads the document, gets its checksum and version by a short or a full
// road, stores the pieces, inserts the row and prunes old automatic ones. The Tx functions do not
// commit; CreateSnapshot and DeleteSnapshot do, through AuditAndCommitTx. Facts kept with the
// transaction decide whether the short road is allowed, whether a listing's verdicts still hold
// and whether the last size figure can be reused.
constexpr size_t kAutomaticSnapshotsKept = 128;
// Counted in characters, not bytes: 512 characters of four UTF-8 bytes take 2048, which leaves 512
// of kSnapshotRowBytes for the row's other fields. Raise the two together.
constexpr size_t kMaxReasonRunes = 512;

// What a snapshot row takes beside its piece list, at most: the id, the time, a reason of
// up to 512 characters, the version, the checksum and the seal.
constexpr uint64_t kSnapshotRowBytes = 2560;

// The last figure of NewSnapshotStorageBytesTx, and the changes to the record and to the
// pieces this store had made when it was taken: it holds while neither count moves.
constexpr std::string_view kNewBytesFact = "snapshot-new-bytes";
constexpr std::string_view kNewBytesConfigFact = "snapshot-new-bytes-config-changes";
constexpr std::string_view kNewBytesChunkFact = "snapshot-new-bytes-chunk-changes";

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
  // The first byte of the run being gathered. The text {"a b": 1} with a line break after the
  // brace gives the runs {, "a b":, and 1}: the blank inside the string stays, those between
  // tokens go.
  size_t start = 0;
  bool in_string = false;
  for (size_t i = 0; i < indented.size(); ++i) {
    const char c = indented[i];
    if (in_string) {
      // Steps over the escaped character, so that \" does not end the string. Taken for its end,
      // it would turn the rest of the text inside out and drop blanks that belong to strings.
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      // False at the second and later blanks of an indent, so `put` never gets an empty run.
      if (i > start) put(indented.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last token has no white space after it to close its run; without this the final brace
  // would be missing from the checksum.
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
      // A run may be longer than the room left: with an empty buffer, a run of 70000 bytes fills
      // and hashes 65536, and the other 4464 wait for the next run.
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
  // What is left in the buffer, possibly nothing: when the compact text is an exact multiple of 64
  // KiB, this adds zero bytes and the hash stays the same.
  sha->Update({chunk.data(), used});
  return sha->HexFinal();
}

// Keeps the newest automatic snapshots. The pending change's rollback point is never
// deleted: the watchdog's rollback needs it.
base::Status PruneAutomaticSnapshotsTx(Tx& tx) {
  auto pending = PendingRollbackSnapshotID(tx);
  if (!pending) {
    return std::unexpected(
        base::Errorf("list snapshots for retention pruning: %w", pending.error()));
  }
  // Gathered first and deleted once the SELECT is finished, as deleting rows of a table while a
  // query still walks it makes its further rows unpredictable in SQLite.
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
      // The rollback point is spared but still counted. Of 130 automatic rows the two oldest go;
      // if one of them is the rollback point, only the other goes and 129 stay. Rows with other
      // reasons were skipped above and use up no place.
      if (++automatic <= kAutomaticSnapshotsKept || stmt->TextView(0) == *pending) continue;
      doomed.push_back(stmt->Text(0));
    }
  }
  // One id per call, so that an error names the snapshot that could not be deleted.
  for (const std::string& id : doomed) {
    auto deleted = DeleteSnapshotsTx(tx, {id});
    if (!deleted) {
      return std::unexpected(base::Errorf("prune automatic snapshot %s: %w", id, deleted.error()));
    }
  }
  return {};
}

// Wraps kSnapshotNotFound, so a caller can tell an unknown id from a failure of the database.
base::Error NotFound(std::string_view id) { return base::Errorf("%w: %q", kSnapshotNotFound, id); }

}  // namespace

// Empty both when there is no configuration row and when the column is blank; the pruning then
// finds no row to spare.
Result<std::string> PendingRollbackSnapshotID(Tx& tx) {
  auto stmt = tx.Prepare("SELECT pending_rollback_snapshot_id FROM router_config WHERE id = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::string();
  return std::string(base::TrimSpace(stmt->TextView(0)));
}

// Returns how many rows went. An id without a row adds nothing and is no error here;
// DeleteSnapshot turns a count of zero into one.
Result<int64_t> DeleteSnapshotsTx(Tx& tx, const std::vector<std::string>& ids) {
  int64_t deleted = 0;
  std::vector<ChunkDigest> freed;
  for (const std::string& id : ids) {
    {
      // The list must be read before its row is deleted, as it is the only record here of which
      // pieces the row used. A plain row has none and yields no digests.
      auto stmt = tx.Prepare(
          "SELECT config_chunks FROM router_snapshots WHERE id = ? AND config_chunks IS NOT NULL",
          {id});
      if (!stmt) return std::unexpected(stmt.error());
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (*row) {
        for (const ChunkDigest& d : ListedDigests(stmt->BlobView(0))) freed.push_back(d);
      }
    }
    auto n = tx.Exec("DELETE FROM router_snapshots WHERE id = ?", {id});
    if (!n) return std::unexpected(n.error());
    deleted += *n;
  }
  // Only after the last DELETE: a piece shared by two of the ids would still be listed by the
  // second row if this ran inside the loop.
  if (auto gone = DeleteUnlistedChunksTx(tx, std::move(freed)); !gone) {
    return std::unexpected(gone.error());
  }
  return deleted;
}

// The room a snapshot of the current document would take: the figure for its pieces plus the row's
// allowance, or 0 when there is no document. Cutting up a large text for each question is costly,
// so the figure is reused while it holds.
Result<uint64_t> NewSnapshotStorageBytesTx(Tx& tx) {
  const int64_t config_changes = tx.ChangesTo("router_config");
  const int64_t chunk_changes = tx.ChangesTo(kChunkTable);
  auto kept = tx.Fact(kNewBytesFact);
  if (!kept) return std::unexpected(kept.error());
  if (*kept) {
    auto at_config = tx.Fact(kNewBytesConfigFact);
    auto at_chunks = tx.Fact(kNewBytesChunkFact);
    if (!at_config || !at_chunks) {
      return std::unexpected(!at_config ? at_config.error() : at_chunks.error());
    }
    // Both must match: another document has other pieces, and a change to the piece table alters
    // which of them are already there. A figure kept at counts 7 and 40 is worked out again at 7
    // and 41. A count that was never kept is empty and matches nothing.
    if (*at_config == config_changes && *at_chunks == chunk_changes) {
      return static_cast<uint64_t>(**kept);
    }
  }
  auto stmt = tx.Prepare("SELECT config_json FROM router_config WHERE id = 1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  uint64_t bytes = 0;
  if (*row) {
    const std::string_view text = stmt->TextView(0);
    ChunkCodec codec;
    auto pieces = NewChunkBytesTx(tx, text, codec);
    if (!pieces) return std::unexpected(pieces.error());
    bytes = *pieces + kSnapshotRowBytes;
  }
  // The figure and its two counts are set together, since the figure means nothing without the
  // counts it was taken at.
  for (const auto& [name, value] : {std::pair{kNewBytesFact, static_cast<int64_t>(bytes)},
                                    std::pair{kNewBytesConfigFact, config_changes},
                                    std::pair{kNewBytesChunkFact, chunk_changes}}) {
    if (auto set = tx.SetFact(name, value); !set) return std::unexpected(set.error());
  }
  return bytes;
}

// The argument must already be normalized. The result has to equal CanonicalTextChecksum of the
// same document's indented text: a row may get its checksum there, while LoadSnapshot and the
// listing recompute it here.
std::string NormalizedConfigChecksum(const config::Config& normalized) {
  return "sha256:" + HexSHA256(config::EncodeCompact(normalized));
}

// For a configuration that may not be normalized yet: two forms that normalize to the same
// document get the same checksum.
std::string SnapshotConfigChecksum(const config::Config& config) {
  return NormalizedConfigChecksum(config::Normalize(config));
}

// Reads the version from the head of the text when it starts as the store's own encoding does,
// with no decoding of the rest. Any other layout goes through the decoder, so the shortcut affects
// only the cost.
Result<std::string> StoredDocumentVersion(std::string_view text) {
  constexpr std::string_view kHead = "{\n  \"version\": \"";
  if (text.starts_with(kHead)) {
    const std::string_view rest = text.substr(kHead.size());
    // Without a closing quote the value is the whole rest, and the size test below refuses it. An
    // escaped quote cuts the value short but leaves its backslash at the end, so the second test
    // refuses that one.
    const std::string_view value = rest.substr(0, rest.find('"'));
    if (value.size() < rest.size() && value.find('\\') == std::string_view::npos) {
      return std::string(value);
    }
  }
  auto version = json::Decode<DocumentVersion>(text, json::Mode::kLenient);
  if (!version) return std::unexpected(version.error());
  return std::move(version->version);
}

// Removes white space and nothing else, so it matches NormalizedConfigChecksum only for a text
// that is already the indented encoding of a normalized document. Another member order, for
// example, would give another checksum.
std::string CanonicalTextChecksum(std::string_view canonical_json) {
  if (std::optional<std::string> hex = StreamedCompactChecksum(canonical_json)) {
    return "sha256:" + *hex;
  }
  // Without a streamed hash, the same runs are joined and hashed at once: the same checksum, for
  // the price of a second copy of the text.
  std::string compact;
  compact.reserve(canonical_json.size());
  ForEachCompactRun(canonical_json, [&](std::string_view run) { compact.append(run); });
  return "sha256:" + HexSHA256(compact);
}

// Joins the words with single blanks before the cut, so spare white space does not use up the
// limit: "  pre-apply:   new  route " becomes "pre-apply: new route". A blank reason becomes
// "pre-change", which counts as automatic, so such a snapshot is subject to pruning.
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

// Decides which rows the pruning may delete. The match is by case and by colon: "pre-apply: route"
// is automatic, "pre-apply route" and "pre-change: route" are not. A new automatic reason has to
// be added here, or its snapshots are kept without limit.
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

// "snap-" and 32 hexadecimal digits from 16 random bytes. When the random source fails, the caller
// gets an error and no id.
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

// Leaves `encoded` empty, which tells the caller to store the text as it stands. Nothing is
// validated here, so it may be called only while kOwnConfigRowFact is set.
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
  // When the texts differ the fact stays unset: the snapshot gets the normalized text, the
  // configuration row keeps its own, and the next snapshot makes the whole check again.
  if (content.encoded == stored) {
    if (auto own = tx.SetFact(kOwnConfigRowFact, 1); !own) {
      return std::unexpected(base::Errorf("load current config for snapshot: %w", own.error()));
    }
  }
  return content;
}

// Without a configuration row the result is empty, not an error, and nothing has been written; the
// caller decides what that means.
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
  // A view into the statement's text or into `content`, so both must outlive StoreChunksTx. That
  // is why the checksum and the version are moved out of `content` below but `encoded` is not.
  const std::string_view config_json = content->encoded.empty() ? stored : content->encoded;
  Snapshot snapshot;
  snapshot.config_checksum = std::move(content->checksum);
  auto id = NewSnapshotID();
  if (!id) return std::unexpected(base::Errorf("generate snapshot id: %w", id.error()));
  snapshot.id = std::move(*id);
  snapshot.reason = NormalizeSnapshotReason(reason);
  snapshot.created_at = settings.clock.Now().UTC();
  snapshot.config_version = std::move(content->version);
  ChunkCodec codec;
  // Before the INSERT, as the row holds the list this returns and a seal made from it.
  auto chunks = StoreChunksTx(tx, config_json, codec);
  if (!chunks) {
    return std::unexpected(base::Errorf("create transaction snapshot: %w", chunks.error()));
  }
  // A mended piece changes the verdict of the rows that list it.
  auto checked = tx.Fact(kCheckedSnapshotsFact);
  if (!checked) {
    return std::unexpected(base::Errorf("create transaction snapshot: %w", checked.error()));
  }
  // A repaired piece always drops the fact. An added one does so only if the last listing met a
  // bad piece, as it may be the very one an older row was missing. Without the fact, the next
  // listing checks every row anew instead of repeating old verdicts.
  if (chunks->repaired || (chunks->added && *checked == kSnapshotsCheckedWithFaults)) {
    if (auto dropped = tx.SetFact(kCheckedSnapshotsFact, std::nullopt); !dropped) {
      return std::unexpected(base::Errorf("create transaction snapshot: %w", dropped.error()));
    }
  }
  // An empty config_json beside a list marks a row kept in pieces; readers go by whether
  // config_chunks is NULL. The seal lets the listing accept the row without decoding its text.
  auto inserted = tx.Exec(
      "INSERT INTO router_snapshots (id, created_at, reason, config_version, config_checksum, "
      "config_json, config_chunks, config_seal) VALUES (?, ?, ?, ?, ?, '', ?, ?)",
      {snapshot.id, FormatStoreTime(snapshot.created_at), snapshot.reason, snapshot.config_version,
       snapshot.config_checksum, Blob{chunks->list},
       SnapshotSeal(chunks->list, snapshot.config_checksum)});
  if (!inserted) {
    return std::unexpected(base::Errorf("create transaction snapshot: %w", inserted.error()));
  }
  // After the INSERT, so that the new row counts among those kept. A failure here fails the whole
  // creation.
  if (auto pruned = PruneAutomaticSnapshotsTx(tx); !pruned) return std::unexpected(pruned.error());
  return snapshot;
}

}  // namespace detail

Result<std::optional<Snapshot>> SQLiteStore::CreateSnapshot(const base::Context& ctx,
                                                            std::string_view reason,
                                                            const AuditInput& audit) {
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) return std::unexpected(base::Errorf("begin snapshot transaction: %w", tx.error()));
  const detail::StoreSettings settings = Settings();
  auto snapshot = detail::CreateCurrentSnapshotTx(*tx, settings, reason);
  if (!snapshot) return std::unexpected(snapshot.error());
  // Callers that snapshot as part of a change can go on without a document, but a snapshot asked
  // for by itself cannot.
  if (!*snapshot) {
    return std::unexpected(base::Error("cannot create snapshot before config is initialized"));
  }
  if (auto done = detail::AuditAndCommitTx(*tx, settings, audit, "commit snapshot transaction");
      !done) {
    return std::unexpected(done.error());
  }
  // Holds a value whenever the call succeeds, despite the optional type: the empty case returned
  // an error above.
  return std::move(*snapshot);
}

// Stricter than the listing, which shows a damaged row with its verdict: here bad pieces, an
// undecodable or invalid document and a wrong checksum are all errors, so a configuration that
// comes back has passed every check.
Result<StoredSnapshot> SQLiteStore::LoadSnapshot(const base::Context& ctx, std::string_view id) {
  const std::string trimmed(base::TrimSpace(id));
  // One read transaction: the row and its pieces as one state of the file.
  auto tx = db_->Begin(ctx, detail::TxKind::kRead);
  if (!tx) return std::unexpected(base::Errorf("load snapshot: %w", tx.error()));
  auto stmt = tx->Prepare(
      "SELECT created_at, reason, config_version, config_checksum, config_json, config_chunks "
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
  std::optional<std::expected<config::Config, base::Error>> decoded;
  if (stmt->IsNull(5)) {
    decoded.emplace(config::DecodeLenient(stmt->TextView(4)));
  } else {
    // The text in one buffer, which goes once it is decoded.
    detail::ChunkCodec codec;
    auto text = detail::AssembleChunksTx(*tx, stmt->BlobView(5), codec);
    if (!text) return std::unexpected(base::Errorf("load snapshot: %w", text.error()));
    // A fault is a problem with the pieces themselves, reported apart from a failure to read the
    // database.
    if (!text->fault.empty()) {
      return std::unexpected(base::Errorf("read snapshot config: %s", text->fault));
    }
    decoded.emplace(config::DecodeLenient(text->text.view()));
  }
  if (!*decoded) {
    return std::unexpected(base::Errorf("decode snapshot config: %w", decoded->error()));
  }
  auto normalized =
      detail::NormalizeAndValidateStoredConfig("snapshot config", std::move(**decoded));
  if (!normalized) return std::unexpected(normalized.error());
  // Taken from the document as normalized now, not from the raw text, so a plain row's spacing and
  // member order do not matter.
  const std::string computed = detail::NormalizedConfigChecksum(*normalized);
  // A row without a checksum cannot be compared and reports the computed one. Otherwise letter
  // case is ignored, and the stored spelling is what the caller sees.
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
  // Refused before a write transaction is begun, so a blank id never waits for the database.
  if (trimmed.empty()) return std::unexpected(base::Error("snapshot id is required"));
  auto tx = db_->Begin(ctx, detail::TxKind::kWrite);
  if (!tx) {
    return std::unexpected(base::Errorf("begin snapshot delete transaction: %w", tx.error()));
  }
  auto deleted = detail::DeleteSnapshotsTx(*tx, {trimmed});
  if (!deleted) return std::unexpected(base::Errorf("delete snapshot: %w", deleted.error()));
  // Returns before the audit and the commit, so an unknown id leaves no audit entry.
  if (*deleted == 0) return std::unexpected(detail::NotFound(trimmed));
  return detail::AuditAndCommitTx(*tx, Settings(), audit, "commit snapshot delete transaction");
}

}  // namespace corvane::store
