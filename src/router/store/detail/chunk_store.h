// Where snapshot texts are kept: each distinct piece once, in router_snapshot_chunks (its
// SHA-256, its length and its zstd frame), and each snapshot row's list of its pieces in
// order (config_chunks: the 32-byte digests one after the other). The steps run inside the
// caller's transaction; a piece goes in the transaction that deletes the last row listing
// it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "router/store/detail/chunks.h"
#include "router/store/detail/config_steps.h"
#include "router/store/detail/db.h"
#include "router/validate/validate.h"

namespace corvane::store::detail {

inline constexpr std::string_view kChunkTable = "router_snapshot_chunks";

// The version of the stored forms, recorded in router_metadata under "stored_form_version":
// the open's migration of the stored documents checks and rewrites every snapshot only when
// the recorded version is not this one. Raise it with any change of what the store writes
// (the canonical text of a document, its checksum rule, the pieces or the seal's form), so
// that the next open brings every row to the new form once. A change of the rules that
// check a document (validate::kRulesVersion) needs no migration: the listing checks each
// row sealed under other rules and seals it again.
inline constexpr std::string_view kStoredFormVersion = "1";
inline constexpr std::string_view kStoredFormVersionKey = "stored_form_version";

// "sha256:" and the hex digest: how a piece is named in messages.
[[nodiscard]] std::string ChunkName(const ChunkDigest& digest);

// The seal of a row whose text was checked (decoded, normalised, validated and found
// canonical, its checksum computed) under the rules of version `rules`: "rules <version>
// sha256:<hex>", the digest over the stored-form version, the rules' version, the
// checksum (trimmed, lower case) and the piece list. While a row's seal is the one its
// columns give under the rules of this build and every piece matches its digest, the row
// is what was checked, and its checksum is the recomputed one. A seal of other rules, or
// of the build before, which named none ("sha256:<hex>"), is no seal under these.
[[nodiscard]] std::string SnapshotSeal(std::string_view list, std::string_view checksum,
                                       int rules = validate::kRulesVersion);

struct StoredChunks {
  std::string list;       // the pieces' digests in order
  bool added = false;     // a piece was not stored yet
  bool repaired = false;  // a stored piece of that name was damaged and is written anew
};
// Cuts `text` into pieces and stores those the table lacks; a stored piece that does not
// hold what its name says is written again, which mends every row that lists it. `sound`,
// when given, holds the pieces known to be stored whole in this transaction (written or
// checked by an earlier call), which are not read again, and receives this call's.
[[nodiscard]] Result<StoredChunks> StoreChunksTx(Tx& tx, std::string_view text, ChunkCodec& codec,
                                                 std::set<ChunkDigest>* sound = nullptr);

// The bytes a snapshot of `text` would add in pieces: those the table lacks, compressed,
// each in whole pages of its own with a page for its key, and the row's list of all of them.
[[nodiscard]] Result<uint64_t> NewChunkBytesTx(Tx& tx, std::string_view text, ChunkCodec& codec);

// A text in a block of SQLite's allocator, which keeps the last large block freed for the
// next large request (sqlite_memory.h): a document put together after statements that read
// or wrote one of its size takes the pages they left instead of fresh ones.
class PooledText {
 public:
  PooledText() = default;
  // `size` bytes, their content unset; an empty text when `size` is 0.
  [[nodiscard]] static Result<PooledText> Allocate(size_t size);
  [[nodiscard]] char* data() { return data_.get(); }
  [[nodiscard]] std::string_view view() const { return {data_.get(), size_}; }

 private:
  struct Free {
    void operator()(char* p) const;
  };
  std::unique_ptr<char, Free> data_;
  size_t size_ = 0;
};

// A text put together from its pieces, or what was wrong with them.
struct AssembledText {
  PooledText text;
  std::string fault;  // "snapshot piece sha256:... is missing", "... is damaged: ...",
                      // "... does not match its hash", "snapshot piece list is malformed"
};
// The text of `list` in one buffer of its length, each piece checked against its digest.
// SQLite failures are errors; a bad piece is a fault.
[[nodiscard]] Result<AssembledText> AssembleChunksTx(Tx& tx, std::string_view list,
                                                     ChunkCodec& codec);

// Checks lists of pieces for one listing, each distinct piece once: read, decompressed and
// hashed, never assembled. Lives within the transaction it was made for.
class ChunkVerifier {
 public:
  explicit ChunkVerifier(Tx& tx) : tx_(tx) {}
  // The fault of the first bad piece of `list` (texts as AssembledText's); nothing when all
  // are sound. SQLite failures are errors.
  [[nodiscard]] Result<std::optional<std::string>> Check(std::string_view list);

 private:
  [[nodiscard]] Result<std::string> CheckOne(const ChunkDigest& digest);
  Tx& tx_;
  ChunkCodec codec_;
  std::optional<Statement> read_;
  std::vector<char> scratch_;
  std::map<ChunkDigest, std::string> checked_;  // digest -> fault, "" for a sound piece
};

// The length of the text that `list` puts together, from the pieces' recorded lengths,
// without reading them; a piece that is missing counts nothing.
[[nodiscard]] Result<uint64_t> ListedTextBytesTx(Tx& tx, std::string_view list);

// The digests of a list, in order; none for a malformed one.
[[nodiscard]] std::vector<ChunkDigest> ListedDigests(std::string_view list);

// Deletes those of `candidates` that no snapshot row lists.
[[nodiscard]] base::Status DeleteUnlistedChunksTx(Tx& tx, std::vector<ChunkDigest> candidates);
// Deletes every piece that no snapshot row lists.
[[nodiscard]] base::Status DeleteOrphanChunksTx(Tx& tx);

}  // namespace corvane::store::detail
