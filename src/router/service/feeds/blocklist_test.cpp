#include "router/service/feeds/blocklist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/lines.h"
#include "base/netaddr/ip.h"

namespace corvane::service {
namespace {

struct Case {
  const char* name;
  std::string input;
  const char* want;  // nullptr: nothing
};

void Check(const std::vector<Case>& cases, std::optional<std::string> (*fn)(std::string_view)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = fn(c.input);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CanonicalDNSBlockDomain, AppliesEachRuleAndRejection) {
  Check(
      {
          {"plain", "ads.example.com", "ads.example.com"},
          {"upper case lowered, spaces and outer dots removed", "  .Ads.Example.COM.. ",
           "ads.example.com"},
          {"leading wildcard label removed", "*.tracker.example", "tracker.example"},
          {"filter prefix removed after the wildcard", "*.||a.example", "a.example"},
          {"cut at caret", "a.example^$third-party", "a.example"},
          {"cut at slash", "a.example/path", "a.example"},
          {"cut at hash", "a.example#x", "a.example"},
          {"cut at question mark", "a.example?q=1", "a.example"},
          {"digits and hyphens inside labels", "x-1.0day.example", "x-1.0day.example"},
          {"empty", "  ", nullptr},
          {"only dots", "...", nullptr},
          {"inner wildcard", "ads.*.example", nullptr},
          {"port", "a.example:443", nullptr},
          {"single label", "localhost", nullptr},
          {"underscore", "_dmarc.example.com", nullptr},
          {"label of 64", std::string(64, 'b') + ".example", nullptr},
          {"label starting with hyphen", "-a.example", nullptr},
          {"label ending with hyphen", "a-.example", nullptr},
          {"empty inner label", "a..example", nullptr},
          {"non-ASCII",
           "b\xc3\xbc"
           "cher.example",
           nullptr},
          {"lowered by code point: the Kelvin sign is a k", "\u212aey.example", "key.example"},
          {"IPv4 address", "192.0.2.1", nullptr},
          {"bracketed IPv6 address", "[2001:db8::1]", nullptr},
      },
      [](std::string_view text) { return CanonicalDNSBlockDomain(text); });
  const std::string label63 = std::string(63, 'a') + ".example";
  EXPECT_EQ(CanonicalDNSBlockDomain(label63), label63);
}

// Every feed form, with the lines that take the parser's short ways for ASCII text beside
// the same forms with other bytes.
const std::vector<Case>& LineCases() {
  static const std::vector<Case> cases = {
      {"plain domain", "ads.example.com", "ads.example.com"},
      {"comment", "# ads.example.com", nullptr},
      {"adblock comment", "! Title: list", nullptr},
      {"adblock header", "[Adblock Plus 2.0]", nullptr},
      {"blank", " \t ", nullptr},
      {"hosts line", "0.0.0.0 ads.example.com", "ads.example.com"},
      {"hosts line with two names takes the first", "127.0.0.1\tAds.Example.com other.example",
       "ads.example.com"},
      {"IPv6 hosts line", "::1 v6.example.org", "v6.example.org"},
      {"fields apart by a no-break space", "0.0.0.0\xc2\xa0nb.example", "nb.example"},
      {"a zone is an address too", "fe80::1%eth0 zone.example", "zone.example"},
      {"a leading bracket is a header", "[::] v6.example.org", nullptr},
      {"address alone", "0.0.0.0", nullptr},
      {"second field is an address", "0.0.0.0 192.0.2.1", nullptr},
      {"two names: the first", "a.example b.example", "a.example"},
      {"trailing comment after the name", "a.example # note", "a.example"},
      {"dnsmasq address line", "address=/ads.example.net/0.0.0.0", "ads.example.net"},
      {"dnsmasq line without second slash", "address=/ads.example.net", nullptr},
      {"dnsmasq line with empty domain", "address=//0.0.0.0", nullptr},
      {"filter rule with options", "||ads.example.org^$third-party", "ads.example.org"},
      {"filter rule with path", "||ads.example.org/banner", "ads.example.org"},
      {"exception rule", "@@||ads.example.org^", nullptr},
      {"prefixes match case exactly", "ADDRESS=/a.example/0.0.0.0", nullptr},
      {"upper case name lowered", "0.0.0.0 ADS.Example.NET", "ads.example.net"},
      {"upper case filter rule", "||Ads.EXAMPLE.org^", "ads.example.org"},
      {"outer dots of the name", "0.0.0.0 .ads.example.org..", "ads.example.org"},
      {"a filter rule is cut before its dots are trimmed", "||ads.example.org.^",
       "ads.example.org"},
      {"a name is cut after its dots are trimmed", "0.0.0.0 ads.example.org.^", nullptr},
      {"upper case with a bad label", "0.0.0.0 Ads-.Example.org", nullptr},
      {"first field not an address: a leading zero", "01.2.3.4 a.example", "01.2.3.4"},
      {"first field not an address: past 255", "256.1.1.1 a.example", "256.1.1.1"},
      {"first field not an address: three parts", "1.2.3 a.example", "1.2.3"},
      {"first field not an address: five parts", "1.2.3.4.5 a.example", "1.2.3.4.5"},
      {"first field not an address: empty part", "1..3.4 a.example", nullptr},
      {"a zero octet is an address", "10.0.0.255 a.example", "a.example"},
      {"an address as the name", "192.0.2.1", nullptr},
      {"dotted digits that are no address", "1.2.3.4.5", "1.2.3.4.5"},
      {"non-ASCII in a trailing comment", "0.0.0.0 Ads.Example.com # \xc3\xa9t\xc3\xa9",
       "ads.example.com"},
      {"non-ASCII after a filter rule's options", "||Ads.Example.org^$domain=\xc3\xa9.example",
       "ads.example.org"},
      {"non-ASCII in the name", "0.0.0.0 b\u00fccher.example", nullptr},
      {"non-ASCII upper case lowered", "0.0.0.0 \u00dcBER.example", nullptr},
      {"the Kelvin sign is lowered to a k", "0.0.0.0 \u212aEY.Example", "key.example"},
      {"a no-break space at the end is trimmed", "ads.example.org\xc2\xa0", "ads.example.org"},
  };
  return cases;
}

TEST(ParseDNSBlocklistLine, ReadsEveryFeedForm) {
  Check(LineCases(), [](std::string_view line) { return ParseDNSBlocklistLine(line); });
}

TEST(ParseDNSBlocklistDomains, ReadsEachLineAsTheLineGrammarDoes) {
  for (const Case& c : LineCases()) {
    for (const char* end : {"", "\r\n"}) {
      SCOPED_TRACE(std::string(c.name) + (*end ? ", CRLF" : ""));
      auto got = ParseDNSBlocklistDomains(c.input + end);
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Strings(),
                c.want ? std::vector<std::string>{c.want} : std::vector<std::string>{});
    }
  }
}

// Lines built from pieces of every form, read by the whole-feed parser (which reads ASCII
// lines its own short way) and by the line grammar: the two agree on each.
TEST(ParseDNSBlocklistDomains, AgreesWithTheLineGrammarOnMixedLines) {
  const std::vector<std::string> pieces = {" ",
                                           "\t",
                                           "  ",
                                           "0.0.0.0",
                                           "127.0.0.1",
                                           "::1",
                                           "1.2.3",
                                           "01.2.3.4",
                                           "fe80::1%eth0",
                                           "1.2.3.4]",
                                           "[::1]",
                                           ".",
                                           "..",
                                           "*.",
                                           "*",
                                           "||",
                                           "^",
                                           "$opt",
                                           "/",
                                           "#",
                                           "?",
                                           ":",
                                           "-",
                                           "a",
                                           "A",
                                           "Ads",
                                           "example",
                                           "com",
                                           "x-y",
                                           "_",
                                           "@@",
                                           "address=/",
                                           "!",
                                           "\u00e9",
                                           "\u00a0",
                                           "\u212a",
                                           "123",
                                           "cafe",
                                           "%",
                                           "ads.example.com",
                                           "Ads.Example.COM",
                                           "a.example.",
                                           ".a.example",
                                           "b-.example",
                                           "-b.example",
                                           std::string(63, 'l'),
                                           std::string(64, 'l')};
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  auto next = [&](uint64_t n) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return (state >> 33) % n;
  };
  size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    for (uint64_t k = next(6) + 1; k > 0; --k) line += pieces[next(pieces.size())];
    SCOPED_TRACE(line);
    const auto want = ParseDNSBlocklistLine(line);
    auto got = ParseDNSBlocklistDomains(line);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->Strings(), want ? std::vector<std::string>{*want} : std::vector<std::string>{});
    accepted += want.has_value();
  }
  EXPECT_GT(accepted, 1000u);  // the pieces make enough domains for the check to mean much
}

