/*
 * Turns pieces of an EVE line into values the readers can use: a timestamp into UTC time, free
 * text into one bounded line, and the raw line into an identifier. The functions keep no state, so
 * the same input gives the same result. Both identifiers share one hash and differ only in their
 * prefix.
 */
#include <array>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "ids/suricata/detail/eve_line.h"

namespace corvane::suricata::detail {
namespace {

// `count` digits of `text` from `pos` as a number, or -1.
int Digits(std::string_view text, size_t pos, size_t count) {
  // Checked first, so a text that is too short gives -1 instead of being read past its end.
  if (pos + count > text.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!base::IsAsciiDigit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The zone at the end of `text` from `pos` in seconds east of UTC: "Z", "+hh:mm" or "+hhmm".
std::optional<int32_t> ParseZone(std::string_view text, size_t pos) {
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") return 0;
  if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return std::nullopt;
  int hours = -1;
  int minutes = -1;
  // Any other length leaves both values at -1 and is refused below. "-0330" gives 3 * 3600 + 30 *
  // 60 = 12600, returned as -12600.
  if (zone.size() == 6 && zone[3] == ':') {
    hours = Digits(zone, 1, 2);
    minutes = Digits(zone, 4, 2);
  } else if (zone.size() == 5) {
    hours = Digits(zone, 1, 2);
    minutes = Digits(zone, 3, 2);
  }
  if (hours < 0 || minutes < 0 || hours > 23 || minutes > 59) return std::nullopt;
  const int32_t seconds = hours * 3600 + minutes * 60;
  return zone[0] == '-' ? -seconds : seconds;
}

}  // namespace

std::expected<base::Time, base::Error> ParseSuricataTimestamp(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(base::Errorf("parse Suricata alert timestamp %q", text));
  };
  const int year = Digits(text, 0, 4);
  const int month = Digits(text, 5, 2);
  const int day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2);
  const int minute = Digits(text, 14, 2);
  const int second = Digits(text, 17, 2);
  // The digit checks must come first: once the seconds at 17 and 18 have been read, the text is
  // known to have 19 characters and the separators can be indexed.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return fail();
  }
  size_t pos = 19;
  int nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    const size_t first = ++pos;
    while (pos < text.size() && base::IsAsciiDigit(text[pos])) {
      // Digits after the ninth are skipped but not refused, which also keeps `nanos` within an
      // int.
      if (pos - first < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == first) return fail();
    // Scales a short fraction to nanoseconds: ".123456" has 6 digits, so three more factors of 10
    // give 123456000.
    for (size_t n = pos - first; n < 9; ++n) nanos *= 10;
  }
  const std::optional<int32_t> offset = ParseZone(text, pos);
  // A leap second written as 60 is refused here.
  if (!offset || second > 59) return fail();
  auto t = base::Time::FromCivil(year, month, day, hour, minute, second, nanos, *offset);
  if (!t) return fail();
  return t->UTC();
}

std::string SanitizeAlertText(std::string_view text, size_t max_chars) {
  std::string out;
  // A character takes at most 4 bytes in UTF-8, so this bounds the memory set aside for a very
  // long text.
  out.reserve(std::min(text.size(), max_chars * 4));
  // CR, LF and tab are white space already, so splitting at white space replaces them too.
  for (std::string_view piece : base::Fields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  // The byte count is never below the character count, so a text within the limit in bytes needs
  // no cutting.
  if (out.size() > max_chars) return base::TruncateRunes(out, max_chars);
  return out;
}

// A 32-bit FNV-1a hash of the line's bytes, wrapping on overflow, as 8 hex digits. An empty line
// gives "811c9dc5". Different lines can share a value.
std::string LineHashDigits(std::string_view line) {
  uint32_t hash = 2166136261U;
  for (char c : line) {
    // The cast keeps bytes above 127 from being sign-extended, which would change the hash where
    // char is signed.
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619U;
  }
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string digits(8, '0');
  // Fills from the last digit, 4 bits at a time, so leading zeros are kept.
  for (int i = 7; i >= 0; --i, hash >>= 4) digits[static_cast<size_t>(i)] = kHex[hash & 0xF];
  return digits;
}

// Depends on the exact bytes of the line: reading it again gives the same identifier, and two
// identical lines share one.
std::string StableAlertID(std::string_view line) { return "suricata-" + LineHashDigits(line); }

std::string StableNSMEventID(std::string_view line) { return "nsm-" + LineHashDigits(line); }

}  // namespace corvane::suricata::detail
