/*
 * Checks the address and prefix values through their public functions, mostly with tables of text
 * cases that are parsed, run through one operation and compared as text or flags. The refusal
 * tables compare whole error messages, so a change of wording, or of the order in which the
 * parsers check things, shows up here. Other tests pin the separation of the IPv4 and IPv4-mapped
 * forms, the sort orders and the spread of the hash. The tests share no state, and SCOPED_TRACE
 * names the failing row in each table loop.
 */
#include "base/netaddr/ip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

namespace corvane::netaddr {
namespace {

// Parses text that a test takes for granted. A failure is recorded and the invalid address is
// returned, so the test runs on instead of reading a missing value.
Addr MustAddr(std::string_view text) {
  auto addr = ParseAddr(text);
  // EXPECT is used because ASSERT needs a function that returns void. The streamed message is
  // evaluated only on failure, so error() is not called on a result that holds a value.
  EXPECT_TRUE(addr.has_value()) << text << ": " << addr.error().Text();
  return addr.value_or(Addr());
}

// The counterpart of MustAddr for prefixes, falling back to the invalid prefix.
Prefix MustPrefix(std::string_view text) {
  auto prefix = ParsePrefix(text);
  EXPECT_TRUE(prefix.has_value()) << text << ": " << prefix.error().Text();
  return prefix.value_or(Prefix());
}

TEST(ParseAddr, AcceptsStrictForms) {
  struct Case {
    std::string_view in, want;
    int bits;
  };
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0", 32},
      {"192.168.1.10", "192.168.1.10", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"1::", "1::", 128},
      {"2001:db8::1", "2001:db8::1", 128},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", 128},
      {"::FFFF:0102:0304", "::ffff:1.2.3.4", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", 128},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"fe80::1%wg-0_a.b", "fe80::1%wg-0_a.b", 128},
      {"fe80::1%123456789012345", "fe80::1%123456789012345", 128},
      {"::ffff:1.2.3.4%eth0", "::ffff:1.2.3.4%eth0", 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto addr = ParseAddr(c.in);
    // ASSERT leaves the test at the first refused input, since the lines below dereference the
    // result.
    ASSERT_TRUE(addr.has_value()) << addr.error().Text();
    EXPECT_EQ(addr->String(), c.want);
    // The bit length shows which family was chosen, which the text alone does not prove.
    EXPECT_EQ(addr->BitLen(), c.bits);
  }
}

// Covers the refusals of both parsers and of the zone check, including which part of the text each
// message quotes.
TEST(ParseAddr, RefusesWithExactMessage) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"empty", "", R"(ParseAddr(""): unable to parse IP)"},
      {"host name", "router.lan",
       R"(ParseAddr("router.lan"): unexpected character (at "router.lan"))"},
      {"word", "x", R"(ParseAddr("x"): unable to parse IP)"},
      {"leading zero", "1.2.3.04",
       R"(ParseAddr("1.2.3.04"): IPv4 field has octet with leading zero)"},
      {"leading zero first", "01.2.3.4",
       R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"octet too big", "1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"too many fields", "1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"too few fields", "1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"empty field", "1..2.3",
       R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"trailing dot", "1.2.3.4.",
       R"(ParseAddr("1.2.3.4."): IPv4 field must have at least one digit (at "."))"},
      {"ipv4 zone", "1.2.3.4%eth0",
       R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"ipv4 with blank", " 1.2.3.4",
       R"(ParseAddr(" 1.2.3.4"): unexpected character (at " 1.2.3.4"))"},
      {"two ellipses", "1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"nine groups", "1:2:3:4:5:6:7:8:9",
       R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"seven groups", "1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"ellipsis for nothing", "1:2:3:4::5:6:7:8",
       R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"five hex digits", "12345::",
       R"(ParseAddr("12345::"): each colon-separated field must have at most 4 hex digits (at "12345::"))"},
      {"empty group", ":1::",
       R"(ParseAddr(":1::"): each colon-separated field must have at least one digit (at ":1::"))"},
      {"trailing colon",
       "1:2:", R"(ParseAddr("1:2:"): colon must be followed by more characters (at ":"))"},
      {"bad hex", "1:g::",
       R"(ParseAddr("1:g::"): each colon-separated field must have at least one digit (at "g::"))"},
      {"ipv4 tail early", "1:2:3:4:5:1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
      {"ipv4 tail too late", "1:2:3:4:5:6:7::1.2.3.4",
       R"(ParseAddr("1:2:3:4:5:6:7::1.2.3.4"): too many hex fields to fit an embedded IPv4 at the end of the address (at "1.2.3.4"))"},
      {"ipv4 not at end", "::1.2.3.4:5",
       R"(ParseAddr("::1.2.3.4:5"): unexpected character (at ":5"))"},
      {"ipv4 tail leading zero", "::ffff:1.2.3.04",
       R"(ParseAddr("::ffff:1.2.3.04"): IPv4 field has octet with leading zero)"},
      {"only zone", "%", R"(ParseAddr("%"): missing IPv6 address)"},
      {"zone without address", "%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"empty zone", "fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"zone with blank", "fe80::1%a b",
       R"(ParseAddr("fe80::1%a b"): zone may hold only ASCII letters, digits, '-', '_' and '.' (at " b"))"},
      {"zone with newline", "fe80::1%a\nb",
       R"(ParseAddr("fe80::1%a\nb"): zone may hold only ASCII letters, digits, '-', '_' and '.' (at "\nb"))"},
      {"zone with percent", "fe80::1%a%b",
       R"(ParseAddr("fe80::1%a%b"): zone may hold only ASCII letters, digits, '-', '_' and '.' (at "%b"))"},
      {"zone with slash", "fe80::1%a/b",
       R"(ParseAddr("fe80::1%a/b"): zone may hold only ASCII letters, digits, '-', '_' and '.' (at "/b"))"},
      {"zone non-ascii", "fe80::1%\xc3\xa9",
       R"(ParseAddr("fe80::1%é"): zone may hold only ASCII letters, digits, '-', '_' and '.' (at "é"))"},
      {"16-byte zone", "fe80::1%1234567890123456",
       R"(ParseAddr("fe80::1%1234567890123456"): zone must be at most 15 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto addr = ParseAddr(c.in);
    // The message is built only when parsing wrongly succeeded, so the result can be dereferenced
    // there.
    ASSERT_FALSE(addr.has_value()) << addr->String();
    EXPECT_EQ(addr.error().Text(), c.want);
  }
}

// Pins the choice of the zero run, the case and the zeros of hex groups, and the dotted form of
// mapped addresses.
TEST(AddrString, FollowsRfc5952) {
  struct Case {
    std::string_view name, in, want;
  };
  // In "1:0:0:2:3:0:0:4" both runs have length two and the first is shortened. A single zero group
  // stays "0" even at the end. The "not mapped" row differs from a mapped address only in fffe for
  // ffff and must stay in hex.
  const Case cases[] = {
      {"longest zero run", "1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"first of equal runs", "1:0:0:2:3:0:0:4", "1::2:3:0:0:4"},
      {"no single-group ellipsis", "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
      {"single zero group at end", "1:2:3:4:5:6:7:0", "1:2:3:4:5:6:7:0"},
      {"run at start", "0:0:0:0:0:0:0:1", "::1"},
      {"run at end", "1:0:0:0:0:0:0:0", "1::"},
      {"all zero", "0:0:0:0:0:0:0:0", "::"},
      {"lower case", "2001:DB8:ABCD::EF", "2001:db8:abcd::ef"},
      {"no leading zeros", "2001:0db8:0001:0000:0000:0ab9:C0A8:0102", "2001:db8:1::ab9:c0a8:102"},
      {"mapped", "0:0:0:0:0:ffff:c000:0201", "::ffff:192.0.2.1"},
      {"mapped zero", "::ffff:0.0.0.0", "::ffff:0.0.0.0"},
      {"not mapped", "::fffe:c000:201", "::fffe:c000:201"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustAddr(c.in).String(), c.want);
  }
  // The default address has no text that ParseAddr accepts, so it cannot be a row of the table.
  EXPECT_EQ(Addr().String(), "invalid IP");
}

// An IPv4 address and its mapped IPv6 form have the same 16 bytes, so these checks fail if any
// code judges by the bytes and forgets the kind.
TEST(Addr, KeepsFamiliesApart) {
  const Addr v4 = MustAddr("1.2.3.4");
  const Addr mapped = MustAddr("::ffff:1.2.3.4");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is6());
  EXPECT_FALSE(v4.Is4In6());
  EXPECT_FALSE(mapped.Is4());
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  // Equality includes the kind; without it these two would be one key in a map or set.
  EXPECT_NE(v4, mapped);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(v4.Unmap(), v4);
  // Unmap must drop the zone, as an IPv4 address carries none and the comparison would otherwise
  // fail.
  EXPECT_EQ(MustAddr("::ffff:1.2.3.4%eth0").Unmap(), v4);
  // The 16-byte form loses the family, so a round trip through AddrFrom16 gives the mapped
  // address, as checked a few lines below.
  EXPECT_EQ(v4.As16(), mapped.As16());
  EXPECT_EQ(v4.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  // As4 has no error result: an address without an IPv4 part yields four zero bytes, the same as
  // 0.0.0.0.
  EXPECT_EQ(MustAddr("2001:db8::1").As4(), (std::array<uint8_t, 4>{}));
  EXPECT_EQ(AddrFrom4({1, 2, 3, 4}), v4);
  EXPECT_EQ(AddrFrom16(v4.As16()), mapped);
  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().BitLen(), 0);
}

// Runs every classification on each address, so a row also proves which classes do not apply.
TEST(Addr, ClassifiesMappedByIPv4Part) {
  struct Case {
    std::string_view in;
    bool loopback, multicast, link_local, link_local_multicast, priv, unspecified, global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false, false, false},
      {"::ffff:127.0.0.1", true, false, false, false, false, false, false},
      {"::1", true, false, false, false, false, false, false},
      {"::1%eth0", true, false, false, false, false, false, false},
      {"224.0.0.251", false, true, false, true, false, false, false},
      {"::ffff:224.0.0.1", false, true, false, true, false, false, false},
      {"239.1.2.3", false, true, false, false, false, false, false},
      {"ff02::1", false, true, false, true, false, false, false},
      {"ff05::2", false, true, false, false, false, false, false},
      {"169.254.1.1", false, false, true, false, false, false, false},
      {"::ffff:169.254.1.1", false, false, true, false, false, false, false},
      {"fe80::1%eth0", false, false, true, false, false, false, false},
      {"febf::1", false, false, true, false, false, false, false},
      {"fec0::1", false, false, false, false, false, false, true},
      {"10.1.2.3", false, false, false, false, true, false, true},
      {"172.16.0.1", false, false, false, false, true, false, true},
      {"172.31.255.255", false, false, false, false, true, false, true},
      {"172.32.0.1", false, false, false, false, false, false, true},
      {"192.168.0.1", false, false, false, false, true, false, true},
      {"::ffff:10.0.0.1", false, false, false, false, true, false, true},
      {"fc00::1", false, false, false, false, true, false, true},
      {"fd12::1", false, false, false, false, true, false, true},
      {"fe00::1", false, false, false, false, false, false, true},
      {"0.0.0.0", false, false, false, false, false, true, false},
      {"::", false, false, false, false, false, true, false},
      {"::ffff:0.0.0.0", false, false, false, false, false, false, false},
      {"255.255.255.255", false, false, false, false, false, false, false},
      {"8.8.8.8", false, false, false, false, false, false, true},
      {"2001:db8::1", false, false, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Addr a = MustAddr(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback);
    EXPECT_EQ(a.IsMulticast(), c.multicast);
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local);
    EXPECT_EQ(a.IsLinkLocalMulticast(), c.link_local_multicast);
    EXPECT_EQ(a.IsPrivate(), c.priv);
    EXPECT_EQ(a.IsUnspecified(), c.unspecified);
    EXPECT_EQ(a.IsGlobalUnicast(), c.global);
  }
  // The invalid address holds 16 zero bytes just like "::", so IsUnspecified must look at the kind
  // to answer false.
  const Addr invalid;
  EXPECT_FALSE(invalid.IsLoopback() || invalid.IsMulticast() || invalid.IsPrivate() ||
               invalid.IsUnspecified() || invalid.IsGlobalUnicast());
}

// Covers the three outcomes of WithZone: the zone is set, the address becomes invalid, or an IPv4
// address comes back unchanged.
TEST(Addr, WithZoneOnlyOnIPv6AndOnlySafeZones) {
  const Addr v6 = MustAddr("fe80::1");
  EXPECT_EQ(v6.WithZone("eth0").String(), "fe80::1%eth0");
  EXPECT_EQ(v6.WithZone("eth0").Zone(), "eth0");
  // Removing the zone must give a value equal to one that never had it.
  EXPECT_EQ(MustAddr("fe80::1%eth0").WithZone(""), v6);
  // A refused zone makes the whole address invalid instead of keeping it without a zone, so
  // callers have to test the result.
  EXPECT_FALSE(v6.WithZone("a b").IsValid());
  EXPECT_FALSE(v6.WithZone("eth0\nport 1").IsValid());
  // Sixteen bytes, one more than a zone may have.
  EXPECT_FALSE(v6.WithZone("1234567890123456").IsValid());
  // The zone is ignored for IPv4 even though it is well formed.
  EXPECT_EQ(MustAddr("1.2.3.4").WithZone("eth0"), MustAddr("1.2.3.4"));
  EXPECT_TRUE(IsValidZone("br-lan.10"));
  // The empty string is no valid zone, although WithZone accepts it as a request to remove one.
  EXPECT_FALSE(IsValidZone(""));
  EXPECT_FALSE(IsValidZone("a%b"));
}

TEST(Addr, OrdersIPv4BeforeIPv6ThenBytesThenZone) {
  const Addr ordered[] = {
      Addr(),
      MustAddr("0.0.0.0"),
      MustAddr("1.2.3.4"),
      MustAddr("255.255.255.255"),
      MustAddr("::"),
      MustAddr("::1"),
      MustAddr("::ffff:1.2.3.4"),
      MustAddr("fe80::1"),
      MustAddr("fe80::1%a"),
      MustAddr("fe80::1%b"),
  };
  // Comparing neighbours is enough because the order is transitive; writing i + 1 on the left
  // keeps the last index in range.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(ordered[i].String());
    EXPECT_LT(ordered[i], ordered[i + 1]);
    // Checks that == agrees with the ordering, as the two are defined separately.
    EXPECT_NE(ordered[i], ordered[i + 1]);
  }
  std::unordered_set<Addr> set(std::begin(ordered), std::end(ordered));
  EXPECT_EQ(set.size(), std::size(ordered));
  // Looks up a freshly parsed value, which works only if equal addresses hash alike.
  EXPECT_EQ(set.count(MustAddr("1.2.3.4")), 1U);
}

// Checks carry, borrow and both ends of each family's range.
TEST(Addr, NextAndPrevStayInFamily) {
  struct Case {
    std::string_view in, next, prev;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.5", "1.2.3.3"},
      {"1.2.3.255", "1.2.4.0", "1.2.3.254"},
      {"0.0.0.0", "0.0.0.1", "invalid IP"},
      {"255.255.255.255", "invalid IP", "255.255.255.254"},
      {"::", "::1", "invalid IP"},
      {"::ffff", "::1:0", "::fffe"},
      {"::ffff:255.255.255.255", "::1:0:0:0", "::ffff:255.255.255.254"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "invalid IP",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
      {"fe80::1%eth0", "fe80::2%eth0", "fe80::%eth0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Comparing text lets the invalid result, "invalid IP", stand in the same table as the
    // addresses.
    EXPECT_EQ(MustAddr(c.in).Next().String(), c.next);
    EXPECT_EQ(MustAddr(c.in).Prev().String(), c.prev);
  }
  EXPECT_FALSE(Addr().Next().IsValid());
}

TEST(ParsePrefix, AcceptsAddressSlashLength) {
  struct Case {
    std::string_view in, want, masked;
    int bits;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8", 8},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8", 8},
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0", 0},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32", 32},
      {"192.168.1.129/25", "192.168.1.129/25", "192.168.1.128/25", 25},
      {"2001:DB8::1/32", "2001:db8::1/32", "2001:db8::/32", 32},
      {"::/0", "::/0", "::/0", 0},
      {"fe80::1/10", "fe80::1/10", "fe80::/10", 10},
      {"2001:db8::1/128", "2001:db8::1/128", "2001:db8::1/128", 128},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120", 120},
      {"::ffff:1.2.3.4/8", "::ffff:1.2.3.4/8", "::/8", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const Prefix p = MustPrefix(c.in);
    EXPECT_EQ(p.String(), c.want);
    EXPECT_EQ(p.Masked().String(), c.masked);
    EXPECT_EQ(p.Bits(), c.bits);
    // Masking must not change the family, which matters most for the mapped rows.
    EXPECT_EQ(p.Masked().Addr().Is4(), p.Addr().Is4());
  }
}

// Covers the split at the slash, errors passed on from ParseAddr and the strict form of the
// length.
TEST(ParsePrefix, RefusesWithExactMessage) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"no slash", "10.0.0.0", R"(ParsePrefix("10.0.0.0"): no '/')"},
      {"empty", "", R"(ParsePrefix(""): no '/')"},
      {"bad address", "x/8", R"(ParsePrefix("x/8"): ParseAddr("x"): unable to parse IP)"},
      {"leading zero address", "10.0.0.01/8",
       R"(ParsePrefix("10.0.0.01/8"): ParseAddr("10.0.0.01"): IPv4 field has octet with leading zero)"},
      {"too long v4", "1.2.3.0/33", R"(ParsePrefix("1.2.3.0/33"): bad bits after slash: "33")"},
      {"too long v6", "::/129", R"(ParsePrefix("::/129"): bad bits after slash: "129")"},
      {"huge", "::/99999999999999999999",
       R"(ParsePrefix("::/99999999999999999999"): bad bits after slash: "99999999999999999999")"},
      {"leading zero bits", "10.0.0.0/08",
       R"(ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"double zero", "10.0.0.0/00", R"(ParsePrefix("10.0.0.0/00"): bad bits after slash: "00")"},
      {"plus sign", "10.0.0.0/+8", R"(ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"minus sign", "10.0.0.0/-1", R"(ParsePrefix("10.0.0.0/-1"): bad bits after slash: "-1")"},
      {"no bits", "10.0.0.0/", R"(ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"blank in bits", "10.0.0.0/8 ", R"(ParsePrefix("10.0.0.0/8 "): bad bits after slash: "8 ")"},
      {"two slashes", "10.0.0.0/8/8",
       R"(ParsePrefix("10.0.0.0/8/8"): ParseAddr("10.0.0.0/8"): unexpected character (at "/8"))"},
      {"zone", "fe80::%eth0/64",
       R"(ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParsePrefix(c.in);
    ASSERT_FALSE(p.has_value()) << p->String();
    EXPECT_EQ(p.error().Text(), c.want);
  }
}

// PrefixFrom has no error result, so these checks look for the invalid prefix instead.
TEST(PrefixFrom, RefusesOutOfRangeAndDropsZone) {
  EXPECT_FALSE(PrefixFrom(MustAddr("1.2.3.4"), 33).IsValid());
  EXPECT_FALSE(PrefixFrom(MustAddr("1.2.3.4"), -1).IsValid());
  // A length of 0 would fit any family; the invalid address alone makes this fail.
  EXPECT_FALSE(PrefixFrom(Addr(), 0).IsValid());
  EXPECT_TRUE(PrefixFrom(MustAddr("::"), 128).IsValid());
  // Unlike ParsePrefix, which refuses a zone, PrefixFrom drops it and goes on.
  EXPECT_EQ(PrefixFrom(MustAddr("fe80::1%eth0"), 64).String(), "fe80::1/64");
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
  EXPECT_EQ(Prefix().Bits(), -1);
  EXPECT_FALSE(Prefix().Masked().IsValid());
  EXPECT_TRUE(MustPrefix("1.2.3.4/32").IsSingleIP());
  EXPECT_TRUE(MustPrefix("::1/128").IsSingleIP());
  // A mapped address belongs to IPv6, so a single address needs length 128 and 32 covers a whole
  // range.
  EXPECT_FALSE(MustPrefix("::ffff:1.2.3.4/32").IsSingleIP());
  EXPECT_FALSE(Prefix().IsSingleIP());
}

TEST(Prefix, ContainsOnlyItsFamilyAndNoZones) {
  struct Case {
    std::string_view prefix, addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::ffff:203.0.113.9", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::ffff:0.0.0.0/96", "10.0.0.1", false},
      {"::ffff:0.0.0.0/96", "::ffff:10.0.0.1", true},
      {"::/0", "1.2.3.4", false},
      {"::/0", "2001:db8::1", true},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fe80::1%eth0", false},
      {"2001:db8::/32", "2001:db9::", false},
      {"2001:db8::1/128", "2001:db8::1", true},
      {"2001:db8::1/128", "2001:db8::2", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
  };
  for (const auto& c : cases) {
    // Joined into one string because a row is identified only by the prefix and the address
    // together.
    SCOPED_TRACE(std::string(c.prefix) + " " + std::string(c.addr));
    EXPECT_EQ(MustPrefix(c.prefix).Contains(MustAddr(c.addr)), c.want);
  }
  EXPECT_FALSE(Prefix().Contains(MustAddr("1.2.3.4")));
  // The invalid address lies in no prefix, not even in one of length 0.
  EXPECT_FALSE(MustPrefix("0.0.0.0/0").Contains(Addr()));
}

// Includes a pair given in both orders, since the result must not depend on which prefix is asked.
TEST(Prefix, OverlapsWhenSharingAnAddress) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.1.0.0/16", true},
      {"10.1.0.0/16", "10.0.0.0/8", true},
      {"10.0.0.0/16", "10.1.0.0/16", false},
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"10.1.2.3/8", "10.200.0.0/16", true},
      {"0.0.0.0/0", "192.0.2.0/24", true},
      {"192.0.2.1/32", "192.0.2.0/24", true},
      {"192.0.2.1/32", "192.0.2.2/32", false},
      {"::/0", "10.0.0.0/8", false},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", false},
      {"2001:db8::/32", "2001:db8:1::/48", true},
      {"2001:db8::/48", "2001:db8:1::/48", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + std::string(c.b));
    EXPECT_EQ(MustPrefix(c.a).Overlaps(MustPrefix(c.b)), c.want);
  }
  EXPECT_FALSE(Prefix().Overlaps(MustPrefix("::/0")));
  EXPECT_FALSE(MustPrefix("::/0").Overlaps(Prefix()));
}

