/*
 * Runs real host programs such as sh, cat, sleep and env through ProcessRunner and checks the
 * output, the exact error text, the time a run takes and which processes are left afterwards. Most
 * tests pass a Command to Run and compare what comes back. The tests about killing also need to
 * watch processes that are not their own children, so Ended reads their state from /proc and
 * AwaitLine waits for a file that such a process writes. The last test puts FakeRunner behind the
 * same Runner interface and checks which answer it picks.
 */
#include "host/executil/process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "testing/fake_runner.h"
#include "testing/temp_dir.h"
#include "testing/text_parts.h"

namespace corvane::executil {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProcessRunner, CapturesOutputAndFeedsInput) {
  struct Case {
    const char* name;
    Command cmd;
    std::string want;
  };
  // A text made from more parts than a pipe holds at once.
  std::vector<std::string> parts;
  std::string whole;
  // Each part is 28 to 32 bytes, 628,890 bytes in all. A Linux pipe holds 64 KiB by default, so
  // the input has to go in over many writes while the output of cat is read.
  for (int i = 0; i < 20000; ++i) {
    parts.push_back("address=/host" + std::to_string(i) + ".test/0.0.0.0\n");
    whole += parts.back();
  }
  // Output and error output land in one text. The limit of 9 cuts between the bytes of a line:
  // "y\n" is two bytes, so four whole lines and a single "y" remain, and the run still counts as a
  // success.
  const std::vector<Case> cases = {
      {"a text made from parts through cat",
       {.name = "cat", .input_text = testing::MadeFromParts(parts)},
       whole},
      {"a whole shared text through cat",
       {.name = "cat", .input_text = base::SharedText(std::string("server=/lan/#\n"))},
       "server=/lan/#\n"},
      {"stdout then stderr",
       {.name = "sh", .args = {"-c", "echo out; echo err >&2"}},
       "out\nerr\n"},
      {"stdin through cat",
       {.name = "cat", .input = "table inet corvane {\n}\n"},
       "table inet corvane {\n}\n"},
      {"no input reads end of file", {.name = "cat"}, ""},
      {"output cut at the limit",
       {.name = "sh", .args = {"-c", "yes | head -c 100000"}, .output_limit = 9},
       "y\ny\ny\ny\ny"},
      {"only the standard descriptors inherited",
       {.name = "sh", .args = {"-c", "ls /proc/$$/fd"}},
       "0\n1\n2\n"},
  };
  // A descriptor of ours without close-on-exec must still not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  // Without an open descriptor here, the case that lists /proc/$$/fd would pass without proving
  // anything.
  ASSERT_GE(leaked, 0);
  ProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = runner.Run(base::Context::Background(), c.cmd);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->output, c.want);
  }
  ::close(leaked);
}

TEST(ProcessRunner, ReportsFailures) {
  // `code` is the exit status the error carries; it is empty when a signal ended the program or it
  // never started.
  struct Case {
    const char* name;
    Command cmd;
    std::string want;
    std::optional<int64_t> code;
  };
  // The wanted text is the name and arguments joined by spaces, then the cause, then the output if
  // there is any. The redaction covers the command line as well as the output and stops at the
  // ";", so "exit 2" stays readable. A bare name fails in the search on PATH, while a name with a
  // "/" skips the search and fails at the start itself.
  const std::vector<Case> cases = {
      {"exit status",
       {.name = "sh", .args = {"-c", "exit 3"}},
       "sh -c exit 3 failed: exit status 3",
       3},
      {"exit status with redacted output",
       {.name = "sh", .args = {"-c", "echo password=x; exit 2"}},
       "sh -c echo password=[redacted]; exit 2 failed: exit status 2: password=[redacted]",
       2},
      {"output kept out of the error",
       {.name = "sh",
        .args = {"-c", "echo wg0 key; echo warn >&2; exit 1"},
        .split_error_output = true,
        .output_in_error = false},
       "sh -c echo wg0 key; echo warn >&2; exit 1 failed: exit status 1",
       1},
      {"signal",
       {.name = "sh", .args = {"-c", "kill -TERM $$"}},
       "sh -c kill -TERM $$ failed: signal: terminated",
       std::nullopt},
      {"missing program",
       {.name = "corvane-no-such-program"},
       "corvane-no-such-program failed: exec: \"corvane-no-such-program\": executable file not "
       "found in $PATH",
       std::nullopt},
      {"missing path",
       {.name = "/nonexistent/prog", .args = {"-x"}},
       "/nonexistent/prog -x failed: fork/exec /nonexistent/prog: no such file or directory",
       std::nullopt},
  };
  ProcessRunner runner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = runner.Run(base::Context::Background(), c.cmd);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
    EXPECT_EQ(base::CodeOf(got.error()), c.code);
  }
}

