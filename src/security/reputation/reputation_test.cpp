/*
 * Checks how single IP addresses and CIDR prefixes are parsed, how a block of text is split into
 * numbered values, and how a list of values is counted per address family. ParseEntry judges one
 * value, ParseListEntries splits text without judging what it finds, and FamilyCounts counts the
 * values that would be accepted. The tables compare whole strings, so a changed canonical spelling
 * or error sentence fails here. The tests share no state and can run in any order.
 */
#include "security/reputation/reputation.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvane::reputation {
namespace {

TEST(ParseEntry, AcceptsAddressesAndPrefixes) {
  // Three spellings of one value are told apart: raw is the input with the outer blanks gone,
  // canonical is the network with its length, display is the short form for people. For
  // "fe80::1%eth0" canonical is "fe80::1/128", while raw and display keep the zone.
  struct Case {
    std::string_view name, in, raw, canonical, display, family;
  };
  const Case cases[] = {
      {"ipv4 address", "203.0.113.7", "203.0.113.7", "203.0.113.7/32", "203.0.113.7", "ipv4"},
      {"blanks around", " \t198.51.100.1\r\n ", "198.51.100.1", "198.51.100.1/32", "198.51.100.1",
       "ipv4"},
      {"unicode blanks around", "\u00a0198.51.100.1\u3000", "198.51.100.1", "198.51.100.1/32",
       "198.51.100.1", "ipv4"},
      {"ipv4 prefix", "10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8", "ipv4"},
      {"ipv4 /32", "192.0.2.1/32", "192.0.2.1/32", "192.0.2.1/32", "192.0.2.1/32", "ipv4"},
      {"ipv6 address", "2001:db8::1", "2001:db8::1", "2001:db8::1/128", "2001:db8::1", "ipv6"},
      {"ipv6 uncompressed upper case", "2001:0DB8:0000:0000:0000:0000:0000:0001",
       "2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1/128", "2001:db8::1", "ipv6"},
      {"ipv6 prefix", "2001:DB8:0::/32", "2001:DB8:0::/32", "2001:db8::/32", "2001:db8::/32",
       "ipv6"},
      {"ipv6 zone", "fe80::1%eth0", "fe80::1%eth0", "fe80::1/128", "fe80::1%eth0", "ipv6"},
      {"ipv4-mapped", "::ffff:192.0.2.1", "::ffff:192.0.2.1", "::ffff:192.0.2.1/128",
       "::ffff:192.0.2.1", "ipv6"},
      {"ipv4-mapped all zero", "::ffff:0.0.0.0", "::ffff:0.0.0.0", "::ffff:0.0.0.0/128",
       "::ffff:0.0.0.0", "ipv6"},
      {"reserved class e", "240.0.0.0/4", "240.0.0.0/4", "240.0.0.0/4", "240.0.0.0/4", "ipv4"},
      {"broadcast", "255.255.255.255", "255.255.255.255", "255.255.255.255/32", "255.255.255.255",
       "ipv4"},
      {"loopback", "127.0.0.1", "127.0.0.1", "127.0.0.1/32", "127.0.0.1", "ipv4"},
      {"just below multicast", "223.255.255.255", "223.255.255.255", "223.255.255.255/32",
       "223.255.255.255", "ipv4"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so the name is what tells which row failed.
    SCOPED_TRACE(c.name);
    auto entry = ParseEntry(c.in);
    // A refused row ends the test here, because the lines below dereference the entry.
    ASSERT_TRUE(entry.has_value()) << entry.error().Text();
    EXPECT_EQ(entry->raw, c.raw);
    EXPECT_EQ(entry->canonical, c.canonical);
    EXPECT_EQ(entry->display, c.display);
    EXPECT_EQ(entry->family, c.family);
    // Ties the structured prefix to the text form, so that the two cannot drift apart.
    EXPECT_EQ(entry->prefix.String(), c.canonical);
    // The zone survives in the text fields but not in the prefix; the "fe80::1%eth0" row is the
    // one that puts this to the test.
    EXPECT_TRUE(entry->prefix.Addr().Zone().empty());
  }
}

TEST(ParseEntry, SameNetworkInAnyFormIsADuplicate) {
  // One network in three spellings: zero groups written out, upper case, and all eight groups in
  // full.
  auto a = ParseEntry("2001:db8:0:0::/64");
  auto b = ParseEntry("2001:DB8::/64");
  auto c = ParseEntry("2001:0db8:0000:0000:0000:0000:0000:0000/64");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->canonical, b->canonical);
  EXPECT_EQ(a->canonical, c->canonical);
  EXPECT_EQ(a->prefix, b->prefix);
  auto single = ParseEntry("192.0.2.1");
  auto slash32 = ParseEntry("192.0.2.1/32");
  ASSERT_TRUE(single && slash32);
  EXPECT_EQ(single->canonical, slash32->canonical);
  EXPECT_NE(single->display, slash32->display);
  auto zoned = ParseEntry("fe80::1%eth0");
  auto plain = ParseEntry("fe80::1");
  ASSERT_TRUE(zoned && plain);
  // Two values that differ by nothing but the zone count as one entry, "fe80::1/128".
  EXPECT_EQ(zoned->canonical, plain->canonical);
}

TEST(ParseEntry, RefusesWithExactSentence) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"empty", "", "is required"},
      {"blanks only", " \t\r\n", "is required"},
      {"leading zero", "10.0.0.01", "must be an IP address or CIDR prefix"},
      {"leading zero in prefix", "010.0.0.0/8", "must be an IP address or CIDR prefix"},
      {"prefix with zone", "fe80::%eth0/64", "must be an IP address or CIDR prefix"},
      {"ipv4 length too long", "10.0.0.0/33", "must be an IP address or CIDR prefix"},
      {"ipv6 length too long", "2001:db8::/129", "must be an IP address or CIDR prefix"},
      {"length with leading zero", "10.0.0.0/08", "must be an IP address or CIDR prefix"},
      {"host name", "example.com", "must be an IP address or CIDR prefix"},
      {"two addresses", "192.0.2.1 192.0.2.2", "must be an IP address or CIDR prefix"},
      {"bad zone", "fe80::1%a b", "must be an IP address or CIDR prefix"},
      {"ipv4 zone", "192.0.2.1%eth0", "must be an IP address or CIDR prefix"},
      {"ipv4 host bits", "192.168.1.1/24", "CIDR prefix must have host bits set to zero"},
      {"ipv6 host bits", "2001:db8::1/64", "CIDR prefix must have host bits set to zero"},
      {"host bits before default route", "1.0.0.0/0",
       "CIDR prefix must have host bits set to zero"},
      {"ipv4 default route", "0.0.0.0/0", "must not be a default route"},
      {"ipv6 default route", "::/0", "must not be a default route"},
      {"ipv4 unspecified", "0.0.0.0", "must not be unspecified"},
      {"ipv4 unspecified /32", "0.0.0.0/32", "must not be unspecified"},
      {"ipv4 zero network", "0.0.0.0/8", "must not be unspecified"},
      {"ipv6 unspecified", "::", "must not be unspecified"},
      {"ipv6 zero network", "::/64", "must not be unspecified"},
      {"ipv4 multicast block", "224.0.0.0/4", "must not be multicast"},
      {"ipv4 multicast address", "239.1.2.3", "must not be multicast"},
      {"ipv4 multicast prefix", "239.0.0.0/8", "must not be multicast"},
      {"ipv6 multicast", "ff02::1", "must not be multicast"},
      {"ipv6 multicast prefix", "ff00::/8", "must not be multicast"},
      {"ipv4-mapped multicast", "::ffff:224.0.0.1", "must not be multicast"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = ParseEntry(c.in);
    // Reading the error of an entry that holds a value is undefined, so a wrongly accepted row
    // stops the test and prints its canonical form.
    ASSERT_FALSE(entry.has_value()) << entry->canonical;
    EXPECT_EQ(entry.error().Text(), c.want);
  }
}

