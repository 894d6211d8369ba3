#include "world/secrets.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "base/text.h"
#include "world/detail/collapse.h"
#include "world/detail/keys.h"
#include "world/text.h"

namespace corvane::world {
namespace {

const RE2& AssignmentPattern() {
  static const RE2 pattern{std::string(kSensitiveAssignmentPattern)};
  return pattern;
}

// The pattern's \s.
bool IsPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A key word is at most 13 letters ("preshared_key"), and a letter that the pattern's case
// folding maps onto an ASCII one (the Kelvin sign onto k) at most 3 bytes.
constexpr size_t kLongestKeyBytes = 13 * 3;

// Calls `visit(key_end, separator)`, in order, for every place where a pair may stand: a
// ":" or "=" that follows, directly or after white space, the last three letters of a key
// word (key_end is where they end). A byte beyond ASCII among the three counts too: it may
// be a letter that folds onto an ASCII one. Every match of the pattern has its separator
// at such a place; most texts have none, and the pattern is then never run.
template <typename Visit>
void ForEachCandidate(std::string_view text, Visit visit) {
  // The endings lower-cased and packed three bytes to a number; OR with 0x20 lower-cases
  // an ASCII letter and turns no other ASCII byte into a letter.
  constexpr auto pack = [](std::string_view three) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(three[0]) | 0x20U) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(three[1]) | 0x20U) << 8) |
           (static_cast<uint32_t>(static_cast<unsigned char>(three[2]) | 0x20U));
  };
  static constexpr std::array<uint32_t, 7> kEndings = {
      pack("ord"), pack("swd"), pack("ret"), pack("ken"), pack("key"), pack("kie"), pack("ial")};
  // The next ":" and the next "=", each found by memchr: separators are few.
  size_t colon = text.find(':');
  size_t equals = text.find('=');
  while (colon != std::string_view::npos || equals != std::string_view::npos) {
    const size_t sep = std::min(colon, equals);
    if (sep == colon) {
      colon = text.find(':', sep + 1);
    } else {
      equals = text.find('=', sep + 1);
    }
    size_t end = sep;
    while (end > 0 && IsPatternSpace(text[end - 1])) --end;
    if (end < 3) continue;
    const std::string_view tail = text.substr(end - 3, 3);
    const uint32_t packed = pack(tail);
    const bool candidate =
        ((static_cast<unsigned char>(tail[0]) | static_cast<unsigned char>(tail[1]) |
          static_cast<unsigned char>(tail[2])) &
         0x80U) != 0 ||
        std::find(kEndings.begin(), kEndings.end(), packed) != kEndings.end();
    if (candidate && !visit(end, sep)) return;
  }
}

// The pattern's \w, which its \b looks at: ASCII only.
bool IsWordByte(unsigned char c) {
  const unsigned char lower = c | 0x20U;
  return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The size of the pattern's key word at the start of `rest` (ASCII letters, any case), or 0.
size_t AsciiKeyAt(std::string_view rest) {
  const auto lower_starts = [&](size_t at, std::string_view word) {
    if (rest.size() < at + word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k) {
      if ((static_cast<unsigned char>(rest[at + k]) | 0x20U) !=
          static_cast<unsigned char>(word[k])) {
        return false;
      }
    }
    return true;
  };
  // "api", "private" and "preshared" take "key", with one "_" or "-" between or none.
  const auto with_key = [&](size_t size) -> size_t {
    if (rest.size() > size && (rest[size] == '_' || rest[size] == '-')) ++size;
    return lower_starts(size, "key") ? size + 3 : 0;
  };
  static constexpr std::array<std::string_view, 6> kPlain = {"password", "passwd", "secret",
                                                             "token",    "cookie", "credential"};
  for (std::string_view w : kPlain) {
    if (lower_starts(0, w)) return w.size();
  }
  if (lower_starts(0, "api")) return with_key(3);
  if (lower_starts(0, "private")) return with_key(7);
  if (lower_starts(0, "preshared")) return with_key(9);
  return 0;
}

// A key word is at most 13 letters: where the 13 bytes before `key_end` are ASCII, so is
// every key word that ends there.
constexpr size_t kLongestAsciiKeyBytes = 13;

// The pair whose key word ends at `key_end` (starting at or after `start`) and whose value
// ends at `bound`, for ASCII key and value bytes: there no letter folds onto another and
// every byte is a whole character. No two key words end at one place, so the longest that
// fits is the only one. (Within a candidate's span the pattern can only find this pair: one
// with an earlier separator was taken or skipped at that separator's own visit.)
bool FindAsciiPair(std::string_view text, size_t start, size_t key_end, size_t sep, size_t bound,
                   re2::StringPiece* match) {
  size_t value = sep + 1;
  while (value < bound && IsPatternSpace(text[value])) ++value;
  if (value == bound) return false;
  for (size_t size = std::min(kLongestAsciiKeyBytes, key_end - start); size >= 5; --size) {
    const size_t p = key_end - size;
    if (p > 0 && IsWordByte(static_cast<unsigned char>(text[p - 1]))) continue;
    if (AsciiKeyAt(text.substr(p, size)) != size) continue;
    if (match != nullptr) *match = re2::StringPiece(text.data() + p, bound - p);
    return true;
  }
  return false;
}

// The leftmost match of the pattern at or after `from` in the only span where a pair with
// its separator at `sep` can stand: from the longest key word before `key_end` to the end
// of the value after `sep`. \b at the start of the span still sees the byte before it (and
// takes a byte beyond ASCII for no word byte, as the pattern does). A pair whose last key
// bytes and value are ASCII is matched here directly; the pattern itself runs only where
// folding letters or other characters beyond ASCII may take part. `match` may be null when
// only the answer is wanted.
bool FindPairAt(std::string_view text, size_t from, size_t key_end, size_t sep,
                re2::StringPiece* match) {
  const size_t start = std::max(from, key_end > kLongestKeyBytes ? key_end - kLongestKeyBytes : 0);
  size_t bound = sep + 1;
  while (bound < text.size() && IsPatternSpace(text[bound])) ++bound;
  while (bound < text.size() && !IsPatternSpace(text[bound]) && text[bound] != ',' &&
         text[bound] != ';') {
    ++bound;
  }
  // The key word's bytes and the value's, OR-ed in runs without branches.
  const size_t key_start = std::max(start, key_end - std::min(key_end, kLongestAsciiKeyBytes));
  unsigned char high = 0;
  for (size_t i = key_start; i < key_end; ++i) high |= static_cast<unsigned char>(text[i]);
  for (size_t i = sep + 1; i < bound; ++i) high |= static_cast<unsigned char>(text[i]);
  if (high < 0x80 && key_end >= start) {
    return FindAsciiPair(text, start, key_end, sep, bound, match);
  }
  return AssignmentPattern().Match(text, start, bound, RE2::UNANCHORED, match,
                                   match != nullptr ? 1 : 0);
}

// What stands after the key word in place of a pair's separator and value: ASCII, one code
// point a byte.
constexpr std::string_view kRedactedMark = "=[redacted]";

// The key word of a match: it holds no white space, ":" or "=", and the separator follows
// it directly or after white space. (Taken so, the pattern's group needs no extra pass.)
std::string_view KeyOf(std::string_view match) {
  return match.substr(0, match.find_first_of(" \t\n\f\r:="));
}

}  // namespace

