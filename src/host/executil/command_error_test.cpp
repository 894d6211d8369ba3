/*
 * Checks the text and the wrapping of command errors from the bottom up: first the redaction
 * pattern, then SanitizeOutput and CommandLine on tables of inputs, then the two error builders.
 * The tables compare whole strings, so a change in spacing, key word case or punctuation fails
 * them too.
 */
#include "host/executil/command_error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/context.h"

namespace corvane::executil {
namespace {

using namespace std::chrono_literals;

// Repeats whole pieces, so a multi-byte character stays intact. 2048 copies of a two-byte
// character take 4096 bytes, which tells a cut by code points from a cut by bytes.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(piece);
  return out;
}

TEST(RedactionPattern, IsTheFixedText) {
  // Spelled with ordinary escapes where the header uses a raw string, so the two spellings check
  // each other. Changing the pattern means changing both, and the length below.
  constexpr std::string_view kWant =
      "(?i)\\b(password|passwd|secret|token|api[_-]?key|private[_-]?key|preshared[_-]?key|"
      "credential|credentials)\\b\\s*(?:[:=]|\\s)\\s*(\"[^\"]*\"|'[^']*'|[^\\s,;]+)";
  EXPECT_EQ(kRedactionPattern.size(), 150u);
  EXPECT_EQ(kRedactionPattern, kWant);
}

TEST(SanitizeOutput, FlattensAndRedacts) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // White space alone counts as a separator, so in "secret file" the word "file" is taken for the
  // value. The word boundary keeps "db_password" whole, since an underscore is a word character. A
  // key word followed by a separator and then a comma, a semicolon or the end has no value to
  // match and stays as written.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"blank only", " \t\r\n\u3000 ", ""},
      {"lines tabs and blank lines", "  Error: one\n\n\tline\ttwo  \r\n  three \n",
       "Error: one line two three"},
      {"unicode spaces collapse", "a\u00a0\u2003b\vc", "a b c"},
      {"colon keeps key case", "Password: hunter2 ok", "Password=[redacted] ok"},
      {"blanks around equals", "token = abc def", "token=[redacted] def"},
      {"double quotes", "secret=\"a b c\" rest", "secret=[redacted] rest"},
      {"single quotes", "PASSWD 'x, y; z' rest", "PASSWD=[redacted] rest"},
      {"prose", "cannot open secret file", "cannot open secret=[redacted]"},
      {"joined key words", "api-key=1 APIKEY 2 private_key:3 preshared-key=4",
       "api-key=[redacted] APIKEY=[redacted] private_key=[redacted] preshared-key=[redacted]"},
      {"plural of credential", "Credentials: abc", "Credentials=[redacted]"},
      {"longer words untouched", "passwords db_password=x mypassword=y tokens:z",
       "passwords db_password=x mypassword=y tokens:z"},
      {"value ends at comma and semicolon", "token=abc,password=def;x user=bob, secret=s next",
       "token=[redacted],password=[redacted];x user=bob, secret=[redacted] next"},
      {"separator without value", "password= , token:; secret=", "password= , token:; secret="},
      {"invalid byte inside value",
       "token=ab\xff"
       "cd tail",
       "token=[redacted] tail"},
      {"invalid byte elsewhere", "bad \xff byte", "bad \uFFFD byte"},
      {"exactly 2048 kept whole", std::string(2048, 'a'), std::string(2048, 'a')},
      {"3000 cut to 2048", std::string(3000, 'a'), std::string(2048, 'a')},
      {"cut counts code points", Repeat("\u00e9", 3000), Repeat("\u00e9", 2048)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeOutput(c.in), c.want);
  }
}

