/*
 * Pins how labels and features are brought to canonical form, together with the secret rules that
 * this relies on. Tables of inputs cover parsing, redaction and key classes, while several tests
 * normalise a result a second time to show that it no longer changes. A randomised test holds the
 * redactor against a plain RE2 replace with the same pattern. The tests share no state, and the
 * random one uses a fixed seed.
 */
#include "world/features.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/time.h"
#include "world/secrets.h"

namespace corvane::world {
namespace {

// The parser tries integer, float and boolean in that order on the collapsed text. The order
// matters for "1" and "0", which are boolean words too but read as integers.
TEST(ParseFeatureValue, ReadsIntegersFloatsAndBooleansElseText) {
  struct Case {
    std::string input;
    std::optional<FeatureValue> want;
  };
  // 9223372036854775808 is one above the int64 maximum, so the integer parse fails and the float
  // parse takes it. Both 1e-400 and 1e400 are out of range for a double; the decimal order, -399
  // against 401, tells them apart, so the first becomes zero and the second stays text.
  const Case cases[] = {
      {"42", FeatureValue(int64_t{42})},
      {"-7", FeatureValue(int64_t{-7})},
      {" +12 ", FeatureValue(int64_t{12})},
      {"9223372036854775807", FeatureValue(int64_t{9223372036854775807})},
      {"9223372036854775808", FeatureValue(9223372036854775808.0)},
      {"99999999999999999999", FeatureValue(1e20)},
      {"1.50", FeatureValue(1.5)},
      {".5", FeatureValue(0.5)},
      {"5.", FeatureValue(5.0)},
      {"-2.5e3", FeatureValue(-2500.0)},
      {"1E-7", FeatureValue(1e-7)},
      {"0x1p-2", FeatureValue(0.25)},
      {"0X1.8P1", FeatureValue(3.0)},
      {"-0x10", FeatureValue(-16.0)},
      {"1e-400", FeatureValue(0.0)},
      {"-0.0", FeatureValue(0.0)},
      {"t", FeatureValue(true)},
      {"True", FeatureValue(true)},
      {"TRUE", FeatureValue(true)},
      {"F", FeatureValue(false)},
      {"false", FeatureValue(false)},
      {"tRUE", FeatureValue("tRUE")},
      {"yes", FeatureValue("yes")},
      {"NaN", FeatureValue("NaN")},
      {"Inf", FeatureValue("Inf")},
      {"-infinity", FeatureValue("-infinity")},
      {"1e400", FeatureValue("1e400")},
      {"0x1p99999", FeatureValue("0x1p99999")},
      {"1,5", FeatureValue("1,5")},
      {"1_000", FeatureValue("1_000")},
      {"0x", FeatureValue("0x")},
      {"1e", FeatureValue("1e")},
      {"12 apples", FeatureValue("12 apples")},
      {"  spaced   out  ", FeatureValue("spaced out")},
      {"token=abc123 ok", FeatureValue("token=[redacted] ok")},
      {"    ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ParseFeatureValue(c.input), c.want);
  }
}

// The first literal is split because "\02" would be a single octal escape, and the length 3 keeps
// the NUL from ending the string early.
TEST(ParseFeatureValue, TextIsNeverReadAsANumberTheNextTime) {
  // A NUL byte hides a number until the text is collapsed; a cut can leave a number.
  EXPECT_EQ(ParseFeatureValue(std::string("1\0"
                                          "2",
                                          3)),
            FeatureValue(int64_t{12}));
  // The trailing x keeps these 604 bytes from being a number. Once the cut removes "1x", only
  // zeros remain, which must come out as 0.0 at once and not as a text that turns into a number on
  // the next pass.
  const std::string long_zero = "0." + std::string(600, '0') + "1x";
  const auto v = ParseFeatureValue(long_zero);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(NormalizeFeatureValue(*v), v);
}

TEST(NormalizeFeatureValue, KeepsCanonicalTypesAndDropsWhatJSONCannotHold) {
  // The widening happens when the FeatureValue is built; normalising passes integers and booleans
  // through unchanged.
  EXPECT_EQ(NormalizeFeatureValue(FeatureValue(int8_t{-3})), FeatureValue(int64_t{-3}));
  EXPECT_EQ(NormalizeFeatureValue(FeatureValue(uint16_t{7})), FeatureValue(uint64_t{7}));
  EXPECT_EQ(NormalizeFeatureValue(FeatureValue(1.25f)), FeatureValue(1.25));
  EXPECT_EQ(NormalizeFeatureValue(FeatureValue(false)), FeatureValue(false));
  const auto zero = NormalizeFeatureValue(FeatureValue(-0.0));
  const double* zero_value = zero ? zero->Get<double>() : nullptr;
  ASSERT_NE(zero_value, nullptr);
  EXPECT_EQ(*zero_value, 0.0);
  // Since -0.0 == 0.0 holds, the comparison above cannot see the sign; only signbit shows that it
  // was removed.
  EXPECT_FALSE(std::signbit(*zero_value));
  EXPECT_EQ(NormalizeFeatureValue(FeatureValue(std::nan(""))), std::nullopt);
  EXPECT_EQ(NormalizeFeatureValue(FeatureValue(std::numeric_limits<double>::infinity())),
            std::nullopt);
  EXPECT_EQ(NormalizeFeatureValue(FeatureValue("42")), FeatureValue(int64_t{42}));
  // Entries are trimmed, the blank and the repeated "b" go, and the rest come out in order.
  EXPECT_EQ(NormalizeFeatureValue(FeatureValue(FeatureValue::List{" b ", "a", "b", ""})),
            FeatureValue(FeatureValue::List{"a", "b"}));
  // A list left with no entries is kept as an empty list, unlike a blank text, which is dropped.
  EXPECT_EQ(NormalizeFeatureValue(FeatureValue(FeatureValue::List{" "})),
            FeatureValue(FeatureValue::List{}));
  EXPECT_EQ(NormalizeFeatureValue(base::Time()), std::nullopt);
  // The offset of 7200 seconds must not reach the output: the time is converted to UTC first, and
  // the half second is written without trailing zeros.
  EXPECT_EQ(NormalizeFeatureValue(base::Time::FromUnix(1714557600, 500000000).In(7200)),
            FeatureValue("2024-05-01T10:00:00.5Z"));
}

// Keys are judged after conversion to component form, so "Session Token" is caught as
// session_token, and "!!!" is dropped because nothing of it remains.
TEST(NormalizeLabels, DropsUnsafeAndEmptyEntriesAndRedacts) {
  const LabelMap got = NormalizeLabels({
      {"Session Token", "abc"},
      {"raw-line", "x"},
      {"Command Output", "x"},
      {"db_password", "x"},
      {"api_key", "x"},
      {"passwd", "x"},
      {"payload", "x"},
      {"Empty", "   "},
      {"!!!", "no key"},
      {"Note", "login password: hunter2 done"},
      {"Client IP", " 192.0.2.1 "},
  });
  // Redaction rewrites the separator as well: "password: hunter2" becomes "password=[redacted]".
  EXPECT_EQ(got,
            (LabelMap{{"client_ip", "192.0.2.1"}, {"note", "login password=[redacted] done"}}));
}

TEST(NormalizeLabels, LastKeyInByteOrderWinsACollision) {
  // "A-B" < "a b" < "a_b" in byte order; all three have the component form "a_b".
  EXPECT_EQ(NormalizeLabels({{"A-B", "first"}, {"a b", "second"}, {"a_b", "third"}}),
            (LabelMap{{"a_b", "third"}}));
  // The blank value is skipped before it is assigned, so the later key does not wipe out the
  // earlier entry.
  EXPECT_EQ(NormalizeLabels({{"A-B", "first"}, {"a_b", " "}}), (LabelMap{{"a_b", "first"}}));
  EXPECT_EQ(NormalizeFeatures({{"X", FeatureValue(1)}, {"x", FeatureValue(2)}}),
            (FeatureMap{{"x", FeatureValue(int64_t{2})}}));
}

TEST(NormalizeLabels, RedactsBeforeCutting) {
  // The redacted text is longer than the secret; cutting first and redacting afterwards
  // would leave a value over the limit, cut again on the next pass.
  const std::string value = std::string(500, 'x') + " token=abc";
  const LabelMap once = NormalizeLabels({{"note", value}});
  const std::string& got = once.at("note");
  EXPECT_LE(got.size(), 512u);
  EXPECT_EQ(got, std::string(500, 'x') + " token=[reda");
  EXPECT_EQ(NormalizeLabels(once), once);
}

// An unsafe key drops the entry whatever its value, even a plain boolean as under "terminal".
TEST(NormalizeFeatures, DropsUnsafeKeysAndUnrepresentableValues) {
  const FeatureMap got = NormalizeFeatures({
      {"Latency MS", FeatureValue("12")},
      {"cookie", FeatureValue("x")},
      {"terminal", FeatureValue(true)},
      {"ratio", FeatureValue(std::nan(""))},
      {"blank", FeatureValue(" ")},
      {"list", FeatureValue(FeatureValue::List{})},
  });
  EXPECT_EQ(got, (FeatureMap{{"latency_ms", FeatureValue(int64_t{12})},
                             {"list", FeatureValue(FeatureValue::List{})}}));
}

// The pattern is run only around the places where a pair may stand; the result must be
// that of a replace over the whole text, on texts built to put key words, separators,
// folding letters and invalid bytes next to each other.
TEST(SecretRules, AgreeWithReplaceOverTheWholeText) {
  const RE2 pattern{std::string(kSensitiveAssignmentPattern)};
  // U+212A and U+017F fold to k and s when case is ignored, so a search for ASCII letters alone
  // would miss those key words. The byte 0xff is invalid UTF-8.
  const std::vector<std::string> pieces = {
      "password",    "PassWd",     "secret", "to\u212Aen", "token",
      "api_key",     "api-KEY",    "apikey", "privatekey", "preshared_key",
      "cookie",      "credential", "x",      "my",         "_",
      "-",           ":",          "=",      " ",          "  ",
      "\t",          "\n",         ",",      ";",          "value",
      "pas\u017Fwd", "broken",     "\xff",   "\u00e9",     "'",
      "\"",          "[redacted]"};
  // The standard fixes the output of mt19937, so a seed of 42 gives the same texts on every run.
  std::mt19937 random(42);
  int redacted = 0;
  for (int n = 0; n < 5000; ++n) {
    std::string text;
    const size_t count = 1 + random() % 24;
    for (size_t k = 0; k < count; ++k) text += pieces[random() % pieces.size()];
    std::string want = text;
    RE2::GlobalReplace(&want, pattern, R"(\1=[redacted])");
    SCOPED_TRACE(text);
    ASSERT_EQ(SanitizeSensitiveAssignments(text), want);
    // Checked apart from the replacement, because "token=[redacted]" matches the pattern although
    // replacing it changes nothing.
    ASSERT_EQ(ContainsSensitiveAssignment(text), RE2::PartialMatch(text, pattern));
    if (want != text) ++redacted;
  }
  // Guards against an empty success, where hardly any generated text holds a pair and both sides
  // agree by doing nothing.
  EXPECT_GT(redacted, 300);  // the texts do hold pairs
}

TEST(SecretRules, AssignmentsAndKeys) {
  struct Case {
    std::string input;
    std::string want;
  };
  // A key word inside a longer word, as in "mytoken", does not count, nor does a key with no value
  // after it. The value ends at a blank, comma or semicolon, which stays in place.
  const Case cases[] = {
      {"Password: hunter2", "Password=[redacted]"},
      {"user=bob passwd=x;next", "user=bob passwd=[redacted];next"},
      {"API-KEY = abc, rest", "API-KEY=[redacted], rest"},
      {"apikey:1 api_key:2 private key=3 private_key=4",
       "apikey=[redacted] api_key=[redacted] "
       "private key=3 private_key=[redacted]"},
      {"PresharedKey=abc cookie:c credential=d Secret=e",
       "PresharedKey=[redacted] "
       "cookie=[redacted] credential=[redacted] Secret=[redacted]"},
      {"mytoken=abc", "mytoken=abc"},
      {"token abc", "token abc"},
      {"token=", "token="},
      {"the password is long", "the password is long"},
      {"token=[redacted]", "token=[redacted]"},
      // The pattern is skipped only where no key word can end before a separator.
      {"lan: up, wan=down", "lan: up, wan=down"},
      {"TOKEN \t: x", "TOKEN=[redacted]"},
      {"to\u212Aen=x", "to\u212Aen=[redacted]"},
      {"pas\u017Fwd: x", "pas\u017Fwd=[redacted]"},
      {"apply: a, secret=b", "apply: a, secret=[redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(SanitizeSensitiveAssignments(c.input), c.want);
    // The extra condition covers the one input that holds a pair yet comes out unchanged, being
    // redacted already.
    EXPECT_EQ(ContainsSensitiveAssignment(c.input),
              c.want != c.input || c.input == "token=[redacted]");
  }

  for (const char* key :
       {"password", "DB Password", "passwd", "api_key", "ApiKey", "x-api-key", "api_token",
        "client_secret", "private-key", "preshared_key", "session_cookie", "credentials"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(IsSecretKey(key));
    EXPECT_TRUE(IsUnsafeLabelKey(key));
  }
  // These keys name raw content, not secrets: they are barred as labels, but IsSecretKey must not
  // claim them.
  for (const char* key : {"raw_line", "Raw Payload", "payload", "terminal", "command-output"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(IsSecretKey(key));
    EXPECT_TRUE(IsUnsafeLabelKey(key));
  }
  // Near misses: a lone part such as "api" or "key" is allowed, and so is "payloads", though
  // "payload" is not.
  for (const char* key : {"pass", "key", "payloads", "raw", "monkey", "api"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(IsUnsafeLabelKey(key));
  }
}

}  // namespace
}  // namespace corvane::world
