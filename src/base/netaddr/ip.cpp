#include "base/netaddr/ip.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"

namespace corvane::netaddr {
namespace {

using Bytes = std::array<uint8_t, 16>;

// Shared by CheckZone and IsValidZone. The two must accept the same zones, or ParseIPv6 could pass
// a zone that WithZone then turns into the invalid address.
constexpr size_t kMaxZoneBytes = 15;
// Where the IPv4 bytes sit in the 16-byte form of an address.
constexpr size_t kV4Offset = 12;
constexpr char kHexDigits[] = "0123456789abcdef";

// "ParseAddr("in"): msg", with " (at "rest")" when the failing rest of the text helps.
base::Error AddrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  if (at.empty()) return base::Error(base::Sprintf("ParseAddr(%q): %s", in, msg));
  return base::Error(base::Sprintf("ParseAddr(%q): %s (at %q)", in, msg, at));
}

// Two 16-byte forms compared as two words: std::array's == ends in a call to memcmp.
bool SameBytes(const Bytes& a, const Bytes& b) {
  // Copying through memcpy avoids alignment and aliasing trouble, and the machine's byte order
  // does not matter because the words are only tested for equality.
  uint64_t a0 = 0;
  uint64_t a1 = 0;
  uint64_t b0 = 0;
  uint64_t b1 = 0;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&a1, a.data() + 8, 8);
  std::memcpy(&b0, b.data(), 8);
  std::memcpy(&b1, b.data() + 8, 8);
  // An XOR is zero just where two words agree, so the OR of both is zero only when all 16 bytes
  // match.
  return ((a0 ^ b0) | (a1 ^ b1)) == 0;
}

bool IsZoneChar(char c) { return base::IsAsciiAlnum(c) || c == '-' || c == '_' || c == '.'; }

// Four dotted decimal fields of in[off, end) into `fields`.
base::Status ParseIPv4Fields(std::string_view in, size_t off, size_t end, uint8_t* fields) {
  // Works on a range of `in` rather than on a cut-out string, so that errors from an IPv4 tail
  // inside an IPv6 address still quote the full text.
  const std::string_view s = in.substr(off, end - off);
  int val = 0;
  int digits = 0;
  size_t pos = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (base::IsAsciiDigit(c)) {
      // A further digit after a lone 0 is refused: "0" passes, "04" fails at the 4.
      if (digits == 1 && val == 0) {
        return std::unexpected(AddrError(in, "IPv4 field has octet with leading zero"));
      }
      val = val * 10 + (c - '0');
      ++digits;
      // Tested after each digit, so val is at most 255 before the next one and never goes beyond
      // 2559; a long run of digits cannot overflow it.
      if (val > 255) return std::unexpected(AddrError(in, "IPv4 field has value >255"));
    } else if (c == '.') {
      // The i == 0 test has to come first, as it keeps s[i - 1] from reading before the start.
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return std::unexpected(
            AddrError(in, "IPv4 field must have at least one digit", s.substr(i)));
      }
      // Three dots close fields 0 to 2 and the last field is stored after the loop, so a fourth
      // dot means a fifth field and would push the writes past the four bytes.
      if (pos == 3) return std::unexpected(AddrError(in, "IPv4 address too long"));
      fields[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return std::unexpected(AddrError(in, "unexpected character", s.substr(i)));
    }
  }
  // Empty input also ends here, with pos 0. When pos is 3, a digit is known to follow the last
  // dot, because a trailing dot was refused above.
  if (pos < 3) return std::unexpected(AddrError(in, "IPv4 address too short"));
  fields[3] = static_cast<uint8_t>(val);
  return {};
}

std::expected<Addr, base::Error> ParseIPv4(std::string_view in) {
  std::array<uint8_t, 4> fields{};
  if (auto ok = ParseIPv4Fields(in, 0, in.size(), fields.data()); !ok) {
    return std::unexpected(ok.error());
  }
  return AddrFrom4(fields);
}