TEST(SanitizeOutput, RedactsBeforeCutting) {
  // A value that straddles the cut must not leave a prefix of the secret behind.
  std::string in = std::string(2040, 'a') + " token=0123456789";
  std::string got = SanitizeOutput(in);
  // Redaction first gives 2040 + 1 + 16 = 2057 characters, and the cut leaves 2048. The last eight
  // are the blank, "token=" and the opening bracket, so no digit of the value remains.
  ASSERT_EQ(got.size(), 2048u);
  EXPECT_EQ(got.substr(2040), " token=[");
}

TEST(CommandLine, JoinsAndRedacts) {
  struct Case {
    const char* name;
    std::string cmd;
    std::vector<std::string> args;
    std::string want;
  };
  // These cases show that argument boundaries vanish before redaction: a value is found whether it
  // follows its key word in the same argument or in the next one. A newline inside an argument
  // becomes a blank, which keeps the command line on one line.
  const std::vector<Case> cases = {
      {"no arguments", "ip", {}, "ip"},
      {"arguments", "sh", {"-c", "exit 3"}, "sh -c exit 3"},
      {"key word argument then value",
       "wg",
       {"set", "wg0", "private-key", "/run/k"},
       "wg set wg0 private-key=[redacted]"},
      {"key word joined by equals",
       "curl",
       {"--password=abc", "-v"},
       "curl --password=[redacted] -v"},
      {"argument with newline", "nft", {"-f", "a\nb"}, "nft -f a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandLine(c.cmd, c.args), c.want);
  }
}

TEST(CommandContextError, PicksVerbAndCause) {
  const base::Error exit1 = base::Error::WithCode("exit status 1", 1);
  const base::Error killed("signal: killed");
  // The three contexts cover the ways a command can end: an hour outlasts the test, a zero timeout
  // has run out without any sleeping, and the third is cancelled but has no deadline. Only the
  // second may change the verb.
  const base::Context live = base::Context::Background().WithTimeout(1h);
  const base::Context expired = base::Context::Background().WithTimeout(0ns);
  const base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  const std::vector<std::string> args = {"link", "add", "wg0"};
  // The context and the cause are held by pointer, so the locals above must outlive the table. The
  // address of the context also identifies the expired case in the loop.
  struct Case {
    const char* name;
    const base::Context* ctx;
    const base::Error* cause;
    std::string output;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no context", nullptr, &exit1, "", "ip link add wg0 failed: exit status 1"},
      {"blank output", &live, &exit1, " \n\t", "ip link add wg0 failed: exit status 1"},
      {"output flattened", &live, &exit1, "RTNETLINK answers:\n  File exists\n",
       "ip link add wg0 failed: exit status 1: RTNETLINK answers: File exists"},
      {"deadline replaces kill", &expired, &killed, "partial",
       "ip link add wg0 timed out: context deadline exceeded: partial"},
      {"cancelled keeps own cause", &cancelled, &killed, "",
       "ip link add wg0 failed: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = CommandContextError("ip", args, c.ctx, *c.cause, c.output);
    EXPECT_EQ(err.Text(), c.want);
    bool timed_out = c.ctx == &expired;
    EXPECT_EQ(Is(err, base::kDeadlineExceeded), timed_out);
    // The error wraps either the deadline or the given cause, not both. Callers that test for the
    // cause therefore do not find it after a timeout.
    EXPECT_EQ(Is(err, *c.cause), !timed_out);
  }
  // The exit code has to survive the wrapping, so that a caller can still read 1 from the finished
  // error.
  EXPECT_EQ(base::CodeOf(CommandContextError("ip", args, &live, exit1, "")), 1);
}

// With no context to consult, the verb is "failed", and empty output leaves no trailing colon
// after the cause.
TEST(CommandError, AlwaysFailed) {
  const base::Error cause("exec: \"nft\": executable file not found in $PATH");
  base::Error err = CommandError("nft", std::vector<std::string>{"-f", "-"}, cause, "");
  EXPECT_EQ(err.Text(), "nft -f - failed: exec: \"nft\": executable file not found in $PATH");
  EXPECT_TRUE(Is(err, cause));
}

}  // namespace
}  // namespace corvane::executil
