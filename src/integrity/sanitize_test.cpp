/*
 * Pins the sanitiser down by examples: tables of input and wanted output for the text, truncation
 * and id helpers, then one oversized Result put through SanitizeResult as a whole. When the Result
 * test fails alone, the cause is likely a field's limit or the rule it gets, since the helpers
 * have tests of their own. RunID draws on the system's random source except where a failing one is
 * passed in. The tests share no state.
 */
#include "integrity/sanitize.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <set>
#include <string>
#include <vector>

namespace corvane::integrity {
namespace {

// The wanted texts show where a URL ends: a closing bracket or quote stays in the text, while the
// dot after q=1 goes away with the query. A URL without a host, or one that does not parse, is
// left as it stands.
TEST(SanitizeText, FlattensWhiteSpaceAndCleansLowerCaseURLs) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {" a\tb\r\nc  d ", "a b c d"},
      {"got https://user:pw@example.com/a/b?token=x#frag back",
       "got https://example.com/a/b back"},
      {"see http://example.com?q=1.", "see http://example.com/"},
      {"(http://example.com/x?y) and 'https://h.example/#f'",
       "(http://example.com/x) and 'https://h.example/'"},
      {"HTTPS://user:pw@example.com/?q stays", "HTTPS://user:pw@example.com/?q stays"},
      {"https:// no host", "https:// no host"},
      {"https://%zz/bad escape", "https://%zz/bad escape"},
      {"two https://a.example/?1 https://b.example/?2", "two https://a.example/ https://b.example/"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeText(c.in), c.want);
  }
}

TEST(SanitizeURLValue, CleansAURLOrFallsBackToTheTextRule) {
  // Port 443 stays although it is the https default, and the blanks around the URL do not keep it
  // from parsing.
  EXPECT_EQ(SanitizeURLValue(" https://u:p@example.com:443?x=1#y "), "https://example.com:443/");
  EXPECT_EQ(SanitizeURLValue("not a url\nat all"), "not a url at all");
  // Without a scheme and host the value falls to the text rule, which finds no http(s) URL here
  // and so keeps the query.
  EXPECT_EQ(SanitizeURLValue("/relative/path?x"), "/relative/path?x");
  EXPECT_EQ(SanitizeURLValue("https://example.com/" + std::string(3000, 'a')).size(), 2048u);
}

TEST(TruncateText, CutsAtCharacterBoundaries) {
  const std::string three = "\xe2\x82\xac";  // one three-byte character
  struct Case {
    std::string name;
    std::string in;
    int limit;
    std::string want;
  };
  // U+FFFD takes three bytes: a, U+FFFD and b fill the limit of 5 exactly, but after abc it would
  // make 6, so the text ends there and the d that would still fit is not taken. The literals are
  // split after \xff because the hex escape would otherwise swallow the letters that follow.
  const Case cases[] = {
      {"limit zero", "abc", 0, ""},
      {"negative limit", "abc", -1, ""},
      {"within limit unchanged, even invalid", "a\xff", 2, "a\xff"},
      {"plain cut", "abcdef", 4, "abcd"},
      {"never half a character", "ab" + three, 4, "ab"},
      {"whole character fits", "ab" + three + "c", 5, "ab" + three},
      {"invalid byte becomes U+FFFD", "a\xff" "bcdef", 5, "a\xef\xbf\xbd" "b"},
      {"U+FFFD that no longer fits", "abc\xff" "de", 5, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TruncateText(c.in, c.limit), c.want);
  }
  // 2050 bytes whose bytes 2047 to 2049 form one character: cut to 2046.
  const std::string text = std::string(2046, 'x') + three + "y";
  ASSERT_EQ(text.size(), 2050u);
  EXPECT_EQ(TruncateText(text, 2048), std::string(2046, 'x'));
}

TEST(SanitizeStringList, TakesTheFirstEntriesAndDropsEmptyOnes) {
  std::vector<std::string> list;
  for (int i = 0; i < 40; ++i) list.push_back(i % 10 == 0 ? " \n " : std::string("e") + std::to_string(i));
  // The 32 counts entries read, not entries kept: e31 is the last, and e32 does not move up to
  // fill a gap.
  const auto got = SanitizeStringList(list, 32, 2048);
  EXPECT_EQ(got.size(), 28u);  // entries 0, 10, 20 and 30 end up empty and are not replaced
  EXPECT_EQ(got.front(), "e1");
  EXPECT_EQ(got.back(), "e31");
  EXPECT_TRUE(SanitizeStringList(list, 0, 10).empty());
  EXPECT_TRUE(SanitizeStringList({}, 5, 10).empty());
  EXPECT_EQ(SanitizeStringList({"abcdef"}, 5, 3), std::vector<std::string>{"abc"});
}

