/*
 * Checks the text helpers in two ways: tables and single cases with the exact output expected, and
 * a sweep that damages generated texts at one position after another. The sweep pairs the
 * normalisers with the form predicates in detail, so a damaged text must be rejected by the
 * predicate and, where a normaliser is called, come out repaired. The length tests sit right at
 * the byte limits, where multi-byte characters and replaced invalid bytes decide what still fits.
 */
#include "world/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.h"
#include "world/detail/collapse.h"

namespace corvane::world {
namespace {

// A byte that is not valid UTF-8 on its own.
const std::string kInvalid = "\xff";

TEST(TextForms, ComponentIdentifierAndSubjectIdentifier) {
  struct Case {
    std::string name;
    std::string input;
    std::string component;
    std::string id;
    std::string subject_id;
  };
  // The expected columns differ by which punctuation survives. In "-- x: y --" the identifier form
  // folds ": " into one "-", giving "x-y", while the subject form keeps the colon, so the blank
  // after it is a run of its own and gives "x:-y".
  const Case cases[] = {
      {"words", "DNS Shield-Feed", "dns_shield_feed", "dns-shield-feed", "dns-shield-feed"},
      {"blanks and punctuation", "  Foo Bar!!baz ", "foo_bar_baz", "foo-bar-baz", "foo-bar-baz"},
      {"dots and underscores", "a.b_c", "a_b_c", "a.b_c", "a.b_c"},
      {"colons", "Device:AA:BB", "device_aa_bb", "device-aa-bb", "device:aa:bb"},
      {"runs at the ends", "__-x--y..", "x_y", "__-x-y..", "__-x-y.."},
      {"separators at the ends", "-- x: y --", "x_y", "x-y", "x:-y"},
      {"only separators", " -_- ", "", "_", "_"},
      {"empty", "", "", "", ""},
      {"non-Latin letters lower-cased", "Ωμέγα ΔΈΛΤΑ", "ωμέγα_δέλτα", "ωμέγα-δέλτα", "ωμέγα-δέλτα"},
      {"other scripts", "Привет 世界", "привет_世界", "привет-世界", "привет-世界"},
      {"decimal digits of other scripts", "٣٤ ५", "٣٤_५", "٣٤-५", "٣٤-५"},
      {"numbers that are not decimal digits", "x²Ⅻ", "x", "x", "x"},
      {"invalid bytes are separators", "a" + kInvalid + "b", "a_b", "a-b", "a-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeComponent(c.input), c.component);
    EXPECT_EQ(NormalizeID(c.input), c.id);
    EXPECT_EQ(NormalizeSubjectID(c.input), c.subject_id);
  }
}

// Texts already in their form are told from the others in blocks of bytes: a fault at any
// place of a text of any length, across and at the edges of the blocks, is seen.
TEST(TextForms, AFaultAnywhereInATextOfAnyLengthIsSeen) {
  // Letters with `sep` at every fourth place, never at an end.
  const auto text = [](size_t n, char sep) {
    std::string out;
    // The second condition keeps the last place a letter, so the text starts out valid: length 4
    // gives "abcd" and length 5 with "_" gives "abc_e".
    for (size_t i = 0; i < n; ++i) {
      out.push_back(i % 4 == 3 && i + 1 < n ? sep : static_cast<char>('a' + i % 26));
    }
    return out;
  };
  for (size_t n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    const std::string component = text(n, '_');
    const std::string plain = text(n, ' ');
    ASSERT_TRUE(detail::IsComponentForm(component));
    ASSERT_TRUE(detail::IsPlainText(plain));
    EXPECT_EQ(NormalizeID(text(n, '-')), text(n, '-'));
    EXPECT_TRUE(detail::IsIDForm(text(n, '-')));
    EXPECT_TRUE(detail::IsIDForm(text(n, '.')));
    EXPECT_FALSE(detail::IsIDForm("-" + text(n, '-')));
    EXPECT_FALSE(detail::IsComponentForm("_" + component));
    EXPECT_FALSE(detail::IsComponentForm(component + "_"));
    EXPECT_FALSE(detail::IsPlainText(" " + plain));
    EXPECT_FALSE(detail::IsPlainText(plain + " "));
    for (size_t k = 0; k < n; ++k) {
      SCOPED_TRACE(k);
      std::string upper = component;
      upper[k] = 'A';
      // Built by the same replacement, not by lowering, because position k may have held a
      // separator: "abc_e" with k = 3 becomes "abcAe" and must normalise to "abcae".
      std::string lowered = component;
      lowered[k] = 'a';
      EXPECT_FALSE(detail::IsComponentForm(upper));
      EXPECT_EQ(NormalizeComponent(upper), lowered);
      std::string wide = component;
      // 0xC3 opens a two-byte UTF-8 character, but an ASCII byte or the end follows it here, so it
      // is invalid on its own.
      wide[k] = '\xc3';
      EXPECT_FALSE(detail::IsComponentForm(wide));
      // The predicate is narrower than what CollapseText leaves alone: ":" and "=" are neither NUL
      // nor white space, yet a text with them is not plain. A false answer therefore does not mean
      // that collapsing would change the text.
      for (const char c : {'\x7f', '\x01', '\xe9', ':', '='}) {
        std::string odd = plain;
        odd[k] = c;
        EXPECT_FALSE(detail::IsPlainText(odd));
      }
      // Keeps the pair off both ends, so that the doubling is the only fault. The pair may still
      // touch a regular separator and form a longer run: length 5 with k = 1 gives "a___e".
      if (k > 0 && k + 2 < n) {
        // Two separators side by side, wherever they fall.
        const auto doubled = [&](std::string t, char sep) {
          t[k] = sep;
          t[k + 1] = sep;
          return t;
        };
        EXPECT_FALSE(detail::IsComponentForm(doubled(component, '_')));
        EXPECT_EQ(NormalizeComponent(doubled(component, '_')).find("__"), std::string::npos);
        EXPECT_EQ(NormalizeID(doubled(text(n, '-'), '-')).find("--"), std::string::npos);
        EXPECT_FALSE(detail::IsIDForm(doubled(text(n, '-'), '-')));
        EXPECT_FALSE(detail::IsPlainText(doubled(plain, ' ')));
        EXPECT_EQ(SanitizeText(doubled(plain, ' ')).find("  "), std::string::npos);
      }
    }
  }
}

TEST(SanitizePackagePath, KeepsAsciiPathCharactersOneByOne) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Replacement goes by character, not by byte or run: the two-byte "ä" gives one "-", and two
  // blanks give two. Trimming comes after it, so the "-" from the final "ö" goes while the one
  // before "/" stays. The NUL row passes its length because a plain literal would end at the NUL,
  // and it expects the byte to vanish without a "-".
  const Case cases[] = {
      {"internal/router/world.FactFromLogEvent", "internal/router/world.FactFromLogEvent"},
      {" \\src\\Router\\x.cpp ", "src/Router/x.cpp"},
      {"a b  c", "a-b--c"},
      {"aä/bö", "a-/b"},
      {"-/a/-", "a"},
      {std::string("a\0b", 3), "ab"},
      {"///", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(SanitizePackagePath(c.input), c.want);
  }
}

TEST(SanitizeText, CollapsesWhiteSpaceAndCutsAtACharacterBoundary) {
  EXPECT_EQ(SanitizeText("  a \t\n b\u00a0\u3000c  "), "a b c");
  // Removing the second NUL brings the blanks around it together, and they must still collapse to
  // one.
  EXPECT_EQ(SanitizeText(std::string("a\0b \0 c", 7)), "ab c");
  EXPECT_EQ(SanitizeText("a" + kInvalid + "b"), "a\uFFFDb");

  const std::string ascii(600, 'x');
  EXPECT_EQ(SanitizeText(ascii), std::string(512, 'x'));

  // A two-byte character straddling the limit is left out whole.
  const std::string straddle = std::string(511, 'x') + "é";
  // 511 + 2 bytes is 513, one over the limit; the next case, 510 + 2, fits exactly.
  EXPECT_EQ(SanitizeText(straddle), std::string(511, 'x'));
  EXPECT_EQ(SanitizeText(std::string(510, 'x') + "é"), std::string(510, 'x') + "é");

  // An invalid byte counts as its replacement's three bytes.
  EXPECT_EQ(SanitizeText(std::string(510, 'x') + "\xff"), std::string(510, 'x'));

  // A cut right after a blank leaves no blank at the end.
  EXPECT_EQ(SanitizeText(std::string(511, 'x') + " yy"), std::string(511, 'x'));

  // Sanitising twice must equal sanitising once. With two invalid bytes the text grows from 512 to
  // 516 bytes as each becomes three, so it is cut back to the 510 letters.
  for (const std::string& s : {ascii, straddle, std::string(510, 'x') + "\xff\xfe"}) {
    EXPECT_EQ(SanitizeText(SanitizeText(s)), SanitizeText(s));
  }
}

TEST(TruncateText, NeverEndsInAPartialCharacter) {
  // "h" takes one byte and "é" two, so "é" needs a limit of at least 3.
  EXPECT_EQ(TruncateText("héllo", 2), "h");
  EXPECT_EQ(TruncateText("héllo", 3), "hé");
  EXPECT_EQ(TruncateText("héllo", 0), "");
  EXPECT_EQ(TruncateText("abc", 3), "abc");
  EXPECT_EQ(TruncateText("ab" + kInvalid + "cd", 4), "ab");
  // The input is six bytes, one over the limit, so it is cut and the invalid byte is written as
  // its replacement: 2 + 3 = 5 bytes. With one letter fewer it would be within the limit and come
  // back with the raw byte.
  EXPECT_EQ(TruncateText("ab" + kInvalid + "cde", 5), "ab\uFFFD");
}

TEST(FirstNonEmpty, TrimsAndSkipsBlanks) {
  EXPECT_EQ(FirstNonEmpty({"", "  ", " b ", "c"}), "b");
  EXPECT_EQ(FirstNonEmpty({"", " "}), "");
  EXPECT_EQ(FirstNonEmpty({}), "");
}

TEST(CleanStrings, SanitisesDropsRepeatsAndSorts) {
  EXPECT_EQ(CleanStrings({" b ", "a", "b", ""}), (std::vector<std::string>{"a", "b"}));
  // "x  y" and "x y" are equal only once sanitised, so repeats have to be dropped after that step.
  // "B" sorts first because upper-case ASCII letters have lower byte values.
  EXPECT_EQ(CleanStrings({"x  y", "x y", "B"}), (std::vector<std::string>{"B", "x y"}));
  EXPECT_TRUE(CleanStrings({}).empty());
  EXPECT_TRUE(CleanStrings({" ", ""}).empty());
}

TEST(NormalizeTime, ZeroIsTheEpochAndOffsetsBecomeUTC) {
  EXPECT_EQ(base::FormatRFC3339Nano(NormalizeTime(base::Time())), "1970-01-01T00:00:00Z");
  // 10:00:00.5 UTC seen at an offset of two hours, so 12:00:00.5 on the local clock. The checks
  // below want the offset gone and the instant kept.
  const base::Time local = base::Time::FromUnix(1714557600, 500000000).In(2 * 3600);
  const base::Time utc = NormalizeTime(local);
  EXPECT_EQ(utc.OffsetSeconds(), 0);
  EXPECT_TRUE(utc.Equal(local));
  EXPECT_EQ(base::FormatRFC3339Nano(utc), "2024-05-01T10:00:00.5Z");
}

}  // namespace
}  // namespace corvane::world