// Applies the rules of IsValidZone one at a time to name the one that failed. Characters are
// checked before length, so an overlong zone with a bad character reports the character.
base::Status CheckZone(std::string_view in, std::string_view zone) {
  if (zone.empty()) return std::unexpected(AddrError(in, "zone must be a non-empty string"));
  for (size_t i = 0; i < zone.size(); ++i) {
    if (!IsZoneChar(zone[i])) {
      return std::unexpected(AddrError(
          in, "zone may hold only ASCII letters, digits, '-', '_' and '.'", zone.substr(i)));
    }
  }
  if (zone.size() > kMaxZoneBytes) {
    return std::unexpected(AddrError(in, "zone must be at most 15 bytes"));
  }
  return {};
}

// Moves the groups parsed after "::" to the end and fills the gap with zeros.
base::Status ExpandEllipsis(std::string_view in, Bytes& ip, size_t filled,
                            std::optional<size_t> ellipsis) {
  if (filled < 16) {
    if (!ellipsis) return std::unexpected(AddrError(in, "address string too short"));
    // For "1::2", filled is 4 and the ellipsis is at 2: bytes 2 and 3 move to 14 and 15, and the
    // 12 bytes from 2 to 13 become zero.
    const size_t n = 16 - filled;
    // The ranges overlap when the gap is small, as with filled 14 and a gap of 2, so the copy must
    // run from the back.
    std::move_backward(ip.begin() + static_cast<ptrdiff_t>(*ellipsis),
                       ip.begin() + static_cast<ptrdiff_t>(filled), ip.end());
    std::fill_n(ip.begin() + static_cast<ptrdiff_t>(*ellipsis), n, uint8_t{0});
  } else if (ellipsis) {
    // All 16 bytes were given in the text, so the "::" stands for nothing.
    return std::unexpected(AddrError(in, "the :: must expand to at least one field of zeros"));
  }
  return {};
}

// The number of hex digits (one to four) at the start of `s` and their value.
std::expected<std::pair<size_t, unsigned>, base::Error> ReadHexGroup(std::string_view in,
                                                                     std::string_view s) {
  size_t digits = 0;
  unsigned value = 0;
  // Stops at the first character that is not a hex digit and leaves it to the caller, which
  // decides whether a colon, a dot or an error follows.
  for (; digits < s.size(); ++digits) {
    const int v = base::HexValue(s[digits]);
    if (v < 0) break;
    // Reached only when a fifth hex digit is present, before it is shifted in, so value stays
    // within 16 bits.
    if (digits > 3) {
      return std::unexpected(
          AddrError(in, "each colon-separated field must have at most 4 hex digits", s));
    }
    value = (value << 4) | static_cast<unsigned>(v);
  }
  if (digits == 0) {
    return std::unexpected(
        AddrError(in, "each colon-separated field must have at least one digit", s));
  }
  return std::pair{digits, value};
}

