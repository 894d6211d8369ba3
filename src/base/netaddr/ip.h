// IP addresses and prefixes as small values: strict parsing (IPv4 dotted decimal without
// leading zeros, IPv6 in the RFC 4291 forms with an optional safe zone), RFC 5952 text,
// classification, masking, containment and overlap. Host names and DNS are left to others.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::netaddr {

// An IPv4 or IPv6 address, or the invalid address (the default). IPv4 addresses are kept
// in their IPv4-mapped 16-byte form but stay IPv4: Is4() is true only for a plain IPv4
// address, and an IPv4-mapped IPv6 address such as ::ffff:1.2.3.4 is IPv6 (Is6(),
// Is4In6()). Only IPv6 addresses carry a zone.
class Addr {
 public:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };

  Addr() = default;

  [[nodiscard]] bool IsValid() const { return kind_ != Kind::kInvalid; }
  [[nodiscard]] bool Is4() const { return kind_ == Kind::kV4; }
  [[nodiscard]] bool Is6() const { return kind_ == Kind::kV6; }
  // An IPv6 address in ::ffff:0:0/96.
  [[nodiscard]] bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address (its zone dropped); any other
  // address unchanged.
  [[nodiscard]] Addr Unmap() const;
  // 32 for IPv4, 128 for IPv6, 0 for the invalid address.
  [[nodiscard]] int BitLen() const;
  [[nodiscard]] const std::string& Zone() const { return zone_; }
  // The address with `zone`; "" removes the zone. An IPv4 or invalid address is returned
  // unchanged. A zone that IsValidZone refuses gives the invalid address, so that every
  // zone an Addr carries is safe to write into generated files.
  [[nodiscard]] Addr WithZone(std::string_view zone) const;

  // The tests below judge an IPv4-mapped address by its IPv4 part and ignore the zone.
  [[nodiscard]] bool IsLoopback() const;            // 127.0.0.0/8, ::1
  [[nodiscard]] bool IsMulticast() const;           // 224.0.0.0/4, ff00::/8
  [[nodiscard]] bool IsLinkLocalUnicast() const;    // 169.254.0.0/16, fe80::/10
  [[nodiscard]] bool IsLinkLocalMulticast() const;  // 224.0.0.0/24, ff02::/16
  // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7.
  [[nodiscard]] bool IsPrivate() const;
  // 0.0.0.0 or :: exactly; ::ffff:0.0.0.0 is not unspecified.
  [[nodiscard]] bool IsUnspecified() const;
  // Valid and none of: unspecified, 255.255.255.255, loopback, multicast, link-local
  // unicast. Private addresses are global unicast.
  [[nodiscard]] bool IsGlobalUnicast() const;

  // The four IPv4 bytes of an IPv4 or IPv4-mapped address; all zero for any other.
  [[nodiscard]] std::array<uint8_t, 4> As4() const;
  // The 16 bytes; an IPv4 address in its mapped form, the invalid address all zero.
  [[nodiscard]] std::array<uint8_t, 16> As16() const { return bytes_; }

  // The following and preceding address of the same family, zone kept; the invalid
  // address past the end of the family's range and for the invalid address.
  [[nodiscard]] Addr Next() const;
  [[nodiscard]] Addr Prev() const;

  // "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1", "fe80::1%eth0"; "invalid IP" for
  // the invalid address.
  [[nodiscard]] std::string String() const;

  bool operator==(const Addr&) const = default;
  // Invalid before IPv4 before IPv6, then by bytes, then by zone.
  std::strong_ordering operator<=>(const Addr& other) const;

  friend Addr AddrFrom4(std::array<uint8_t, 4> bytes);
  friend Addr AddrFrom16(std::array<uint8_t, 16> bytes);

 private:
  Addr(Kind kind, std::array<uint8_t, 16> bytes) : bytes_(bytes), kind_(kind) {}

  std::array<uint8_t, 16> bytes_{};
  Kind kind_ = Kind::kInvalid;
  std::string zone_;
};

