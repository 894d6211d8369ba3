/*
 * Checks the questions of a setup run against both kinds of input: a scripted stream and a
 * pseudo-terminal. The stream tests compare the answers and the exact prompt text, including what
 * happens once the input has run out. The terminal test needs two threads, because Password blocks
 * on the slave side while a helper waits for echo to go off and then types on the master side. It
 * is skipped where no pseudo-terminal can be opened.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "router/setup/script_test.h"
#include "router/setup/steps.h"

namespace corvane::setup {
namespace {

using namespace std::chrono_literals;

TEST(Prompter, AskTakesTheTrimmedLineOrTheDefault) {
  // Three lines for four questions: one padded with blanks, one empty, one without a newline. The
  // fourth question finds the input used up.
  Script s("  eth3  \n\npartial");
  Prompter p(s.options);
  EXPECT_EQ(p.Ask("Port", "eth0").value(), "eth3");
  EXPECT_EQ(p.Ask("Port", "eth0").value(), "eth0");
  EXPECT_EQ(p.Ask("Name", "").value(), "partial");  // the end of input ends the line
  EXPECT_EQ(p.Ask("Name", "x").value(), "x");       // and then gives the default
  EXPECT_EQ(s.out.str(), "Port [eth0]: Port [eth0]: Name: Name [x]: ");

  // With yes set the answers are the fallbacks, and neither the input nor the output is touched.
  Script yes("never read\n", true);
  Prompter py(yes.options);
  EXPECT_EQ(py.Ask("Port", "eth0").value(), "eth0");
  EXPECT_EQ(py.YesNo("Go?", false).value(), false);
  EXPECT_EQ(yes.out.str(), "");
}

TEST(Prompter, YesNoReadsTheUsualWordsOnly) {
  struct Case {
    std::string answer;
    bool fallback;
    std::string want;
  };
  const std::vector<Case> cases{
      {"\n", true, "yes"},
      {"\n", false, "no"},
      {"Y\n", false, "yes"},
      {"YES\n", false, "yes"},
      {"n\n", true, "no"},
      {" No \n", true, "no"},
      {"yep\n", true, "expected yes or no, got \"yep\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Script s(c.answer);
    Prompter p(s.options);
    auto got = p.YesNo("Apply?", c.fallback);
    // Puts answer and error into one string, so that a single column of the table covers both
    // outcomes.
    EXPECT_EQ(got ? (*got ? "yes" : "no") : got.error().Text(), c.want);
    // The hint carries the fallback in capitals, and the colon comes from Ask, which adds no
    // brackets for an empty fallback.
    EXPECT_EQ(s.out.str(), c.fallback ? "Apply? Y/n: " : "Apply? y/N: ");
  }
}

TEST(Prompter, PasswordFromAPipeIsTrimmedAndTheEndOfInputIsAnError) {
  // The blanks inside the first password stay, those around it go. The second ends without a
  // newline and still counts; only the third read, with no text left, is an error.
  Script s(" secret with blanks \nlast");
  Prompter p(s.options);
  EXPECT_EQ(p.Password("Password").value(), "secret with blanks");
  EXPECT_EQ(p.Password("Password").value(), "last");
  auto ended = p.Password("Password");
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), kEndOfInput));
  EXPECT_EQ(s.out.str(), "Password: Password: Password: ");
}

// A pseudo-terminal: the prompt reads from its slave side, the test types on the master.
class Terminal {
 public:
  Terminal() {
    // The slave can be opened only after grantpt and unlockpt. If a step fails, slave_ stays -1
    // and ok() is false. O_NOCTTY keeps the pair from becoming the test's controlling terminal.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }
  ~Terminal() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  [[nodiscard]] bool ok() const { return slave_ >= 0; }
  [[nodiscard]] int slave() const { return slave_; }

  // Waits until echo is off (the prompt is reading), then types `text`.
  bool TypeWhenQuiet(const std::string& text) const {
    // 500 rounds of 10ms give the prompt about 5 seconds. Typing earlier would be echoed, and the
    // switch to no echo flushes unread input.
    for (int i = 0; i < 500; ++i) {
      termios t{};
      if (::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) == 0) {
        return ::write(master_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // What the terminal showed so far.
  [[nodiscard]] std::string Shown() const {
    std::string shown;
    // Without O_NONBLOCK the last read would wait for more output instead of ending the loop. The
    // old flags are put back afterwards.
    const int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    char buf[256];
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) shown.append(buf, n);
    ::fcntl(master_, F_SETFL, flags);
    return shown;
  }
  [[nodiscard]] bool EchoOn() const {
    termios t{};
    return ::tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

TEST(Prompter, PasswordOnATerminalIsHiddenAndKeepsItsBlanks) {
  Terminal term;
  if (!term.ok()) GTEST_SKIP() << "no pseudo-terminal available";
  ASSERT_TRUE(term.EchoOn());
  std::ostringstream out;
  Options options;
  options.in_fd = term.slave();
  options.out = &out;
  Prompter p(options);

  auto typed =
      std::async(std::launch::async, [&] { return term.TypeWhenQuiet(" hidden pass \n"); });
  auto got = p.Password("Password");
  ASSERT_TRUE(typed.get());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, " hidden pass ");
  EXPECT_EQ(out.str(), "Password: \n");
  EXPECT_EQ(term.Shown().find("hidden"), std::string::npos);
  EXPECT_TRUE(term.EchoOn());  // restored

  // The end of input (Ctrl-D at the start of a line) is an error, never an empty password.
  auto ended_typed = std::async(std::launch::async, [&] { return term.TypeWhenQuiet("\x04"); });
  auto ended = p.Password("Password");
  ASSERT_TRUE(ended_typed.get());
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), kEndOfInput));
  EXPECT_TRUE(term.EchoOn());
}

}  // namespace
}  // namespace corvane::setup