namespace detail {

bool IsSecretComponent(std::string_view component) {
  // One pass over the component, trying only the words that start with the byte at hand:
  // every field of every event is asked.
  static constexpr size_t kShortest = 5;  // "token"
  const auto any_at = [&](size_t i, std::initializer_list<std::string_view> words) {
    const std::string_view rest = component.substr(i);
    return std::ranges::any_of(words, [&](std::string_view w) { return rest.starts_with(w); });
  };
  for (size_t i = 0; i + kShortest <= component.size(); ++i) {
    bool found = false;
    switch (component[i]) {
      case 'a':
        found = any_at(i, {"api_key", "apikey"});
        break;
      case 'c':
        found = any_at(i, {"cookie", "credential"});
        break;
      case 'p':
        found = any_at(i, {"password", "passwd", "private_key", "preshared_key"});
        break;
      case 's':
        found = any_at(i, {"secret"});
        break;
      case 't':
        found = any_at(i, {"token"});
        break;
      default:
        break;
    }
    if (found) return true;
  }
  return false;
}

bool IsUnsafeWord(std::string_view c) {
  return c == "raw_line" || c == "raw_payload" || c == "payload" || c == "terminal" ||
         c == "command_output";
}

bool IsUnsafeComponent(std::string_view c) { return IsUnsafeWord(c) || IsSecretComponent(c); }

std::string RedactAssignments(std::string text) {
  if (text.find_first_of(":=") == std::string::npos) return text;
  return SanitizeSensitiveAssignments(text);
}

}  // namespace detail

namespace {

// What RE2::GlobalReplace with "\1=[redacted]" gives, left to right without overlap, with
// the pattern run only around the places where a pair may stand; false, with `out`
// untouched, when nothing matched. `runes`, when not null, is moved by the code points each
// replacement takes off and puts on (a match starts and ends at a character boundary).
bool RedactInto(std::string_view text, std::string& out, size_t* runes = nullptr) {
  size_t copied = 0;
  bool matched = false;
  re2::StringPiece match;
  ForEachCandidate(text, [&](size_t key_end, size_t sep) {
    if (sep < copied || !FindPairAt(text, copied, key_end, sep, &match)) return true;
    const auto start = static_cast<size_t>(match.data() - text.data());
    if (!matched) out.reserve(text.size() + 16);
    matched = true;
    out.append(text.substr(copied, start - copied));
    const std::string_view whole(match.data(), match.size());
    const std::string_view key = KeyOf(whole);
    out.append(key).append(kRedactedMark);
    if (runes != nullptr) {
      *runes = *runes + kRedactedMark.size() - base::CountRunes(whole.substr(key.size()));
    }
    copied = start + match.size();
    return true;
  });
  if (!matched) return false;
  out.append(text.substr(copied));
  return true;
}

}  // namespace

std::string SanitizeSensitiveAssignments(std::string_view text) {
  std::string out;
  if (!RedactInto(text, out)) return std::string(text);
  return out;
}

bool RedactSensitiveAssignments(std::string& text, size_t* runes) {
  std::string out;
  if (!RedactInto(text, out, runes)) return false;
  text = std::move(out);
  return true;
}

bool ContainsSensitiveAssignment(std::string_view text) {
  bool found = false;
  ForEachCandidate(text, [&](size_t key_end, size_t sep) {
    found = FindPairAt(text, 0, key_end, sep, nullptr);
    return !found;
  });
  return found;
}

bool IsSecretKey(std::string_view key) {
  return detail::IsSecretComponent(NormalizeComponent(key));
}

bool IsUnsafeLabelKey(std::string_view key) {
  return detail::IsUnsafeComponent(NormalizeComponent(key));
}

std::string SanitizeRedactedText(std::string_view text) {
  if (detail::IsPlainText(text)) return std::string(text);
  return BoundText(detail::RedactAssignments(CollapseText(text)));
}

}  // namespace corvane::world
