/*
 * Checks the key and id helpers with tables of named rows, each run through one loop. The route
 * and lease tests also feed each base into UniqueID, so they pin the final id as well as the
 * intermediate text. A change to SanitizeID can therefore fail tests of several functions.
 */
#include "router/service/ids/identifiers.h"

#include <gtest/gtest.h>

#include <string>

#include "config/network.h"

namespace corvane::service {
namespace {

TEST(DeviceID, PrefersTheLowerCasedMAC) {
  struct Case {
    const char* name;
    std::string mac, ip, want;
  } cases[] = {
      {"mac with blanks", " AA:BB:CC:DD:EE:FF\t", "10.0.0.5", "aa:bb:cc:dd:ee:ff"},
      {"blank mac, ip with blanks", "   ", " 10.0.0.5\n", "10.0.0.5"},
      {"ip keeps its capitals", "", "FD00::A", "FD00::A"},
      {"neither", "", " ", ""},
  };
  for (const Case& c : cases) {
    // Puts the row's name into a failure message. EXPECT rather than ASSERT lets the remaining
    // rows run after one fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeviceID(c.mac, c.ip), c.want);
  }
}

TEST(TimePtr, ZeroIsNoneAndOthersAreUTC) {
  EXPECT_FALSE(TimePtr(base::Time()).has_value());
  // 08:30 at +02:00 is 06:30 UTC; the half second shows that the fraction survives the conversion.
  const base::Time local = *base::ParseRFC3339("2026-03-01T08:30:00.5+02:00");
  const std::optional<base::Time> got = TimePtr(local);
  // ASSERT stops the test here, since the lines below dereference the optional.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->OffsetSeconds(), 0);
  EXPECT_TRUE(got->Equal(local));
  EXPECT_EQ(base::FormatRFC3339Nano(*got), "2026-03-01T06:30:00.5Z");
}

// In "Café #1" the é, the blank and the # form one run, hence a single hyphen. "ÉCOLE" is
// lower-cased to "école", its é becomes a leading hyphen and trimming leaves "cole". The literal
// with \xff\xfe is split before "b" because a hex escape takes in every hex digit that follows,
// and b is one.
TEST(SanitizeID, KeepsOnlyIdentifierCharacters) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"blanks, dot and capitals", "  My Host.Local ", "my-host-local"},
      {"copied hyphen ends a run", "a -b", "a--b"},
      {"non-ASCII letter and symbols are one run", "Caf\u00e9 #1", "caf-1"},
      {"only disallowed", "***", ""},
      {"empty", "", ""},
      {"hyphens trimmed", "--x--", "x"},
      {"underscore and digits kept", "web_01", "web_01"},
      {"invalid byte is one disallowed character",
       "a\xff\xfe"
       "b",
       "a-b"},
      {"unicode lower-casing onto ASCII", "\u212Aitchen", "kitchen"},
      {"unicode upper case", "\u00c9COLE", "cole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeID(c.in), c.want);
  }
}

// The numbered row needs both "lease-printer" and "lease-printer-2" taken before it reaches 3. The
// gap row shows that the search counts up from 2 rather than going on from the highest number in
// use.
TEST(UniqueID, AppendsTheFirstFreeNumber) {
  struct Case {
    const char* name;
    std::string prefix, base;
    std::unordered_set<std::string> used;
    std::string want;
  } cases[] = {
      {"empty part gives the prefix", "route", "***", {}, "route"},
      {"empty part taken", "route", "", {"route"}, "route-2"},
      {"free", "lease", "Printer", {"lease-other"}, "lease-printer"},
      {"numbers follow the whole candidate",
       "lease",
       "Printer",
       {"lease-printer", "lease-printer-2"},
       "lease-printer-3"},
      {"a gap is filled", "host", "nas", {"host-nas", "host-nas-3"}, "host-nas-2"},
      {"prefix used unchanged", "load-balance", " WAN A ", {}, "load-balance-wan-a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UniqueID(c.prefix, c.base, c.used), c.want);
  }
}

// The "::/" in "fd00::/64" is three separators and gives three hyphens. SanitizeID copies hyphens
// as they are, so all three are still in the id.
TEST(StaticRouteIDBase, WritesSeparatorsAsHyphens) {
  struct Case {
    const char* name;
    std::string destination, interface;
    std::string base, id;
  } cases[] = {
      {"ipv4 destination", "10.0.0.0/24", "eth1", "10-0-0-0-24", "route-10-0-0-0-24"},
      {"ipv6 destination: copied hyphens are no run", "fd00::/64", "", "fd00---64",
       "route-fd00---64"},
      {"no destination", "", "eth1", "eth1", "route-eth1"},
      {"neither", "", "", "", "route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StaticRouteInput input;
    input.destination = c.destination;
    input.interface = c.interface;
    EXPECT_EQ(StaticRouteIDBase(input), c.base);
    EXPECT_EQ(UniqueID("route", StaticRouteIDBase(input), {}), c.id);
  }
}

// Leases are filled by position: id, MAC, IP, host name. All four are strings, so reordering those
// fields in the struct would still compile and quietly change what these rows test. The IPv6 base
// keeps its "::", which SanitizeID then folds into one hyphen, unlike the route case above.
TEST(LeaseIDBase, HostnameThenIPThenMAC) {
  struct Case {
    const char* name;
    config::StaticLease lease;
    std::string base, id;
  } cases[] = {
      {"hostname",
       {"id-1", "aa:bb:cc:dd:ee:ff", "192.168.1.20", "Printer"},
       "Printer",
       "lease-printer"},
      {"ipv4", {"", "aa:bb:cc:dd:ee:ff", "192.168.1.20", ""}, "192-168-1-20", "lease-192-168-1-20"},
      {"ipv6 colons left to SanitizeID", {"", "", "fd00::20", ""}, "fd00::20", "lease-fd00-20"},
      {"mac", {"", "aa:bb:cc:dd:ee:ff", "", ""}, "aa-bb-cc-dd-ee-ff", "lease-aa-bb-cc-dd-ee-ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LeaseIDBase(c.lease), c.base);
    EXPECT_EQ(UniqueID("lease", LeaseIDBase(c.lease), {}), c.id);
  }
}

}  // namespace
}  // namespace corvane::service
