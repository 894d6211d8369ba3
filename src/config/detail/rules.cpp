/*
 * Brings text from the configuration document into canonical form: trimmed, case-folded, stripped
 * of edge dots, or parsed as a bounded duration. Lower and the vector form of DomainList meet in
 * AssignLower, which asks ScanAscii whether the cheap in-place path will do. The shared-list form
 * of DomainList first asks DomainNameView whether anything would change and rebuilds the list only
 * then. The functions share no state, and ParseInterval alone reports errors.
 */
#include "config/detail/rules.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/duration.h"
#include "base/format.h"
#include "base/text.h"

namespace corvane::config::detail {

void Trim(std::string& text) {
  std::string_view trimmed = base::TrimSpace(text);
  // Trimming only cuts the ends, so equal sizes mean equal text. The temporary string is needed
  // because the view points into the text being replaced.
  if (trimmed.size() != text.size()) text = std::string(trimmed);
}

namespace {

struct AsciiScan {
  bool ascii = true;
  bool upper = false;
};

// Eight bytes at a time: long lists of already-normal names are the common case.
AsciiScan ScanAscii(std::string_view text) {
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Adding 0x3F sets a byte's top bit from 'A' on, adding 0x25 only past 'Z', so a capital has the
  // first and lacks the second: 'Q' (0x51) gives 0x90 and 0x76, 'a' (0x61) gives 0xA0 and 0x86.
  constexpr uint64_t kFromA = 0x3F3F3F3F3F3F3F3FULL;  // 0x80 - 'A'
  constexpr uint64_t kPastZ = 0x2525252525252525ULL;  // 0x80 - ('Z' + 1)
  uint64_t high = 0;
  uint64_t upper = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word = 0;
    // Copying allows any alignment; byte order is irrelevant, as each byte is judged alone.
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
    // Per byte below 0x80 no sum carries into the next byte.
    upper |= (word + kFromA) & ~(word + kPastZ);
  }
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    high |= c;
    upper |= (c >= 'A' && c <= 'Z') ? 0x80 : 0;
  }
  // Tested first: a byte of 0x80 or more can carry into its neighbour, so the upper bits mean
  // something only for pure ASCII.
  if ((high & kHigh) != 0) return {.ascii = false};
  return {.ascii = true, .upper = (upper & kHigh) != 0};
}

// Replaces `text` by its lower-cased substring `part`, in place when it is ASCII.
void AssignLower(std::string& text, std::string_view part) {
  AsciiScan scan = ScanAscii(part);
  if (!scan.ascii) {
    text = base::ToLower(part);
    return;
  }
  // Valid only because part views text itself; callers must not pass a view of another string.
  auto offset = static_cast<size_t>(part.data() - text.data());
  if (part.size() != text.size()) {
    // The tail goes first, while the offset still counts from the original start.
    text.erase(offset + part.size());
    text.erase(0, offset);
  }
  if (!scan.upper) return;
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
}

std::string_view DomainPart(std::string_view text) {
  // Repeated until stable, so that ". foo" and "foo" normalise alike in one pass.
  std::string_view name = text;
  // Starting one above the size forces a first pass. ". foo" shrinks from 5 to 4 to 3 characters,
  // and a third pass that removes nothing ends the loop.
  for (size_t before = name.size() + 1; name.size() != before;) {
    before = name.size();
    name = base::TrimSpace(name);
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  }
  return name;
}

}  // namespace

void Lower(std::string& text) { AssignLower(text, base::TrimSpace(text)); }

void TrimList(std::vector<std::string>& list) {
  for (auto& entry : list) Trim(entry);
}

std::string DomainName(std::string_view text) { return base::ToLower(DomainPart(text)); }

std::optional<std::string_view> DomainNameView(std::string_view text) {
  // An entry that starts and ends with a letter or digit is its own domain part.
  const bool bare =
      !text.empty() && base::IsAsciiAlnum(text.front()) && base::IsAsciiAlnum(text.back());
  std::string_view part = bare ? text : DomainPart(text);
  AsciiScan scan = ScanAscii(part);
  // Non-ASCII text gives nullopt too, since this scan cannot judge its case; empty text gives an
  // empty view.
  if (!scan.ascii || scan.upper) return std::nullopt;
  return part;
}

void DomainList(std::vector<std::string>& list) {
  for (auto& entry : list) AssignLower(entry, DomainPart(entry));
}

void DomainList(base::TextList& list) {
  auto normal = [](std::string_view entry) {
    const std::optional<std::string_view> view = DomainNameView(entry);
    return view && view->size() == entry.size();
  };
  // An empty list also returns here.
  if (std::ranges::all_of(list, normal)) return;
  base::TextList::Builder b;
  b.Reserve(list.size(), list.text_bytes());
  for (std::string_view entry : list) {
    const std::optional<std::string_view> view = DomainNameView(entry);
    if (view) {
      b.Add(*view);
    } else {
      b.Add(DomainName(entry));
    }
  }
  // Replaced only after the loop, whose views read the old list.
  list = std::move(b).Build();
}

void LowerList(std::vector<std::string>& list) {
  for (auto& entry : list) Lower(entry);
}

void TrimLabels(std::map<std::string, std::string>& labels) {
  std::map<std::string, std::string> trimmed;
  // The map iterates in sorted order, so a later (larger) key overwrites an earlier one.
  for (const auto& [key, value] : labels) {
    // With " a" = 1 and "a" = 2, the space sorts first, so "a" = 2 remains.
    trimmed[std::string(base::TrimSpace(key))] = std::string(base::TrimSpace(value));
  }
  labels = std::move(trimmed);
}

void Upper(std::string& text) { text = base::ToUpper(base::TrimSpace(text)); }

void LowerOr(std::string& text, std::string_view fallback) {
  Lower(text);
  // Checked after trimming, so a text of blanks gets the fallback too.
  if (text.empty()) text = fallback;
}

std::expected<std::chrono::nanoseconds, base::Error> ParseInterval(std::string_view text,
                                                                   const IntervalRule& rule) {
  std::string_view trimmed = base::TrimSpace(text);
  // The fallback is returned as given, without a check against the bounds.
  if (trimmed.empty()) return rule.fallback;
  auto parsed = base::ParseDuration(trimmed);
  if (!parsed) {
    if (rule.syntax.empty()) return std::unexpected(parsed.error());
    return std::unexpected(base::Errorf(rule.syntax, parsed.error()));
  }
  if (*parsed < rule.min) {
    return std::unexpected(base::Errorf("must be at least %s", base::FormatDuration(rule.min)));
  }
  if (*parsed > rule.max) {
    return std::unexpected(base::Errorf("must be no more than %s", base::FormatDuration(rule.max)));
  }
  return *parsed;
}

}  // namespace corvane::config::detail
