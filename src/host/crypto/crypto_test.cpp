/*
 * Checks the crypto helpers against literal values: base64 in both directions, a known SHA-256
 * digest, the equality rules and the length of random output. Base64 errors are compared as full
 * text, so the wording and the byte position are part of what is fixed here.
 */
#include "host/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::crypto {
namespace {

TEST(Base64, EncodesEachForm) {
  // These bytes split into the 6-bit values 62, 63, 60 and 1. The first two are the ones where the
  // alphabets differ: "+/" against "-_".
  const std::string bytes = "\xfb\xff\x01";
  EXPECT_EQ(Base64Encode(bytes, Base64Form::kStandardPadded), "+/8B");
  // Two bytes leave one "=", which shows the padded and raw forms apart.
  EXPECT_EQ(Base64Encode("ab", Base64Form::kStandardPadded), "YWI=");
  EXPECT_EQ(Base64Encode("ab", Base64Form::kStandardRaw), "YWI");
  EXPECT_EQ(Base64Encode(bytes, Base64Form::kURLRaw), "-_8B");
  EXPECT_EQ(Base64Encode("", Base64Form::kStandardRaw), "");
}

// The failing cases fix the position as well as the refusal. A foreign byte is reported where it
// stands, so "YWI=" read as raw fails at 3. An impossible length is reported at the end of the
// text, so five characters fail at 5.
TEST(Base64, DecodesStrictly) {
  struct Case {
    const char* name;
    std::string text;
    Base64Form form;
    std::string want;  // empty with want_error
    std::string want_error;
  };
  const Case cases[] = {
      {"raw", "YWI", Base64Form::kStandardRaw, "ab", ""},
      {"raw whole groups", "YWJj", Base64Form::kStandardRaw, "abc", ""},
      {"url alphabet", "-_8B", Base64Form::kURLRaw, "\xfb\xff\x01", ""},
      {"padded", "YWI=", Base64Form::kStandardPadded, "ab", ""},
      {"padding in raw", "YWI=", Base64Form::kStandardRaw, "",
       "illegal base64 data at input byte 3"},
      {"url byte in standard", "-_8B", Base64Form::kStandardRaw, "",
       "illegal base64 data at input byte 0"},
      {"white space", " YWI", Base64Form::kStandardRaw, "", "illegal base64 data at input byte 0"},
      {"impossible length", "YWJjZ", Base64Form::kStandardRaw, "",
       "illegal base64 data at input byte 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Base64Decode(c.text, c.form);
    if (c.want_error.empty()) {
      // Fatal, because the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

TEST(HexSHA256, MatchesKnownDigest) {
  // The published test vector for "abc", so a wrong algorithm or digit order would show.
  EXPECT_EQ(HexSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // One text is a prefix of the other, so only the length check can tell them apart.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

TEST(RandomBytes, GivesTheLengthAskedFor) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two draws of 32 bytes are equal by chance once in 2^256, so a match means the bytes are not
  // random.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace corvane::crypto
