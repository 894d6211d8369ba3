#include "router/service/config/firewall_objects.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/netaddr/mac.h"
#include "base/netaddr/plain_ipv4.h"
#include "base/text.h"
#include "config/dns.h"
#include "config/firewall.h"
#include "security/reputation/reputation.h"

namespace corvane::service {
namespace {

using netaddr::PlainIPv4;
using netaddr::ScanPlainIPv4;

uint64_t BigEndian(const std::array<uint8_t, 16>& bytes, size_t from) {
  uint64_t out = 0;
  for (size_t i = from; i < from + 8; ++i) out = (out << 8) | bytes[i];
  return out;
}

// An IPv4 value as one integer: the address, then the length.
uint64_t IPv4Key(const CanonicalPrefix& p) { return ((p.low & 0xffffffffU) << 8) | p.bits; }

// Least significant digits first, over only the bits in which the keys differ (the values
// of one table mostly share their length and often their first octet), in digits of at
// most 14 bits whose counts are taken in one read.
void RadixSort(std::vector<uint64_t>& keys) {
  uint64_t all = ~uint64_t{0};
  uint64_t any = 0;
  for (const uint64_t key : keys) {
    all &= key;
    any |= key;
  }
  const uint64_t varying = all ^ any;
  if (varying == 0) return;
  const int low = std::countr_zero(varying);
  const int span = 64 - std::countl_zero(varying) - low;
  constexpr int kMaxDigit = 14;
  const int passes = (span + kMaxDigit - 1) / kMaxDigit;
  const int width = (span + passes - 1) / passes;
  struct Digit {
    int shift = 0;
    uint64_t mask = 0;
    std::vector<uint32_t> count;
  };
  std::vector<Digit> digits(static_cast<size_t>(passes));
  for (int d = 0; d < passes; ++d) {
    Digit& digit = digits[static_cast<size_t>(d)];
    digit.shift = low + d * width;
    const int bits = std::min(width, low + span - digit.shift);
    digit.mask = (uint64_t{1} << bits) - 1;
    digit.count.assign((size_t{1} << bits) + 1, 0);
  }
  for (const uint64_t key : keys) {
    for (Digit& digit : digits) ++digit.count[((key >> digit.shift) & digit.mask) + 1];
  }
  std::vector<uint64_t> scratch(keys.size());
  for (Digit& digit : digits) {
    std::vector<uint32_t>& count = digit.count;
    for (size_t i = 1; i < count.size(); ++i) count[i] += count[i - 1];
    for (const uint64_t key : keys) scratch[count[(key >> digit.shift) & digit.mask]++] = key;
    keys.swap(scratch);
  }
}

// Sorted, repeats dropped.
void SortKeys(std::vector<uint64_t>& keys) {
  if (!std::ranges::is_sorted(keys)) RadixSort(keys);
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// netaddr::Addr::IsGlobalUnicast of an IPv4 address as an integer: not 0.0.0.0,
// 255.255.255.255, loopback (127/8), multicast (224/4) or link-local (169.254/16).
bool GlobalUnicast4(uint32_t a) {
  return a != 0 && a != 0xffffffffU && (a >> 24) != 127 && (a >> 28) != 0xe &&
         (a >> 16) != 0xa9fe;
}

// The canonical value of a dotted-quad text, or nothing when its network is not global
// unicast.
std::optional<CanonicalPrefix> CanonicalOfPlain(const PlainIPv4& v4) {
  const uint32_t mask = v4.bits == 0 ? 0 : ~uint32_t{0} << (32 - v4.bits);
  const uint32_t network = v4.addr & mask;
  if (!GlobalUnicast4(network)) return std::nullopt;
  return CanonicalPrefix{
      .high = 0, .low = 0xffff00000000U | network, .v6 = 0, .bits = static_cast<uint8_t>(v4.bits)};
}

// CanonicalAddressPrefixValue of a text without outer white space.
std::optional<CanonicalPrefix> CanonicalValueOfTrimmed(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* p = text.data();
  const char* const end = p + text.size();
  if (const PlainIPv4 v4 = ScanPlainIPv4(p, end); v4.Valid() && p == end) {
    return CanonicalOfPlain(v4);
  }
  // A '/' never parses as an address, so only one of the two parsers is asked.
  if (text.find('/') == std::string_view::npos) {
    auto addr = netaddr::ParseAddr(text);
    if (!addr || !addr->IsGlobalUnicast()) return std::nullopt;
    const netaddr::Addr host = addr->WithZone("");
    return CanonicalPrefix::Of(netaddr::PrefixFrom(host, host.BitLen()));
  }
  auto prefix = netaddr::ParsePrefix(text);
  if (!prefix) return std::nullopt;
  const netaddr::Prefix masked = prefix->Masked();
  if (!masked.Addr().IsGlobalUnicast()) return std::nullopt;
  return CanonicalPrefix::Of(masked);
}

std::string LineProblem(std::string_view value, int line_number, TableLineText lines) {
  const auto line = static_cast<int64_t>(line_number);
  if (lines == TableLineText::kLineOnly) {
    return base::Sprintf("line %d: value is not a usable unicast IP address or CIDR prefix", line);
  }
  return base::Sprintf("line %d: %q is not a usable unicast IP address or CIDR prefix", line,
                       value);
}

// The decimal digits of every octet, so that a text is written with a copy per field.
struct OctetDigits {
  std::array<char, 4> digits{};
  uint8_t size = 0;
};
constexpr std::array<OctetDigits, 256> kOctetDigits = [] {
  std::array<OctetDigits, 256> table{};
  for (unsigned n = 0; n < 256; ++n) {
    OctetDigits& o = table[n];
    if (n >= 100) o.digits[o.size++] = static_cast<char>('0' + n / 100);
    if (n >= 10) o.digits[o.size++] = static_cast<char>('0' + n / 10 % 10);
    o.digits[o.size++] = static_cast<char>('0' + n % 10);
  }
  return table;
}();

// "a.b.c.d/n" of an IPv4 key (a short text, so mostly without an allocation).
std::string IPv4Text(uint64_t key) {
  std::array<char, 24> text{};
  char* end = text.data();
  for (int shift = 32; shift >= 0; shift -= 8) {
    const OctetDigits& field = kOctetDigits[static_cast<size_t>(key >> shift) & 0xffU];
    std::memcpy(end, field.digits.data(), field.digits.size());
    end += field.size;
    *end++ = shift == 8 ? '/' : '.';
  }
  return {text.data(), end - 1};
}

// White space that TrimSpace takes from a line's ends without decoding, '\n' aside.
bool LineBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r' && c != '\n'); }

// What ends a plain value: white space, a comment, a comma, a line end or a byte that may
// start a multi-byte (perhaps white space) character.
bool EndsPlainValue(char c) {
  return LineBlank(c) || c == '\n' || c == '#' || c == ',' || static_cast<unsigned char>(c) >= 0x80;
}

// reputation::ForEachListEntry's values and line numbers, each handed to `fn(value, line,
// plain)` for a table of up to 100,000 lines: the usual line (one value, blanks around it,
// perhaps a comment) is read here in one pass, a dotted quad read as it is met and handed
// on as `plain`; any other line (a comma, a second word, a byte beyond ASCII) goes through
// the list grammar itself, its values with `plain` invalid.
template <typename Fn>
void ForEachTableValue(std::string_view text, Fn&& fn) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto line_end = [end](const char* from) {
    const void* nl = std::memchr(from, '\n', static_cast<size_t>(end - from));
    return nl == nullptr ? end : static_cast<const char*>(nl);
  };
  int number = 0;
  while (p != end) {
    ++number;
    const char* const start = p;
    while (p != end && LineBlank(*p)) ++p;
    const char* const value = p;
    PlainIPv4 plain = ScanPlainIPv4(p, end);
    if (!plain.Valid() || (p != end && !EndsPlainValue(*p))) {
      plain = PlainIPv4{};
      p = value;
      while (p != end && !EndsPlainValue(*p)) ++p;
    }
    const char* const value_end = p;
    while (p != end && LineBlank(*p)) ++p;
    if (p != end && *p != '\n' && *p != '#') {
      p = line_end(p);
      reputation::ForEachListEntry(std::string_view(start, static_cast<size_t>(p - start)),
                                   [&](std::string_view v, int) { fn(v, number, PlainIPv4{}); });
    } else {
      if (value != value_end) {
        fn(std::string_view(value, static_cast<size_t>(value_end - value)), number, plain);
      }
      if (p != end && *p == '#') p = line_end(p);
    }
    if (p != end) ++p;  // the '\n'
  }
}

// Whether others may read the file at `path`; false when it cannot be inspected (the read
// that follows then fails with the reason).
bool ReadableByOthers(const std::string& path) {
  auto inspected = base::Lstat(path);
  return inspected && (inspected->st_mode & S_IROTH) != 0;
}

}  // namespace

bool IsDynamicAddressAlias(const config::AddressAlias& alias) {
  return !alias.fqdns.empty() || !alias.device_macs.empty() || !alias.device_ids.empty() ||
         !alias.url_tables.empty() || !alias.geo_tables.empty();
}

void ClearResolution(config::DNSDevicePolicy& policy) {
  policy.resolved_ips.clear();
  policy.resolved_macs.clear();
  policy.resolve_status.clear();
  policy.resolve_error.clear();
  policy.last_resolved_at.clear();
  policy.last_resolve_attempt_at.clear();
}

void ClearResolution(config::AddressAlias& alias) {
  alias.resolved_values.clear();
  alias.resolved_ttl_seconds = 0;
  alias.resolve_status.clear();
  alias.resolve_error.clear();
  alias.last_resolved_at.clear();
  alias.last_resolve_attempt_at.clear();
}

std::optional<std::string> NormalizeFirewallAliasMAC(std::string_view text) {
  auto bytes = netaddr::ParseMAC(base::TrimSpace(text));
  if (!bytes) return std::nullopt;
  return netaddr::FormatMAC(*bytes);
}

std::vector<std::string> CanonicalMACValues(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    if (auto mac = NormalizeFirewallAliasMAC(text)) out.push_back(std::move(*mac));
  }
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

CanonicalPrefix CanonicalPrefix::Of(const netaddr::Prefix& prefix) {
  const std::array<uint8_t, 16> bytes = prefix.Addr().As16();
  return {.high = BigEndian(bytes, 0),
          .low = BigEndian(bytes, 8),
          .v6 = static_cast<uint8_t>(prefix.Addr().Is6() ? 1 : 0),
          .bits = static_cast<uint8_t>(prefix.Bits())};
}

std::string CanonicalPrefix::String() const {
  if (v6 == 0) return IPv4Text(IPv4Key(*this));
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return netaddr::PrefixFrom(netaddr::AddrFrom16(bytes), bits).String();
}

void CanonicalPrefixList::Reserve(size_t values) { v4_.reserve(values); }

void CanonicalPrefixList::Add(const CanonicalPrefix& prefix) {
  if (prefix.v6 == 0) {
    v4_.push_back(IPv4Key(prefix));
  } else {
    v6_.push_back(prefix);
  }
  sorted_ = false;
}

void CanonicalPrefixList::Append(CanonicalPrefixList other) {
  if (other.empty()) return;
  if (empty()) {
    *this = std::move(other);
    return;
  }
  v4_.insert(v4_.end(), other.v4_.begin(), other.v4_.end());
  v6_.insert(v6_.end(), other.v6_.begin(), other.v6_.end());
  sorted_ = false;
}

void CanonicalPrefixList::Sort() {
  if (sorted_) return;
  SortKeys(v4_);
  std::ranges::sort(v6_);
  v6_.erase(std::unique(v6_.begin(), v6_.end()), v6_.end());
  sorted_ = true;
}

std::vector<std::string> CanonicalPrefixList::Texts() && {
  Sort();
  std::vector<std::string> out;
  out.reserve(size());
  for (const uint64_t key : v4_) out.push_back(IPv4Text(key));
  for (const CanonicalPrefix& prefix : v6_) out.push_back(prefix.String());
  return out;
}

std::optional<CanonicalPrefix> CanonicalAddressPrefixValue(std::string_view text) {
  return CanonicalValueOfTrimmed(base::TrimSpace(text));
}

std::optional<std::string> CanonicalAddressPrefix(std::string_view text) {
  auto prefix = CanonicalAddressPrefixValue(text);
  if (!prefix) return std::nullopt;
  return prefix->String();
}

std::vector<std::string> CanonicalAddressValues(const std::vector<std::string>& texts) {
  CanonicalPrefixList prefixes;
  for (const std::string& text : texts) {
    if (auto prefix = CanonicalAddressPrefixValue(text)) prefixes.Add(*prefix);
  }
  return std::move(prefixes).Texts();
}

std::map<std::string, std::vector<std::string>> CanonicalDeviceAddressMap(
    const std::map<std::string, std::vector<std::string>>& texts) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, values] : texts) out.emplace(key, CanonicalAddressValues(values));
  return out;
}

