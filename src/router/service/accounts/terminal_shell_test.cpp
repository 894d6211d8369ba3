// The terminal operations on real pseudo-terminals with the machine's shell.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "router/service/accounts/accounts.h"
#include "router/service/accounts/accounts_fixture_test.h"
#include "router/service/errors.h"
#include "testing/temp_dir.h"

namespace corvane::service {
namespace {

// The shell gets an empty home, so that no ~/.bashrc can stall it.
class TerminalTest : public AccountsTest {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, which may invalidate the pointer from getenv. Without
    // HOME the optional stays empty, and TearDown relies on that.
    if (const char* current = std::getenv("HOME")) saved_home_ = current;
    setenv("HOME", home_.path().c_str(), 1);
    ServiceRuntime runtime;
    runtime.host_terminal_enabled = true;
    runtime.host_terminal_policy = terminal::DefaultPolicy();
    // Opened after HOME is changed, so that the service and its shells see the empty home.
    Open(std::move(runtime));
  }
  void TearDown() override {
    // The service goes first, while the temporary home still exists; home_ is destroyed only with
    // the fixture, after this method.
    service.reset();  // stops every shell
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      // Removes the variable instead of setting it to "", which would be a different environment
      // for later tests.
      unsetenv("HOME");
    }
  }

  // Polls the owner's output until it holds `text` or 30 s pass.
  bool WaitForOutput(const std::string& id, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // Asks from position 0 each time and joins the chunks, so a text that was split between two
      // chunks or two polls is still found.
      auto out = service->accounts().TerminalOutput(ctx, id, 0, "alice");
      // A failed read ends the wait at once instead of using up the 30 seconds.
      if (!out) return false;
      std::string all;
      for (const auto& chunk : out->chunks) all += chunk.data;
      if (all.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  testing::TempDir home_;
  std::optional<std::string> saved_home_;
};

TEST_F(TerminalTest, OnlyTheOwnerReachesTheSession) {
  // The request names another owner on purpose; the session must belong to the actor "Alice" all
  // the same.
  const TerminalSessionAnswer started = service->accounts().StartTerminal(
      ctx, {.cwd = "/", .rows = 30, .columns = 100, .owner = "mallory"}, "Alice");
  ASSERT_FALSE(started.error.has_value()) << started.error->Text();
  ASSERT_TRUE(started.session.has_value());
  const std::string id = started.session->id;
  EXPECT_EQ(started.session->owner, "Alice");
  EXPECT_EQ(service->accounts().HostTerminalStatus().running_sessions, 1);

  // The typed line holds "6*7" but not "42", so finding "42" in the output shows that the shell
  // ran the command and did not merely echo it.
  ASSERT_TRUE(service->accounts().WriteTerminal(ctx, id, "echo $((6*7))\n", "alice").has_value());
  EXPECT_TRUE(WaitForOutput(id, "42"));
  // The third spelling of the name still passes the ownership check. The size is deliberately too
  // small: 5 rows and 10 columns come out as 24 and 80 below.
  ASSERT_TRUE(
      service->accounts().ResizeTerminal(ctx, id, {.rows = 5, .columns = 10}, "ALICE").has_value());
  // Asks the manager directly, past the ownership check, to see the size it really applied.
  auto info = service->accounts().HostTerminal().Info(ctx, id);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->rows, 24) << "the manager's own bounds";
  EXPECT_EQ(info->columns, 80);

  // Another user, administrators included, finds no such session.
  EXPECT_TRUE(base::Is(service->accounts().WriteTerminal(ctx, id, "id\n", "mallory").error(),
                       terminal::kSessionNotFound));
  EXPECT_TRUE(base::Is(service->accounts().TerminalOutput(ctx, id, 0, "mallory").error(),
                       terminal::kSessionNotFound));
  EXPECT_TRUE(base::Is(
      service->accounts().ResizeTerminal(ctx, id, {.rows = 40, .columns = 120}, "root").error(),
      terminal::kSessionNotFound));
  const TerminalSessionAnswer foreign = service->accounts().StopTerminal(ctx, id, "root");
  EXPECT_FALSE(foreign.session.has_value());
  EXPECT_TRUE(base::Is(*foreign.error, terminal::kSessionNotFound));
  // An id that does not exist gives the owner the same error that strangers got for a real one.
  EXPECT_TRUE(base::Is(service->accounts().WriteTerminal(ctx, "no-such-id", "x", "alice").error(),
                       terminal::kSessionNotFound));

  const TerminalSessionAnswer stopped = service->accounts().StopTerminal(ctx, id, "alice");
  ASSERT_FALSE(stopped.error.has_value()) << stopped.error->Text();
  EXPECT_EQ(stopped.session->id, id);

  // The exact list also proves that the refused calls of "mallory" and "root" left no rows. Each
  // row carries the actor as spelled in that call, while the owner stays "Alice". The input is 14
  // bytes: 13 characters and the line feed. The resize row shows the requested 5x10, not the
  // applied 24x80.
  const std::vector<std::string> want = {
      "Alice|terminal.session.start|started host terminal session " + id + " for Alice using " +
          started.session->shell + " at 30x100",
      "alice|terminal.session.input|wrote 14 byte(s), 1 newline(s), 0 control byte(s) to host "
      "terminal session " +
          id,
      "ALICE|terminal.session.resize|resized host terminal session " + id + " to 5x10",
      "alice|terminal.session.stop|stopped host terminal session " + id +
          " for Alice: requested by operator"};
  EXPECT_EQ(Audits(), want);
}

TEST_F(TerminalTest, StopsEverySessionOfAnOwner) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(service->accounts().StartTerminal(ctx, {}, "alice").error.has_value());
  }
  // The session of "bob" must survive the stop below, so the count there is 2 and not 3.
  ASSERT_FALSE(service->accounts().StartTerminal(ctx, {}, "bob").error.has_value());
  const TerminalStopCount none =
      service->accounts().StopTerminalSessionsForActor(ctx, "carol", "root", "");
  EXPECT_EQ(none.stopped, 0);
  // Exercises each fallback at once: the owner matches despite blanks and case, the blank actor
  // becomes "system", and the empty reason becomes the default text. The audit row trims the owner
  // but keeps its capitals.
  const TerminalStopCount stopped =
      service->accounts().StopTerminalSessionsForActor(ctx, " ALICE ", " ", "");
  EXPECT_EQ(stopped.stopped, 2);
  EXPECT_FALSE(stopped.error.has_value());
  const std::vector<std::string> rows = Audits();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(
      rows.back(),
      "system|terminal.session.stop_owner|stopped 2 host terminal session(s) for ALICE: owner "
      "session invalidated");
  EXPECT_EQ(rows.size(), 4u) << "three starts and one stop; none for carol";
}

TEST_F(TerminalTest, SwitchedOffTerminalStartsNothingAndFindsNothing) {
  // Replaces the service from SetUp with one on default runtime settings, which leave the terminal
  // off.
  Open({});
  const TerminalStatus status = service->accounts().HostTerminalStatus();
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.message, "host terminal is disabled");
  const TerminalSessionAnswer started = service->accounts().StartTerminal(ctx, {}, "alice");
  EXPECT_TRUE(base::Is(*started.error, terminal::kDisabled));
  // Not kDisabled: the manager object exists even when switched off, so the null test passes and
  // the error comes from the lookup in RequireTerminalOwner.
  EXPECT_TRUE(base::Is(service->accounts().TerminalOutput(ctx, "any", 0, "alice").error(),
                       terminal::kSessionNotFound));
  EXPECT_TRUE(base::Is(service->accounts().WriteTerminal(ctx, "any", "x", "alice").error(),
                       terminal::kSessionNotFound));
  EXPECT_EQ(service->accounts().StopTerminalSessionsForActor(ctx, "alice", "root", "").stopped, 0);
  // Neither refused calls nor a stop that found nothing may leave an audit row.
  EXPECT_TRUE(Audits().empty());
}

}  // namespace
}  // namespace corvane::service