TEST(ProcessRunner, KillsAtItsTimeout) {
  ProcessRunner runner;
  auto start = Clock::now();
  auto got =
      runner.Run(base::Context::Background(), {.name = "sleep", .args = {"5"}, .timeout = 100ms});
  // The bound lies far above the 100 ms timeout and far below the 5 s of the sleep, so passing
  // means that Run did not wait for the program to finish.
  EXPECT_LT(Clock::now() - start, 800ms);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "sleep 5 timed out: context deadline exceeded");
  EXPECT_TRUE(Is(got.error(), base::kDeadlineExceeded));
}

TEST(ProcessRunner, CallerDeadlineBoundsTheRun) {
  ProcessRunner runner;
  // The earlier of the two limits wins. If only the command's 1 h counted, sleep would finish
  // after 5 s and Run would return a success.
  auto got = runner.Run(base::Context::Background().WithTimeout(100ms),
                        {.name = "sleep", .args = {"5"}, .timeout = 1h});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "sleep 5 timed out: context deadline exceeded");
}

TEST(ProcessRunner, CancelKillsAndFails) {
  ProcessRunner runner;
  base::Context ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  auto got = runner.Run(ctx, {.name = "sleep", .args = {"5"}});
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  EXPECT_LT(Clock::now() - start, 800ms);
  ASSERT_FALSE(got.has_value());
  // A cancelled run reports the signal that killed the program, unlike a passed deadline, which
  // reports "timed out" and matches kDeadlineExceeded.
  EXPECT_EQ(got.error().Text(), "sleep 5 failed: signal: killed");
  EXPECT_FALSE(Is(got.error(), base::kCanceled));

  // Already ended: nothing is started.
  auto late = runner.Run(ctx, {.name = "sleep", .args = {"5"}});
  // The same context is still cancelled, so the error now names the context's end and not a
  // signal.
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "sleep 5 failed: context canceled");
}

// True once `pid` is gone or a zombie.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // The stat file vanishes once the process has been reaped, so a failed read means that it is
  // gone.
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself contain spaces or ")", so the last ")"
  // is the one that closes it. In "42 (sleep) Z 1" it is at index 9 and the state letter at 11.
  size_t paren = line.rfind(')');
  return paren == std::string::npos || line.size() < paren + 3 || line[paren + 2] == 'Z' ||
         line[paren + 2] == 'X';
}

TEST(ProcessRunner, KillsTheWholeProcessGroup) {
  ProcessRunner runner;
  // The shell prints the process id of its background sleep and then waits. Killing the shell
  // alone would leave that sleep running for 30 s.
  auto got =
      runner.Run(base::Context::Background(),
                 {.name = "sh", .args = {"-c", "sleep 30 & echo $!; wait"}, .timeout = 500ms});
  ASSERT_FALSE(got.has_value());
  const std::string& text = got.error().Text();
  const std::string prefix =
      "sh -c sleep 30 & echo $!; wait timed out: context deadline exceeded: ";
  // The output follows the cause in the error text, so what remains after this prefix starts with
  // the printed process id.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  pid_t grandchild = std::stoi(text.substr(prefix.size()));
  // The sleep is a child of the shell, not of this process, so waitpid cannot wait for it and its
  // state is polled instead.
  auto until = Clock::now() + 2s;
  while (!Ended(grandchild) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Ended(grandchild));
}