std::expected<CanonicalPrefixList, base::Error> ParseFirewallAliasPrefixTable(
    std::string_view text, TableLineText lines) {
  CanonicalPrefixList values;
  // The shortest IPv4 line ("1.0.0.1" and its line end) takes 8 bytes.
  values.Reserve(text.size() / 8 + 1);
  std::vector<std::string> problems;
  size_t entries = 0;
  ForEachTableValue(text, [&](std::string_view value, int line, const PlainIPv4& plain) {
    ++entries;
    // Table values come trimmed.
    std::optional<CanonicalPrefix> prefix =
        plain.Valid() ? CanonicalOfPlain(plain) : CanonicalValueOfTrimmed(value);
    if (prefix) {
      values.Add(*prefix);
    } else if (problems.size() < kMaxFirewallAliasTableProblems) {
      problems.push_back(LineProblem(value, line, lines));
    }
  });
  if (entries == 0) return std::unexpected(base::Error("no IP addresses or CIDR prefixes found"));
  // Counted once sorted: a table fails on its 100,001st unique value whatever comes after,
  // invalid lines included, so the count can wait for the end.
  values.Sort();
  if (values.size() > kMaxFirewallAliasTableValues) {
    return std::unexpected(base::Errorf("source exceeds %d unique IP/CIDR entries",
                                        static_cast<int64_t>(kMaxFirewallAliasTableValues)));
  }
  if (!problems.empty()) {
    if (problems.size() == kMaxFirewallAliasTableProblems) {
      problems.emplace_back("additional invalid entries omitted");
    }
    std::string joined;
    for (const std::string& problem : problems) {
      if (!joined.empty()) joined += "; ";
      joined += problem;
    }
    return std::unexpected(base::Error(joined));
  }
  return values;
}

