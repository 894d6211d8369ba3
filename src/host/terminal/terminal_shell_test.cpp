// Sessions on real pseudo-terminals with the machine's own shells.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/terminal/terminal.h"
#include "testing/background_context.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace corvane::terminal {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

using corvane::testing::kCtx;

// Fast ticks, a settable clock and a short kill delay, so time-outs need no real waiting.
// The shells get an empty home: an interactive bash runs the user's ~/.bashrc, which on a
// developer's machine can wait a long time (or for ever) on its own tools.
struct Lab {
  Lab() {
    if (const char* current = std::getenv("HOME")) saved_home = current;
    setenv("HOME", home.path().c_str(), 1);
  }
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  ~Lab() {
    if (saved_home) {
      setenv("HOME", saved_home->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  testing::TempDir home;
  std::optional<std::string> saved_home;
  testing::FakeClock clock{base::Time::FromUnix(1765780981)};
  Settings Fast() {
    return Settings{.now = [this] { return clock.Now(); },
                    .tick = [](std::chrono::nanoseconds) { return milliseconds(5); },
                    .kill_delay = milliseconds(200)};
  }
};

std::string AllOutput(Manager& m, const std::string& id) {
  auto out = m.Output(kCtx, id, 0);
  if (!out) return "";
  std::string text;
  for (const auto& c : out->chunks) text += c.data;
  return text;
}

// Polls until `pred` holds or 30 s pass (a loaded machine starts a shell slowly).
template <typename Pred>
bool Eventually(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return pred();
}

bool Exited(Manager& m, const std::string& id) {
  auto info = m.Info(kCtx, id);
  return info && !info->running;
}

TEST(TerminalSession, RunsAShellAndReportsItsExit) {
  Lab lab;
  Manager m(true, "/bin/sh", DefaultPolicy(), lab.Fast());
  auto started = m.Start(kCtx, {.cwd = "/tmp", .rows = 0, .columns = 0, .owner = " admin "});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  EXPECT_TRUE(started->id.starts_with("term-"));
  EXPECT_EQ(started->id.size(), 5u + 32u);
  EXPECT_EQ(started->owner, "admin");
  EXPECT_EQ(started->cwd, "/tmp");
  EXPECT_EQ(started->rows, 24);
  EXPECT_EQ(started->columns, 80);
  EXPECT_TRUE(started->running);
  EXPECT_TRUE(started->pty);
  EXPECT_EQ(m.RunningSessions(), 1);

  ASSERT_TRUE(m.Resize(kCtx, started->id, {.rows = 201, .columns = 23}).has_value());
  EXPECT_EQ(m.Info(kCtx, started->id)->rows, 200);
  EXPECT_EQ(m.Info(kCtx, started->id)->columns, 80);

  ASSERT_TRUE(m.Write(kCtx, started->id, "stty size; pwd; echo mark-$((6*7))\n").has_value());
  EXPECT_TRUE(Eventually([&] {
    return AllOutput(m, started->id).find("mark-42") != std::string::npos;
  })) << AllOutput(m, started->id);
  const std::string text = AllOutput(m, started->id);
  EXPECT_NE(text.find("200 80"), std::string::npos) << text;
  EXPECT_NE(text.find("/tmp"), std::string::npos) << text;

  auto out = m.Output(kCtx, started->id, 0).value();
  ASSERT_FALSE(out.chunks.empty());
  EXPECT_EQ(out.chunks.front().seq, 1);
  EXPECT_EQ(out.next_seq, out.chunks.back().seq);
  EXPECT_EQ(out.chunks.front().stream, "pty");
  EXPECT_TRUE(m.Output(kCtx, started->id, out.next_seq)->chunks.empty());

  EXPECT_EQ(m.Write(kCtx, started->id, std::string(65537, 'x')).error().Text(),
            "terminal input exceeds 65536 bytes");
  ASSERT_TRUE(m.Write(kCtx, started->id, "exit 3\n").has_value());
  EXPECT_TRUE(Eventually([&] { return Exited(m, started->id); }));
  auto info = m.Info(kCtx, started->id).value();
  EXPECT_EQ(info.exit_error, "exit status 3");
  EXPECT_TRUE(info.stop_reason.empty());
  ASSERT_TRUE(info.exited_at.has_value());
  EXPECT_TRUE(base::Is(m.Write(kCtx, started->id, "x").error(), kSessionExited));
  EXPECT_TRUE(base::Is(m.Resize(kCtx, started->id, {}).error(), kSessionExited));
  EXPECT_TRUE(m.Write(kCtx, started->id, "").has_value());  // empty input touches nothing
  EXPECT_EQ(m.RunningSessions(), 0);

  // Forgotten only strictly more than 30 minutes after the exit.
  lab.clock.Set(info.exited_at->Add(minutes(30)));
  EXPECT_TRUE(m.Info(kCtx, started->id).has_value());
  lab.clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_TRUE(base::Is(m.Info(kCtx, started->id).error(), kSessionNotFound));
}

TEST(TerminalSession, ShellSeesOnlyItsTerminalAndNoDaemonPasswordOrNotifySocket) {
  setenv("VANTEL_ROUTER_AUTH_PASSWORD", "hunter2-secret", 1);
  setenv("TERM", "dumb", 1);
  // What systemd gives the daemon alone: a shell that had it could stop the unit.
  setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  setenv("WATCHDOG_USEC", "60000000", 1);
  Lab lab;
  Manager m(true, "/bin/bash", DefaultPolicy(), lab.Fast());
  auto s = m.Start(kCtx, {.cwd = "/"});
  unsetenv("VANTEL_ROUTER_AUTH_PASSWORD");
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  ASSERT_TRUE(
      m.Write(kCtx, s->id,
              "ls /proc/$$/fd | tr '\\n' ' '; echo; env | sort | grep -E "
              "'^(TERM|COLORTERM|VANTEL|NOTIFY|WATCHDOG)' | tr '\\n' ' '; echo done-$((1+1))\n")
          .has_value());
  ASSERT_TRUE(Eventually([&] { return AllOutput(m, s->id).find("done-2") != std::string::npos; }))
      << AllOutput(m, s->id);
  const std::string text = AllOutput(m, s->id);
  // bash keeps its terminal on 0-2 and 255; nothing of ours (store, sockets, keys) leaks in.
  EXPECT_NE(text.find("0 1 2 255 \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("COLORTERM=truecolor TERM=xterm-256color VANTEL_HOST_TERMINAL=1 "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  ASSERT_TRUE(m.Write(kCtx, s->id, "exit\n").has_value());
  EXPECT_TRUE(Eventually([&] { return Exited(m, s->id); }));
  EXPECT_EQ(m.Info(kCtx, s->id)->exit_error, "");
}

TEST(TerminalSession, StopsOnRequestOwnerAndTimeouts) {
  Lab lab;
  Manager m(true, "/bin/bash", {.idle_timeout = minutes(10), .max_lifetime = minutes(60)},
            lab.Fast());

  // Interactive bash ignores SIGINT: the stop ends in SIGKILL after the kill delay.
  // Stopped once its prompt is out, when bash has set up its signal handling.
  auto a = m.Start(kCtx, {.owner = "admin"}).value();
  ASSERT_TRUE(Eventually([&] { return !AllOutput(m, a.id).empty(); }));
  ASSERT_TRUE(m.Stop(kCtx, a.id).has_value());
  ASSERT_TRUE(m.Stop(kCtx, a.id).has_value());
  EXPECT_TRUE(Eventually([&] { return Exited(m, a.id); }));
  auto info = m.Info(kCtx, a.id).value();
  EXPECT_EQ(info.stop_reason, "requested by operator");
  EXPECT_TRUE(info.exit_error.starts_with("signal: ")) << info.exit_error;  // interrupt or killed

  auto b = m.Start(kCtx, {.owner = "admin"}).value();
  auto c = m.Start(kCtx, {.owner = "someone"}).value();
  auto stopped = m.StopByOwner(kCtx, " Admin ", " ");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].id, b.id);
  EXPECT_EQ(stopped[0].stop_reason, "owner session invalidated");
  EXPECT_TRUE(Eventually([&] { return Exited(m, b.id); }));

  // Polling counts as activity; the idle limit then never comes, the lifetime does.
  for (int i = 0; i < 7; ++i) {
    lab.clock.Advance(minutes(9));
    ASSERT_TRUE(m.Output(kCtx, c.id, 0).has_value());
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(m.Info(kCtx, c.id)->running) << i;
  }
  lab.clock.Advance(minutes(0));
  EXPECT_TRUE(Eventually([&] { return Exited(m, c.id); }));
  EXPECT_EQ(m.Info(kCtx, c.id)->stop_reason, "maximum host terminal lifetime reached");

  // The shell's output counts as activity too: let its prompt arrive before time moves on.
  auto d = m.Start(kCtx, {}).value();
  ASSERT_TRUE(Eventually([&] { return !AllOutput(m, d.id).empty(); }));
  std::this_thread::sleep_for(milliseconds(300));
  lab.clock.Advance(minutes(10));
  EXPECT_TRUE(Eventually([&] { return Exited(m, d.id); }));
  EXPECT_EQ(m.Info(kCtx, d.id)->stop_reason, "host terminal idle timeout reached");
}

TEST(TerminalSession, ExactlyTheLimitStartsAndAFailedStartGivesItsSlotBack) {
  Lab lab;
  Manager m(true, "/bin/sh", {.max_running_sessions = 3}, lab.Fast());
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> starters;
  for (int i = 0; i < 8; ++i) {
    starters.emplace_back([&] {
      auto s = m.Start(kCtx, {});
      if (s) {
        ++ok;
      } else if (s.error().Text() == "host terminal already has 3 running sessions") {
        ++refused;
      }
    });
  }
  for (auto& t : starters) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(refused.load(), 5);
  EXPECT_EQ(m.RunningSessions(), 3);

  // A shell that cannot be executed does not hold a slot.
  char tmpl[] = "/tmp/corvane-shell-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string broken = dir + "/sh";
  FILE* f = fopen(broken.c_str(), "w");
  fputs(
      "\x7f"
      "ELFnot really",
      f);
  fclose(f);
  chmod(broken.c_str(), 0755);
  Manager one(true, broken, {.max_running_sessions = 1}, lab.Fast());
  auto failed = one.Start(kCtx, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Text().starts_with("start host shell pty: ")) << failed.error().Text();
  auto again = one.Start(kCtx, {});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Text().starts_with("start host shell pty: ")) << again.error().Text();
  unlink(broken.c_str());
  rmdir(dir.c_str());
}

TEST(TerminalSession, RealDefaultsStopWithinTheKillDelay) {
  Manager m(true, "/bin/bash", DefaultPolicy());
  auto s = m.Start(kCtx, {}).value();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(m.Stop(kCtx, s.id).has_value());
  EXPECT_TRUE(Eventually([&] { return Exited(m, s.id); }));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, seconds(8));
}

}  // namespace
}  // namespace corvane::terminal