TEST(ProcessRunner, LargeInputAndOutputTogether) {
  std::string input;
  // 4 MiB is far more than the pipes hold. cat stops reading while its own output is not drained,
  // so a runner that wrote all input before reading would hang until the 20 s timeout.
  for (int i = 0; input.size() < (4u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  ProcessRunner runner;
  auto got = runner.Run(base::Context::Background(),
                        {.name = "cat", .input = input, .timeout = 20s, .output_limit = 8u << 20});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->output.size(), input.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of text.
  EXPECT_TRUE(got->output == input);
}

TEST(ProcessRunner, FailingLimitStopsTheProgramInsteadOfCutting) {
  ProcessRunner runner;
  const auto start = Clock::now();
  // yes never ends by itself, so only the limit or the 20 s timeout can stop it.
  auto endless = runner.Run(
      base::Context::Background(),
      {.name = "yes", .timeout = 20s, .output_limit = 1000, .fail_at_output_limit = true});
  ASSERT_FALSE(endless.has_value());
  EXPECT_TRUE(base::Is(endless.error(), kOutputLimitReached));
  // The output gathered so far is part of the error, with its line breaks turned into spaces.
  EXPECT_TRUE(endless.error().Text().starts_with("yes failed: output limit reached: y y y"))
      << endless.error().Text();
  // Well under the 20 s timeout, which shows that the limit ended the run.
  EXPECT_LT(Clock::now() - start, 5s);

  // Output that stops short of the limit is the whole output.
  auto whole = runner.Run(base::Context::Background(), {.name = "sh",
                                                        .args = {"-c", "printf 123456789"},
                                                        .output_limit = 10,
                                                        .fail_at_output_limit = true});
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_EQ(whole->output, "123456789");
  auto exact = runner.Run(base::Context::Background(), {.name = "sh",
                                                        .args = {"-c", "printf 1234567890"},
                                                        .output_limit = 10,
                                                        .fail_at_output_limit = true});
  // Exactly 10 bytes already reach a limit of 10, even though the program wrote no more. A caller
  // that expects up to n bytes has to allow n + 1.
  ASSERT_FALSE(exact.has_value());
  EXPECT_TRUE(base::Is(exact.error(), kOutputLimitReached));
}

TEST(ProcessRunner, ChildIgnoringInputDoesNotRaiseSigpipe) {
  ProcessRunner runner;
  // true exits without reading, and 1 MiB does not fit into a pipe of default size, so writing
  // meets a closed pipe. Run must still report success.
  for (int i = 0; i < 5; ++i) {
    auto got = runner.Run(base::Context::Background(),
                          {.name = "true", .input = std::string(1 << 20, 'x')});
    ASSERT_TRUE(got.has_value()) << got.error().Text();
  }
  // A SIGPIPE raised while blocked stays pending and would strike once unblocked, so none may be
  // left after the runs.
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

// The first line of `path`, once it is there (for at most 5 s); "" without one.
std::string AwaitLine(const std::string& path) {
  // The file is opened afresh on each round, since it may not exist yet. A line still being
  // written would be returned in part, so the writer has to move the finished file into place.
  const auto until = Clock::now() + 5s;
  while (Clock::now() < until) {
    std::ifstream in(path);
    std::string line;
    if (std::getline(in, line)) return line;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

// A command that ends with its caller is killed when the process that runs it ends, so that
// no orphan keeps its memory, and the kernel's out-of-memory killer takes it first; one
// that starts a daemon lives on with the daemons' score.
TEST(ProcessRunner, TasksEndWithTheirCallerAndDaemonsLiveOn) {
  const struct {
    const char* name;
    Lifetime lifetime;
    bool survives;
    const char* score;
  } cases[] = {
      {"a task", Lifetime::kEndsWithCaller, false, "1000"},
      {"a daemon's start", Lifetime::kStartsDaemon, true, "123"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Skips the article and takes four letters, giving "task" and "daem": file names that need no
    // quoting in the shell command.
    const std::string file = dir.File(std::string(c.name).substr(2, 4));
    // The mv makes the file appear with its line complete. exec keeps the shell's process id, so
    // the number written as $$ is that of the sleep checked later. cat inherits its score from the
    // shell and so shows the one the runner set.
    const Command cmd{
        .name = "sh",
        .args = {"-c", "echo $$ $(cat /proc/self/oom_score_adj) > " + file + ".tmp && mv " + file +
                           ".tmp " + file + " && exec sleep 30"},
        .lifetime = c.lifetime};
    // The caller is a process of its own, which the test then kills.
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    // The runner lives in the forked process, so killing that process ends the command's caller.
    // _exit skips the exit handlers and buffers copied from the test process.
    if (caller == 0) {
      ProcessRunner runner({.task_oom_score_adj = 1000, .daemon_oom_score_adj = 123});
      (void)runner.Run(base::Context::Background(), cmd);
      ::_exit(0);
    }
    // Waits until the command is running before the caller is killed. SIGKILL cannot be caught, so
    // the caller gets no chance to end its child itself.
    const std::string line = AwaitLine(file);
    ::kill(caller, SIGKILL);
    ::waitpid(caller, nullptr, 0);
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const pid_t child = std::stoi(line.substr(0, space));
    EXPECT_EQ(line.substr(space + 1), c.score);
    // A killed task is gone within moments; a daemon is still there after them.
    const auto until = Clock::now() + (c.survives ? 300ms : 2s);
    while (!Ended(child) && Clock::now() < until) std::this_thread::sleep_for(10ms);
    // For a daemon the loop runs its full 300 ms, so this checks that it outlived its caller and
    // not merely that it had not ended yet.
    EXPECT_EQ(!Ended(child), c.survives);
    // Keeps a surviving sleep from outlasting the test.
    if (!Ended(child)) ::kill(child, SIGKILL);
  }
}

// What systemd hands the daemon alone never reaches what it starts, a supervised daemon
// least of all: one that could send "STOPPING=1" would stop the daemon's unit. Nor do the
// daemon's secrets: dnsmasq, which parses every LAN packet, would hold the password.
TEST(ProcessRunner, ChildrenNeverSeeTheServiceManagersVariablesOrTheSecrets) {
  const std::vector<std::pair<const char*, const char*>> kept = {
      {"NOTIFY_SOCKET", "@/org/freedesktop/systemd1/notify/1"},
      {"WATCHDOG_USEC", "60000000"},
      {"WATCHDOG_PID", "1"},
      {"VANTEL_ROUTER_AUTH_PASSWORD", "correct horse"},
      {"VANTEL_ROUTER_EXTRA_ARGS", "-network-apply -auth-password correct-horse"}};
  // Set in this process, because a child's environment is made from this one's.
  for (const auto& [name, value] : kept) ::setenv(name, value, 1);
  ::setenv("CORVANE_PASSED_ON", "yes", 1);
  ::setenv("VANTEL_ROUTER_AUTH_PASSWORD_FILE", "/etc/vantel-router/password", 1);
  ProcessRunner runner;
  for (Lifetime lifetime : {Lifetime::kEndsWithCaller, Lifetime::kStartsDaemon}) {
    SCOPED_TRACE(lifetime == Lifetime::kEndsWithCaller ? "a task" : "a daemon's start");
    auto out = runner.Run(base::Context::Background(), {.name = "env", .lifetime = lifetime});
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    for (const auto& [name, value] : kept) {
      // The "=" matters: the bare name VANTEL_ROUTER_AUTH_PASSWORD would also match
      // VANTEL_ROUTER_AUTH_PASSWORD_FILE, which is passed on.
      EXPECT_EQ(out->output.find(std::string(name) + "="), std::string::npos) << out->output;
    }
    // Finds both spellings of the password, "correct horse" and "correct-horse", under whatever
    // name they might appear.
    EXPECT_EQ(out->output.find("correct"), std::string::npos) << out->output;
    EXPECT_NE(out->output.find("CORVANE_PASSED_ON=yes\n"), std::string::npos) << out->output;
    // A path is no secret, and the host terminal's corvanectl reads it.
    EXPECT_NE(out->output.find("VANTEL_ROUTER_AUTH_PASSWORD_FILE=/etc/vantel-router/password\n"),
              std::string::npos)
        << out->output;
  }
  for (const auto& [name, value] : kept) ::unsetenv(name);
  ::unsetenv("CORVANE_PASSED_ON");
  ::unsetenv("VANTEL_ROUTER_AUTH_PASSWORD_FILE");
}

TEST(FakeRunner, AnswersQueueThenByNameAndRecords) {
  testing::FakeRunner fake;
  fake.SetResult("ip", Output{"1: lo\n"});
  // Queued after the result for "ip" was set, yet the first call gets it: the queue goes before
  // the answers by name.
  fake.QueueResult(std::unexpected(base::Error::WithCode("exit status 2", 2)));
  Runner& runner = fake;
  auto first = runner.Run(base::Context::Background(), {.name = "ip", .args = {"link"}});
  // The queue is empty by now, so the answer set for "ip" applies, whatever the arguments are.
  auto second = runner.Run(base::Context::Background(), {.name = "ip", .args = {"addr"}});
  auto third = runner.Run(base::Context::Background(), {.name = "nft", .input = "flush ruleset"});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(base::CodeOf(first.error()), 2);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->output, "1: lo\n");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Text(), "fake runner: no result for \"nft\"");
  std::vector<Command> calls = fake.Calls();
  // Calls that failed are recorded too, in the order they were made.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args, std::vector<std::string>{"addr"});
  EXPECT_EQ(calls[2].input, "flush ruleset");
}

}  // namespace
}  // namespace corvane::executil
