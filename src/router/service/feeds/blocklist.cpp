#include "router/service/feeds/blocklist.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "base/lines.h"
#include "base/netaddr/ip.h"
#include "base/netaddr/plain_ipv4.h"
#include "base/text.h"

namespace corvane::service {
namespace {

constexpr size_t kMaxLabel = 63;

bool IsDottedQuad(std::string_view t);

// Feeds are nearly always ASCII; their lines take the short ways below, and only a line
// with other bytes goes through the Unicode-aware helpers.
bool IsAscii(std::string_view text) {
  // Eight bytes at a time: a feed line is looked at whole only here.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ULL) == 0;
}

constexpr bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimAsciiSpace(std::string_view text) {
  while (!text.empty() && IsAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsAsciiSpace(text.back())) text.remove_suffix(1);
  return text;
}

// White space trimmed: an ASCII text needs no decoding.
template <bool kAscii>
std::string_view Trim(std::string_view text) {
  if constexpr (kAscii) {
    return TrimAsciiSpace(text);
  } else {
    return base::TrimSpace(text);
  }
}

std::string_view TrimChar(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// A set of bytes to stop at; find_first_of would search the set once per byte of the text.
struct ByteSet {
  std::array<bool, 256> has{};
  explicit constexpr ByteSet(std::string_view bytes) {
    for (char c : bytes) has[static_cast<unsigned char>(c)] = true;
  }
};

constexpr ByteSet kDomainEnd("^/#?");
constexpr ByteSet kFilterEnd("^/$");

std::string_view CutBefore(std::string_view text, const ByteSet& stops) {
  size_t at = 0;
  while (at < text.size() && !stops.has[static_cast<unsigned char>(text[at])]) ++at;
  return text.substr(0, at);
}

// The checks of the canonical form on a lower-cased candidate, in one pass: "*", "/" and
// ":" fail the label rule as every other byte outside a-z, 0-9 and "-" does.
bool Acceptable(std::string_view d) {
  bool dotted = false;
  bool digits_and_dots = true;
  size_t label = 0;
  for (size_t i = 0; i <= d.size(); ++i) {
    if (i == d.size() || d[i] == '.') {
      const size_t length = i - label;
      if (length == 0 || length > kMaxLabel || d[label] == '-' || d[i - 1] == '-') return false;
      dotted = dotted || i < d.size();
      label = i + 1;
      continue;
    }
    const char c = d[i];
    if (!base::IsAsciiLower(c) && !base::IsAsciiDigit(c) && c != '-') return false;
    digits_and_dots = digits_and_dots && base::IsAsciiDigit(c);
  }
  // What passed the label rule can still be an address only in dotted-decimal form.
  return dotted && !(digits_and_dots && LooksLikeIPAddress(d));
}

// The rest of the canonical form once lowered: the prefixes, the cut, the checks.
std::optional<std::string_view> CanonicalLowered(std::string_view lowered) {
  std::string_view d = lowered;
  if (d.starts_with("*.")) d.remove_prefix(2);
  if (d.starts_with("||")) d.remove_prefix(2);
  d = CutBefore(d, kDomainEnd);
  if (!Acceptable(d)) return std::nullopt;
  return d;
}

// What a byte of an ASCII candidate is to the canonical form: kept as it is, kept lowered,
// the dot, the end of the domain, a rejection, or a byte that needs Unicode case mapping.
enum ByteRole : uint8_t { kKept, kUpper, kDot, kEnd, kRejected, kNotAscii };

struct ByteRoles {
  std::array<ByteRole, 256> role{};
  constexpr ByteRoles() {
    for (int c = 0; c < 256; ++c) {
      const auto b = static_cast<char>(c);
      role[c] = c >= 0x80                                                    ? kNotAscii
                : base::IsAsciiUpper(b)                                      ? kUpper
                : base::IsAsciiLower(b) || base::IsAsciiDigit(b) || b == '-' ? kKept
                : b == '.'                                                   ? kDot
                : kDomainEnd.has[c]                                          ? kEnd
                                                                             : kRejected;
    }
  }
};
constexpr ByteRoles kRoles;

// A canonical domain: a view of the text it came from when lowering changed nothing, else
// of the scratch text that holds it lowered.
struct CanonicalView {
  std::string_view domain;
  bool in_scratch = false;
};

bool DigitsAndDots(std::string_view d) {
  return std::ranges::all_of(d, [](char c) { return base::IsAsciiDigit(c) || c == '.'; });
}

// The canonical form of `text`, `scratch` holding it lowered when that changes it. An ASCII
// text is cut and checked in one pass, and copied lowered only when it has upper case; any
// other goes the long way. `kAscii`: the caller knows the text is ASCII.
template <bool kAscii>
std::optional<CanonicalView> Canonical(std::string_view text, std::string& scratch) {
  const std::string_view trimmed = TrimChar(Trim<kAscii>(text), '.');
  std::string_view d = trimmed;
  if (d.starts_with("*.")) d.remove_prefix(2);
  if (d.starts_with("||")) d.remove_prefix(2);
  bool dotted = false;
  bool upper = false;
  size_t label = 0;
  size_t n = 0;
  // Lowering leaves "-" where it is, so the labels are judged on the text as it stands.
  auto label_ok = [&](size_t end) {
    return end > label && end - label <= kMaxLabel && d[label] != '-' && d[end - 1] != '-';
  };
  for (; n < d.size(); ++n) {
    const ByteRole role = kRoles.role[static_cast<unsigned char>(d[n])];
    if (role == kKept) continue;
    if (role == kUpper) {
      upper = true;
    } else if (role == kDot) {
      if (!label_ok(n)) return std::nullopt;
      dotted = true;
      label = n + 1;
    } else if (role == kEnd) {
      break;
    } else if (role == kRejected) {
      return std::nullopt;
    } else {
      scratch = base::ToLower(trimmed);
      auto domain = CanonicalLowered(scratch);
      if (!domain) return std::nullopt;
      return CanonicalView{.domain = *domain, .in_scratch = true};
    }
  }
  if (!dotted || !label_ok(n)) return std::nullopt;
  std::string_view domain = d.substr(0, n);
  if (upper) {
    scratch.resize(n);
    for (size_t i = 0; i < n; ++i) scratch[i] = base::AsciiToLower(domain[i]);
    domain = scratch;
  }
  // What passed the label rule can still be an address only in dotted-decimal form.
  if (base::IsAsciiDigit(domain.front()) && DigitsAndDots(domain) && LooksLikeIPAddress(domain)) {
    return std::nullopt;
  }
  return CanonicalView{.domain = domain, .in_scratch = upper};
}

// Room for the domains that lowering changed, in blocks that never move.
class DomainArena {
 public:
  std::string_view Keep(std::string_view d) {
    if (d.size() > left_) {
      const size_t size = std::max(kBlock, d.size());
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      at_ = blocks_.back().get();
      left_ = size;
    }
    std::memcpy(at_, d.data(), d.size());
    const std::string_view kept(at_, d.size());
    at_ += d.size();
    left_ -= d.size();
    return kept;
  }

 private:
  static constexpr size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* at_ = nullptr;
  size_t left_ = 0;
};

// The first two white-space separated fields of a trimmed, non-empty line; the second is
// empty when there is only one.
template <bool kAscii>
std::pair<std::string_view, std::string_view> FirstFields(std::string_view line) {
  if (!kAscii && !IsAscii(line)) {
    const std::vector<std::string_view> fields = base::Fields(line);
    return {fields[0], fields.size() >= 2 ? fields[1] : std::string_view()};
  }
  size_t end = 0;
  while (end < line.size() && !IsAsciiSpace(line[end])) ++end;
  size_t start = end;
  while (start < line.size() && IsAsciiSpace(line[start])) ++start;
  size_t second_end = start;
  while (second_end < line.size() && !IsAsciiSpace(line[second_end])) ++second_end;
  return {line.substr(0, end), line.substr(start, second_end - start)};
}

// The text a feed line names as its domain, before the canonical form.
template <bool kAscii>
std::optional<std::string_view> LineDomainText(std::string_view raw) {
  const std::string_view line = Trim<kAscii>(raw);
  if (line.empty() || line.front() == '#' || line.front() == '!' || line.front() == '[') {
    return std::nullopt;
  }
  if (line.starts_with("@@")) return std::nullopt;
  if (constexpr std::string_view kAddress = "address=/"; line.starts_with(kAddress)) {
    const std::string_view rest = line.substr(kAddress.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    return rest.substr(0, slash);
  }
  if (line.starts_with("||")) return CutBefore(line.substr(2), kFilterEnd);
  const auto [first, second] = FirstFields<kAscii>(line);
  if (second.empty()) return first;
  // A field holds no white space to trim; digits and dots alone need no address parser.
  if (DigitsAndDots(first) ? IsDottedQuad(first) : LooksLikeIPAddress(first)) return second;
  return first;
}

// The roles of the bytes of a field that runs to the first white space.
enum FieldRole : uint8_t { kFieldKept, kFieldUpper, kFieldDot, kFieldCut, kFieldEnd, kFieldBad };

struct FieldRoles {
  std::array<FieldRole, 256> role{};
  constexpr FieldRoles() {
    for (int c = 0; c < 256; ++c) {
      const auto b = static_cast<char>(c);
      switch (kRoles.role[c]) {
        case kKept:
          role[c] = kFieldKept;
          break;
        case kUpper:
          role[c] = kFieldUpper;
          break;
        case kDot:
          role[c] = kFieldDot;
          break;
        case kEnd:
          role[c] = kFieldCut;
          break;
        default:
          role[c] = IsAsciiSpace(b) ? kFieldEnd : kFieldBad;
      }
    }
  }
};
constexpr FieldRoles kFieldRoles;

// The canonical form of the field at the start of `rest`, an ASCII text that does not start
// with white space: the field's end is found on the same pass. Its trailing dots go before
// anything else, so they matter only when no cut ends the domain before them.
std::optional<CanonicalView> CanonicalField(std::string_view rest, std::string& scratch) {
  std::string_view d = rest;
  while (!d.empty() && d.front() == '.') d.remove_prefix(1);
  if (d.starts_with("*.")) d.remove_prefix(2);
  if (d.starts_with("||")) d.remove_prefix(2);
  size_t label = 0;
  size_t first_dot = std::string_view::npos;
  bool upper = false;
  bool cut = false;
  size_t n = 0;
  for (; n < d.size(); ++n) {
    const FieldRole role = kFieldRoles.role[static_cast<unsigned char>(d[n])];
    if (role == kFieldKept) continue;
    if (role == kFieldUpper) {
      upper = true;
    } else if (role == kFieldDot) {
      if (n == label) {
        // An empty label: fine only as part of the dots that end the field.
        size_t m = n;
        while (m < d.size() && d[m] == '.') ++m;
        if (m < d.size() && !IsAsciiSpace(d[m])) return std::nullopt;
        break;
      }
      if (n - label > kMaxLabel || d[label] == '-' || d[n - 1] == '-') return std::nullopt;
      first_dot = std::min(first_dot, n);
      label = n + 1;
    } else if (role == kFieldCut) {
      cut = true;
      break;
    } else if (role == kFieldEnd) {
      break;
    } else {
      return std::nullopt;
    }
  }
  size_t end = n;
  if (!cut && n > 0 && label == n) {
    end = n - 1;  // the field's dots, trimmed; the label before them was judged at the first
  } else if (n == label || n - label > kMaxLabel || d[label] == '-' || d[n - 1] == '-') {
    return std::nullopt;
  }
  if (end == 0 || first_dot >= end) return std::nullopt;
  std::string_view domain = d.substr(0, end);
  if (upper) {
    scratch.resize(end);
    for (size_t i = 0; i < end; ++i) scratch[i] = base::AsciiToLower(domain[i]);
    domain = scratch;
  }
  if (base::IsAsciiDigit(domain.front()) && DigitsAndDots(domain) && LooksLikeIPAddress(domain)) {
    return std::nullopt;
  }
  return CanonicalView{.domain = domain, .in_scratch = upper};
}

// The canonical domain of an ASCII feed line, the line grammar read with the fields found on
// the pass that judges the domain.
std::optional<CanonicalView> AsciiLineDomain(std::string_view raw, std::string& scratch) {
  const std::string_view line = TrimAsciiSpace(raw);
  if (line.empty() || line.front() == '#' || line.front() == '!' || line.front() == '[' ||
      line.starts_with("@@") || line.starts_with("address=/") || line.starts_with("||")) {
    auto named = LineDomainText<true>(raw);
    if (!named) return std::nullopt;
    return Canonical<true>(*named, scratch);
  }
  // Only a first field of hex digits, dots and colons (with a zone or a closing bracket:
  // the long way) can be an address.
  size_t i = 0;
  while (i < line.size() && (base::IsAsciiHex(line[i]) || line[i] == '.' || line[i] == ':')) {
    ++i;
  }
  if (i < line.size() && (line[i] == '%' || line[i] == ']')) {
    auto named = LineDomainText<true>(raw);
    if (!named) return std::nullopt;
    return Canonical<true>(*named, scratch);
  }
  if (i < line.size() && IsAsciiSpace(line[i])) {
    const std::string_view first = line.substr(0, i);
    if (DigitsAndDots(first) ? IsDottedQuad(first) : LooksLikeIPAddress(first)) {
      while (IsAsciiSpace(line[i])) ++i;  // the line is trimmed: a second field follows
      return CanonicalField(line.substr(i), scratch);
    }
  }
  return CanonicalField(line, scratch);
}

using Entry = DNSBlocklistDomains::Entry;

uint64_t Bytes8(std::string_view d, size_t from) {
  if (from + 8 <= d.size()) {
    uint64_t word = 0;
    std::memcpy(&word, d.data() + from, 8);
    // The first byte highest.
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    return word;
  }
  uint64_t key = 0;
  for (size_t i = from; i < from + 8; ++i) {
    key = (key << 8) | (i < d.size() ? static_cast<unsigned char>(d[i]) : 0U);
  }
  return key;
}

// Accepted domains hold no NUL byte, so the zero padding of a shorter one orders it before
// any longer one with the same start.
bool Less(const Entry& a, const Entry& b) {
  if (a.high != b.high) return a.high < b.high;
  if (a.low != b.low) return a.low < b.low;
  return a.domain.substr(std::min<size_t>(16, a.domain.size())) <
         b.domain.substr(std::min<size_t>(16, b.domain.size()));
}

bool Same(const Entry& a, const Entry& b) {
  return a.high == b.high && a.low == b.low && a.domain == b.domain;
}

// Exactly the texts of digits and dots that the address parser takes: four fields of one to
// three digits, at most 255, no leading zero.
bool IsDottedQuad(std::string_view t) {
  const char* p = t.data();
  const char* const end = p + t.size();
  const netaddr::PlainIPv4 v4 = netaddr::ScanPlainIPv4(p, end);
  return v4.Valid() && v4.bits == 32 && p == end;
}

}  // namespace

bool LooksLikeIPAddress(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.starts_with('[')) t.remove_prefix(1);
  if (t.ends_with(']')) t.remove_suffix(1);
  if (t.empty()) return false;
  // An address is hex digits, dots and colons up to its zone; anything else needs no parse.
  const std::string_view address = t.substr(0, t.find('%'));
  if (!std::ranges::all_of(address,
                           [](char c) { return base::IsAsciiHex(c) || c == '.' || c == ':'; })) {
    return false;
  }
  // Digits and dots alone (a hosts line's "0.0.0.0") are judged here, by the parser's rules,
  // without building the parser's error for what fails.
  if (std::ranges::all_of(t, [](char c) { return base::IsAsciiDigit(c) || c == '.'; })) {
    return IsDottedQuad(t);
  }
  return netaddr::ParseAddr(t).has_value();
}

std::optional<std::string> CanonicalDNSBlockDomain(std::string_view text) {
  std::string scratch;
  auto d = Canonical<false>(text, scratch);
  if (!d) return std::nullopt;
  return std::string(d->domain);
}

std::optional<std::string> ParseDNSBlocklistLine(std::string_view raw) {
  auto text = LineDomainText<false>(raw);
  if (!text) return std::nullopt;
  return CanonicalDNSBlockDomain(*text);
}

DNSBlocklistDomains::Entry DNSBlocklistDomains::Keyed(std::string_view domain) {
  return {.high = Bytes8(domain, 0), .low = Bytes8(domain, 8), .domain = domain};
}

std::vector<std::string> DNSBlocklistDomains::Strings() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.emplace_back(e.domain);
  return out;
}

std::expected<DNSBlocklistDomains, base::Error> ParseDNSBlocklistDomains(std::string_view text) {
  base::TextLines lines(text, kMaxDNSBlocklistLine);
  DomainArena arena;
  std::vector<Entry> found;
  found.reserve(text.size() / 32);  // about one domain a line of a common list
  std::string scratch;
  while (true) {
    auto line = lines.Next();
    if (!line) return std::unexpected(line.error());
    if (!*line) break;
    std::optional<CanonicalView> domain;
    if (IsAscii(**line)) {
      domain = AsciiLineDomain(**line, scratch);
    } else if (auto named = LineDomainText<false>(**line)) {
      domain = Canonical<false>(*named, scratch);
    }
    if (!domain) continue;
    found.push_back(DNSBlocklistDomains::Keyed(domain->in_scratch ? arena.Keep(domain->domain)
                                                                  : domain->domain));
  }
  // A lambda, not the function's address, so that the sort inlines the comparison.
  std::ranges::sort(found, [](const Entry& a, const Entry& b) { return Less(a, b); });
  // Each once, laid out again in sorted order, so that whoever walks the list reads its bytes
  // front to back; the entries keep their place in `found`, which the list takes over.
  size_t bytes = 0;
  for (const Entry& e : found) bytes += e.domain.size();
  auto sorted = std::make_unique_for_overwrite<char[]>(std::max<size_t>(bytes, 1));
  size_t kept = 0;
  size_t at = 0;
  for (const Entry& e : found) {
    if (kept > 0 && Same(found[kept - 1], e)) continue;
    std::memcpy(sorted.get() + at, e.domain.data(), e.domain.size());
    found[kept++] = {.high = e.high, .low = e.low, .domain = {sorted.get() + at, e.domain.size()}};
    at += e.domain.size();
  }
  found.resize(kept);
  return DNSBlocklistDomains(std::move(sorted), std::move(found));
}

bool DNSBlocklistCombiner::Add(DNSBlocklistDomains domains, int64_t& counted) {
  // Kept first: the entries the seen list points to stay where they are.
  feeds_.push_back(std::move(domains));
  const std::span<const Entry> feed = feeds_.back().Entries();
  // Walk the feed beside the sorted seen list: how far it gets, and how many are new.
  size_t taken = 0;
  size_t fresh = 0;
  bool over = false;
  for (size_t s = 0; taken < feed.size() && !over;) {
    const Entry& d = feed[taken++];
    ++counted;
    while (s < seen_.size() && Less(*seen_[s].entry, d)) ++s;
    if (s < seen_.size() && Same(*seen_[s].entry, d)) continue;
    ++fresh;
    over = combined_ + fresh > cap_;
  }
  if (fresh == 0) return !over;
  // The new ones of the part walked go into the seen list, merged from the back.
  size_t old = seen_.size();
  size_t out = old + fresh;
  seen_.resize(out);
  for (size_t j = taken; j > 0;) {
    const Entry& d = feed[j - 1];
    if (old > 0 && Less(d, *seen_[old - 1].entry)) {
      seen_[--out] = seen_[--old];
    } else {
      if (old == 0 || !Same(*seen_[old - 1].entry, d)) seen_[--out] = Seen{&d, !over};
      --j;
    }
  }
  if (!over) combined_ += fresh;
  return !over;
}

base::TextList DNSBlocklistCombiner::Take() {
  size_t bytes = 0;
  for (const Seen& s : seen_) {
    if (s.combined) bytes += s.entry->domain.size();
  }
  base::TextList::Builder out;
  out.Reserve(combined_, bytes);
  for (const Seen& s : seen_) {
    if (s.combined) out.Add(s.entry->domain);
  }
  seen_.clear();
  feeds_.clear();
  combined_ = 0;
  return std::move(out).Build();
}

}  // namespace corvane::service