// The dotted IPv4 tail `s`, which ends the address part at in[end], into ip[filled...].
base::Status ReadIPv4Tail(std::string_view in, size_t end, std::string_view s, Bytes& ip,
                          size_t filled, bool has_ellipsis) {
  // Without "::" nothing can shift later, so exactly six groups (12 bytes) must come before the
  // tail.
  if (!has_ellipsis && filled != 12) {
    return std::unexpected(
        AddrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
  }
  // Guards the four writes into ip. With "::" and exactly 12 bytes filled the tail still fits, and
  // ExpandEllipsis then refuses the "::" that has nothing to expand to.
  if (filled + 4 > 16) {
    return std::unexpected(
        AddrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
  }
  // `s` has only been shortened from the front, so it is a suffix of the address part and starts
  // at end - s.size().
  return ParseIPv4Fields(in, end - s.size(), end, ip.data() + filled);
}

std::expected<Addr, base::Error> ParseIPv6(std::string_view in) {
  std::string_view s = in;
  std::string_view zone;
  // The zone is cut off at the first '%', so a second '%' lands in the zone and CheckZone refuses
  // it.
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = s.substr(pct + 1);
    s = s.substr(0, pct);
    if (auto ok = CheckZone(in, zone); !ok) return std::unexpected(ok.error());
  }
  const size_t end = s.size();  // where the address part ends in `in`
  Bytes ip{};
  std::optional<size_t> ellipsis;
  // A leading "::" is taken here because each round of the loop expects to start on a group.
  if (s.starts_with("::")) {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return IPv6Unspecified().WithZone(zone);
  }
  size_t i = 0;
  // i counts bytes, not groups: a hex group adds two and an IPv4 tail four.
  while (i < 16) {
    auto group = ReadHexGroup(in, s);
    if (!group) return std::unexpected(group.error());
    const auto [digits, value] = *group;
    // The digits before the dot were read as hex only to find the dot. That value is dropped and
    // the tail is read again from `s` as decimal.
    if (digits < s.size() && s[digits] == '.') {
      if (auto ok = ReadIPv4Tail(in, end, s, ip, i, ellipsis.has_value()); !ok) {
        return std::unexpected(ok.error());
      }
      // The tail parser has consumed everything up to `end`, so clearing `s` keeps the
      // trailing-garbage test below from firing.
      s = {};
      i += 4;
      break;
    }
    ip[i++] = static_cast<uint8_t>(value >> 8);
    ip[i++] = static_cast<uint8_t>(value);
    s.remove_prefix(digits);
    if (s.empty()) break;
    if (s[0] != ':') {
      return std::unexpected(AddrError(in, "unexpected character, want colon", s));
    }
    // Guarantees that s[0] exists once the colon is removed.
    if (s.size() == 1) {
      return std::unexpected(AddrError(in, "colon must be followed by more characters", s));
    }
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis) return std::unexpected(AddrError(in, "multiple :: in address", s));
      // Remembers the byte position of the gap; the groups that follow are stored without a gap
      // until ExpandEllipsis moves them.
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left only when 16 bytes were filled early, as by the ninth group of
  // "1:2:3:4:5:6:7:8:9".
  if (!s.empty()) return std::unexpected(AddrError(in, "trailing garbage after address", s));
  if (auto ok = ExpandEllipsis(in, ip, i, ellipsis); !ok) return std::unexpected(ok.error());
  return AddrFrom16(ip).WithZone(zone);
}

// First byte of the family's range in the 16-byte form.
size_t FamilyOffset(const Addr& addr) { return addr.Is4() ? kV4Offset : 0; }

// `bytes` with every bit from `offset * 8 + bits` on cleared.
Bytes MaskBytes(Bytes bytes, size_t offset, int bits) {
  const size_t first = offset * 8 + static_cast<size_t>(bits);
  for (size_t bit = first; bit < 128; ++bit) {
    bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] & ~(0x80U >> (bit % 8)));
  }
  return bytes;
}

void AppendHex16(std::string& out, unsigned value) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (value >> shift) & 0xF;
    // The last digit is written even when it is zero, so a zero group prints as "0" while 0x0db8
    // prints as "db8".
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHexDigits[digit]);
      started = true;
    }
  }
}

void AppendV4(std::string& out, const Bytes& bytes) {
  for (size_t i = kV4Offset; i < 16; ++i) {
    if (i > kV4Offset) out.push_back('.');
    out.append(std::to_string(bytes[i]));
  }
}

// RFC 5952: the longest run of two or more zero groups (the first of equal runs) becomes
// "::", hex in lower case without leading zeros.
void AppendV6(std::string& out, const Bytes& bytes) {
  std::array<unsigned, 8> groups{};
  for (size_t g = 0; g < 8; ++g) groups[g] = (unsigned{bytes[2 * g]} << 8) | bytes[2 * g + 1];
  // Position 8 lies past the last group and means no run was found; the starting length of 1 makes
  // a single zero group too short to count.
  size_t zero_start = 8;
  size_t zero_len = 1;
  for (size_t g = 0; g < 8; ++g) {
    size_t j = g;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly greater, so the first of equal runs stays. Later starts inside the same run are
    // shorter and never replace it.
    if (j - g > zero_len) {
      zero_start = g;
      zero_len = j - g;
    }
  }
  for (size_t g = 0; g < 8; ++g) {
    if (g == zero_start) {
      out.append("::");
      // Together with the loop's own increment this lands on the first group after the run.
      g += zero_len - 1;
      continue;
    }
    // "::" already separates the group after the run. For 1:0:0:2:0:0:0:3 the run starts at 4 with
    // length 3, so group 7 gets no colon and the text is "1:0:0:2::3".
    if (g > 0 && g != zero_start + zero_len) out.push_back(':');
    AppendHex16(out, groups[g]);
  }
}

}  // namespace

