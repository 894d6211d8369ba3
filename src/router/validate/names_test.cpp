/*
 * Pins the exact error sentences and yes/no answers of the name rules. The tables for ids and host
 * names go through TextOf, which folds a Status into one string, so a single comparison covers
 * success, wording and which of several broken rules speaks first. The host name rule is also
 * compared with HostnameRuleByLabel, a plain model of the same rule, on generated names. A change
 * to an error text therefore has to be made in the tables and in that model.
 */
#include "router/validate/names.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace corvane::validate {
namespace {

// "" for success, else the bare error text.
std::string TextOf(const base::Status& status) {
  return status.has_value() ? "" : status.error().Text();
}

// `input` is a std::string because several rows build theirs at run time to land on a length
// limit. `name` goes to SCOPED_TRACE, so a failure tells which row broke.
struct TextCase {
  const char* name;
  std::string input;
  const char* want;
};

TEST(ValidateID, AppliesRulesInOrder) {
  // A row may break two rules at once to fix their order: '-' plus 64 letters is 65 bytes and also
  // starts badly, and the length message must win. In the byte escapes, a following hex digit
  // would be read as part of the escape; 't' after \xa9 is not one, so the escape ends there.
  const TextCase cases[] = {
      {"64 bytes pass", std::string(64, 'a'), ""},
      {"65 bytes", std::string(65, 'a'), "must be 64 characters or fewer"},
      {"length before first byte", "-" + std::string(64, 'a'), "must be 64 characters or fewer"},
      {"leading underscore", "_lan", "must start with an ASCII letter or digit"},
      {"leading dot", ".lan", "must start with an ASCII letter or digit"},
      {"non-ASCII first byte", "\xc3\xa9t\xc3\xa9", "must start with an ASCII letter or digit"},
      {"blank inside", "lan one", "may contain only ASCII letters, digits, '-', '_' and '.'"},
      {"non-ASCII later byte", "caf\xc3\xa9",
       "may contain only ASCII letters, digits, '-', '_' and '.'"},
      {"invalid UTF-8", "a\xff", "may contain only ASCII letters, digits, '-', '_' and '.'"},
      {"punctuation inside", "lan.v2-a_b", ""},
      {"digit first", "9lan", ""},
      {"any is an ordinary id", "any", ""},
      {"empty", "", "is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOf(ValidateID(c.input)), c.want);
  }
}

TEST(ReservedSelectorID, MatchesAnyInAnyCaseTrimmed) {
  for (std::string_view id : {"any", "ANY", "Any", "  aNy\t"}) {
    EXPECT_TRUE(ReservedSelectorID(id)) << id;
  }
  // "an y" shows that only the ends are trimmed, and "any1" and "anything" that the whole text
  // must match, not a prefix of it.
  for (std::string_view id : {"any1", "an y", "", "anything", "lan"}) {
    EXPECT_FALSE(ReservedSelectorID(id)) << id;
  }
}

// The result has count * size + (count - 1) bytes, since dots stand only between labels: Labels(3,
// 63) gives 189 + 2 = 191.
std::string Labels(int count, int size) {
  std::string name;
  for (int i = 0; i < count; ++i) {
    if (i > 0) name += '.';
    name += std::string(size, 'a');
  }
  return name;
}

TEST(ValidateHostname, AppliesRulesInOrder) {
  // 191 bytes, a dot and 61 more make 253. Appending one 'b' only lengthens the last label to 62,
  // which is still allowed, so the 254-byte row can fail on the total length alone.
  const std::string max_name = Labels(3, 63) + "." + std::string(61, 'b');  // 253 bytes
  const TextCase cases[] = {
      {"253 bytes of valid labels", max_name, ""},
      {"254 bytes", max_name + "b", "must be 253 characters or fewer"},
      {"plain", "router.example.com", ""},
      {"upper case and digit labels", "Router.123.EXAMPLE", ""},
      {"single label", "router", ""},
      {"empty", "", "must not contain empty labels"},
      {"trailing dot", "router.example.", "must not contain empty labels"},
      {"leading dot", ".router", "must not contain empty labels"},
      {"doubled dot", "a..b", "must not contain empty labels"},
      {"64-byte label", std::string(64, 'a') + ".com", "labels must be 63 characters or fewer"},
      {"63-byte label", std::string(63, 'a') + ".com", ""},
      {"leading hyphen", "-router.example", "labels must not start or end with '-'"},
      {"trailing hyphen", "router-.example", "labels must not start or end with '-'"},
      {"underscore", "my_router", "may contain only ASCII letters, digits, '-' and '.'"},
      {"non-ASCII", "r\xc3\xb6uter", "may contain only ASCII letters, digits, '-' and '.'"},
      {"first failing label decides", "a_b..c",
       "may contain only ASCII letters, digits, '-' and '.'"},
      {"blank", "router example", "may contain only ASCII letters, digits, '-' and '.'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOf(ValidateHostname(c.input)), c.want);
  }
}

// The rule as it reads: labels in order, the first broken rule of the first bad label.
std::string HostnameRuleByLabel(std::string_view name) {
  if (name.size() > 253) return "must be 253 characters or fewer";
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    // Without a further dot the count is npos, and substr takes the rest of the name. After a
    // trailing dot `start` equals name.size(), which substr accepts; it returns an empty label, so
    // "router.example." ends in the empty-label error.
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty()) return "must not contain empty labels";
    if (label.size() > 63) return "labels must be 63 characters or fewer";
    // front() and back() need a non-empty label, which the first test of the loop has ensured.
    if (label.front() == '-' || label.back() == '-') return "labels must not start or end with '-'";
    for (char c : label) {
      if (!base::IsAsciiAlnum(c) && c != '-') {
        return "may contain only ASCII letters, digits, '-' and '.'";
      }
    }
    if (dot == std::string_view::npos) return "";
    start = dot + 1;
  }
}

TEST(ValidateHostname, AgreesWithTheRuleOnGeneratedNames) {
  // Every length up to past 64 bytes, so that each position of a dot, hyphen or bad byte
  // falls on every side of a 16-byte block; mostly plain bytes, so most names pass.
  const std::string alphabet = "abcxyzABZ0189abcxyz0189-.-._ \xc3\xa9\x80";
  // The fixed seed repeats the same names on each run with one standard library, so a failure can
  // be reproduced. Another library's distributions may pick different names.
  std::mt19937 random(7);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> common(0, 3);
  int passed = 0;
  for (size_t length = 0; length <= 70; ++length) {
    for (int round = 0; round < 300; ++round) {
      std::string name;
      for (size_t i = 0; i < length; ++i) {
        // `common` draws 0 to 3, so about three bytes in four are plain letters chosen by
        // position, and the rest come from the alphabet with its dots, hyphens and bad bytes.
        name += common(random) != 0 ? static_cast<char>('a' + i % 26) : alphabet[pick(random)];
      }
      const std::string want = HostnameRuleByLabel(name);
      passed += want.empty() ? 1 : 0;
      // ASSERT ends the test at the first disagreement; with EXPECT, one wrong rule could print
      // thousands of failures from the 71 * 300 = 21300 names.
      ASSERT_EQ(TextOf(ValidateHostname(name)), want) << '"' << name << '"';
    }
  }
  EXPECT_GT(passed, 1000);  // the passing side is exercised too
}

TEST(OneOf, ComparesExactlyAndListsAllowedValues) {
  // The array goes through the span overload, the braced lists further down through the
  // initializer_list one.
  constexpr std::array<std::string_view, 3> kRoles = {"wan", "lan", "opt"};
  EXPECT_EQ(TextOf(OneOf("lan", kRoles)), "");
  EXPECT_EQ(TextOf(OneOf("", kRoles)), "is required, allowed values: wan, lan, opt");
  EXPECT_EQ(TextOf(OneOf("LAN", kRoles)), "must be one of: wan, lan, opt");
  EXPECT_EQ(TextOf(OneOf(" lan", kRoles)), "must be one of: wan, lan, opt");
  EXPECT_EQ(TextOf(OneOf("dhcp", {"static", "dhcp", "pppoe", "none"})), "");
  EXPECT_EQ(TextOf(OneOf("x", {"static", "dhcp", "pppoe", "none"})),
            "must be one of: static, dhcp, pppoe, none");
}

TEST(NonEmptyStrings, TrimsAndDropsBlanksKeepingOrderAndDuplicates) {
  // " a" and "a" are equal once trimmed, yet both stay, which shows that duplicates are judged by
  // nobody here.
  const std::vector<std::string> list = {" a", "", "  ", "b", "a"};
  EXPECT_EQ(NonEmptyStrings(list), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_TRUE(NonEmptyStrings({}).empty());
}

TEST(DomainCoversName, MatchesDomainAndNamesBelowIt) {
  struct Case {
    const char* name;
    const char* domain;
    bool want;
  };
  // "badexample.com" ends with the text "example.com" but not at a label boundary, so a bare
  // suffix test would wrongly accept it. The empty domain needs rows of its own, since every text
  // ends with the empty one. " . " becomes empty only when blanks are trimmed before dots.
  const Case cases[] = {
      {"example.com", "example.com", true},
      {"www.example.com", "example.com", true},
      {" WWW.Example.COM. ", "..example.com", true},
      {"a.b.example.com", "b.example.com", true},
      {"badexample.com", "example.com", false},
      {"example.com", "www.example.com", false},
      {"com", "example.com", false},
      {"", "", true},
      {" . ", "", true},
      {"example.com", "", false},
      {"example.com", " . ", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DomainCoversName(c.name, c.domain), c.want)
        << "name=" << c.name << " domain=" << c.domain;
  }
}

}  // namespace
}  // namespace corvane::validate