// An IPv4 address.
[[nodiscard]] Addr AddrFrom4(std::array<uint8_t, 4> bytes);
// An IPv6 address, also for bytes in ::ffff:0:0/96 (Unmap gives the IPv4 address).
[[nodiscard]] Addr AddrFrom16(std::array<uint8_t, 16> bytes);

[[nodiscard]] Addr IPv4Unspecified();
[[nodiscard]] Addr IPv6Unspecified();
[[nodiscard]] Addr IPv6Loopback();

// A zone an address may carry: 1 to 15 bytes of ASCII letters, digits, '-', '_' and '.'.
[[nodiscard]] bool IsValidZone(std::string_view zone);

// Parses "192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1", "fe80::1%eth0". Errors read
// `ParseAddr("x"): unable to parse IP`, `ParseAddr("1.2.3.04"): IPv4 field has octet with
// leading zero`, some with the rest of the text: `... (at "%eth0")`.
[[nodiscard]] std::expected<Addr, base::Error> ParseAddr(std::string_view text);

// An address and a prefix length; the default value is the invalid prefix. The address
// is kept as given (see Masked) and never has a zone.
class Prefix {
 public:
  Prefix() = default;

  [[nodiscard]] const netaddr::Addr& Addr() const { return addr_; }
  // The prefix length; -1 for the invalid prefix.
  [[nodiscard]] int Bits() const { return bits_; }
  [[nodiscard]] bool IsValid() const { return bits_ >= 0; }
  // The prefix with every address bit beyond the length cleared; same family, so an
  // IPv4-mapped prefix stays IPv6. The invalid prefix stays invalid.
  [[nodiscard]] Prefix Masked() const;
  // True when `addr` is of the prefix's family, has no zone and lies in the prefix; an
  // IPv4 prefix never contains an IPv4-mapped IPv6 address.
  [[nodiscard]] bool Contains(const netaddr::Addr& addr) const;
  // True when both are valid, of the same family and share at least one address.
  [[nodiscard]] bool Overlaps(const Prefix& other) const;
  // True when the length is the family's full bit length.
  [[nodiscard]] bool IsSingleIP() const;
  // "192.0.2.0/24", "2001:db8::/32"; "invalid Prefix" for the invalid prefix.
  [[nodiscard]] std::string String() const;

  bool operator==(const Prefix&) const = default;
  // By family (IPv4 first), then length, then address.
  std::strong_ordering operator<=>(const Prefix& other) const;

  friend Prefix PrefixFrom(netaddr::Addr addr, int bits);

 private:
  netaddr::Addr addr_;
  int bits_ = -1;
};

// The prefix of `addr` (zone dropped, not masked) with length `bits`; the invalid prefix
// when `addr` is invalid or `bits` is outside 0 to addr.BitLen().
[[nodiscard]] Prefix PrefixFrom(Addr addr, int bits);

// Parses "192.0.2.0/24" or "2001:db8::/32" without masking. The length is decimal without
// sign or leading zero (except "0") and at most the family's bit length; the address
// takes no zone. Errors read `ParsePrefix("x"): no '/'`, `ParsePrefix("x"): bad bits
// after slash: "33"`, `ParsePrefix("x"): IPv6 zones cannot be present in a prefix` and
// `ParsePrefix("x/8"): ParseAddr("x"): unable to parse IP`.
[[nodiscard]] std::expected<Prefix, base::Error> ParsePrefix(std::string_view text);

}  // namespace corvane::netaddr

template <>
struct std::hash<corvane::netaddr::Addr> {
  size_t operator()(const corvane::netaddr::Addr& addr) const noexcept;
};

template <>
struct std::hash<corvane::netaddr::Prefix> {
  size_t operator()(const corvane::netaddr::Prefix& prefix) const noexcept;
};
