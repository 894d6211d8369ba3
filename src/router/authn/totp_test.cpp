/*
 * Holds the TOTP functions to published vectors and to their rules for untidy or bad input. One
 * known secret runs through most tests, so expected codes are either fixed digits or, for
 * verification, computed with TOTPCode once the vectors have pinned it. Times are built from step
 * numbers, which keeps the clock out of the tests.
 */
#include "router/authn/totp.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::authn {
namespace {

// The ASCII key "12345678901234567890" of RFC 4226 appendix D and RFC 6238 appendix B.
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The first second of a step; step 1000 starts at Unix second 30000.
base::Time StepStart(int64_t counter) { return base::Time::FromUnix(counter * 30); }

TEST(TOTPCode, MatchesTheHOTPVectors) {
  const char* want[] = {"755224", "287082", "359152", "969429", "338314",
                        "254676", "287922", "162583", "399871", "520489"};
  for (int64_t counter = 0; counter < 10; ++counter) {
    auto got = TOTPCode(kRFCSecret, counter);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, want[counter]) << "counter " << counter;
  }
}

TEST(TOTPCode, MatchesTheTOTPVectorsInSixDigits) {
  struct Case {
    int64_t unix;
    const char* want;  // the last six of the RFC's eight digits
  };
  // Second 59 is in step 1 and so repeats the HOTP code of counter 1. The pair 1111111109 and
  // 1111111111 lies on both sides of a step boundary at 1111111110. Two of the codes start with
  // zeros, and the last time does not fit in 32 bits.
  const Case cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                        {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  for (const Case& c : cases) {
    auto got = TOTPCode(kRFCSecret, TOTPCounter(base::Time::FromUnix(c.unix)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << c.unix;
  }
}

TEST(TOTPCode, NormalisesTheSecretAndRefusesBadInput) {
  // Lower case, blanks and surplus padding must all reduce to the same key, hence the same code
  // for step 1.
  for (const char* form :
       {"gezdgnbvgy3tqojqgezdgnbvgy3tqojq", " GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ ",
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ===="}) {
    auto got = TOTPCode(form, 1);
    ASSERT_TRUE(got.has_value()) << form;
    EXPECT_EQ(*got, "287082") << form;
  }
  auto negative = TOTPCode(kRFCSecret, -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().Text(), "totp counter must be non-negative");
  // The "1" at index 8 is outside the alphabet; the length of 16 is valid, so the error comes from
  // the character.
  auto bad = TOTPCode("GEZDGNBV1Y3TQOJQ", 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "decode totp secret: illegal base32 data at input byte 8");
  // Three valid characters, so only the length check can refuse them, and it reports the position
  // just past the end.
  auto short_secret = TOTPCode("GEZ", 1);
  ASSERT_FALSE(short_secret.has_value());
  EXPECT_EQ(short_secret.error().Text(), "decode totp secret: illegal base32 data at input byte 3");
}

TEST(VerifyTOTP, AcceptsOneStepEachWayAboveTheFloor) {
  const int64_t now = 1000;
  // 17 seconds into the step, so that the result depends on rounding down to the step start.
  const base::Time at = StepStart(now).Add(std::chrono::seconds(17));
  // Dereferenced unchecked, since the secret decodes and each counter used here is positive.
  auto code = [](int64_t counter) { return *TOTPCode(kRFCSecret, counter); };
  struct Case {
    const char* name;
    std::string code;
    int64_t last;
    std::optional<int64_t> want;
  };
  // A floor of 0 lets all three steps around 1000 take part; the last three rows raise it to show
  // that a step at or below the floor is refused even with its right code.
  const Case cases[] = {
      {"current step", code(now), 0, now},
      {"previous step", code(now - 1), 0, now - 1},
      {"next step", code(now + 1), 0, now + 1},
      {"two steps back", code(now - 2), 0, std::nullopt},
      {"two steps ahead", code(now + 2), 0, std::nullopt},
      {"two groups of three", code(now).substr(0, 3) + " " + code(now).substr(3), 0, now},
      {"surrounding white space", std::string("\t") + code(now) + "\n", 0, now},
      {"five digits", code(now).substr(0, 5), 0, std::nullopt},
      {"seven digits", code(now) + "0", 0, std::nullopt},
      {"floor at the current step: current refused", code(now), now, std::nullopt},
      {"floor at the current step: next accepted", code(now + 1), now, now + 1},
      {"floor one step ahead", code(now + 1), now + 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyTOTP(kRFCSecret, c.code, at, c.last), c.want);
  }
  // The code has six characters, so it passes the length check and the refusal comes from the "!"
  // in the secret.
  EXPECT_EQ(VerifyTOTP("not base32 at all!", "123456", at, 0), std::nullopt);
}

TEST(NewTOTPSecret, Gives32Base32Characters) {
  auto a = NewTOTPSecret();
  auto b = NewTOTPSecret();
  ASSERT_TRUE(a && b);
  // Two equal draws of 160 random bits are out of the question in practice, so equality would mean
  // a broken source.
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 32u);
  for (const char c : *a) {
    EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << *a;
  }
  // The generated text must also be accepted by the decoder.
  EXPECT_TRUE(TOTPCode(*a, 0).has_value());
}

TEST(TOTPURI, EscapesLabelAndQuery) {
  EXPECT_EQ(TOTPURI(" alice ", "gezd gnbv gy3t qojq gezd gnbv gy3t qojq=="),
            "otpauth://totp/Vantel%20Router:alice?algorithm=SHA1&digits=6&issuer=Vantel+Router"
            "&period=30&secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");
  // Characters that would end or split the path are escaped in the label.
  EXPECT_EQ(TOTPURI("bob smith/ops;a,b?c", "AAAA"),
            "otpauth://totp/Vantel%20Router:bob%20smith%2Fops%3Ba%2Cb%3Fc?algorithm=SHA1&digits=6"
            "&issuer=Vantel+Router&period=30&secret=AAAA");
  // The punctuation in the kept set stays as it is, while the two bytes of the letter are escaped
  // one by one.
  EXPECT_EQ(TOTPURI("j\xc3\xb6rg-_.~$&+:=@x", "AAAA"),
            "otpauth://totp/Vantel%20Router:j%C3%B6rg-_.~$&+:=@x?algorithm=SHA1&digits=6"
            "&issuer=Vantel+Router&period=30&secret=AAAA");
}

}  // namespace
}  // namespace corvane::authn