TEST(SanitizeResult, BoundsEveryFieldAndKeepsTimes) {
  Result in;
  // The line break at offset 150 lies within the 256 bytes kept, so it shows that the id is cut
  // but not flattened. In the equally long summary it becomes one blank, which leaves the length
  // at 300.
  in.id = std::string(150, 'i') + "\n" + std::string(149, 'j');  // 300 bytes
  in.target = "https://u:p@example.com/path?q#f";
  in.url = "garbage \t text";
  in.host = std::string(300, 'h');
  in.interface = std::string(70, 'w');
  in.summary = std::string(150, 'i') + "\n" + std::string(149, 'j');
  in.started_at = base::Time::FromUnix(1700000000, 5);
  in.finished_at = base::Time::FromUnix(1700000001);
  in.duration_ms = 1000;
  for (int i = 0; i < 70; ++i) {
    in.checks.push_back({.id = std::string("c") + std::to_string(i),
                         .detail = "fetched https://x.example/?secret=1",
                         .duration_ms = i,
                         .addresses = std::vector<std::string>(40, "203.0.113.1"),
                         .status_code = 200,
                         .interface = std::string(70, 'w'),
                         .subject = std::string(600, 's')});
  }
  for (int i = 0; i < 40; ++i) in.evidence.push_back(std::string("ev ") + std::to_string(i));

  const Result out = SanitizeResult(in);
  EXPECT_EQ(out.id.size(), 256u);
  EXPECT_NE(out.id.find('\n'), std::string::npos);  // the id keeps its line breaks
  EXPECT_EQ(out.summary.find('\n'), std::string::npos);
  EXPECT_EQ(out.summary.size(), 300u);
  EXPECT_EQ(out.target, "https://example.com/path");
  EXPECT_EQ(out.url, "garbage text");
  EXPECT_EQ(out.host.size(), 253u);
  EXPECT_EQ(out.interface.size(), 64u);
  EXPECT_EQ(out.started_at, in.started_at);
  EXPECT_EQ(out.finished_at, in.finished_at);
  EXPECT_EQ(out.duration_ms, 1000);
  ASSERT_EQ(out.checks.size(), 64u);
  EXPECT_EQ(out.checks.back().id, "c63");
  EXPECT_EQ(out.checks[5].detail, "fetched https://x.example/");
  EXPECT_EQ(out.checks[5].addresses.size(), 32u);
  EXPECT_EQ(out.checks[5].interface.size(), 64u);
  EXPECT_EQ(out.checks[5].subject.size(), 512u);
  EXPECT_EQ(out.checks[5].duration_ms, 5);
  EXPECT_EQ(out.checks[5].status_code, 200);
  EXPECT_EQ(out.evidence.size(), 32u);
  EXPECT_EQ(in.checks.size(), 70u);  // the input is left alone
}

TEST(RunID, HoldsStartHostAndRandomPart) {
  const base::Time start = base::Time::FromUnixNanos(1765780981123456789);
  // Letters are lower-cased, each colon becomes a hyphen and the brackets leave nothing at the
  // ends. The 16 hex digits stand for 8 random bytes.
  auto id = RunID(start, "[2001:DB8::1]");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  EXPECT_TRUE(RE2::FullMatch(*id, R"(integrity-1765780981123456789-2001-db8--1-[0-9a-f]{16})"))
      << *id;

  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(RunID(start, "example.com").value());
  EXPECT_EQ(seen.size(), 50u);  // same host, same nanosecond: the random part tells them apart

  auto long_host = RunID(start, std::string(100, 'a'));
  ASSERT_TRUE(long_host.has_value());
  EXPECT_TRUE(RE2::FullMatch(*long_host, "integrity-[0-9]+-a{64}-[0-9a-f]{16}")) << *long_host;

  // The stub fails without filling the buffer; the caller must get the prefixed error and no id.
  auto failed = RunID(start, "example.com", [](std::span<uint8_t>) -> base::Status {
    return std::unexpected(base::Error("entropy exhausted"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "generate network integrity result id: entropy exhausted");
}

TEST(SafeID, KeepsLowerCaseLettersAndDigits) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Replacements are not merged: the bracket and colon before 53 give two underscores, while the
  // one for the opening bracket falls away at the edge.
  const Case cases[] = {
      {"203.0.113.5:53", "203_0_113_5_53"},
      {"[2001:db8::1]:53", "2001_db8__1__53"},
      {"Resolver.One", "resolver_one"},
      {"---", "resolver"},
      {"", "resolver"},
      {"a\xc3\xa9z", "a_z"},  // a two-byte character is one '_'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SafeID(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace corvane::integrity