Addr AddrFrom4(std::array<uint8_t, 4> bytes) {
  Bytes b{};
  // These two marker bytes give the IPv4-mapped layout that As16 promises and that kV4Zero in
  // IsUnspecified expects.
  b[10] = 0xff;
  b[11] = 0xff;
  std::copy(bytes.begin(), bytes.end(), b.begin() + kV4Offset);
  return Addr(Addr::Kind::kV4, b);
}

Addr AddrFrom16(std::array<uint8_t, 16> bytes) { return Addr(Addr::Kind::kV6, bytes); }

Addr IPv4Unspecified() { return AddrFrom4({0, 0, 0, 0}); }
Addr IPv6Unspecified() { return AddrFrom16({}); }
Addr IPv6Loopback() {
  Bytes b{};
  b[15] = 1;
  return AddrFrom16(b);
}

bool IsValidZone(std::string_view zone) {
  return !zone.empty() && zone.size() <= kMaxZoneBytes && std::ranges::all_of(zone, IsZoneChar);
}

bool Addr::Is4In6() const {
  // A plain IPv4 address holds the same marker bytes, so the kind has to be tested before them.
  if (!Is6()) return false;
  uint64_t head = 0;
  uint32_t middle = 0;
  std::memcpy(&head, bytes_.data(), 8);
  std::memcpy(&middle, bytes_.data() + 8, 4);
  static constexpr uint8_t kMiddle[4] = {0, 0, 0xff, 0xff};
  uint32_t mapped = 0;
  // The pattern is loaded the same way as the address bytes, so the comparison holds on either
  // byte order.
  std::memcpy(&mapped, kMiddle, 4);
  return head == 0 && middle == mapped;
}

// The bytes already have the IPv4 layout, so only the kind changes; the constructor leaves the
// zone empty.
Addr Addr::Unmap() const { return Is4In6() ? Addr(Kind::kV4, bytes_) : *this; }

int Addr::BitLen() const {
  switch (kind_) {
    case Kind::kV4:
      return 32;
    case Kind::kV6:
      return 128;
    case Kind::kInvalid:
      break;
  }
  return 0;
}

Addr Addr::WithZone(std::string_view zone) const {
  if (!Is6()) return *this;
  // The empty zone must bypass IsValidZone, which refuses it, because here it means removal.
  if (!zone.empty() && !IsValidZone(zone)) return Addr();
  Addr out = *this;
  out.zone_ = std::string(zone);
  return out;
}

// The predicates below judge an IPv4-mapped address as IPv4 (as Unmap would), reading the
// bytes in place: alias and lease checks call them for every entry of long lists.
bool Addr::IsLoopback() const {
  if (Is4() || Is4In6()) return bytes_[12] == 127;
  static constexpr Bytes kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return Is6() && SameBytes(bytes_, kLoopback);
}

bool Addr::IsMulticast() const {
  if (Is4() || Is4In6()) return (bytes_[12] & 0xf0) == 0xe0;
  return Is6() && bytes_[0] == 0xff;
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4() || Is4In6()) return bytes_[12] == 169 && bytes_[13] == 254;
  // The top two bits of the second byte must be 10, which admits fe80 to febf.
  return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool Addr::IsLinkLocalMulticast() const {
  if (Is4() || Is4In6()) return bytes_[12] == 224 && bytes_[13] == 0 && bytes_[14] == 0;
  return Is6() && bytes_[0] == 0xff && bytes_[1] == 0x02;
}

bool Addr::IsPrivate() const {
  if (Is4() || Is4In6()) {
    const uint8_t b0 = bytes_[12];
    const uint8_t b1 = bytes_[13];
    // The mask keeps the upper four bits, so the second byte may be 16 to 31.
    return b0 == 10 || (b0 == 172 && (b1 & 0xf0) == 16) || (b0 == 192 && b1 == 168);
  }
  return Is6() && (bytes_[0] & 0xfe) == 0xfc;
}

