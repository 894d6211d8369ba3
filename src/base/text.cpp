/*
 * Decodes UTF-8 one code point at a time and builds case mapping, trimming, counting, cutting,
 * repair and splitting on that step; the helpers for ASCII, dots, joining and integers work on
 * bytes alone. An invalid byte counts as one U+FFFD of length 1, so every walk moves forward and
 * the functions agree on where characters begin. Long ASCII stretches are passed over without
 * decoding where only counts or validity matter. Functions that return views borrow the caller's
 * text, which must outlive them.
 */
#include "base/text.h"
#include "base/valid_runes.h"

#include <utf8proc.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "base/format.h"

namespace corvane::base {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// One decoded step: the code point (U+FFFD for an invalid byte), its length in bytes
// (always 1 for an invalid byte) and whether it was valid.
struct Rune {
  char32_t cp;
  size_t size;
  // Needed beside cp, because a U+FFFD written in the text is itself valid, with a size of 3.
  bool valid;
};

// Requires i < text.size(). Leads C0 and C1 could only begin overlong forms, so the two-byte case
// starts at C2.
[[gnu::always_inline]] inline Rune DecodeAt(std::string_view text, size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return {c, 1, true};
  // Two- and three-byte characters, nearly all that texts hold beyond ASCII, are decoded
  // here with utf8proc's checks (no overlong form, no surrogate); the rest is left to it.
  const auto continuation = [&](size_t k) {
    return k < text.size() && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80;
  };
  const auto low6 = [&](size_t k) { return static_cast<char32_t>(text[k] & 0x3F); };
  if (c >= 0xC2 && c <= 0xDF && continuation(i + 1)) {
    return {((c & 0x1FU) << 6) | low6(i + 1), 2, true};
  }
  if (c >= 0xE0 && c <= 0xEF && continuation(i + 1) && continuation(i + 2)) {
    const char32_t cp = ((c & 0x0FU) << 12) | (low6(i + 1) << 6) | low6(i + 2);
    // A failed check falls through to utf8proc, which rejects the form, and only its first byte is
    // consumed. ED A0 80 would be the surrogate U+D800; it yields three invalid steps, one for
    // each byte.
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
  }
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  if (n <= 0 || cp < 0) return {kReplacement, 1, false};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n), true};
}

// The index of the first byte at or after `i` that is not ASCII, or the size. Eight bytes
// a step: the texts counted and checked here are ASCII for long stretches.
size_t SkipAscii(std::string_view text, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  for (uint64_t word = 0; i + sizeof word <= text.size(); i += sizeof word) {
    std::memcpy(&word, text.data() + i, sizeof word);
    if (const uint64_t high = word & kHighBits; high != 0) {
      // The lowest address is the lowest byte of the word on little-endian hosts and the highest
      // on big-endian ones. If the fourth byte is the first beyond ASCII, the count is 31 or 24
      // zero bits, and both give 3 when divided by 8.
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(high)
                                                                 : std::countl_zero(high);
      return i + static_cast<size_t>(bit / 8);
    }
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// `map` must take ASCII to ASCII, since its result is stored there as a single char. The output
// can outgrow the reserved size: an invalid byte turns into the three bytes of U+FFFD.
template <typename Map>
std::string MapRunes(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {  // ASCII maps to ASCII; skip the table lookup
      out.push_back(static_cast<char>(map(c)));
      ++i;
      continue;
    }
    Rune r = DecodeAt(text, i);
    AppendUtf8(out, r.valid ? map(r.cp) : kReplacement);
    i += r.size;
  }
  return out;
}

char32_t Lower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}
char32_t Upper(char32_t cp) {
  // The Unicode data give U+00DF no simple upper case; utf8proc maps it to U+1E9E.
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - ('a' - 'A') : cp;
  if (cp == 0x00DF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

// A representative of the code point's simple case-folding orbit.
char32_t Fold(char32_t cp) { return Lower(Upper(cp)); }

}  // namespace

// Encodes without checking, so the caller must not pass a surrogate or a value above U+10FFFF.
// U+00E9 takes the two-byte form: 0xE9 >> 6 is 3, giving C3, and the low six bits 0x29 give A9.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// SpaceAt and the block test in space.cpp rely on this set having only the lead bytes C2, E1, E2
// and E3 beyond ASCII; a character added here with another lead would be trimmed but not
// collapsed.
bool IsUnicodeSpace(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  // Only the ends are decoded: the middle of a long text is never looked at.
  // ASCII bytes are judged without decoding: nearly every text trimmed here is ASCII.
  const auto ascii_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t start = 0;
  while (start < text.size()) {
    const auto c = static_cast<unsigned char>(text[start]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      ++start;
      continue;
    }
    Rune r = DecodeAt(text, start);
    if (!(r.valid && IsUnicodeSpace(r.cp))) break;
    start += r.size;
  }
  size_t end = text.size();
  while (end > start) {
    const auto c = static_cast<unsigned char>(text[end - 1]);
    if (c < 0x80) {
      if (!ascii_space(c)) break;
      --end;
      continue;
    }
    // Steps back over at most three continuation bytes to a possible lead. For "a\xE2\x80\x83" it
    // goes from index 3 to 1, decodes U+2003 there and moves the end to 1.
    size_t lead = end - 1;
    while (lead > start && end - lead < 4 &&
           (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) {
      --lead;
    }
    Rune r = DecodeAt(text, lead);
    // The character must end exactly at `end`. In "x\xC2\xA0\x80" the blank found at 1 ends at 3,
    // not 4, so the stray last byte stays, and the blank with it.
    if (!(r.valid && lead + r.size == end && IsUnicodeSpace(r.cp))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

std::string ToLower(std::string_view text) { return MapRunes(text, Lower); }

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

std::string TrimLower(std::string_view text) { return ToLower(TrimSpace(text)); }

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

// Dots inside stay: "..a.b." gives "a.b", and a text of dots alone gives an empty view.
std::string_view TrimDots(std::string_view text) {
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

// False for an empty list; an empty part is found in every text.
bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(),
                     [text](std::string_view p) { return text.find(p) != std::string_view::npos; });
}

std::string JoinStrings(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += separator;
    out += texts[i];
  }
  return out;
}

void AppendLine(std::string& out, std::string_view line) {
  out.append(line);
  out.push_back('\n');
}

std::string ToUpper(std::string_view text) { return MapRunes(text, Upper); }

// Keeps two indices because equal letters may differ in length: U+017F (two bytes) matches "s"
// (one), as its upper case is "S". Invalid bytes all decode to U+FFFD and therefore match one
// another.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    Rune ra = DecodeAt(a, i);
    Rune rb = DecodeAt(b, j);
    i += ra.size;
    j += rb.size;
    if (ra.cp == rb.cp) continue;
    if (Fold(ra.cp) != Fold(rb.cp)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiToLower(c);
  return out;
}

// Folding byte by byte keeps the length, so unlike in EqualFold a difference in size settles it.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiToLower(a[i]) != AsciiToLower(b[i])) return false;
  }
  return true;
}

// An invalid byte counts as one: "a\xC3\xA9\xFF" has 3.
size_t CountRunes(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t ascii_end = SkipAscii(text, i);
    count += ascii_end - i;
    i = ascii_end;
    if (i < text.size()) {
      i += DecodeAt(text, i).size;
      ++count;
    }
  }
  return count;
}

