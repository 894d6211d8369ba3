#include "router/store/detail/chunks.h"

#include <openssl/sha.h>
#include <zstd.h>

#include <algorithm>

#include "base/format.h"

namespace corvane::store::detail {
namespace {

// The gear table: 256 fixed pseudo-random words (splitmix64 from a fixed seed). The cut
// points of every stored text depend on it: changing it costs the sharing with the pieces
// stored before, never their meaning.
constexpr std::array<uint64_t, 256> MakeGear() {
  std::array<uint64_t, 256> gear{};
  uint64_t x = 0x636f7276616e6531ULL;
  for (uint64_t& g : gear) {
    x += 0x9E3779B97F4A7C15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    g = z ^ (z >> 31);
  }
  return gear;
}
constexpr std::array<uint64_t, 256> kGear = MakeGear();

// The hash's top bits, which depend on the last 64 bytes (its low bits on the last few
// only, which repeat in a list of alike entries). Before the average size a cut needs two
// more zero bits than the average would, after it two fewer, which keeps sizes near it.
constexpr int kAvgBits = 16;
static_assert(kAvgChunk == size_t{1} << kAvgBits);
constexpr uint64_t kMaskBefore = ~uint64_t{0} << (64 - (kAvgBits + 2));
constexpr uint64_t kMaskAfter = ~uint64_t{0} << (64 - (kAvgBits - 2));

// Fast enough for the pieces of a snapshot, and a third of the JSON text or less.
constexpr int kCompressionLevel = 3;

}  // namespace

size_t NextChunkLength(std::string_view text) {
  const size_t n = text.size();
  if (n <= kMinChunk) return n;
  const size_t normal = std::min(n, kAvgChunk);
  const size_t end = std::min(n, kMaxChunk);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  uint64_t fp = 0;
  size_t i = kMinChunk;
  for (; i < normal; ++i) {
    fp = (fp << 1) + kGear[bytes[i]];
    if ((fp & kMaskBefore) == 0) return i + 1;
  }
  for (; i < end; ++i) {
    fp = (fp << 1) + kGear[bytes[i]];
    if ((fp & kMaskAfter) == 0) return i + 1;
  }
  return end;
}

std::vector<size_t> ChunkLengths(std::string_view text) {
  std::vector<size_t> lengths;
  lengths.reserve(text.size() / kAvgChunk + 1);
  while (!text.empty()) {
    const size_t n = NextChunkLength(text);
    lengths.push_back(n);
    text.remove_prefix(n);
  }
  return lengths;
}

ChunkDigest DigestOf(std::string_view piece) {
  ChunkDigest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), digest.data());
  return digest;
}

struct ChunkCodec::Contexts {
  ZSTD_CCtx* compress = nullptr;
  ZSTD_DCtx* decompress = nullptr;
  ~Contexts() {
    ZSTD_freeCCtx(compress);
    ZSTD_freeDCtx(decompress);
  }
};

ChunkCodec::ChunkCodec() : contexts_(std::make_unique<Contexts>()) {}
ChunkCodec::~ChunkCodec() = default;

std::expected<std::string, base::Error> ChunkCodec::Compress(std::string_view piece) {
  if (contexts_->compress == nullptr) contexts_->compress = ZSTD_createCCtx();
  if (contexts_->compress == nullptr) return std::unexpected(base::Error("zstd: out of memory"));
  std::string frame(ZSTD_compressBound(piece.size()), '\0');
  const size_t n = ZSTD_compressCCtx(contexts_->compress, frame.data(), frame.size(), piece.data(),
                                     piece.size(), kCompressionLevel);
  if (ZSTD_isError(n) != 0) {
    return std::unexpected(base::Errorf("zstd: %s", std::string_view(ZSTD_getErrorName(n))));
  }
  frame.resize(n);
  frame.shrink_to_fit();
  return frame;
}

base::Status ChunkCodec::Decompress(std::string_view frame, std::span<char> out) {
  if (contexts_->decompress == nullptr) contexts_->decompress = ZSTD_createDCtx();
  if (contexts_->decompress == nullptr) return std::unexpected(base::Error("zstd: out of memory"));
  // The size the frame announces, checked before anything is written: a damaged header
  // must not make the frame fill a buffer other than the one its piece owns.
  const unsigned long long announced = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (announced == ZSTD_CONTENTSIZE_ERROR || announced == ZSTD_CONTENTSIZE_UNKNOWN) {
    return std::unexpected(base::Error("zstd: not a frame of known size"));
  }
  if (announced != out.size()) {
    return std::unexpected(
        base::Errorf("zstd: the frame holds %d bytes, not %d", announced, out.size()));
  }
  const size_t n = ZSTD_decompressDCtx(contexts_->decompress, out.data(), out.size(), frame.data(),
                                       frame.size());
  if (ZSTD_isError(n) != 0) {
    return std::unexpected(base::Errorf("zstd: %s", std::string_view(ZSTD_getErrorName(n))));
  }
  if (n != out.size()) {
    return std::unexpected(base::Errorf("zstd: the frame holds %d bytes, not %d", n, out.size()));
  }
  return {};
}

}  // namespace corvane::store::detail
