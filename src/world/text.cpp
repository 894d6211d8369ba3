#include "world/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "world/detail/collapse.h"
#include "world/detail/utf8.h"

namespace corvane::world {
namespace {

#if defined(__SSE2__)
// Signed compares: bytes from 0x80 up are negative and fall outside every range.
__m128i InRange(__m128i v, char low, char high) {
  return _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(static_cast<char>(low - 1))),
                       _mm_cmplt_epi8(v, _mm_set1_epi8(static_cast<char>(high + 1))));
}

// Whether `allowed` (a byte mask of a block) passes every byte of `text`, and `sep`, which it
// passes, stands neither at an end nor twice in a row. Judged 16 bytes at a time: the keys,
// ids and values of every event are asked, and a loop over their bytes costs several times
// more. A short text is loaded as two overlapping halves, so that nothing past it is read.
template <typename Allowed>
bool IsJoinedBy(std::string_view text, char sep, const Allowed& allowed) {
  const char* p = text.data();
  const size_t n = text.size();
  if (n == 0) return true;
  if (p[0] == sep || p[n - 1] == sep) return false;
  const __m128i seps = _mm_set1_epi8(sep);
  // `pairs`: the lanes whose next lane holds the next byte of the text. Sets `at` to the
  // lanes holding `sep`.
  const auto fault = [&](__m128i v, unsigned valid, unsigned pairs, unsigned& at) {
    at = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, seps))) & valid;
    const unsigned bad = ~static_cast<unsigned>(_mm_movemask_epi8(allowed(v))) & valid;
    return bad != 0 || (at & (at >> 1) & pairs) != 0;
  };
  unsigned at = 0;
  if (n >= 8 && n < 16) {
    uint64_t low = 0;
    uint64_t high = 0;
    std::memcpy(&low, p, 8);
    std::memcpy(&high, p + n - 8, 8);
    const __m128i v = _mm_set_epi64x(static_cast<int64_t>(high), static_cast<int64_t>(low));
    return !fault(v, 0xFFFF, 0x7F7F, at);
  }
  if (n < 8) {
    uint32_t low = 0;
    uint32_t high = 0;
    if (n >= 4) {
      std::memcpy(&low, p, 4);
      std::memcpy(&high, p + n - 4, 4);
    } else {
      // First, middle and last byte: with neither end a `sep`, no two can stand together.
      const auto byte = [&](size_t k, int lane) {
        return static_cast<uint32_t>(static_cast<unsigned char>(p[k])) << (8 * lane);
      };
      low = byte(0, 0) | byte(n / 2, 1) | byte(n - 1, 2) | byte(n - 1, 3);
      high = low;
    }
    const __m128i v =
        _mm_cvtsi64_si128(static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low));
    return !fault(v, 0xFF, 0x77, at);
  }
  unsigned after_sep = 0;  // 1 when the byte before the block is `sep`
  size_t i = 0;
  for (; n - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (fault(v, 0xFFFF, 0x7FFF, at) || (at & after_sep) != 0) return false;
    after_sep = at >> 15;
  }
  if (i == n) return true;
  // The last 16 bytes, overlapping the block before, which holds the pair across the cut.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
  return !fault(v, 0xFFFF, 0x7FFF, at);
}
#endif

// Whether Form gives `text` back as it is: lower-case ASCII letters, digits and the bytes
// of `extra`, joined by single `sep`s that neither start nor end it. Most keys and ids are
// so; they are asked for every field of every event.
bool IsOwnForm(std::string_view text, std::string_view extra, char sep) {
#if defined(__SSE2__)
  return IsJoinedBy(text, sep, [&](__m128i v) {
    __m128i m = _mm_or_si128(InRange(v, 'a', 'z'), InRange(v, '0', '9'));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(sep)));
    for (const char c : extra) m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(c)));
    return m;
  });
#else
  if (!text.empty() && (text.front() == sep || text.back() == sep)) return false;
  char previous = 0;
  for (const char c : text) {
    const bool kept =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != std::string_view::npos;
    if (!kept && (c != sep || previous == sep)) return false;
    previous = c;
  }
  return true;
#endif
}

// Keeps letters, digits and the bytes of `extra`; joins the runs of everything else with
// one `sep`, which never starts or ends the result. `sep` is never in `extra`.
std::string Form(std::string_view text, std::string_view extra, char sep) {
  if (IsOwnForm(text, extra, sep)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool pending = false;
  auto keep = [&](auto&& append) {
    if (pending && !out.empty()) out.push_back(sep);
    pending = false;
    append();
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      ++i;
      if (base::IsAsciiAlnum(c) || extra.find(c) != std::string_view::npos) {
        keep([&] { out.push_back(base::AsciiToLower(c)); });
      } else {
        pending = true;
      }
      continue;
    }
    const detail::Rune r = detail::DecodeRune(text, i);
    i += r.size;
    const char32_t lower = detail::LowerRune(r.cp);
    if (detail::IsLetter(lower) || detail::IsDecimalDigit(lower)) {
      keep([&] { base::AppendUtf8(out, lower); });
    } else {
      pending = true;
    }
  }
  return out;
}

bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Printable ASCII with single blanks between other characters: its own collapsed form, as
// most texts of events are, so that collapsing it is a copy. With `plain`, also without ':'
// or '=', in the same pass (a text's characters are looked at once).
bool IsCollapsedAscii(std::string_view text, bool plain = false) {
#if defined(__SSE2__)
  return IsJoinedBy(text, ' ', [&](__m128i v) {
    const __m128i printable = InRange(v, ' ', '~');
    if (!plain) return printable;
    const __m128i assigns =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')), _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
    return _mm_andnot_si128(assigns, printable);
  });
#else
  if (!text.empty() && (text.front() == ' ' || text.back() == ' ')) return false;
  char previous = 'x';
  for (const char c : text) {
    if (c < ' ' || c > '~' || (c == ' ' && previous == ' ')) return false;
    if (plain && (c == ':' || c == '=')) return false;
    previous = c;
  }
  return true;
#endif
}

}  // namespace

void detail::AppendCollapsed(std::string& out, std::string_view text, size_t limit) {
  if (text.size() <= limit && IsCollapsedAscii(text)) {
    out.append(text);
    return;
  }
  const size_t start = out.size();
  bool pending = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    char32_t cp = 0;
    size_t size = 1;
    if (static_cast<unsigned char>(c) < 0x80) {
      if (c == '\0') {
        ++i;
        continue;
      }
      if (IsAsciiSpace(c)) {
        pending = true;
        ++i;
        continue;
      }
      cp = static_cast<char32_t>(c);
    } else {
      const detail::Rune r = detail::DecodeRune(text, i);
      cp = r.cp;
      size = r.size;
      if (base::IsUnicodeSpace(cp)) {
        pending = true;
        i += size;
        continue;
      }
    }
    const size_t written = out.size() - start;
    const size_t blank = pending && written != 0 ? 1 : 0;
    if (written + blank + detail::RuneLength(cp) > limit) break;
    if (blank != 0) out.push_back(' ');
    pending = false;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp != detail::kReplacement || size != 1) {
      out.append(text.substr(i, size));  // valid: copy its bytes as they are
    } else {
      base::AppendUtf8(out, cp);
    }
    i += size;
  }
}

bool detail::IsPlainText(std::string_view text) {
  return text.size() <= kTextLimit && IsCollapsedAscii(text, true);
}

namespace {

// Collapses `text`, stopping before the first character that would take the result past
// `limit` bytes (no blank is written unless a character follows it).
std::string Collapse(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  detail::AppendCollapsed(out, text, limit);
  return out;
}

}  // namespace

std::string NormalizeComponent(std::string_view text) { return Form(text, {}, '_'); }

bool detail::IsComponentForm(std::string_view text) { return IsOwnForm(text, {}, '_'); }

bool detail::IsIDForm(std::string_view text) { return IsOwnForm(text, "._", '-'); }

std::string NormalizeID(std::string_view text) { return Form(text, "._", '-'); }

std::string NormalizeSubjectID(std::string_view text) { return Form(text, "._:", '-'); }

std::string SanitizePackagePath(std::string_view text) {
  std::string slashed(text);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const std::string_view trimmed = base::TrimSpace(slashed);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    const char c = trimmed[i];
    if (c == '\0') {
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      const bool kept = base::IsAsciiAlnum(c) || c == '-' || c == '.' || c == '/' || c == '_';
      out.push_back(kept ? c : '-');
      ++i;
      continue;
    }
    i += detail::DecodeRune(trimmed, i).size;
    out.push_back('-');
  }
  const size_t first = out.find_first_not_of("-/");
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of("-/");
  return out.substr(first, last - first + 1);
}

std::string CollapseText(std::string_view text) { return Collapse(text, text.size() * 3); }

std::string TruncateText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out;
  out.reserve(limit);
  for (size_t i = 0; i < text.size();) {
    const detail::Rune r = detail::DecodeRune(text, i);
    const size_t n = detail::RuneLength(r.cp);
    if (out.size() + n > limit) break;
    if (r.size == n) {
      out.append(text.substr(i, n));
    } else {
      base::AppendUtf8(out, r.cp);
    }
    i += r.size;
  }
  return out;
}

std::string BoundText(std::string text) {
  if (text.size() <= kTextLimit) return text;
  std::string out = TruncateText(text, kTextLimit);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string SanitizeText(std::string_view text) { return Collapse(text, kTextLimit); }

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    const std::string_view trimmed = base::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return {};
}

std::vector<std::string> CleanStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) {
    std::string clean = SanitizeText(t);
    if (!clean.empty()) out.push_back(std::move(clean));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Time NormalizeTime(base::Time t) {
  if (t.IsZero()) return base::Time::FromUnix(0);
  return t.UTC();
}

}  // namespace corvane::world