std::string TruncateRunes(std::string_view text, size_t n) {
  // One walk to the n-th code point; a text that ends first is returned whole.
  size_t i = 0;
  size_t count = 0;
  bool invalid = false;
  while (i < text.size() && count < n) {
    const size_t ascii_end = std::min(SkipAscii(text, i), i + (n - count));
    count += ascii_end - i;
    i = ascii_end;
    if (i < text.size() && count < n) {
      Rune r = DecodeAt(text, i);
      invalid = invalid || !r.valid;
      i += r.size;
      ++count;
    }
  }
  // Such a text keeps its bytes as they are, invalid ones included; only a shortened one is
  // repaired below.
  if (i == text.size()) return std::string(text);
  // The prefix decodes as it did inside the text: every step above ended within it.
  return invalid ? ToValidUtf8(text.substr(0, i)) : std::string(text.substr(0, i));
}

// Each invalid byte gets its own U+FFFD: "a\xE2\x80" followed by "b" becomes "a", two replacements
// and "b".
std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t ascii_end = SkipAscii(text, i);
    out.append(text.substr(i, ascii_end - i));
    i = ascii_end;
    if (i == text.size()) break;
    Rune r = DecodeAt(text, i);
    if (r.valid) {
      out.append(text.substr(i, r.size));
    } else {
      AppendUtf8(out, kReplacement);
    }
    i += r.size;
  }
  return out;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t i = SkipAscii(text, 0); i < text.size(); i = SkipAscii(text, i)) {
    Rune r = DecodeAt(text, i);
    if (!r.valid) return false;
    i += r.size;
  }
  return true;
}

// Unlike CountRunes, gives nullopt at the first invalid byte; an empty text gives 0.
std::optional<size_t> CountValidRunes(std::string_view text) {
  size_t runes = 0;
  size_t i = 0;
  for (size_t ascii_end = SkipAscii(text, 0); ascii_end < text.size();
       ascii_end = SkipAscii(text, i)) {
    runes += ascii_end - i;
    Rune r = DecodeAt(text, ascii_end);
    if (!r.valid) return std::nullopt;
    i = ascii_end + r.size;
    ++runes;
  }
  return runes + (text.size() - i);
}

// Gives one piece more than there are separators, empty ones included: "a,,b" gives "a", "", "b",
// and an empty text gives one empty piece.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  // npos means that no word is open, so runs of white space give no empty fields, and a blank text
  // gives none at all.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    Rune r = DecodeAt(text, i);
    bool space = r.valid && IsUnicodeSpace(r.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::expected<int64_t, Error> ParseInt(std::string_view text) {
  auto syntax = [&] {
    return std::unexpected(
        Error(Sprintf("strconv.ParseInt: parsing %s: invalid syntax", Quote(text))));
  };
  auto range = [&] {
    return std::unexpected(
        Error(Sprintf("strconv.ParseInt: parsing %s: value out of range", Quote(text))));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Reached by an empty text and by a sign alone.
  if (digits.empty()) return syntax();
  // Magnitude limit: 2^63 for negative numbers, 2^63 - 1 otherwise.
  const uint64_t limit =
      negative ? uint64_t{1} << 63 : uint64_t{std::numeric_limits<int64_t>::max()};
  uint64_t value = 0;
  for (char c : digits) {
    if (!IsAsciiDigit(c)) return syntax();
    auto d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so that value never passes the limit. At 922337203685477580 a
    // final 7 is accepted, as (limit - 7) / 10 is that same number; a final 8 brings the bound one
    // lower and is out of range, unless the number is negative.
    if (value > (limit - d) / 10) return range();
    value = value * 10 + d;
  }
  if (negative) {
    // 2^63 has no positive int64_t to negate, so the minimum is returned directly.
    return value == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(value);
  }
  return static_cast<int64_t>(value);
}

}  // namespace corvane::base