bool Addr::IsUnspecified() const {
  // Not unmapped: ::ffff:0.0.0.0 is an IPv6 address like any other.
  static constexpr Bytes kV4Zero = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  // An IPv4 zero address is not all zero bytes, as it carries the ff ff marker.
  if (Is4()) return SameBytes(bytes_, kV4Zero);
  return Is6() && SameBytes(bytes_, Bytes{});
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  const Addr a = Unmap();
  if (a.IsUnspecified() || (a.Is4() && a.bytes_ == AddrFrom4({255, 255, 255, 255}).bytes_)) {
    return false;
  }
  return !a.IsLoopback() && !a.IsMulticast() && !a.IsLinkLocalUnicast();
}

std::array<uint8_t, 4> Addr::As4() const {
  std::array<uint8_t, 4> out{};
  if (Is4() || Is4In6()) std::copy(bytes_.begin() + kV4Offset, bytes_.end(), out.begin());
  return out;
}

Addr Addr::Next() const {
  if (!IsValid()) return Addr();
  Addr out = *this;
  for (size_t i = 16; i-- > FamilyOffset(*this);) {
    if (++out.bytes_[i] != 0) return out;
  }
  return Addr();
}

Addr Addr::Prev() const {
  if (!IsValid()) return Addr();
  Addr out = *this;
  for (size_t i = 16; i-- > FamilyOffset(*this);) {
    if (out.bytes_[i]-- != 0) return out;
  }
  return Addr();
}

std::string Addr::String() const {
  std::string out;
  switch (kind_) {
    case Kind::kInvalid:
      return "invalid IP";
    case Kind::kV4:
      AppendV4(out, bytes_);
      return out;
    case Kind::kV6:
      break;
  }
  // Must come before AppendV6, which would write the last four bytes as hex groups.
  if (Is4In6()) {
    out.append("::ffff:");
    AppendV4(out, bytes_);
  } else {
    AppendV6(out, bytes_);
  }
  if (!zone_.empty()) out.append("%").append(zone_);
  return out;
}

std::strong_ordering Addr::operator<=>(const Addr& other) const {
  // Relies on the order of the enumerators in Kind; reordering them changes how addresses sort.
  if (auto c = std::to_underlying(kind_) <=> std::to_underlying(other.kind_); c != 0) return c;
  // The bytes are in network order, so comparing them one by one gives numeric order.
  if (auto c = bytes_ <=> other.bytes_; c != 0) return c;
  return zone_.compare(other.zone_) <=> 0;
}

std::expected<Addr, base::Error> ParseAddr(std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '.':
        return ParseIPv4(text);
      case ':':
        return ParseIPv6(text);
      case '%':
        return std::unexpected(AddrError(text, "missing IPv6 address"));
      default:
        break;
    }
  }
  return std::unexpected(AddrError(text, "unable to parse IP"));
}

Prefix PrefixFrom(Addr addr, int bits) {
  // Keeps the rule the Prefix methods build on: bits_ >= 0 implies a valid address and a length
  // within its family.
  if (!addr.IsValid() || bits < 0 || bits > addr.BitLen()) return Prefix();
  if (!addr.Zone().empty()) addr = addr.WithZone("");
  Prefix out;
  out.addr_ = std::move(addr);
  out.bits_ = bits;
  return out;
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  const Bytes masked = MaskBytes(addr_.As16(), FamilyOffset(addr_), bits_);
  // Rebuilding through AddrFrom4 keeps the family; AddrFrom16 on the same bytes would give an
  // IPv4-mapped IPv6 prefix.
  if (addr_.Is4()) {
    std::array<uint8_t, 4> v4{};
    std::copy(masked.begin() + kV4Offset, masked.end(), v4.begin());
    return PrefixFrom(AddrFrom4(v4), bits_);
  }
  return PrefixFrom(AddrFrom16(masked), bits_);
}

