/*
 * Fixes the text rules behind an envelope: how free text becomes a family, an id, an envelope id
 * or a summary, which label keys are blocked or safe, and how secrets leave a text before it is
 * cut to length. The first two tests run tables through the normalisers and the key checks. The
 * last two feed SanitizeEnvelopeText, whose result depends on the labels passed beside the text as
 * well as on the text itself.
 */
#include "security/envelope/text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::envelope {
namespace {

TEST(TextForms, FamilyIDAndEnvelopeID) {
  struct Case {
    std::string in, family, id, envelope_id;
  } cases[] = {
      {"Dns Query/Blocked", "dns_query_blocked", "dns-query-blocked", "dns-query-blocked"},
      {"firewall.flow.blocked", "firewall.flow.blocked", "firewall-flow-blocked",
       "firewall-flow-blocked"},
      {"WAN 1/eth0", "wan_1_eth0", "wan-1-eth0", "wan-1-eth0"},
      {" ._Custom Thing_. ", "custom_thing", "custom-thing", "custom-thing"},
      {"!!!", "", "", ""},
      {"   ", "", "", ""},
      {"a--b", "a_b", "a-b", "a--b"},
      {"secenv-event-", "secenv_event", "secenv-event", "secenv-event"},
      {"secenv-event-Evt 42", "secenv_event_evt_42", "secenv-event-evt-42", "secenv-event-evt-42"},
      {"-x-", "x", "x", "x"},
      {"r\u00e9seau.Z\u00fcrich", "r_seau.z_rich", "r-seau-z-rich", "r-seau-z-rich"},
      {"a . b", "a_._b", "a-b", "a-b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // The forms part ways on dots and on runs: a family keeps the dots of "firewall.flow.blocked"
    // where both ids turn them into dashes, and "a--b" shrinks to "a-b" as an id but stays whole
    // as an envelope id.
    EXPECT_EQ(NormalizeFamily(c.in), c.family);
    EXPECT_EQ(NormalizeID(c.in), c.id);
    EXPECT_EQ(NormalizeEnvelopeID(c.in), c.envelope_id);
  }
  EXPECT_EQ(NormalizeSummary("  one \t two\u00a0three\n"), "one two three");
}

TEST(TextForms, LabelKeys) {
  struct Case {
    std::string key;
    bool blocked, safe;
  } cases[] = {
      {"token", true, false},
      {"Session Token", true, false},
      {"api_key", true, false},
      {"Api-Key", true, false},
      {"apikey", true, false},
      {"passwd", true, false},
      {"db_password", true, false},
      {"private-key", true, false},
      {"raw_payload", true, false},
      {"terminal", true, false},
      {"command output", true, false},
      {"cookie", true, false},
      {"credentials", true, false},
      {"raw_line", false, false},
      {"Client IP", false, true},
      {"", false, false},
      {"  ", false, false},
      {"source", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(TrainingBlockedKey(c.key), c.blocked);
    // Blocked and safe are not opposites: "raw_line" and the empty key are neither. The blocked
    // check gets the key as written, so it has to cope with "Api-Key" and "Session Token" itself,
    // while the safe check gets the normalised form.
    EXPECT_EQ(SafeLabelKey(NormalizeFamily(c.key)), c.safe);
  }
}

TEST(SanitizeEnvelopeText, RedactsBlockedValuesAndAssignments) {
  const std::map<std::string, std::string> labels = {
      {"token", "  abc  "},       // collapsed before it is looked for
      {"secret", "abcdef"},       // longer, so replaced first
      {"password", "   "},        // blank: nothing to replace
      {"note", "abc is public"},  // not a blocked key
  };
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"longest first", "x abcdef y abc z", "x [redacted] y [redacted] z"},
      {"not blocked", "is public", "is public"},
      {"assignment", "login password: hunter2, ok", "login password=[redacted], ok"},
      {"assignment key as written", "PassWord=x;API-KEY = y",
       "PassWord=[redacted];API-KEY=[redacted]"},
      {"word inside a word", "mytoken=x", "mytoken=x"},
      {"blank", " \n ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // "abcdef" contains "abc", so replacing the shorter value first would leave "[redacted]def" in
    // the text.
    EXPECT_EQ(SanitizeEnvelopeText(c.in, labels), c.want);
  }
  EXPECT_TRUE(ContainsSecretAssignment("token = abc"));
  EXPECT_FALSE(ContainsSecretAssignment("token abc"));
}

TEST(SanitizeEnvelopeText, CutsWholeCharactersAt256Bytes) {
  EXPECT_EQ(SanitizeEnvelopeText(std::string(300, 'a'), {}), std::string(256, 'a'));
  // A two-byte character that would straddle the limit is left out entirely.
  EXPECT_EQ(SanitizeEnvelopeText(std::string(255, 'a') + "\u00e9", {}), std::string(255, 'a'));
  // Invalid bytes become U+FFFD before the cut.
  EXPECT_EQ(SanitizeEnvelopeText("a\xff"
                                 "b",
                                 {}),
            "a\ufffd"
            "b");
  // Redaction comes before the cut: a value past the limit is still redacted.
  const std::string text = std::string(250, 'a') + " s3cr3t-value";
  // The filler and the space take 251 bytes, which leaves 5 for "[reda". Cutting first would keep
  // "s3cr3", which no longer matches the label value and would stay readable.
  EXPECT_EQ(SanitizeEnvelopeText(text, {{"token", "s3cr3t-value"}}),
            (std::string(250, 'a') + " [reda"));
}

}  // namespace
}  // namespace corvane::envelope
