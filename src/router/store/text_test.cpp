/*
 * Holds the store's text helpers to exact results: how text is cleaned and cut, how blank audit
 * fields are filled in and how secret-looking pairs are masked. A last test checks that a config
 * either passes or is refused with the caller's label in front of the problems. The functions are
 * called directly, with no database behind them.
 */
#include "router/store/detail/text.h"

#include <gtest/gtest.h>

#include <string>

#include "config/default.h"

namespace corvane::store::detail {
namespace {

TEST(SanitizeStoreText, CleansAndCuts) {
  // Each é takes two bytes, so this is 400 bytes long. With a limit of 128 code points the wanted
  // text is its first 256 bytes; a cut by bytes would leave only 64 letters.
  const std::string two_byte_200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\xC3\xA9";  // é
    return s;
  }();
  // Literals are split after a hex escape because \x swallows all hex digits that follow, so
  // "\x01b" would be one character. The text with a NUL inside needs its explicit length, or the
  // string would end at the NUL.
  struct Case {
    const char* name;
    std::string in;
    int max;
    std::string want;
  } cases[] = {
      {"white space runs", "  a\tb\n\nc  ", 10, "a b c"},
      {"max zero", "abc", 0, ""},
      {"max negative", "abc", -1, ""},
      {"cut keeps trailing blank", "abc def", 4, "abc "},
      {"control characters",
       std::string("a\x01"
                   "b\x7f"
                   "c\xC2\x85"
                   "d\xC2\x9F"
                   "e",
                   11),
       20, "a b c d e"},
      {"NUL inside", std::string("a\0b", 3), 10, "a b"},
      {"invalid byte",
       "a\xFF"
       "b",
       10,
       "a\xEF\xBF\xBD"
       "b"},
      {"unicode space",
       "a\xE2\x80\x83\xE3\x80\x80"
       "b",
       10, "a b"},
      {"code points not bytes", two_byte_200, 128, two_byte_200.substr(0, 256)},
      {"only white space", " \t\r\n ", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeStoreText(c.in, c.max), c.want);
  }
}

TEST(NormalizeAuditInput, DefaultsAndLimits) {
  struct Case {
    const char* name;
    std::string actor, action, summary;
    CleanAudit want;
  } cases[] = {
      {"blank", " ", "\t", "\n", {"system", "unknown", ""}},
      {"kept", " alice ", "config.apply", "a\nb", {"alice", "config.apply", "a b"}},
      {"cut",
       std::string(130, 'a'),
       std::string(130, 'b'),
       std::string(2000, 'c'),
       {std::string(128, 'a'), std::string(128, 'b'), std::string(1024, 'c')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CleanAudit got = NormalizeAuditInput(c.actor, c.action, c.summary);
    EXPECT_EQ(got.actor, c.want.actor);
    EXPECT_EQ(got.action, c.want.action);
    EXPECT_EQ(got.summary, c.want.summary);
  }
}

TEST(RedactSecrets, ReplacesSecretLookingPairs) {
  // A masked pair is written with "=" and without blanks around it, even if it came with a colon.
  // The value ends at a blank, comma or semicolon, which stays.
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"equals", "password=hunter2 ok", "password=[redacted] ok"},
      {"colon and blanks", "Token : abc,next", "Token=[redacted],next"},
      {"compound keys", "api-key=1;private_key=2 presharedkey:3",
       "api-key=[redacted];private_key=[redacted] presharedkey=[redacted]"},
      {"word boundary", "mytoken=abc", "mytoken=abc"},
      {"no value", "secret= ", "secret= "},
      {"several", "cookie=a credential=b passwd=c",
       "cookie=[redacted] credential=[redacted] passwd=[redacted]"},
      {"plain text", "changed the LAN address", "changed the LAN address"},
      {"idempotent", "secret=[redacted]", "secret=[redacted]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactSecrets(c.in), c.want);
  }
}

TEST(NormalizeAndValidateStoredConfig, ReturnsNormalisedOrLabelledError) {
  auto ok = NormalizeAndValidateStoredConfig("stored config", config::Default());
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();

  config::Config bad = config::Default();
  // Two blank networks are meant to give more than one problem, since the test looks for the "; "
  // between them.
  bad.networks.emplace_back();
  bad.networks.emplace_back();
  auto refused = NormalizeAndValidateStoredConfig("snapshot config", bad);
  ASSERT_FALSE(refused.has_value());
  const std::string& text = refused.error().Text();
  EXPECT_TRUE(text.starts_with("snapshot config is invalid: ")) << text;
  EXPECT_NE(text.find("; "), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane::store::detail
