/*
 * Checks the text helpers against tables of named inputs and expected results, with weight on the
 * edges: code points next to a set, malformed UTF-8, integer limits, and cuts within long ASCII
 * runs. Each test loops over its own local Case table and puts the case name in a SCOPED_TRACE, so
 * a failure names its row. Tests share no state; the one common helper encodes a code point
 * without calling the library, so an encoding mistake there cannot hide itself.
 */
#include "base/text.h"
#include "base/valid_runes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::base {
namespace {

// UTF-8 of one code point, for building cases from code point numbers.
std::string Utf8(char32_t cp) {
  // The lead byte tells the length and each later byte carries six bits: U+3000 gives E3 80 80 and
  // U+10400 gives F0 90 90 80. Surrogates and values above U+10FFFF are not checked for, so
  // callers must pass real code points.
  std::string out;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return out;
}

TEST(IsUnicodeSpace, ExactSet) {
  struct Case {
    std::string name;
    char32_t cp;
    bool want;
  };
  // Several false rows sit right beside a true one, to catch a range that is off by one: U+0084
  // before U+0085, U+1FFF before U+2000, and U+200B after U+200A.
  std::vector<Case> cases = {
      {"tab", U'\t', true},
      {"newline", U'\n', true},
      {"vertical tab", U'\v', true},
      {"form feed", U'\f', true},
      {"carriage return", U'\r', true},
      {"space", U' ', true},
      {"NEL", 0x0085, true},
      {"NBSP", 0x00A0, true},
      {"ogham space", 0x1680, true},
      {"line separator", 0x2028, true},
      {"paragraph separator", 0x2029, true},
      {"narrow NBSP", 0x202F, true},
      {"medium math space", 0x205F, true},
      {"ideographic space", 0x3000, true},
      {"zero width space", 0x200B, false},
      {"mongolian vowel separator", 0x180E, false},
      {"word joiner", 0x2060, false},
      {"BOM", 0xFEFF, false},
      {"NUL", 0, false},
      {"file separator", 0x1C, false},
      {"unit separator", 0x1F, false},
      {"letter", U'a', false},
      {"U+1FFF", 0x1FFF, false},
      {"U+200C", 0x200C, false},
      {"U+0084", 0x0084, false},
  };
  // Adds the eleven spaces U+2000 to U+200A, which is why the table is a vector and not a const
  // array. The name ends in the decimal offset, so U+200A shows as "U+200x 10".
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) {
    cases.push_back({"U+200x " + std::to_string(cp - 0x2000), cp, true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsUnicodeSpace(c.cp), c.want);
  }
}

TEST(TrimSpace, TrimsEachListedCodePointOnly) {
  std::vector<char32_t> spaces = {U'\t', U'\n',  U'\v',  U'\f',  U'\r',  U' ',   0x85,
                                  0xA0,  0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t cp = 0x2000; cp <= 0x200A; ++cp) spaces.push_back(cp);
  for (char32_t cp : spaces) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    std::string s = Utf8(cp);
    // One space in front and two behind show that trimming repeats, while the plain space between
    // a and b must stay. The returned view points into a temporary string that lives until the
    // comparison is done.
    EXPECT_EQ(TrimSpace(s + "a b" + s + s), "a b");
    EXPECT_EQ(TrimSpace(s), "");
  }
  // Code points that look blank or print nothing but are outside the set. For U+0000 the helper
  // gives a one-byte string, and the std::string sums keep that byte where a C string would end.
  for (char32_t cp : {char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFEFF}, char32_t{0}}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    std::string s = Utf8(cp);
    EXPECT_EQ(TrimSpace(s + "a" + s), s + "a" + s);
  }
}