TEST(ParseListEntries, NumbersValuesByTheirLine) {
  // Mixes both line endings, comments at the start and the end of a line, empty items between
  // commas, and a last line without a line feed.
  const std::string text =
      "# blocked sources\r\n"
      "192.0.2.1\r\n"
      "\r\n"
      "  198.51.100.0/24 , 203.0.113.5 # two on one line\n"
      "#10.0.0.1\n"
      " , ,\t,\n"
      "2001:db8::/32,,fe80::1%eth0\n"
      "192.0.2.7 192.0.2.8\n"
      "   # indented comment\n"
      "bad value, 10.0.0.0/8#tail\n"
      "last";
  const std::vector<ListEntry> want = {
      {"192.0.2.1", 2},     {"198.51.100.0/24", 4}, {"203.0.113.5", 4},
      {"2001:db8::/32", 7}, {"fe80::1%eth0", 7},    {"192.0.2.7 192.0.2.8", 8},
      {"bad value", 10},    {"10.0.0.0/8", 10},     {"last", 11},
  };
  EXPECT_EQ(ParseListEntries(text), want);
}

TEST(ParseListEntries, YieldsNothingForEmptyOrCommentOnlyText) {
  EXPECT_TRUE(ParseListEntries("").empty());
  EXPECT_TRUE(ParseListEntries("\n\n\r\n").empty());
  // The comma inside the comment does not start a new value; the comment runs to the end of the
  // line.
  EXPECT_TRUE(ParseListEntries("# 192.0.2.1, 192.0.2.2").empty());
  EXPECT_TRUE(ParseListEntries(",,, , ,").empty());
  EXPECT_TRUE(ParseListEntries("  #x\n\t# y\r\n").empty());
}

TEST(ParseListEntries, AcceptsStrayCarriageReturns) {
  const std::vector<ListEntry> want = {{"a", 1}, {"b", 2}};
  EXPECT_EQ(ParseListEntries("a\r\r\nb\r"), want);
}

TEST(FamilyCounts, CountsAcceptedValuesPerFamily) {
  EXPECT_EQ(FamilyCounts({}), (FamilyCount{0, 0}));
  const std::vector<std::string> values = {"192.0.2.1", "192.0.2.1", "2001:db8::1",
                                           "not an address"};
  // The repeated address counts twice and the text that is no address counts nowhere, which gives
  // two and one.
  EXPECT_EQ(FamilyCounts(values), (FamilyCount{2, 1}));
  const std::vector<std::string> mixed = {"::ffff:192.0.2.1", " 10.0.0.0/8 ", "0.0.0.0/0",
                                          "224.0.0.1",        "fe80::1%eth0", ""};
  // The default route, the multicast address and the empty value are left out. The IPv4-mapped
  // address counts as IPv6 beside the zoned one, and the prefix between blanks is the single IPv4
  // value.
  const auto [ipv4, ipv6] = FamilyCounts(mixed);
  EXPECT_EQ(ipv4, 1);
  EXPECT_EQ(ipv6, 2);
}

}  // namespace
}  // namespace corvane::reputation
