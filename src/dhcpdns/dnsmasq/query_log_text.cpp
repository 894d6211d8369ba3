/*
 * Turns raw pieces of a dnsmasq log line into clean values: bounded text, lowercase names, client
 * addresses and times. Nothing here reports an error: a refused name comes out empty, a bad
 * address as no value, and an unreadable stamp as the reference time. The functions share no
 * state; those that write to a caller's string clear it first, so the input must not point into
 * that string.
 */
#include <chrono>

#include "dhcpdns/dnsmasq/detail/query_log_text.h"

namespace corvane::dnsmasq::detail {
namespace {

constexpr size_t kMaxNameChars = 253;

bool IsAscii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The length of a C0 or C1 control character at `i`, or 0.
size_t ControlAt(std::string_view text, size_t i) {
  // C1 controls take two bytes in UTF-8: U+0085 is C2 85 and gives 2, while the no-break space, C2
  // A0, gives 0.
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

void JoinFieldsInto(std::string_view text, std::string& out) {
  out.clear();
  for (std::string_view piece : base::Fields(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
}

// One token of printable ASCII, what nearly every value is: cleaning it changes nothing.
bool IsPlainToken(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; });
}

void Cut(std::string& out, int64_t max) {
  // A character takes at least one byte, so text of no more than `max` bytes needs no counting.
  // `max` must not be negative, or the cast would make it huge.
  if (out.size() > static_cast<size_t>(max))
    out = base::TruncateRunes(out, static_cast<size_t>(max));
}

constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// February has 29: its 29th in a common year rolls into March as the calendar does.
constexpr std::array<int, 12> kLongestMonth = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// `min` to `max` digits making all of `text`, or -1.
int SmallNumber(std::string_view text, size_t min, size_t max) {
  // The length check also keeps the value from overflowing, as callers allow two digits at most.
  if (text.size() < min || text.size() > max) return -1;
  int value = 0;
  for (char c : text) {
    if (!base::IsAsciiDigit(c)) return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// Control characters are removed without a space in their place, so a tab between two words joins
// them. `max` counts characters, and zero or less gives an empty result.
void CleanTextInto(std::string_view text, int64_t max, std::string& out) {
  out.clear();
  if (max <= 0) return;
  text = base::TrimSpace(text);
  if (IsPlainToken(text)) {
    out.assign(text.substr(0, static_cast<size_t>(max)));
    return;
  }
  std::string kept;
  kept.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t n = ControlAt(text, i); n > 0) {
      i += n;
      continue;
    }
    kept.push_back(text[i++]);
  }
  // Fields are joined after the controls are gone, since removing one between two spaces leaves a
  // double space.
  JoinFieldsInto(kept, out);
  Cut(out, max);
}

// Splits into fields before control characters are removed, so a tab between words becomes a space
// here instead of vanishing.
void CleanFieldsInto(std::string_view text, int64_t max, std::string& out) {
  text = base::TrimSpace(text);
  if (IsPlainToken(text)) {
    CleanTextInto(text, max, out);
    return;
  }
  std::string joined;
  JoinFieldsInto(text, joined);
  CleanTextInto(joined, max, out);
}

void SanitizeName(std::string_view raw, std::string& out) {
  out.clear();
  std::string_view name = base::TrimSpace(raw);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return;
  if (IsAscii(name)) {
    if (name.size() > kMaxNameChars) return;
    for (char c : name) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '/' || c == '\\') return;
    }
    out.resize(name.size());
    std::ranges::transform(name, out.begin(), base::AsciiToLower);
    return;
  }
  std::string lower = base::ToLower(name);
  // A name must be a single field, which also refuses white space outside ASCII.
  if (base::CountRunes(lower) > kMaxNameChars || base::Fields(lower).size() != 1) return;
  for (size_t i = 0; i < lower.size(); ++i) {
    if (ControlAt(lower, i) > 0 || lower[i] == '/' || lower[i] == '\\') return;
  }
  out = std::move(lower);
}

// Brackets are stripped at both ends, so "[2001:DB8::1]" is parsed without them.
std::optional<netaddr::Addr> ParseClient(std::string_view raw) {
  std::string_view text = base::TrimSpace(raw);
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  auto addr = netaddr::ParseAddr(text);
  if (!addr) return std::nullopt;
  return std::move(*addr);
}

base::Time ParseSyslogTime(std::string_view line, base::Time reference) {
  std::array<std::string_view, 3> f{};
  if (SplitFields(line, f) < 3) return reference.UTC();
  int month = 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (base::AsciiEqualFold(f[0], kMonths[i])) month = static_cast<int>(i) + 1;
  }
  const int day = SmallNumber(f[1], 1, 2);
  const size_t first_colon = f[2].find(':');
  const size_t second_colon =
      first_colon == std::string_view::npos ? first_colon : f[2].find(':', first_colon + 1);
  // The month is tested first because the table lookup needs month - 1 to be a valid index. A day
  // that is no number is -1 and fails here too.
  if (month == 0 || day < 1 || day > kLongestMonth[static_cast<size_t>(month - 1)] ||
      second_colon == std::string_view::npos) {
    return reference.UTC();
  }
  const int hour = SmallNumber(f[2].substr(0, first_colon), 1, 2);
  const int minute =
      SmallNumber(f[2].substr(first_colon + 1, second_colon - first_colon - 1), 2, 2);
  const int second = SmallNumber(f[2].substr(second_colon + 1), 2, 2);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return reference.UTC();
  }
  // Starts from the 1st and adds days, as February 29th does not exist in a common year: in 2026
  // it becomes March 1st. The fixed offset makes 24 hours a full day.
  auto first = base::Time::FromCivil(reference.ToCivil().year, month, 1, hour, minute, second, 0,
                                     reference.OffsetSeconds());
  if (!first) return reference.UTC();
  return first->Add(std::chrono::hours(24) * (day - 1)).UTC();
}

}  // namespace corvane::dnsmasq::detail
