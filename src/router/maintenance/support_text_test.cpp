#include "router/maintenance/support_text.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::maintenance {
namespace {

TEST(RedactSupportText, MasksEachRuleAndTheirCombinations) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      // Rule 1, then rules 2 and 3 mask the scheme word too: the header name and two markers.
      {"basic header", "Authorization: Basic dXNlcjpodW50ZXIy\n",
       "Authorization: [redacted] [redacted]\n"},
      // Only the blanks around the colon go; those after the scheme word stay.
      {"basic header, any case",
       "authorization:basic   QUJD==", "authorization: [redacted]   [redacted]"},
      // The Bearer token goes like Basic credentials, not only the word after the name.
      {"bearer header", "> Authorization: Bearer vrt_9f8e7d6c.secret-part\n",
       "> Authorization: [redacted] [redacted]\n"},
      {"bearer header, tab",
       "AUTHORIZATION:\tbearer abc/def+ghi=", "AUTHORIZATION: [redacted] [redacted]"},
      // Rule 2 alone: a JSON key ending in a secret word keeps the JSON valid.
      {"json key ending in a word", R"({"access_token": "abc123", "expires_in": 3600})",
       R"({"access_token": "[redacted]", "expires_in": 3600})"},
      {"json key, bare value", R"({"client_secret":s3cr3t,"id":1})",
       R"({"client_secret":"[redacted]","id":1})"},
      {"json key, quoted word", R"({"password": "x y z"})", R"({"password": "[redacted]"})"},
      {"json key, empty value", R"({"token":""})", R"({"token":"[redacted]"})"},
      // Rules 2 and 3 together on a YAML line: the bare marker after one space.
      {"yaml password line", "  password: hunter2\n  user: bob\n",
       "  password: [redacted]\n  user: bob\n"},
      // Rule 3: the separator kept, the blanks around it dropped, one space before the marker.
      {"equals sign", "password=hunter2 next", "password= [redacted] next"},
      {"spaced equals", "db_host=x secret = abc;y", "db_host=x secret= [redacted];y"},
      {"single quotes", "PASSWD='my pass word'", "PASSWD= [redacted]"},
      {"double quotes", "api-key = \"a b\", more", "api-key= [redacted], more"},
      {"word inside a longer word stays", "tokens=5 passwordless=yes", "tokens=5 passwordless=yes"},
      {"cookie header", "Cookie: vantel_router_session=abc; theme=dark",
       "Cookie: [redacted] theme=dark"},
      // Rule 4: the option name and its separator kept.
      {"option with a blank", "corvane -auth-user admin -auth-password hunter2 -listen :80",
       "corvane -auth-user admin -auth-password [redacted] -listen :80"},
      {"long option", "wg set --preshared-key-file=/etc/k --private-key /etc/w0",
       "wg set --preshared-key-file=[redacted] --private-key [redacted]"},
      {"option after rule 3", "app --password=hunter2", "app --password= [redacted]"},
      {"option-like word without hyphen", "wg-token-file x", "wg-token-file [redacted]"},
      // Rule 5.
      {"url credentials", "curl https://feed:Zq9pw@lists.example.net/a http://h/b",
       "curl https://[redacted]@lists.example.net/a http://h/b"},
      {"url credentials, upper case", "HTTP://u:p@h", "HTTP://[redacted]@h"},
      {"url without password", "https://user@example.net/", "https://user@example.net/"},
      {"nothing secret", "ip -details link\n1: lo: <LOOPBACK,UP>\n",
       "ip -details link\n1: lo: <LOOPBACK,UP>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactSupportText(c.in), c.want);
  }
}

TEST(RedactSupportText, MasksValuesWithBytesThatAreNotUTF8AndKeepsThoseBytes) {
  const std::string in =
      "secret=ab\xff\xfe"
      "cd tail \xc3\x28\n";
  EXPECT_EQ(RedactSupportText(in), "secret= [redacted] tail \xc3\x28\n");
}

TEST(TruncateSupportBytes, CutsOnlyPastOneMebibyte) {
  std::string exact(kSupportTextLimit, 'a');
  EXPECT_FALSE(TruncateSupportBytes(exact));
  EXPECT_EQ(exact.size(), kSupportTextLimit);

  std::string over = std::string(kSupportTextLimit, 'a') + "b";
  EXPECT_TRUE(TruncateSupportBytes(over));
  EXPECT_EQ(over.size(), 1048589U);
  EXPECT_EQ(over.substr(kSupportTextLimit - 1), "a\n[truncated]\n");
}

TEST(CleanSupportArchivePath, StaysBelowTheRoot) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"host/uname.txt", "host/uname.txt"},
      {"/abs//x/./y", "abs/x/y"},
      {"../../etc/passwd", "etc/passwd"},
      {"a\\..\\..\\b", "b"},
      {"a/b/../c", "a/c"},
      {"", "entry"},
      {".", "entry"},
      {"../..", "entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanSupportArchivePath(c.in), c.want);
  }
}

}  // namespace
}  // namespace corvane::maintenance