std::expected<CanonicalPrefixList, base::Error> ReadFirewallAliasPrefixSource(
    const base::Context& ctx, std::string_view url, std::string_view path,
    const RemoteFeedGuard& guard) {
  url = base::TrimSpace(url);
  const std::string file(base::TrimSpace(path));
  if (!url.empty()) {
    auto text = ReadRemoteFeed(ctx, url, kFirewallAliasTableLimit, kFirewallAliasTableTimeout,
                               /*https_only=*/false, guard);
    if (!text) return std::unexpected(text.error());
    return ParseFirewallAliasPrefixTable(*text, TableLineText::kQuoted);
  }
  if (file.empty()) return std::unexpected(base::Error("source must set url or path"));
  // Inspected before the read, so that a file others may not read never has its lines
  // quoted, whatever happens to it meanwhile.
  const TableLineText lines =
      ReadableByOthers(file) ? TableLineText::kQuoted : TableLineText::kLineOnly;
  auto text = ReadLocalFeedFile(file, kFirewallAliasTableLimit);
  if (!text) return std::unexpected(text.error());
  return ParseFirewallAliasPrefixTable(*text, lines);
}

int64_t RoundedTTLSeconds(std::chrono::nanoseconds ttl) {
  constexpr int64_t kSecond = 1'000'000'000;
  const int64_t ns = ttl.count();
  const int64_t whole = ns / kSecond;
  const int64_t rest = ns % kSecond;
  if (rest >= kSecond / 2) return whole + 1;
  if (rest <= -kSecond / 2) return whole - 1;
  return whole;
}

}  // namespace corvane::service
