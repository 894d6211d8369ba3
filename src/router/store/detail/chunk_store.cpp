/*
 * Keeps snapshot texts as compressed pieces, each stored once under its SHA-256 digest, so that
 * snapshots with equal pieces share rows. Storing cuts a text, writes the pieces not yet held and
 * returns their digests joined in text order; assembling and verifying walk such a list back to
 * the text or to a verdict. All of it runs inside the caller's transaction. Damaged stored data
 * comes back as fault text in a successful result, while a failing database call, compression or
 * allocation is an error. There is no reference count: a piece may go once no row of
 * router_snapshots lists it.
 */
#include "router/store/detail/chunk_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <span>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "router/store/detail/digest.h"

namespace corvane::store::detail {
namespace {

constexpr size_t kDigestSize = std::tuple_size_v<ChunkDigest>;

// The view points into `digest`, which must outlive every use of it, so callers keep the digest in
// a local while a statement is bound to it.
std::string_view Bytes(const ChunkDigest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// `i` counts digests, not bytes, and is not checked: callers keep it below list.size() /
// kDigestSize.
ChunkDigest DigestAt(std::string_view list, size_t i) {
  ChunkDigest digest{};
  std::memcpy(digest.data(), list.data() + i * kDigestSize, kDigestSize);
  return digest;
}

// An empty list is well formed and stands for a text of no pieces.
bool Malformed(std::string_view list) { return list.size() % kDigestSize != 0; }

constexpr std::string_view kMalformed = "snapshot piece list is malformed";

std::string Missing(const ChunkDigest& d) {
  return base::Sprintf("snapshot piece %s is missing", ChunkName(d));
}
std::string Damaged(const ChunkDigest& d, std::string_view why) {
  return base::Sprintf("snapshot piece %s is damaged: %s", ChunkName(d), why);
}
std::string Mismatch(const ChunkDigest& d) {
  return base::Sprintf("snapshot piece %s does not match its hash", ChunkName(d));
}

// A stored length a piece can have; anything else is damage.
std::optional<std::string> LengthFault(const ChunkDigest& d, int64_t size) {
  // The upper bound matters before any unpacking: AssembleChunksTx and CheckOne size their buffers
  // from this stored number, so a corrupt row must not get to choose an arbitrary allocation.
  if (size > 0 && static_cast<uint64_t>(size) <= kMaxChunk) return std::nullopt;
  return Damaged(d, base::Sprintf("its length %d is not that of a piece", size));
}

// Steps `stmt`, a query of router_snapshot_chunks by hash, to the row of `digest`: whether
// there is one.
Result<bool> FindPiece(Statement& stmt, const ChunkDigest& digest) {
  // Rebinding starts the statement afresh, so one prepared query serves a whole list. After a true
  // result its columns belong to this piece until the next Rebind.
  if (auto bound = stmt.Rebind({Blob{Bytes(digest)}}); !bound) {
    return std::unexpected(bound.error());
  }
  return stmt.Step();
}

// Decompresses a piece's stored frame into `into`, of its recorded length, and checks the
// bytes against its name: the fault, "" for a sound piece.
std::string Unpack(ChunkCodec& codec, std::string_view frame, const ChunkDigest& digest,
                   std::span<char> into) {
  // Decompression writes to `into` before the hash is checked, so after a fault the buffer may
  // hold wrong bytes and the caller must discard it.
  if (auto done = codec.Decompress(frame, into); !done) return Damaged(digest, done.error().Text());
  if (DigestOf({into.data(), into.size()}) != digest) return Mismatch(digest);
  return {};
}

// Whether the stored row of a piece holds `piece`: its length, a sound frame and the bytes.
bool Holds(const Statement& stmt, std::string_view piece, ChunkCodec& codec,
           std::vector<char>& scratch) {
  // Expects the columns size, data in that order. Comparing the length first spares a
  // decompression that could not match.
  if (stmt.Int(0) != static_cast<int64_t>(piece.size())) return false;
  scratch.resize(piece.size());
  if (!codec.Decompress(stmt.BlobView(1), scratch)) return false;
  return std::memcmp(scratch.data(), piece.data(), piece.size()) == 0;
}

}  // namespace

// The buffer comes from SQLite's allocator, so it has to go back through sqlite3_free; delete or
// free would corrupt the heap.
void PooledText::Free::operator()(char* p) const { sqlite3_free(p); }

Result<PooledText> PooledText::Allocate(size_t size) {
  PooledText text;
  // sqlite3_malloc64 returns null for a size of 0, which would be taken for exhausted memory
  // below; an empty text simply has no buffer.
  if (size == 0) return text;
  text.data_.reset(static_cast<char*>(sqlite3_malloc64(size)));
  if (!text.data_) return std::unexpected(base::Error("out of memory"));
  text.size_ = size;
  return text;
}

std::string ChunkName(const ChunkDigest& digest) { return "sha256:" + LowerHex(digest); }

// The seal binds the stored form's version, the rules number, the checksum and the ordered list
// into one hash, so a change to any of them changes it. The checksum is trimmed and lowercased
// first, so its spelling does not matter. The list is raw bytes that may contain newlines, hence
// its place last. With rules 3 the result reads "rules 3 sha256:" and the hex digits.
std::string SnapshotSeal(std::string_view list, std::string_view checksum, int rules) {
  const std::string named = "rules " + std::to_string(rules);
  std::string sealed;
  sealed.reserve(list.size() + 128);
  sealed.append("snapshot seal ").append(kStoredFormVersion).push_back('\n');
  sealed.append(named).push_back('\n');
  sealed.append(base::ToLower(base::TrimSpace(checksum))).push_back('\n');
  sealed.append(list);
  return named + " sha256:" + HexSHA256(sealed);
}

// Keeps order and duplicates. A malformed list yields nothing rather than the digests that happen
// to fit.
std::vector<ChunkDigest> ListedDigests(std::string_view list) {
  std::vector<ChunkDigest> digests;
  if (Malformed(list)) return digests;
  digests.reserve(list.size() / kDigestSize);
  for (size_t i = 0; i < list.size() / kDigestSize; ++i) digests.push_back(DigestAt(list, i));
  return digests;
}

// `sound`, when given, collects the pieces known to be good, so that later calls with the same set
// skip the lookup and the test decompression. It describes what this transaction sees: after a
// rollback it may name pieces that were never kept, and must not be used again.
Result<StoredChunks> StoreChunksTx(Tx& tx, std::string_view text, ChunkCodec& codec,
                                   std::set<ChunkDigest>* sound) {
  StoredChunks out;
  const std::vector<size_t> lengths = ChunkLengths(text);
  out.list.reserve(lengths.size() * kDigestSize);
  auto probe =
      tx.Prepare("SELECT size, data FROM router_snapshot_chunks WHERE hash = ?", {Blob{""}});
  if (!probe) return std::unexpected(probe.error());
  std::vector<char> scratch;
  size_t offset = 0;
  for (const size_t n : lengths) {
    const std::string_view piece = text.substr(offset, n);
    offset += n;
    const ChunkDigest digest = DigestOf(piece);
    // Appended before any skip, since the list needs a digest for every piece, repeated ones too.
    // A text cut into A, B, A gives three digests but at most two new rows.
    out.list.append(Bytes(digest));
    if (sound != nullptr && sound->contains(digest)) continue;
    auto found = FindPiece(*probe, digest);
    if (!found) return std::unexpected(found.error());
    // A piece already stored is taken only when it holds these bytes: a damaged one would
    // damage every snapshot taken from here on.
    if (*found && Holds(*probe, piece, codec, scratch)) {
      if (sound != nullptr) sound->insert(digest);
      continue;
    }
    // Read now, because the rebind below moves the probe off the row. A row that exists but failed
    // Holds is overwritten in place, which also mends the older snapshots that list it.
    const bool replace = *found;
    // Ends the probe's read of the table before the same table is written.
    if (auto reset = probe->Rebind({Blob{""}}); !reset) return std::unexpected(reset.error());
    auto frame = codec.Compress(piece);
    if (!frame) return std::unexpected(frame.error());
    auto written =
        replace ? tx.Exec("UPDATE router_snapshot_chunks SET size = ?, data = ? WHERE hash = ?",
                          {static_cast<int64_t>(n), Blob{*frame}, Blob{Bytes(digest)}})
                : tx.Exec("INSERT INTO router_snapshot_chunks (hash, size, data) VALUES (?, ?, ?)",
                          {Blob{Bytes(digest)}, static_cast<int64_t>(n), Blob{*frame}});
    if (!written) return std::unexpected(written.error());
    if (sound != nullptr) sound->insert(digest);
    out.repaired = out.repaired || replace;
    out.added = out.added || !replace;
  }
  return out;
}

// Estimates what StoreChunksTx would add for this text without writing anything. It compresses
// each new piece to learn its real size, so it costs about as much processor time as storing.
Result<uint64_t> NewChunkBytesTx(Tx& tx, std::string_view text, ChunkCodec& codec) {
  uint64_t page = 4096;
  {
    auto size = tx.Prepare("PRAGMA page_size");
    if (!size) return std::unexpected(size.error());
    auto row = size->Step();
    if (!row) return std::unexpected(row.error());
    if (*row && size->Int(0) > 0) page = static_cast<uint64_t>(size->Int(0));
  }
  auto probe = tx.Prepare("SELECT 1 FROM router_snapshot_chunks WHERE hash = ?", {Blob{""}});
  if (!probe) return std::unexpected(probe.error());
  std::set<ChunkDigest> counted;
  uint64_t bytes = 0;
  size_t offset = 0;
  for (const size_t n : ChunkLengths(text)) {
    const std::string_view piece = text.substr(offset, n);
    offset += n;
    const ChunkDigest digest = DigestOf(piece);
    bytes += kDigestSize;  // its place in the list
    // A piece repeated within the text takes its row once; after that only its list entry counts.
    if (counted.contains(digest)) continue;
    auto found = FindPiece(*probe, digest);
    if (!found) return std::unexpected(found.error());
    if (*found) continue;
    auto frame = codec.Compress(piece);
    if (!frame) return std::unexpected(frame.error());
    // A piece is a row of its own: its frame fills whole pages of the table, which its
    // last page shares with no other piece's, and its name goes into the key's index.
    const uint64_t row = frame->size() + 2 * kDigestSize;
    // Rounds up to whole pages and adds one for the index. With pages of 4096 and digests of 32
    // bytes, a frame of 5000 makes a row of 5064, rounded to 8192, plus 4096: 12288 bytes.
    bytes += (row + page - 1) / page * page + page;
    counted.insert(digest);
  }
  return bytes;
}

// Sums recorded lengths without decompressing. A missing piece adds nothing and a malformed list
// gives 0, so the sum says nothing about whether the text can be assembled.
Result<uint64_t> ListedTextBytesTx(Tx& tx, std::string_view list) {
  if (Malformed(list)) return uint64_t{0};
  auto stmt = tx.Prepare("SELECT size FROM router_snapshot_chunks WHERE hash = ?", {Blob{""}});
  if (!stmt) return std::unexpected(stmt.error());
  uint64_t bytes = 0;
  for (size_t i = 0; i < list.size() / kDigestSize; ++i) {
    const ChunkDigest digest = DigestAt(list, i);
    auto found = FindPiece(*stmt, digest);
    if (!found) return std::unexpected(found.error());
    // A negative stored length is clamped, as the cast would turn it into an enormous number.
    if (*found) bytes += static_cast<uint64_t>(std::max<int64_t>(0, stmt->Int(0)));
  }
  return bytes;
}

Result<AssembledText> AssembleChunksTx(Tx& tx, std::string_view list, ChunkCodec& codec) {
  AssembledText out;
  if (Malformed(list)) {
    out.fault = kMalformed;
    return out;
  }
  const size_t count = list.size() / kDigestSize;
  // The lengths first, so that the text is one buffer of its final size.
  std::vector<size_t> sizes;
  sizes.reserve(count);
  {
    auto stmt = tx.Prepare("SELECT size FROM router_snapshot_chunks WHERE hash = ?", {Blob{""}});
    if (!stmt) return std::unexpected(stmt.error());
    for (size_t i = 0; i < count; ++i) {
      const ChunkDigest digest = DigestAt(list, i);
      auto found = FindPiece(*stmt, digest);
      if (!found) return std::unexpected(found.error());
      if (!*found) {
        out.fault = Missing(digest);
        return out;
      }
      if (auto fault = LengthFault(digest, stmt->Int(0))) {
        out.fault = std::move(*fault);
        return out;
      }
      sizes.push_back(static_cast<size_t>(stmt->Int(0)));
    }
  }
  size_t total = 0;
  for (const size_t n : sizes) total += n;
  auto buffer = PooledText::Allocate(total);
  if (!buffer) return std::unexpected(buffer.error());
  out.text = std::move(*buffer);
  auto stmt = tx.Prepare("SELECT data FROM router_snapshot_chunks WHERE hash = ?", {Blob{""}});
  if (!stmt) return std::unexpected(stmt.error());
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    const ChunkDigest digest = DigestAt(list, i);
    auto found = FindPiece(*stmt, digest);
    if (!found) return std::unexpected(found.error());
    if (!*found) {
      out.fault = Missing(digest);
      break;
    }
    // Each piece must fill exactly the span that its length from the first pass reserved, which
    // keeps the following offsets right.
    out.fault = Unpack(codec, stmt->BlobView(0), digest, {out.text.data() + offset, sizes[i]});
    if (!out.fault.empty()) break;
    offset += sizes[i];
  }
  // Drops the pieces already unpacked, so a caller never gets part of a text along with a fault.
  if (!out.fault.empty()) out.text = PooledText();
  return out;
}

// Returns the first fault in list order, or an empty optional for a sound list. Verdicts are
// remembered by digest across calls, so a piece shared by many snapshots is decompressed once; one
// rewritten afterwards keeps its old verdict.
Result<std::optional<std::string>> ChunkVerifier::Check(std::string_view list) {
  if (Malformed(list)) return std::optional<std::string>(std::string(kMalformed));
  for (size_t i = 0; i < list.size() / kDigestSize; ++i) {
    const ChunkDigest digest = DigestAt(list, i);
    auto it = checked_.find(digest);
    if (it == checked_.end()) {
      auto fault = CheckOne(digest);
      // A database error is returned without being remembered, so a later call tries that piece
      // again.
      if (!fault) return std::unexpected(fault.error());
      it = checked_.emplace(digest, std::move(*fault)).first;
    }
    if (!it->second.empty()) return std::optional<std::string>(it->second);
  }
  return std::optional<std::string>();
}

Result<std::string> ChunkVerifier::CheckOne(const ChunkDigest& digest) {
  // Prepared on first need and kept for the verifier's life.
  if (!read_) {
    auto stmt =
        tx_.Prepare("SELECT size, data FROM router_snapshot_chunks WHERE hash = ?", {Blob{""}});
    if (!stmt) return std::unexpected(stmt.error());
    read_.emplace(std::move(*stmt));
  }
  auto found = FindPiece(*read_, digest);
  if (!found) return std::unexpected(found.error());
  if (!*found) return Missing(digest);
  if (auto fault = LengthFault(digest, read_->Int(0))) return std::move(*fault);
  scratch_.resize(static_cast<size_t>(read_->Int(0)));
  return Unpack(codec_, read_->BlobView(1), digest, scratch_);
}

namespace {

// Takes out of `doomed` every digest a snapshot row lists.
base::Status SpareListedTx(Tx& tx, std::set<ChunkDigest>& doomed) {
  auto stmt =
      tx.Prepare("SELECT config_chunks FROM router_snapshots WHERE config_chunks IS NOT NULL");
  if (!stmt) return std::unexpected(stmt.error());
  // Stops reading snapshots as soon as nothing is left to delete.
  while (!doomed.empty()) {
    auto row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::string_view list = stmt->BlobView(0);
    // Takes the whole digests even of a list with a ragged end, erring towards keeping: 70 bytes
    // still spare two pieces of 32, and the last 6 are ignored.
    for (size_t i = 0; i + kDigestSize <= list.size(); i += kDigestSize) {
      doomed.erase(DigestAt(list, i / kDigestSize));
    }
  }
  return {};
}

base::Status DeleteChunksTx(Tx& tx, const std::set<ChunkDigest>& doomed) {
  for (const ChunkDigest& digest : doomed) {
    auto deleted =
        tx.Exec("DELETE FROM router_snapshot_chunks WHERE hash = ?", {Blob{Bytes(digest)}});
    if (!deleted) return std::unexpected(deleted.error());
  }
  return {};
}

}  // namespace

// Candidates may repeat. A snapshot row still present spares its own pieces, so a snapshot being
// removed must lose its row before this runs.
base::Status DeleteUnlistedChunksTx(Tx& tx, std::vector<ChunkDigest> candidates) {
  std::set<ChunkDigest> doomed(candidates.begin(), candidates.end());
  if (doomed.empty()) return {};
  if (auto spared = SpareListedTx(tx, doomed); !spared) return spared;
  return DeleteChunksTx(tx, doomed);
}

// Starts from every stored piece instead of given candidates, so it also finds pieces that no
// snapshot row ever listed.
base::Status DeleteOrphanChunksTx(Tx& tx) {
  std::set<ChunkDigest> doomed;
  std::vector<std::string> malformed;  // keys of another length, which no list can hold
  {
    auto stmt = tx.Prepare("SELECT hash FROM router_snapshot_chunks");
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto row = stmt->Step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const std::string_view hash = stmt->BlobView(0);
      if (hash.size() != kDigestSize) {
        // Copied, because the view is only good until the next step. The deletes wait until the
        // query's scope has closed, so the table does not change under the scan.
        malformed.emplace_back(hash);
        continue;
      }
      ChunkDigest digest{};
      std::memcpy(digest.data(), hash.data(), kDigestSize);
      doomed.insert(digest);
    }
  }
  for (const std::string& hash : malformed) {
    auto deleted = tx.Exec("DELETE FROM router_snapshot_chunks WHERE hash = ?", {Blob{hash}});
    if (!deleted) return std::unexpected(deleted.error());
  }
  if (doomed.empty()) return {};
  if (auto spared = SpareListedTx(tx, doomed); !spared) return spared;
  return DeleteChunksTx(tx, doomed);
}

}  // namespace corvane::store::detail
