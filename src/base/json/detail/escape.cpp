#include "base/json/detail/escape.h"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::json::detail {
namespace {

// What an ASCII byte needs: 0 copied as is, 1 a two-character escape, 2 a \u00xx escape.
// Bytes from 0x80 up are marked 3: they start (or break) a UTF-8 sequence.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 3;
  for (unsigned char c : {'\b', '\f', '\n', '\r', '\t', '"', '\\'}) t[c] = 1;
  for (unsigned char c : {'<', '>', '&'}) t[c] = 2;
  return t;
}();

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the valid UTF-8 sequence starting at p (first byte >= 0x80), or 0 when the
// first byte does not start one: overlong forms, surrogates, values past U+10FFFF and
// truncated sequences are invalid, and only their first byte is then consumed.
size_t ValidSequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  const size_t left = static_cast<size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && IsCont(p[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && IsCont(p[2]) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && IsCont(p[2]) && IsCont(p[3]) ? 4 : 0;
  }
  return 0;
}

// The escaping below runs in two forms from one code: kStore writes the bytes at out + n,
// the other only counts them in n.

// Copies plain bytes (printable ASCII needing no escape) from p and stops at the first
// other byte or at the end. Writes up to 16 bytes past what it copies; callers leave that
// room.
template <bool kStore>
void CopyPlain(const char*& p, const char* end, char* out, size_t& n) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const auto special = [&](__m128i v) {
    // A signed compare catches both the control characters and every byte >= 0x80.
    __m128i m = _mm_cmplt_epi8(v, space);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, backslash));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
  };
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (kStore) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), v);
    const unsigned mask = special(v);
    if (mask != 0) {
      const int k = __builtin_ctz(mask);
      p += k;
      n += static_cast<size_t>(k);
      return;
    }
    p += 16;
    n += 16;
  }
  const auto rem = static_cast<size_t>(end - p);
  if (rem == 0) return;
  // The tail goes through a local block so that nothing past the text is read.
  char block[16];
  std::memset(block, 'a', sizeof block);
  std::memcpy(block, p, rem);
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  if constexpr (kStore) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), v);
  const unsigned mask = special(v);
  const size_t k = mask != 0 ? static_cast<size_t>(__builtin_ctz(mask)) : rem;
  p += k;
  n += k;
#else
  while (p < end && kByteClass[static_cast<unsigned char>(*p)] == 0) {
    if constexpr (kStore) out[n] = *p;
    ++n;
    ++p;
  }
#endif
}

// The escape of an ASCII byte that needs one, at out + n; returns its length.
template <bool kStore>
size_t EscapeAscii(char* out, size_t n, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char two = 0;
  switch (c) {
    case '"':
      two = '"';
      break;
    case '\\':
      two = '\\';
      break;
    case '\b':
      two = 'b';
      break;
    case '\f':
      two = 'f';
      break;
    case '\n':
      two = 'n';
      break;
    case '\r':
      two = 'r';
      break;
    case '\t':
      two = 't';
      break;
    default:
      break;
  }
  if (two != 0) {
    if constexpr (kStore) {
      out[n] = '\\';
      out[n + 1] = two;
    }
    return 2;
  }
  if constexpr (kStore) {
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    std::memcpy(out + n, esc, 6);
  }
  return 6;
}

template <bool kStore>
void Put(char* out, size_t n, const char* bytes, size_t k) {
  if constexpr (kStore) std::memcpy(out + n, bytes, k);
}

// `value` escaped, without quotes: written at out when kStore; returns its length.
template <bool kStore>
size_t EscapeBody(char* out, std::string_view value) {
  const char* p = value.data();
  const char* const end = p + value.size();
  size_t n = 0;
  while (true) {
    CopyPlain<kStore>(p, end, out, n);
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x80) {
      n += EscapeAscii<kStore>(out, n, c);
      ++p;
      continue;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const size_t k = ValidSequenceLength(u, reinterpret_cast<const unsigned char*>(end));
    if (k == 0) {
      Put<kStore>(out, n, "\\ufffd", 6);
      n += 6;
      ++p;
    } else if (k == 3 && c == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9)) {
      Put<kStore>(out, n, u[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      n += 6;
      p += 3;
    } else {
      Put<kStore>(out, n, p, k);  // valid non-ASCII text is kept
      n += k;
      p += k;
    }
  }
  return n;
}

}  // namespace

char* EscapeBodyTo(char* dst, std::string_view value) { return dst + EscapeBody<true>(dst, value); }

char* EscapeTo(char* dst, std::string_view value) {
  *dst++ = '"';
  dst = EscapeBodyTo(dst, value);
  *dst++ = '"';
  return dst;
}

size_t EscapedBodySize(std::string_view value) { return EscapeBody<false>(nullptr, value); }

size_t ChunkEnd(std::string_view value, size_t from, size_t max) {
  const size_t cut = from + max;
  if (cut >= value.size()) return value.size();
  // Before a byte that is not a continuation byte nothing that precedes it can reach past
  // the cut: a valid sequence would need that byte to continue it, and an invalid one
  // consumes its first byte only, whether the sequence is broken by that byte or by the
  // end of the chunk. A sequence is at most four bytes: after four continuation bytes none
  // can span the cut either.
  for (size_t back = 0; back < 4; ++back) {
    if (!IsCont(static_cast<unsigned char>(value[cut - back]))) return cut - back;
  }
  return cut;
}

}  // namespace corvane::json::detail