TEST(Prefix, OrdersByFamilyThenLengthThenAddress) {
  const Prefix ordered[] = {
      Prefix(),
      MustPrefix("10.0.0.0/8"),
      MustPrefix("9.0.0.0/16"),
      MustPrefix("10.0.0.0/16"),
      MustPrefix("::/0"),
      MustPrefix("2001:db8::/32"),
  };
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
    SCOPED_TRACE(ordered[i].String());
    EXPECT_LT(ordered[i], ordered[i + 1]);
  }
  EXPECT_EQ(MustPrefix("10.0.0.0/8"), PrefixFrom(MustAddr("10.0.0.0"), 8));
  // Equality does not mask: both cover the same range, but the stored addresses differ.
  EXPECT_NE(MustPrefix("10.0.0.1/8"), MustPrefix("10.0.0.0/8"));
  // The default prefix is hashed as well, so the hash has to cope with a length of -1.
  std::unordered_set<Prefix> set(std::begin(ordered), std::end(ordered));
  EXPECT_EQ(set.size(), std::size(ordered));
}

// Alias lists hold runs of neighbouring addresses: they must spread over the buckets of any
// table size instead of piling into a few.
TEST(PrefixHash, SpreadsNeighbouringHosts) {
  std::unordered_set<Prefix> set;
  for (int third = 0; third < 4; ++third) {
    for (int host = 0; host < 250; ++host) {
      // The casts are needed because narrowing an int inside braces does not compile.
      set.insert(PrefixFrom(
          AddrFrom4({172, 16, static_cast<uint8_t>(third), static_cast<uint8_t>(host)}), 32));
    }
  }
  // Four blocks of 250 hosts; a smaller set would mean that different prefixes compared equal, and
  // the bucket check below would prove less.
  ASSERT_EQ(set.size(), 1000U);
  size_t longest = 0;
  for (size_t b = 0; b < set.bucket_count(); ++b) longest = std::max(longest, set.bucket_size(b));
  // The default load factor of 1 keeps the average at one entry per bucket or less, so the limit
  // of 8 leaves room for chance and still catches clustering.
  EXPECT_LE(longest, 8U);
}

}  // namespace
}  // namespace corvane::netaddr