bool Prefix::Contains(const netaddr::Addr& addr) const {
  // The invalid address needs no test of its own: its bit length 0 never equals 32 or 128.
  if (!IsValid() || !addr.Zone().empty() || addr.BitLen() != addr_.BitLen()) return false;
  const size_t offset = FamilyOffset(addr_);
  return MaskBytes(addr.As16(), offset, bits_) == MaskBytes(addr_.As16(), offset, bits_);
}

bool Prefix::Overlaps(const Prefix& other) const {
  if (!IsValid() || !other.IsValid() || addr_.BitLen() != other.addr_.BitLen()) return false;
  const int bits = std::min(bits_, other.bits_);
  const size_t offset = FamilyOffset(addr_);
  return MaskBytes(addr_.As16(), offset, bits) == MaskBytes(other.addr_.As16(), offset, bits);
}

bool Prefix::IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

std::strong_ordering Prefix::operator<=>(const Prefix& other) const {
  // Bit lengths 0, 32 and 128 put the invalid prefix first, then IPv4, then IPv6.
  if (auto c = addr_.BitLen() <=> other.addr_.BitLen(); c != 0) return c;
  if (auto c = bits_ <=> other.bits_; c != 0) return c;
  return addr_ <=> other.addr_;
}

std::expected<Prefix, base::Error> ParsePrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(base::Error(base::Sprintf("ParsePrefix(%q): no '/'", text)));
  }
  auto addr = ParseAddr(text.substr(0, slash));
  if (!addr) {
    return std::unexpected(
        base::Error(base::Sprintf("ParsePrefix(%q): %s", text, addr.error().Text())));
  }
  // Has to be refused here, since PrefixFrom would drop the zone without a word.
  if (!addr->Zone().empty()) {
    return std::unexpected(base::Error(
        base::Sprintf("ParsePrefix(%q): IPv6 zones cannot be present in a prefix", text)));
  }
  const std::string_view digits = text.substr(slash + 1);
  // The limit of three digits also keeps the conversion below at 999 or less, so it cannot
  // overflow.
  const bool well_formed = !digits.empty() && digits.size() <= 3 &&
                           std::ranges::all_of(digits, base::IsAsciiDigit) &&
                           (digits.size() == 1 || digits[0] != '0');
  int bits = 0;
  if (well_formed) {
    for (const char c : digits) bits = bits * 10 + (c - '0');
  }
  if (!well_formed || bits > addr->BitLen()) {
    return std::unexpected(
        base::Error(base::Sprintf("ParsePrefix(%q): bad bits after slash: %q", text, digits)));
  }
  return PrefixFrom(*addr, bits);
}

}  // namespace corvane::netaddr

namespace {

// A full-avalanche mix: neighbouring addresses must not fall into one bucket, whatever the
// bucket count of the table.
uint64_t Mix(uint64_t x) {
  // Every step can be undone (a shift-XOR, or a multiplication by an odd number modulo 2^64), so
  // different inputs never give the same output.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

uint64_t HashAddr(const corvane::netaddr::Addr& addr) {
  const std::array<uint8_t, 16> bytes = addr.As16();
  uint64_t high = 0;
  uint64_t low = 0;
  std::memcpy(&high, bytes.data(), 8);
  std::memcpy(&low, bytes.data() + 8, 8);
  uint64_t h = Mix(high ^ Mix(low ^ static_cast<uint64_t>(addr.BitLen())));
  if (!addr.Zone().empty()) h ^= Mix(std::hash<std::string>{}(addr.Zone()));
  return h;
}

}  // namespace

size_t std::hash<corvane::netaddr::Addr>::operator()(
    const corvane::netaddr::Addr& addr) const noexcept {
  return static_cast<size_t>(HashAddr(addr));
}

size_t std::hash<corvane::netaddr::Prefix>::operator()(
    const corvane::netaddr::Prefix& prefix) const noexcept {
  // Adding 1 maps the -1 of the invalid prefix to 0. The length must enter the hash so that
  // prefixes of one address with different lengths spread apart.
  return static_cast<size_t>(
      Mix(HashAddr(prefix.Addr()) ^ static_cast<uint64_t>(prefix.Bits() + 1)));
}
