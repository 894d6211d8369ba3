// The pieces a snapshot's text is kept in: content-defined cut points (a gear rolling hash
// with normalised chunking), so that an edit of one entry changes the one or two pieces
// around it and leaves the cuts after them where they were; each piece named by its
// SHA-256 and compressed with zstd. Pure: the tables that keep them are chunk_store's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace corvane::store::detail {

// Piece sizes: no cut before kMinChunk bytes, one forced at kMaxChunk, about kAvgChunk
// on average. A last piece may be shorter than kMinChunk.
inline constexpr size_t kMinChunk = size_t{16} << 10;
inline constexpr size_t kAvgChunk = size_t{64} << 10;
inline constexpr size_t kMaxChunk = size_t{256} << 10;

// The SHA-256 of a piece's text: its name in the store.
using ChunkDigest = std::array<unsigned char, 32>;

// The length of the first piece of `text` (all of it when shorter than kMinChunk); 0 only
// for an empty text.
[[nodiscard]] size_t NextChunkLength(std::string_view text);
// The lengths of the pieces of `text`, in order; none for an empty text.
[[nodiscard]] std::vector<size_t> ChunkLengths(std::string_view text);

[[nodiscard]] ChunkDigest DigestOf(std::string_view piece);

// zstd contexts for one operation's pieces; not shareable between threads.
class ChunkCodec {
 public:
  ChunkCodec();
  ~ChunkCodec();
  ChunkCodec(const ChunkCodec&) = delete;
  ChunkCodec& operator=(const ChunkCodec&) = delete;

  // The compressed frame of `piece`; an error only when zstd fails (out of memory).
  [[nodiscard]] std::expected<std::string, base::Error> Compress(std::string_view piece);
  // Decompresses `frame` into exactly `out`: a frame that is damaged, or that holds more
  // or fewer bytes than `out`, is an error with zstd's reason.
  [[nodiscard]] base::Status Decompress(std::string_view frame, std::span<char> out);

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
};

}  // namespace corvane::store::detail