TEST(TrimSpace, Cases) {
  struct Case {
    std::string name, in, want;
  };
  // The malformed rows matter for trimming from the end, which has to find where the last code
  // point begins. In "\x80\xe3\x80\x80" the last three bytes are U+3000 and go, while the stray
  // first byte stays. A lone \xa0 is not a space, because U+00A0 is written C2 A0 in UTF-8.
  const Case cases[] = {
      {"empty", "", ""},
      {"only space", " \t\r\n", ""},
      {"no space", "abc", "abc"},
      {"inner kept", "  a \u3000 b  ", "a \u3000 b"},
      {"invalid byte is not space", " \xff ", "\xff"},
      {"truncated sequence kept", "\xe3\x80 ", "\xe3\x80"},
      {"NBSP as Latin-1 byte is invalid", "\xa0x\xa0", "\xa0x\xa0"},
      {"mixed", "\u00a0\u2003x\u205f\u0085", "x"},
      {"stray continuation bytes before a space", "x\x80\x80\x80\x80 ", "x\x80\x80\x80\x80"},
      {"stray continuation before U+3000", "\x80\xe3\x80\x80", "\x80"},
      {"overlong lead kept", "\xe3\xe3\x80\x80", "\xe3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(CaseMapping, ByCodePoint) {
  struct Case {
    std::string name, in, lower, upper;
  };
  // Mapping is one code point to one, so sharp s stays in upper case instead of becoming SS. The
  // byte length may still change: U+212A takes three bytes and its lower case k takes one. Case
  // does not always round-trip either, as final sigma U+03C2 goes up to U+03A3, which comes down
  // as U+03C3. Bad input gives one U+FFFD for each byte, not for each sequence: the surrogate ED
  // A0 80 gives three.
  const Case cases[] = {
      {"empty", "", "", ""},
      {"ascii", "Hello, World 42", "hello, world 42", "HELLO, WORLD 42"},
      {"latin-1", "\u00c9t\u00e9", "\u00e9t\u00e9", "\u00c9T\u00c9"},
      {"greek", "\u03a3\u03b9\u03c2", "\u03c3\u03b9\u03c2", "\u03a3\u0399\u03a3"},
      {"cyrillic", "\u041f\u0440\u0438\u0432\u0435\u0442", "\u043f\u0440\u0438\u0432\u0435\u0442",
       "\u041f\u0420\u0418\u0412\u0415\u0422"},
      {"sharp s has no simple upper", "stra\u00dfe", "stra\u00dfe", "STRA\u00dfE"},
      {"dotted capital I", "\u0130", "i", "\u0130"},
      {"dotless small i", "\u0131", "\u0131", "I"},
      {"kelvin sign", "\u212a", "k", "\u212a"},
      {"titlecase digraph", "\u01c5", "\u01c6", "\u01c4"},
      {"deseret (4 bytes)", "\U00010400", "\U00010428", "\U00010400"},
      {"CJK unchanged", "\u4e2d\u6587", "\u4e2d\u6587", "\u4e2d\u6587"},
      {"invalid byte", "A\xffz", "a\ufffdz", "A\ufffdZ"},
      {"truncated sequence", "\xc3", "\ufffd", "\ufffd"},
      {"each byte of a bad sequence", "\xe2\x82X", "\ufffd\ufffdx", "\ufffd\ufffdX"},
      {"overlong encoding", "\xc0\xaf", "\ufffd\ufffd", "\ufffd\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\ufffd\ufffd\ufffd", "\ufffd\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToLower(c.in), c.lower);
    EXPECT_EQ(ToUpper(c.in), c.upper);
  }
}

TEST(EqualFold, SimpleFolding) {
  struct Case {
    std::string name, a, b;
    bool want;
  };
  // Comparing lowered texts would not be enough: U+03C2 is already lower case and U+03A3 lowers to
  // U+03C3, yet the two must match. Nor may a difference in byte length settle the answer, as the
  // kelvin sign has three bytes and k has one.
  const Case cases[] = {
      {"empty", "", "", true},
      {"ascii", "Go", "GO", true},
      {"different", "abc", "abd", false},
      {"prefix", "abc", "ab", false},
      {"kelvin", "\u212a", "k", true},
      {"long s", "\u017f", "S", true},
      {"sigma forms", "\u03c2", "\u03a3", true},
      {"non-ascii", "\u00e9T\u00c9", "\u00c9t\u00e9", true},
      {"sharp s is not ss", "\u00df", "ss", false},
      {"capital sharp s", "\u1e9e", "\u00df", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // The swapped call puts the shorter text of the "prefix" row on either side, and the special
    // form of a letter as well.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(Ascii, IgnoresLocaleAndHighBytes) {
  // The counter is an int because a char could never reach 0x100 and the loop would not end. Where
  // char is signed, these bytes are negative after the cast, and the predicates must still refuse
  // them.
  for (int i = 0x80; i < 0x100; ++i) {
    auto c = static_cast<char>(i);
    SCOPED_TRACE(i);
    EXPECT_FALSE(IsAsciiDigit(c));
    EXPECT_FALSE(IsAsciiLetter(c));
    EXPECT_FALSE(IsAsciiAlnum(c));
    EXPECT_FALSE(IsAsciiHex(c));
    EXPECT_EQ(AsciiToLower(c), c);
  }
  struct Case {
    std::string name, in, lower;
  };
  const Case cases[] = {
      {"mixed", "AbC-09_z", "abc-09_z"},
      {"non-ascii kept", "\u00c9A", "\u00c9a"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsciiLower(c.in), c.lower);
  }
  EXPECT_TRUE(AsciiEqualFold("Content-Type", "content-TYPE"));
  // U+00C9 is C3 89 and U+00E9 is C3 A9, so the last bytes differ only in bit 0x20, just as A and
  // a do. A comparison that ignored that bit without first checking for a letter would call them
  // equal.
  EXPECT_FALSE(AsciiEqualFold("\u00c9", "\u00e9"));
  EXPECT_FALSE(AsciiEqualFold("a", "ab"));
  EXPECT_TRUE(IsAsciiHex('F'));
  EXPECT_FALSE(IsAsciiHex('g'));
}

TEST(ParseInt, Cases) {
  struct Case {
    std::string name, in;
    int64_t want;
    std::string err;  // empty when the parse succeeds
  };
  // The smallest value has a magnitude one above the largest, so a parser that reads a positive
  // int64 and then negates it fails the "min" row. Leading zeros must not count towards the range.
  // Errors quote the input as given, with sign and zeros; in the raw string of the "control
  // quoted" row, \n is a backslash and an n, so the message has to escape the line feed.
  const Case cases[] = {
      {"zero", "0", 0, ""},
      {"plain", "42", 42, ""},
      {"leading plus and zeros", "+007", 7, ""},
      {"leading zeros", "000", 0, ""},
      {"negative zero", "-0", 0, ""},
      {"negative", "-15", -15, ""},
      {"max", "9223372036854775807", INT64_MAX, ""},
      {"min", "-9223372036854775808", INT64_MIN, ""},
      {"max with zeros", "+0009223372036854775807", INT64_MAX, ""},
      {"empty", "", 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"double plus", "++1", 0, R"(strconv.ParseInt: parsing "++1": invalid syntax)"},
      {"plus minus", "+-1", 0, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {"sign only", "+", 0, R"(strconv.ParseInt: parsing "+": invalid syntax)"},
      {"leading space", " 1", 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"trailing space", "1 ", 0, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"underscore", "1_000", 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"hex", "0x10", 0, R"(strconv.ParseInt: parsing "0x10": invalid syntax)"},
      {"fraction", "1.0", 0, R"(strconv.ParseInt: parsing "1.0": invalid syntax)"},
      {"arabic-indic digit", "\u0661", 0, "strconv.ParseInt: parsing \"\u0661\": invalid syntax"},
      {"control quoted", "1\n", 0, R"(strconv.ParseInt: parsing "1\n": invalid syntax)"},
      {"overflow", "9223372036854775808", 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"negative overflow", "-9223372036854775809", 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"huge", "+99999999999999999999999", 0,
       R"(strconv.ParseInt: parsing "+99999999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseInt(c.in);
    if (c.err.empty()) {
      // ASSERT leaves the test here on failure, since reading *got without a value is undefined.
      // The streamed got.error() is evaluated only when the check fails, which is when there is an
      // error to read.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(Runes, CountAndTruncate) {
  struct Case {
    std::string name, in;
    size_t count;
    size_t n;
    std::string truncated;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: "\xfeb" would
  // be one escape, not a byte and the letter b. Two rows set the rule for bad bytes: with four
  // code points and a limit of 10 the text comes back unchanged, \xff included, but a limit of 3
  // forces a cut and the bytes kept are repaired.
  const Case cases[] = {
      {"empty", "", 0, 0, ""},
      {"ascii shorter", "abc", 3, 5, "abc"},
      {"ascii exact", "abc", 3, 3, "abc"},
      {"ascii cut", "abcdef", 6, 2, "ab"},
      {"multibyte cut", "\u00e9\u4e2d\U0001f600x", 4, 3, "\u00e9\u4e2d\U0001f600"},
      {"cut to zero", "\u00e9", 1, 0, ""},
      {"invalid counts one each",
       "a\xff\xfe"
       "b",
       4, 10,
       "a\xff\xfe"
       "b"},
      {"invalid written as U+FFFD when cut",
       "\xff\xfe"
       "bc",
       4, 3,
       "\ufffd\ufffd"
       "b"},
      {"truncated sequence counts per byte", "\xe4\xb8", 2, 1, "\ufffd"},
      {"surrogate bytes", "\xed\xa0\x80", 3, 2, "\ufffd\ufffd"},
      // Long ASCII stretches are walked eight bytes a step; the cut may fall inside one.
      {"cut inside a long ascii run", "abcdefghijklmnopqrstu\u00e9", 22, 13, "abcdefghijklm"},
      {"cut after a long run and an invalid byte",
       "abcdefghijk\xff"
       "abcdefghijk",
       23, 12, "abcdefghijk\ufffd"},
      {"long runs kept whole when not cut",
       "abcdefghijk\xff"
       "abcdefghijk\u00e9",
       24, 24,
       "abcdefghijk\xff"
       "abcdefghijk\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountRunes(c.in), c.count);
    EXPECT_EQ(TruncateRunes(c.in, c.n), c.truncated);
  }
}

TEST(Utf8, ValidityAndRepair) {
  struct Case {
    std::string name, in;
    bool valid;
    std::string repaired;
  };
  // C0 80 is a two-byte form of NUL and F4 90 80 80 would be U+110000, so both are invalid and
  // each byte is replaced on its own. The NUL row gives its length of 3 because a string built
  // from a plain literal would stop after the a.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"multibyte", "\u00e9\U0001f600", true, "\u00e9\U0001f600"},
      {"lone continuation",
       "a\x80"
       "b",
       false,
       "a\ufffd"
       "b"},
      {"truncated", "\xe4\xb8", false, "\ufffd\ufffd"},
      {"overlong", "\xc0\x80", false, "\ufffd\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false, "\ufffd\ufffd\ufffd\ufffd"},
      {"NUL is valid", std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"invalid byte after a long ascii run",
       "abcdefghijklmnopq\xff"
       "rs",
       false,
       "abcdefghijklmnopq\ufffd"
       "rs"},
      {"long runs around a valid character", "abcdefghijklmnopq\u00e9abcdefghijklmnopq", true,
       "abcdefghijklmnopq\u00e9abcdefghijklmnopq"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.in), c.valid);
    EXPECT_EQ(ToValidUtf8(c.in), c.repaired);
    // CountRunes gives a number for bad text too, so the expected value has to come from c.valid.
    // For valid text both counters must agree.
    EXPECT_EQ(CountValidRunes(c.in),
              c.valid ? std::optional<size_t>(CountRunes(c.in)) : std::nullopt);
  }
}

TEST(Split, Cases) {
  struct Case {
    std::string name, in;
    std::vector<std::string_view> want;
  };
  // The number of pieces is one more than the number of separators: ",a,,b," has four and gives
  // five pieces, three of them empty.
  const Case cases[] = {
      {"empty gives one empty piece", "", {""}},
      {"no separator", "abc", {"abc"}},
      {"two", "a,b", {"a", "b"}},
      {"empty pieces kept", ",a,,b,", {"", "a", "", "b", ""}},
      {"only separator", ",", {"", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.in, ','), c.want);
  }
}

TEST(Fields, Cases) {
  struct Case {
    std::string name, in;
    std::vector<std::string_view> want;
  };
  // Unlike Split, a run of separators counts as one and the ends give no empty pieces, so blank
  // text yields an empty list. The run between b and c mixes U+00A0 and U+2009, which have
  // different byte lengths.
  const Case cases[] = {
      {"empty", "", {}},
      {"only space", " \t\u3000 ", {}},
      {"one", "abc", {"abc"}},
      {"runs of space", "  a \t b\u00a0\u2009c  ", {"a", "b", "c"}},
      {"zero width space is not a separator", "a\u200bb c", {"a\u200bb", "c"}},
      {"invalid bytes are not space", "\xff \xa0", {"\xff", "\xa0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fields(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::base
