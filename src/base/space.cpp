#include "base/space.h"

#include <cstdint>

#include "base/text.h"

namespace corvane::base {
namespace {

// The size of the white-space character at the start of `rest`, or 0. Beyond ASCII every
// white-space character is encoded with the lead byte C2, E1, E2 or E3, and such a lead
// followed by continuation bytes is always valid UTF-8, so it is decoded here directly.
size_t SpaceAt(std::string_view rest) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(rest[k]); };
  const auto continuation = [&](size_t k) { return k < rest.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return lead == ' ' || (lead >= '\t' && lead <= '\r') ? 1 : 0;
  if (lead == 0xC2) {
    return continuation(1) && IsUnicodeSpace(((lead & 0x1FU) << 6) | (byte(1) & 0x3FU)) ? 2 : 0;
  }
  if (lead >= 0xE1 && lead <= 0xE3 && continuation(1) && continuation(2)) {
    const char32_t cp = ((lead & 0x0FU) << 12) | ((byte(1) & 0x3FU) << 6) | (byte(2) & 0x3FU);
    return IsUnicodeSpace(cp) ? 3 : 0;
  }
  return 0;
}

// Text that is collapsed already: single blanks between words, none at either end. Most
// texts are, and are then copied without being split. The walk has no branch and no
// dependence between steps, so that the compiler runs it many bytes a step (a blank every
// few bytes defeats branch prediction). A control character sends the text to the full
// pass, which keeps those that are not white space; characters beyond ASCII are looked at
// only when a lead byte of white space occurs.
bool IsCollapsed(std::string_view text) {
  if (text.empty()) return true;
  if (text.front() == ' ' || text.back() == ' ') return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // Bitwise operators on bytes, not logical ones on wider integers: a branch per byte
  // would stop the vectorizer, and wider lanes would slow it.
  const auto flag = [](bool b) { return static_cast<uint8_t>(b); };
  const auto lead = [&](uint8_t c) {
    return static_cast<uint8_t>(flag(c == 0xC2) | flag(static_cast<uint8_t>(c - 0xE1) < 3));
  };
  uint8_t bad = flag(bytes[0] < 0x20);
  uint8_t wide_lead = lead(bytes[0]);
  for (size_t i = 1; i < text.size(); ++i) {
    const uint8_t c = bytes[i];
    bad |= static_cast<uint8_t>((flag(c == ' ') & flag(bytes[i - 1] == ' ')) | flag(c < 0x20));
    wide_lead |= lead(c);
  }
  if (bad != 0) return false;
  if (wide_lead == 0) return true;
  for (size_t i = 0; i < text.size(); ++i) {
    if (SpaceAt(text.substr(i)) != 0) return false;
  }
  return true;
}

}  // namespace

bool IsCollapsedAscii(std::string_view text) {
  bool blank = true;  // as if a blank preceded the text, so that a leading one fails
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return false;
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    if (space && (c != ' ' || blank)) return false;
    blank = space;
  }
  return !blank || text.empty();
}

std::string CollapseSpace(std::string_view text) {
  if (IsCollapsed(text)) return std::string(text);
  // White space at the ends only, as where a text was cut after a blank.
  const std::string_view trimmed = TrimSpace(text);
  if (IsCollapsed(trimmed)) return std::string(trimmed);
  // Spans that need no change are copied whole. Blocks of 32 bytes are passed over when
  // they hold no control character, no doubled blank and no lead byte of wide white space
  // (the test runs many bytes a step); the rest is looked at byte by byte.
  constexpr size_t kBlock = 32;
  const auto* bytes = reinterpret_cast<const uint8_t*>(trimmed.data());
  const size_t size = trimmed.size();
  const auto block_is_plain = [&](size_t start) {
    uint8_t bad = 0;
    for (size_t k = start; k < start + kBlock; ++k) {
      const uint8_t c = bytes[k];
      bad |= static_cast<uint8_t>(static_cast<uint8_t>(c < 0x20) |
                                  static_cast<uint8_t>((c == ' ') & (bytes[k - 1] == ' ')) |
                                  static_cast<uint8_t>(c == 0xC2) |
                                  static_cast<uint8_t>(static_cast<uint8_t>(c - 0xE1) < 3));
    }
    return bad == 0;
  };
  std::string out;
  out.reserve(size);
  size_t copied = 0;
  for (size_t i = 0; i < size;) {
    if (i % kBlock == 0 && i > 0 && i + kBlock <= size && block_is_plain(i)) {
      i += kBlock;
      continue;
    }
    size_t space = SpaceAt(trimmed.substr(i));
    // A lone blank between words stays; so does every character that is no white space.
    if (space == 0 || (bytes[i] == ' ' && SpaceAt(trimmed.substr(i + 1)) == 0)) {
      ++i;
      continue;
    }
    out.append(trimmed.substr(copied, i - copied));
    while (space != 0) {
      i += space;
      space = i < size ? SpaceAt(trimmed.substr(i)) : 0;
    }
    out.push_back(' ');
    copied = i;
  }
  out.append(trimmed.substr(copied));
  return out;
}

}  // namespace corvane::base
