/*
 * Checks the cleaning of step messages and step ids by comparing whole outputs. A table covers
 * white space, keys and forms of values, and separate tests pin the length limits and the fallback
 * name.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/text.h"
#include "router/apply/result.h"

namespace corvane::apply {
namespace {

TEST(SanitizeStepMessage, FlattensAndRedacts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // A key counts only from a word boundary: "-" makes one, letters and "_" do not, so x-token is
  // redacted but x_token and mypassword stay. A colon or "=" must follow the key, which leaves
  // "tokens=" alone.
  const Case cases[] = {
      {"empty", "", ""},
      {"blank", " \t\r\n ", ""},
      {"flattened", "  a\t\tb\r\nc \u00a0 d  ", "a b c d"},
      {"control characters kept",
       "a\x01"
       "b",
       "a\x01"
       "b"},
      {"every key in mixed case",
       "PassWord=a PASSWD=b Secret=c TOKEN=d Api_Key=e apikey=f API-KEY=g Private_Key=h "
       "privatekey=i PreShared-Key=j Credential=k",
       "PassWord=[redacted] PASSWD=[redacted] Secret=[redacted] TOKEN=[redacted] "
       "Api_Key=[redacted] apikey=[redacted] API-KEY=[redacted] Private_Key=[redacted] "
       "privatekey=[redacted] PreShared-Key=[redacted] Credential=[redacted]"},
      {"colon and spaces", "login failed: password :  hunter2 for user",
       "login failed: password=[redacted] for user"},
      {"quoted values with spaces", R"(secret="a b c" then token='x y' end)",
       "secret=[redacted] then token=[redacted] end"},
      {"value on the next line", "pppd: password:\n  hunter2\nexit 1",
       "pppd: password=[redacted] exit 1"},
      {"credential against credentials", "credentials=abc credential=def",
       "credentials=[redacted] credential=[redacted]"},
      {"key preceded by a letter", "mypassword=abc x_token=def", "mypassword=abc x_token=def"},
      {"key preceded by a hyphen", "x-token=abc", "x-token=[redacted]"},
      {"key followed by letters", "tokens=abc passwords: def", "tokens=abc passwords: def"},
      {"unquoted value ends at a comma or semicolon", "token=abc,def;secret=ghi;jkl",
       "token=[redacted],def;secret=[redacted];jkl"},
      {"no separator", "password hunter2", "password hunter2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeStepMessage(c.in), c.want);
  }
}

TEST(SanitizeStepMessage, CutsAt512CodePointsAfterRedaction) {
  std::string text;
  // 300 of these and 300 "a" make 600 code points in 900 bytes. The cut keeps all 300 and 212 "a",
  // which is 812 bytes, so counting bytes would fail here.
  for (int i = 0; i < 300; ++i) text += "\u00e9";  // two bytes each
  for (int i = 0; i < 300; ++i) text += "a";
  const std::string cut = SanitizeStepMessage(text);
  EXPECT_EQ(base::CountRunes(cut), 512U);
  EXPECT_EQ(cut, base::TruncateRunes(text, 512));

  // The cut counts the redacted text: a long secret does not push the rest out.
  const std::string secret(1000, 's');
  // Cutting before redacting would lose " tail", which starts after 1006 characters.
  EXPECT_EQ(SanitizeStepMessage("token=" + secret + " tail"), "token=[redacted] tail");
}

TEST(SafeStepID, NamesEveryStep) {
  EXPECT_EQ(SafeStepID(""), "unnamed-step");
  EXPECT_EQ(SafeStepID(" \t\n"), "unnamed-step");
  EXPECT_EQ(SafeStepID(" step-001 "), "step-001");
  EXPECT_EQ(SafeStepID("step token=abc"), "step token=[redacted]");
  const std::string long_id(200, 'x');
  // 200 characters pass the message limit of 512 whole, so it is the id's own limit that cuts to
  // 128.
  EXPECT_EQ(SafeStepID(long_id), std::string(128, 'x'));
}

}  // namespace
}  // namespace corvane::apply
