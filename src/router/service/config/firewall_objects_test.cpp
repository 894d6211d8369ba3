/*
 * Checks how address, prefix and MAC texts are brought to one canonical form, sorted and rid of
 * repeats, and which inputs are refused. Single values come first, then lists, then whole tables
 * read from text or a source. The separate paths for IPv4 text, table lines and sorting are
 * compared with references built here from the general parsers, a list walker and a comparison
 * sort. Texts and Parsed flatten a result or its error into one string, so table tests compare
 * plain text. Random inputs use fixed seeds, so a failure repeats on the next run.
 */
#include "router/service/config/firewall_objects.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "security/reputation/reputation.h"
#include "testing/temp_dir.h"

namespace corvane::service {
namespace {

using std::chrono::milliseconds;

TEST(FirewallObjectForms, CanonicalAddressPrefix) {
  struct Case {
    std::string in;
    // Holds nullopt where the input must be refused, which keeps a refusal distinct from an empty
    // text.
    std::optional<std::string> want;
  };
  // A bare address gains the full length of its family, /32 or /128, while a given prefix keeps
  // its length and loses its host bits. The refused rows cover unspecified, loopback, multicast,
  // link-local and broadcast addresses, a length beyond 32, a host name and the empty text.
  const Case cases[] = {
      {" 192.0.2.7 ", "192.0.2.7/32"},
      {"10.0.0.5/8", "10.0.0.0/8"},  // host bits cleared
      {"10.0.0.5/32", "10.0.0.5/32"},
      {"192.168.1.0/24", "192.168.1.0/24"},  // private counts
      {"fd00::/8", "fd00::/8"},
      {"2001:DB8::1%eth0", "2001:db8::1/128"},  // zone dropped
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1/128"},  // judged as IPv4, stays IPv6
      {"::ffff:127.0.0.1", std::nullopt},
      {"0.0.0.0/0", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"::", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1", std::nullopt},
      {"224.0.0.1", std::nullopt},
      {"224.0.0.0/4", std::nullopt},
      {"ff02::1", std::nullopt},
      {"169.254.1.1", std::nullopt},
      {"fe80::1", std::nullopt},
      {"255.255.255.255", std::nullopt},
      {"10.0.0.1/33", std::nullopt},
      {"printer.lan", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalAddressPrefix(c.in), c.want) << c.in;
  }
}

// IPv4 texts take a path of their own; it must judge as the address and prefix parsers do.
TEST(FirewallObjectForms, IPv4AgreesWithTheAddressParsers) {
  // The reference answer, made from the parsers alone. A text without a slash is judged as an
  // address and given its full bit length; one with a slash is judged as a prefix.
  auto general = [](const std::string& text) -> std::optional<std::string> {
    if (text.find('/') == std::string::npos) {
      auto addr = netaddr::ParseAddr(text);
      if (!addr || !addr->IsGlobalUnicast()) return std::nullopt;
      return netaddr::PrefixFrom(*addr, addr->BitLen()).String();
    }
    auto prefix = netaddr::ParsePrefix(text);
    if (!prefix || !prefix->Masked().Addr().IsGlobalUnicast()) return std::nullopt;
    return prefix->Masked().String();
  };
  // Shapes where a hand-written IPv4 reader could part from the parsers: leading zeros, missing or
  // surplus octets, stray dots and signs, an empty or doubled prefix length, and ranges whose
  // masking moves the address into or out of a refused block.
  std::vector<std::string> texts = {
      "01.2.3.4",  "1.2.3.04",     "1.2.3",         "1.2.3.4.5",       "256.1.1.1",
      "1.2.3.4/",  "1.2.3.4/08",   "1.2.3.4/33",    "1.2.3.4/0",       "1..3.4",
      ".1.2.3",    "1.2.3.4.",     "1.2.3.4/32/1",  "1.2.3.-4",        "1.2.3.4x",
      "0.0.0.0/8", "192.0.2.255/24", "255.255.255.255", "255.255.255.255/31", "169.254.0.1/15",
      "127.0.0.1/7", "224.0.0.0/3", "240.0.0.1",  "223.255.255.255", "9.255.255.255/1",
  };
  for (int first = 0; first < 256; ++first) {
    texts.push_back(std::to_string(first) + ".254.0.1");
    texts.push_back(std::to_string(first) + ".0.0.0/" + std::to_string(first % 33));
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(CanonicalAddressPrefix(text), general(text)) << text;
  }
}

TEST(FirewallObjectForms, CanonicalOrdersWithoutRepeats) {
  EXPECT_EQ(CanonicalAddressValues({"2001:db8::1", "192.0.2.10", "192.0.2.1/32", "192.0.2.0/25",
                                    "bogus", "192.0.2.9", "192.0.2.1", "192.0.2.0/24",
                                    "::ffff:192.0.2.1", "10.0.0.0/8"}),
            (std::vector<std::string>{"10.0.0.0/8", "192.0.2.0/24", "192.0.2.0/25",
                                      "192.0.2.1/32", "192.0.2.9/32", "192.0.2.10/32",
                                      "::ffff:192.0.2.1/128", "2001:db8::1/128"}));
  // Dashes, colons and dotted groups are three spellings of the same address, so repeats can be
  // found only after normalising. The five inputs leave two values.
  EXPECT_EQ(CanonicalMACValues({"AA-BB-CC-DD-EE-02", "aa:bb:cc:dd:ee:01", "aabb.ccdd.ee02",
                                "not a mac", " AA:BB:CC:DD:EE:01 "}),
            (std::vector<std::string>{"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}));
  // Eight-byte addresses are accepted as well as six-byte ones; five bytes, or two kinds of
  // separator in one address, are refused.
  EXPECT_EQ(NormalizeFirewallAliasMAC("00-11-22-33-44-55-66-77"), "00:11:22:33:44:55:66:77");
  EXPECT_EQ(NormalizeFirewallAliasMAC("aa:bb:cc:dd:ee"), std::nullopt);
  EXPECT_EQ(NormalizeFirewallAliasMAC("aa:bb-cc:dd:ee:ff"), std::nullopt);
}

// Takes the list by value because Texts() is called on an rvalue; the caller hands over its list
// and must not use it afterwards. An empty list gives an empty string.
std::string Texts(CanonicalPrefixList prefixes) {
  std::string out;
  for (const auto& p : std::move(prefixes).Texts()) out += (out.empty() ? "" : " ") + p;
  return out;
}

// The "error: " prefix keeps a failure from being mistaken for a list of values when both are
// compared as strings.
std::string Parsed(std::string_view text, TableLineText lines = TableLineText::kQuoted) {
  auto parsed = ParseFirewallAliasPrefixTable(text, lines);
  return parsed ? Texts(std::move(*parsed)) : "error: " + parsed.error().Text();
}

TEST(FirewallAliasTable, ValuesProblemsAndTheirLimit) {
  struct Case {
    std::string name, text, want;
  };
  // Line numbers start at 1 and count comment and blank lines too. A single bad value fails the
  // table, whatever good values stand beside it. The omission note appears once three problems are
  // named, so it also follows exactly three.
  const std::vector<Case> cases = {
      {"comments, commas and repeats", "# feed\n192.0.2.1, 10.0.0.0/8 # two\r\n\n192.0.2.1\n",
       "10.0.0.0/8 192.0.2.1/32"},
      {"nothing but comments", "# none\n\n  ,  \n", "error: no IP addresses or CIDR prefixes found"},
      {"one invalid line fails the table",
       "192.0.2.1\n192.0.2.2\nlocalhost\n",
       R"(error: line 3: "localhost" is not a usable unicast IP address or CIDR prefix)"},
      {"three invalid values, then the omission",
       "10.0.0.5/8, 0.0.0.0/0\n224.0.0.1\n127.0.0.1\n",
       R"(error: line 1: "0.0.0.0/0" is not a usable unicast IP address or CIDR prefix; )"
       R"(line 2: "224.0.0.1" is not a usable unicast IP address or CIDR prefix; )"
       R"(line 3: "127.0.0.1" is not a usable unicast IP address or CIDR prefix; )"
       "additional invalid entries omitted"},
      {"more than three still names three", "a\nb\nc\nd\ne\n",
       R"(error: line 1: "a" is not a usable unicast IP address or CIDR prefix; )"
       R"(line 2: "b" is not a usable unicast IP address or CIDR prefix; )"
       R"(line 3: "c" is not a usable unicast IP address or CIDR prefix; )"
       "additional invalid entries omitted"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parsed(c.text), c.want) << c.name;
  }
  // A file others may not read has its lines named, never shown.
  EXPECT_EQ(Parsed("root:$6$secret:19000::::::\n192.0.2.1\n", TableLineText::kLineOnly),
            "error: line 1: value is not a usable unicast IP address or CIDR prefix");
}

// 100,000 distinct values in 10.0.0.0/8, each also repeated, pass; one more fails.
TEST(FirewallAliasTable, AtMostOneHundredThousandUniqueValues) {
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    // Spreads i over the last three octets, eight bits each, so distinct numbers give distinct
    // addresses and the text is already in ascending order.
    const std::string value =
        base::Sprintf("10.%d.%d.%d", int64_t{i >> 16}, int64_t{(i >> 8) & 255}, int64_t{i & 255});
    // Writing the value twice makes 200,000 entries of 100,000 unique ones, which shows that the
    // limit counts what is left after repeats are removed.
    text += value + "," + value + "\n";
  }
  auto full = ParseFirewallAliasPrefixTable(text);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->size(), 100000U);
  const std::vector<std::string> texts = std::move(*full).Texts();
  EXPECT_EQ(texts.front(), "10.0.0.0/32");
  // The last i is 99999, which is 1 * 65536 + 134 * 256 + 159, hence 10.1.134.159.
  EXPECT_EQ(texts.back(), "10.1.134.159/32");
  text += "192.0.2.1\n";
  EXPECT_EQ(Parsed(text), "error: source exceeds 100000 unique IP/CIDR entries");
}

// Tables take a one-pass path for the usual line; what it yields must be what the list
// grammar yields, line numbers included, on lines of every shape.
TEST(FirewallAliasTable, AgreesWithTheListGrammar) {
  // Rebuilds the expected string from the list walker, which supplies the values with their line
  // numbers.
  auto reference = [](std::string_view text) {
    std::vector<std::string> values;
    std::vector<std::string> problems;
    size_t entries = 0;
    reputation::ForEachListEntry(text, [&](std::string_view value, int line) {
      // Counted before the value is judged, so a table holding only invalid values reports those
      // lines instead of claiming to have no entries.
      ++entries;
      if (CanonicalAddressPrefixValue(value)) {
        values.emplace_back(value);
      } else if (problems.size() < 3) {
        problems.push_back(base::Sprintf(
            "line %d: %q is not a usable unicast IP address or CIDR prefix", int64_t{line}, value));
      }
    });
    if (entries == 0) return std::string("error: no IP addresses or CIDR prefixes found");
    if (problems.empty()) {
      std::string out;
      for (const auto& v : CanonicalAddressValues(values)) out += (out.empty() ? "" : " ") + v;
      return out;
    }
    if (problems.size() == 3) problems.emplace_back("additional invalid entries omitted");
    std::string out = "error: ";
    for (size_t i = 0; i < problems.size(); ++i) out += (i == 0 ? "" : "; ") + problems[i];
    return out;
  };
  const std::vector<std::string> pieces = {
      "192.0.2.1",   "10.1.2.0/24",
      "2001:db8::7", " ",
      "\t",          "\r",
      "\v",          "\n",
      "\n",          "\n",
      "#",           "# note",
      ",",           "x",
      "\xc2\xa0",    "\xe3\x80\x80",
      "\xff",        "127.0.0.1",
      "1.2.3.4/33",  "0",
      "7",           "/8",
      "/",           ".5",
      "01.2.3.4",    "198.51.100.0/0",
  };
  std::mt19937 random(7);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // Between 0 and 11 pieces; zero gives the empty text, whose answer is the error for no
    // entries.
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    // PrintToString escapes control bytes, which would otherwise be unreadable in a failure
    // message.
    EXPECT_EQ(Parsed(text), reference(text)) << ::testing::PrintToString(text);
  }
}

// The radix order over keys that differ in any of their bits equals the canonical order.
TEST(FirewallObjectForms, ScrambledValuesSortCanonically) {
  std::vector<std::string> texts;
  std::mt19937 random(11);
  for (int i = 0; i < 5000; ++i) {
    const auto a = static_cast<int64_t>(random());
    const auto bits = static_cast<int64_t>(8 + random() % 25);
    texts.push_back(base::Sprintf("%d.%d.%d.%d/%d", 1 + (a >> 24) % 200, (a >> 16) & 255,
                                  (a >> 8) & 255, a & 255, bits));
    // Every seventh value is repeated, so removing duplicates is tested along with the order.
    if (i % 7 == 0) texts.push_back(texts.back());
  }
  texts.push_back("2001:db8::1");
  texts.push_back("::ffff:192.0.2.1");
  std::vector<CanonicalPrefix> want;
  for (const std::string& text : texts) {
    // The random values can still fall in loopback or link-local space; those are skipped here,
    // just as CanonicalAddressValues must drop them.
    if (auto prefix = CanonicalAddressPrefixValue(text)) want.push_back(*prefix);
  }
  std::ranges::sort(want);
  // std::unique removes only neighbouring equals, so the sort has to come first.
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::vector<std::string> want_texts;
  for (const CanonicalPrefix& prefix : want) want_texts.push_back(prefix.String());
  EXPECT_EQ(CanonicalAddressValues(texts), want_texts);
  // Keys that share all but their lowest bits.
  EXPECT_EQ(CanonicalAddressValues({"10.0.0.3", "10.0.0.1", "10.0.0.2", "10.0.0.1"}),
            (std::vector<std::string>{"10.0.0.1/32", "10.0.0.2/32", "10.0.0.3/32"}));
}

TEST(FirewallAliasTable, LocalFilesQuoteOnlyWhatOthersMayRead) {
  testing::TempDir dir;
  const std::string text = "192.0.2.1\nsecret-line\n";
  const std::string shared = dir.File("shared.txt");
  const std::string private_file = dir.File("private.txt");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // file is read.
  std::ofstream(shared) << text;
  std::ofstream(private_file) << text;
  // Sets the modes explicitly, as the umask would otherwise decide them. Only the read bit for
  // others matters to the quoting: 0644 has it, 0600 does not.
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(private_file.c_str(), 0600), 0);
  const RemoteFeedGuard guard;
  const base::Context ctx = base::Context::Background();

  // The spaces around the path must be trimmed, or the file would not be found.
  auto quoted = ReadFirewallAliasPrefixSource(ctx, "", " " + shared + " ", guard);
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().Text(),
            R"(line 2: "secret-line" is not a usable unicast IP address or CIDR prefix)");
  auto unquoted = ReadFirewallAliasPrefixSource(ctx, "", private_file, guard);
  ASSERT_FALSE(unquoted);
  EXPECT_EQ(unquoted.error().Text(),
            "line 2: value is not a usable unicast IP address or CIDR prefix");

