/*
 * Checks ParseMAC and FormatMAC against tables of accepted and refused texts and a few byte lists.
 * Accepted texts are parsed and then formatted, so each spelling must end in the lower-case colon
 * form; refused texts must give the exact error text. SCOPED_TRACE adds the case name to a failure
 * message.
 */
#include "base/netaddr/mac.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::netaddr {
namespace {

TEST(ParseMAC, AcceptsSixEightAndTwentyOctets) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case cases[] = {
      {"colons", "00:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d:5e"},
      {"upper case", "00:1A:2B:3C:4D:5E", "00:1a:2b:3c:4d:5e"},
      {"mixed case", "aA:bB:cC:dD:eE:fF", "aa:bb:cc:dd:ee:ff"},
      {"dashes", "00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5e"},
      {"dots", "001a.2b3c.4d5e", "00:1a:2b:3c:4d:5e"},
      {"dots upper case", "001A.2B3C.4D5E", "00:1a:2b:3c:4d:5e"},
      {"eight colons", "02:00:5e:10:00:00:00:01", "02:00:5e:10:00:00:00:01"},
      {"eight dashes", "02-00-5e-10-00-00-00-01", "02:00:5e:10:00:00:00:01"},
      {"eight dots", "0200.5e10.0000.0001", "02:00:5e:10:00:00:00:01"},
      {"twenty colons", "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
      {"twenty dots", "0000.0000.fe80.0000.0000.0000.0200.5e10.0000.0001",
       "00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mac = ParseMAC(c.in);
    // ASSERT_TRUE leaves the test on failure, so the dereference below it runs only on a parsed
    // value. The streamed error text is evaluated only when the check fails.
    ASSERT_TRUE(mac.has_value()) << mac.error().Text();
    EXPECT_EQ(FormatMAC(*mac), c.want);
  }
  // Compares the octets themselves, since the round trip above would hide mistakes in ParseMAC and
  // FormatMAC that cancel out.
  EXPECT_EQ(ParseMAC("01:23:45:67:89:ab").value(),
            (std::vector<uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab}));
}

TEST(ParseMAC, RefusesOtherForms) {
  struct Case {
    std::string_view name, in;
  };
  // "five octets" has 14 characters, so it passes the minimum length and fails on the count, 15 /
  // 3 = 5. "trailing separator" has 18, and 19 is no multiple of 3.
  const Case cases[] = {
      {"five octets", "00:1a:2b:3c:4d"},
      {"seven octets", "00:1a:2b:3c:4d:5e:6f"},
      {"nine dot groups", "0000.0000.0000.0000.00"},
      {"mixed colon and dash", "00:1a-2b:3c:4d:5e"},
      {"mixed dash and colon", "00-1a-2b-3c-4d:5e"},
      {"mixed dot and colon", "001a.2b3c:4d5e"},
      {"no separators", "001a2b3c4d5e00"},
      {"single digits", "0:1a:2b:3c:4d:5e:f"},
      {"three digits", "001:a2:b3:c4:d5:e6"},
      {"not hex", "00:1a:2b:3c:4d:5g"},
      {"dot groups of two", "00.1a.2b.3c.4d.5e"},
      {"trailing separator", "00:1a:2b:3c:4d:5e:"},
      {"blank", " 00:1a:2b:3c:4d:5e"},
      {"underscore", "00_1a_2b_3c_4d_5e"},
      {"sign", "+0:1a:2b:3c:4d:5e"},
      {"short", "00:1a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mac = ParseMAC(c.in);
    ASSERT_FALSE(mac.has_value()) << FormatMAC(*mac);
    EXPECT_EQ(mac.error().Text(), "address " + std::string(c.in) + ": invalid MAC address");
  }
  EXPECT_EQ(ParseMAC("").error().Text(), "invalid MAC address");
}

TEST(FormatMAC, JoinsLowerCasePairs) {
  EXPECT_EQ(FormatMAC(std::vector<uint8_t>{}), "");
  EXPECT_EQ(FormatMAC(std::vector<uint8_t>{0xAB}), "ab");
  EXPECT_EQ(FormatMAC(std::vector<uint8_t>{0, 0xff, 0x0a}), "00:ff:0a");
}

}  // namespace
}  // namespace corvane::netaddr