TEST(LooksLikeIPAddress, AgreesWithTheAddressParser) {
  const char* const texts[] = {"0.0.0.0",
                               "127.0.0.1",
                               "255.255.255.255",
                               "256.0.0.1",
                               "01.2.3.4",
                               "0.00.0.0",
                               "1.2.3",
                               "1.2.3.4.5",
                               "1..2.3",
                               ".1.2.3",
                               "1.2.3.4.",
                               "1234.1.1.1",
                               "0",
                               "12",
                               "",
                               "::1",
                               "fe80::1%eth0",
                               "1.2.3.4%eth0",
                               "::ffff:1.2.3.4",
                               "2001:db8::g",
                               "ad.example"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LooksLikeIPAddress(text), netaddr::ParseAddr(text).has_value());
  }
  EXPECT_TRUE(LooksLikeIPAddress(" [2001:db8::1] "));
}

TEST(ParseDNSBlocklistDomains, KeepsEachDomainOnceSortedByBytes) {
  auto got = ParseDNSBlocklistDomains(
      "# list\r\nzeta.example\r\n0.0.0.0 alpha.example\n||Zeta.example^\nbad_name.example\n"
      "beta.example");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Strings(),
            (std::vector<std::string>{"alpha.example", "beta.example", "zeta.example"}));

  auto none = ParseDNSBlocklistDomains("# only\n! comments\n");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ParseDNSBlocklistDomains, FailsTheFeedOnALineOverOneMebibyte) {
  const std::string at_limit = std::string(kMaxDNSBlocklistLine, 'a');
  auto ok = ParseDNSBlocklistDomains("a.example\n" + at_limit + "\nb.example\n");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 2u);

  auto over = ParseDNSBlocklistDomains("a.example\n" + at_limit + "a\n");
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), base::kLineTooLong));
  EXPECT_EQ(over.error().Text(), "line longer than 1048576 bytes");
}

}  // namespace
}  // namespace corvane::service