  // Rewriting truncates the file but keeps its mode, so this shows that a private file with valid
  // content is still read.
  std::ofstream(private_file) << "192.0.2.0/24\n";
  auto read = ReadFirewallAliasPrefixSource(ctx, "", private_file, guard);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(Texts(std::move(*read)), "192.0.2.0/24");

  // Blank texts count as unset, for the URL and the path alike.
  auto neither = ReadFirewallAliasPrefixSource(ctx, " ", "  ", guard);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().Text(), "source must set url or path");
  auto missing = ReadFirewallAliasPrefixSource(ctx, "", dir.File("none.txt"), guard);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("none.txt"), std::string::npos) << missing.error().Text();
  // A download refused by the feed guard's address rule, before any connection.
  auto refused = ReadFirewallAliasPrefixSource(ctx, "http://127.0.0.1/table.txt", "", guard);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrFeedHostNotPublic)) << refused.error().Text();
}

TEST(FirewallAliasTable, TTLsRoundHalvesAwayFromZero) {
  // The half-second boundary from both sides: 59.5 s becomes 60 and 59.499 s becomes 59. A TTL
  // under half a second rounds to 0.
  EXPECT_EQ(RoundedTTLSeconds(milliseconds(59500)), 60);
  EXPECT_EQ(RoundedTTLSeconds(milliseconds(59499)), 59);
  EXPECT_EQ(RoundedTTLSeconds(std::chrono::seconds(300)), 300);
  EXPECT_EQ(RoundedTTLSeconds(milliseconds(400)), 0);
}

}  // namespace
}  // namespace corvane::service
