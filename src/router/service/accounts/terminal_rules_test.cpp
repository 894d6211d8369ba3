/*
 * Checks the terminal rules without starting a shell: the byte counts, the comparison of names,
 * and the status for a missing, disabled, misconfigured and working manager. The managers are
 * built directly from a switch and a policy, so no service or store is needed.
 */
#include <gtest/gtest.h>

#include "router/service/accounts/terminal.h"

namespace corvane::service {
namespace {

TEST(CountTerminalInput, CountsBytesNewlinesAndControlBytes) {
  // Five characters and the line feed make 6 bytes; the line feed counts as a newline and not as a
  // control byte.
  EXPECT_EQ(CountTerminalInput("ls -l\n"), (TerminalInputCounts{6, 1, 0}));
  EXPECT_EQ(CountTerminalInput("\x03"), (TerminalInputCounts{1, 0, 1}));
  EXPECT_EQ(CountTerminalInput("\t\r"), (TerminalInputCounts{2, 0, 0}));
  // Of the six bytes only 0x7F and 0x1B are control bytes; "[", "A" and the two bytes of a UTF-8
  // letter are not.
  EXPECT_EQ(CountTerminalInput("\x7f\x1b[A\xc3\xa9"), (TerminalInputCounts{6, 0, 2}));
  EXPECT_EQ(CountTerminalInput(""), (TerminalInputCounts{0, 0, 0}));
}

TEST(TerminalOwnedByActor, MatchesTrimmedNamesIgnoringCase) {
  EXPECT_TRUE(TerminalOwnedByActor(" Alice ", "alice"));
  EXPECT_FALSE(TerminalOwnedByActor("alice", "bob"));
  // Two blank names are equal after trimming, yet must not count as an owner.
  EXPECT_FALSE(TerminalOwnedByActor(" ", " "));
  EXPECT_FALSE(TerminalOwnedByActor("", "alice"));
}

TEST(HostTerminalStatusOf, DescribesEachState) {
  const TerminalStatus none = HostTerminalStatusOf(nullptr);
  EXPECT_EQ(none, (TerminalStatus{.enabled = false,
                                  .supported = true,
                                  .running_sessions = 0,
                                  .max_running_sessions = 4,
                                  .idle_timeout_seconds = 1800,
                                  .max_lifetime_seconds = 7200,
                                  .allowed_cwds = {"/"},
                                  .policy_error = "",
                                  .message = "host terminal is disabled"}));

  auto off = terminal::NewManagerWithPolicy(false, "", terminal::DefaultPolicy());
  const TerminalStatus disabled = HostTerminalStatusOf(off.get());
  EXPECT_FALSE(disabled.enabled);
  EXPECT_EQ(disabled.message, "host terminal is disabled");

  terminal::Policy bad = terminal::DefaultPolicy();
  bad.idle_timeout = std::chrono::seconds(-1);
  auto broken = terminal::NewManagerWithPolicy(true, "", bad);
  const TerminalStatus invalid = HostTerminalStatusOf(broken.get());
  EXPECT_TRUE(invalid.enabled);
  EXPECT_EQ(invalid.message, "host terminal policy is invalid");
  EXPECT_EQ(invalid.policy_error, "terminal idle timeout must be zero or greater");
  // The refused policy does not show in the status: the idle timeout reads 1800, not -1.
  EXPECT_EQ(invalid.max_running_sessions, 4);
  EXPECT_EQ(invalid.idle_timeout_seconds, 1800);
  EXPECT_EQ(invalid.max_lifetime_seconds, 7200);
  // Empty rather than "/", so the manager's policy holds a list here, one without entries.
  EXPECT_TRUE(invalid.allowed_cwds.empty());

  auto on = terminal::NewManagerWithPolicy(true, "", terminal::DefaultPolicy());
  const TerminalStatus fine = HostTerminalStatusOf(on.get());
  EXPECT_TRUE(fine.enabled);
  EXPECT_EQ(fine.message, "");
  EXPECT_EQ(fine.allowed_cwds, std::vector<std::string>{"/"});
}

}  // namespace
}  // namespace corvane::service
