/*
 * Checks the diagnostics runner from the inside out. Tables of requests first pin the plans and
 * refusals of BuildCommand, which needs no process. Run is then driven with a scripted runner and
 * a clock that advances by a fixed step, so ids, durations and JSON can be compared exactly. The
 * last tests start real programs through OSRunner, and one sends a real ping to loopback through
 * the default runner and clock.
 */
#include "diagnostics/diagnostics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "testing/skip.h"

namespace corvane::diagnostics {
namespace {

using std::chrono::seconds;

// The time limits follow from the bounded values. For ping they fit 3 seconds per packet plus 2:
// counts 1, 3 and 5 give 5, 11 and 17. A capture gets its bounded duration plus 2 seconds, so 45
// is cut to 30 and the limit is 32, while -5 is raised to 1 and the limit is 3. Traceroute stays
// at 20 seconds and a DNS lookup at 8, whatever the count.
TEST(BuildCommand, PlansEachToolFromItsTemplate) {
  struct Case {
    std::string name;
    Request in;
    CommandPlan want;
  };
  // The values of each expected plan stand in field order: tool, command, args, target, interface,
  // count, duration_seconds, time_limit. A change to the order of CommandPlan's fields must be
  // carried over here.
  const Case cases[] = {
      {"ping default", {.tool = " ping ", .target = "192.0.2.1"},
       {"ping", "ping", {"-c", "3", "-W", "2", "192.0.2.1"}, "192.0.2.1", "", 3, 11, seconds(11)}},
      {"ping negative", {.tool = "ping", .target = "h.example", .count = -4},
       {"ping", "ping", {"-c", "1", "-W", "2", "h.example"}, "h.example", "", 1, 5, seconds(5)}},
      {"ping over max", {.tool = "ping", .target = "h.example", .count = 9},
       {"ping", "ping", {"-c", "5", "-W", "2", "h.example"}, "h.example", "", 5, 17, seconds(17)}},
      {"traceroute default", {.tool = "traceroute", .target = "2001:db8::1"},
       {"traceroute", "traceroute", {"-m", "20", "-w", "2", "2001:db8::1"}, "2001:db8::1", "", 20,
        20, seconds(20)}},
      {"traceroute over max", {.tool = "traceroute", .target = "h.example.", .count = 31},
       {"traceroute", "traceroute", {"-m", "30", "-w", "2", "h.example."}, "h.example.", "", 30, 20,
        seconds(20)}},
      {"dig with resolver", {.tool = "dns_lookup", .target = "h.example", .resolver = "192.0.2.53", .count = 7},
       {"dns_lookup", "dig", {"+time=3", "+tries=1", "@192.0.2.53", "h.example"}, "h.example", "", 1,
        8, seconds(8)}},
      {"dig without resolver", {.tool = "dns_lookup", .target = "h.example"},
       {"dns_lookup", "dig", {"+time=3", "+tries=1", "h.example"}, "h.example", "", 1, 8, seconds(8)}},
      {"capture defaults", {.tool = "packet_capture", .target = "ignored", .interface = " eth0.100 "},
       {"packet_capture", "tcpdump", {"-i", "eth0.100", "-c", "25", "-nn", "-tt"}, "", "eth0.100", 25,
        10, seconds(12)}},
      {"capture bounds", {.tool = "packet_capture", .interface = "wg0", .count = 500, .duration_seconds = 45},
       {"packet_capture", "tcpdump", {"-i", "wg0", "-c", "100", "-nn", "-tt"}, "", "wg0", 100, 30,
        seconds(32)}},
      {"capture negative duration", {.tool = "packet_capture", .interface = "wg0", .duration_seconds = -5},
       {"packet_capture", "tcpdump", {"-i", "wg0", "-c", "25", "-nn", "-tt"}, "", "wg0", 25, 1,
        seconds(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = BuildCommand(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    // The defaulted comparison covers the whole plan, so a value that leaks into the wrong field,
    // such as the capture's ignored target, fails the case too.
    EXPECT_EQ(*got, c.want);
  }
}

// The message shows which check refused the request, so these cases also fix the order of the
// checks: "a b" is reported for its blank, not as a bad host name.
TEST(BuildCommand, RefusesWithTheCheckMessages) {
  struct Case {
    Request in;
    std::string want;
  };
  // The tool name is quoted with escapes, which keeps a line break in it from splitting the
  // message. The bytes c2 85 and c2 9b are the UTF-8 forms of the control characters U+0085 and
  // U+009B; the literal is split after them because a following "b" would be read as another hex
  // digit. A label of 64 letters is one over the DNS limit of 63.
  const Case cases[] = {
      {{.tool = "Ping", .target = "h.example"}, "unsupported diagnostic tool \"Ping\""},
      {{.tool = "rm\n-rf"}, "unsupported diagnostic tool \"rm\\n-rf\""},
      {{.tool = "ping"}, "target is required"},
      {{.tool = "ping", .target = std::string(254, 'a')}, "target is too long"},
      {{.tool = "ping", .target = "a b"}, "target must not contain whitespace or control characters"},
      {{.tool = "ping", .target = "a\xc2\x85" "b"}, "target must not contain whitespace or control characters"},
      {{.tool = "ping", .target = "a\xc2\x9b" "b"}, "target must not contain whitespace or control characters"},
      {{.tool = "ping", .target = "-c.example"}, "target must be a hostname or IP address"},
      {{.tool = "ping", .target = "a-.example"}, "target must be a hostname or IP address"},
      {{.tool = "ping", .target = std::string(64, 'a') + ".example"}, "target must be a hostname or IP address"},
      {{.tool = "ping", .target = "--help"}, "target must be a hostname or IP address"},
      {{.tool = "ping", .target = "a;b"}, "target must be a hostname or IP address"},
      {{.tool = "dns_lookup", .target = "h.example", .resolver = "bad resolver"},
       "resolver target must not contain whitespace or control characters"},
      {{.tool = "dns_lookup", .target = "h.example", .resolver = "-x"},
       "resolver target must be a hostname or IP address"},
      {{.tool = "packet_capture"}, "interface is required"},
      {{.tool = "packet_capture", .interface = "10.0.0.1"}, "interface name is invalid"},
      {{.tool = "packet_capture", .interface = "a..b"}, "interface name is invalid"},
      {{.tool = "packet_capture", .interface = "eth/0"}, "interface name is invalid"},
      {{.tool = "packet_capture", .interface = std::string(65, 'e')}, "interface name is invalid"},
  };
  for (const auto& c : cases) {
    auto got = BuildCommand(c.in);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // Blanks around the value are trimmed, while an IPv6 zone and a trailing dot are accepted and
  // kept.
  EXPECT_EQ(ValidateTarget(" fe80::1%eth0 ").value(), "fe80::1%eth0");
  EXPECT_EQ(ValidateTarget("h.example.").value(), "h.example.");
}

// Characters are replaced one for one without merging, so the two colons of "fe80::1/x y" give two
// dashes: fe80--1-x-y. The underscore in the tool name is left alone.
TEST(StableRunID, NamesToolStartAndSubject) {
  const base::Time t = base::Time::FromUnixNanos(1765780981000000001);
  EXPECT_EQ(StableRunID("ping", t, "192.168.1.1"), "diagnostic-ping-1765780981000000001-192-168-1-1");
  EXPECT_EQ(StableRunID("packet_capture", t, "eth0.10"),
            "diagnostic-packet_capture-1765780981000000001-eth0-10");
  EXPECT_EQ(StableRunID("ping", t, "fe80::1/x y"), "diagnostic-ping-1765780981000000001-fe80--1-x-y");
}

// Answers every run with a scripted outcome; can wait for the context to end first.
class ScriptedRunner final : public CommandRunner {
 public:
  explicit ScriptedRunner(Outcome outcome, bool wait_for_end = false)
      : outcome_(std::move(outcome)), wait_for_end_(wait_for_end) {}
  Outcome Run(const base::Context& ctx, std::string_view program,
              const std::vector<std::string>& args) override {
    program_ = std::string(program);
    args_ = args;
    // Recorded before the wait, so a test can see which deadline Run put on the context it passed
    // down.
    deadline_ = ctx.Deadline();
    // The 30 seconds cap the wait, so a context that does not end cannot hang the test.
    if (wait_for_end_) ctx.WaitFor(std::chrono::seconds(30));
    return outcome_;
  }
  // Left empty until Run is called, which is how a test can tell that nothing was started.
  std::string program_;
  std::vector<std::string> args_;
  std::optional<base::Context::Clock::time_point> deadline_;

 private:
  Outcome outcome_;
  bool wait_for_end_;
};

NowFunc Ticking() {
  // The counter is shared because a std::function may be copied; with a counter held by value each
  // copy would go on from its own reading.
  auto t = std::make_shared<int64_t>(1765780981000000000);
  return [t] {
    const base::Time now = base::Time::FromUnixNanos(*t);
    *t += 1500000;  // 1.5 ms per reading
    return now;
  };
}

// Covers a success, a failing command and too much output in turn. In all three Run returns a
// Result, because its error is kept for refusals.
TEST(Run, ReportsTheOutcomeOfTheCommand) {
  ScriptedRunner ok({.output = {.stdout_text = "3 packets transmitted", .exit_code = 0}});
  auto r = diagnostics::Run(base::Context::Background(), &ok, Ticking(), {.tool = "ping", .target = "192.0.2.1"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ok.program_, "ping");
  EXPECT_EQ(r->status, "ok");
  EXPECT_EQ(r->id, "diagnostic-ping-1765780981000000000-192-0-2-1");
  // The start and finish readings are 1,500,000 ns apart, and the half millisecond is dropped.
  EXPECT_EQ(r->duration_ms, 1);
  EXPECT_EQ(r->stdout_text, "3 packets transmitted");
  EXPECT_FALSE(r->truncated);
  ASSERT_TRUE(ok.deadline_.has_value());
  // The background context sets no deadline, so this one comes from the plan's 11 seconds for
  // three pings. Some of that has passed by now, hence at most and not equal.
  EXPECT_LE(*ok.deadline_ - base::Context::Clock::now(), seconds(11));
  // Empty interface, stderr and error and a false truncated are left out of the JSON, but
  // exit_code is written even when it is 0.
  EXPECT_EQ(json::Encode(*r),
            R"({"id":"diagnostic-ping-1765780981000000000-192-0-2-1","tool":"ping","status":"ok",)"
            R"("started_at":"2025-12-15T06:43:01Z","finished_at":"2025-12-15T06:43:01.0015Z",)"
            R"("duration_ms":1,"command":"ping","args":["-c","3","-W","2","192.0.2.1"],)"
            R"("target":"192.0.2.1","count":3,"duration_seconds":11,"exit_code":0,)"
            R"("stdout":"3 packets transmitted"})");

  ScriptedRunner failed({.output = {.stdout_text = "", .stderr_text = "unreachable", .exit_code = 1},
                         .failure = base::Error("exit status 1")});
  r = diagnostics::Run(base::Context::Background(), &failed, Ticking(), {.tool = "ping", .target = "192.0.2.1"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->error, "exit status 1");
  EXPECT_EQ(r->stderr_text, "unreachable");

  // 20000 bytes exceed kOutputLimit, so 16384 are kept and the result is marked truncated. The cut
  // does not count as a failure, so the status stays "ok".
  ScriptedRunner chatty({.output = {.stdout_text = std::string(20000, 'o'), .stderr_text = "e"}});
  r = diagnostics::Run(base::Context::Background(), &chatty, Ticking(),
          {.tool = "packet_capture", .interface = "eth0.10"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout_text.size(), 16384u);
  EXPECT_EQ(r->stderr_text, "e");
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->status, "ok");
  // A capture has no target, so the id is built from the interface, its dot turned into a dash.
  EXPECT_TRUE(r->id.ends_with("-eth0-10"));
}

// The runner reports "signal: killed", yet the result must carry the fixed text: once the context
// has ended, the time-out replaces the runner's own message.
TEST(Run, TimeOutReadsTheFixedText) {
  ScriptedRunner slow({.output = {.exit_code = -1}, .failure = base::Error("signal: killed")},
                      /*wait_for_end=*/true);
  // The caller's 50 ms end long before the capture's own limit of 12 seconds, so this also shows
  // that an outer deadline still holds inside Run.
  const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::milliseconds(50));
  auto r = diagnostics::Run(ctx, &slow, nullptr, {.tool = "packet_capture", .interface = "wg0"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, "failed");
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->error, "diagnostic command timed out");
}

TEST(Run, RefusalRunsNothing) {
  ScriptedRunner never({});
  auto r = diagnostics::Run(base::Context::Background(), &never, nullptr, {.tool = "ping", .target = "a b"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "target must not contain whitespace or control characters");
  // The refusal comes from building the plan, before the runner is touched.
  EXPECT_TRUE(never.program_.empty());
}

TEST(OSRunner, KeepsStreamsApartWithExitCodes) {
  OSRunner runner;
  const base::Context ctx = base::Context::Background().WithTimeout(seconds(20));
  auto ok = runner.Run(ctx, "sh", {"-c", "echo out; echo err >&2"});
  EXPECT_FALSE(ok.failure.has_value());
  EXPECT_EQ(ok.output.stdout_text, "out\n");
  EXPECT_EQ(ok.output.stderr_text, "err\n");
  EXPECT_EQ(ok.output.exit_code, 0);

  // Output written before the bad exit must survive the failure.
  auto exit3 = runner.Run(ctx, "sh", {"-c", "echo partial; exit 3"});
  ASSERT_TRUE(exit3.failure.has_value());
  EXPECT_EQ(exit3.failure->Text(), "exit status 3");
  EXPECT_EQ(exit3.output.exit_code, 3);
  EXPECT_EQ(exit3.output.stdout_text, "partial\n");

  // A program that cannot be found has no exit status of its own, so -1 stands in for it and the
  // failure text gives the reason.
  auto missing = runner.Run(ctx, "corvane-no-such-program", {});
  ASSERT_TRUE(missing.failure.has_value());
  EXPECT_EQ(missing.output.exit_code, -1);
  EXPECT_EQ(missing.failure->Text(),
            "exec: \"corvane-no-such-program\": executable file not found in $PATH");

  // Uses a context of its own, since the shared 20 seconds would let the sleep finish normally. A
  // program ended by a signal also reports -1.
  auto killed = runner.Run(base::Context::Background().WithTimeout(std::chrono::milliseconds(100)),
                           "sleep", {"10"});
  ASSERT_TRUE(killed.failure.has_value());
  EXPECT_EQ(killed.output.exit_code, -1);
}

TEST(OSRunner, BoundsEachStreamAndPassesOnlyStandardDescriptors) {
  OSRunner runner;
  const base::Context ctx = base::Context::Background().WithTimeout(seconds(30));
  // Twice the bound on standard output: the rest is read and dropped, the program ends.
  auto big = runner.Run(ctx, "head", {"-c", std::to_string(2 * kOSRunnerStreamLimit), "/dev/zero"});
  // The text is read only when the check fails, which is when `failure` holds a value.
  EXPECT_FALSE(big.failure.has_value()) << big.failure->Text();
  EXPECT_EQ(big.output.stdout_text.size(), kOSRunnerStreamLimit);

  // A descriptor leaked from the test process would show up as an extra number in this listing.
  auto fds = runner.Run(ctx, "ls", {"/proc/self/fd"});
  ASSERT_FALSE(fds.failure.has_value());
  // 0, 1, 2 and the directory ls itself opened to list them.
  EXPECT_EQ(fds.output.stdout_text, "0\n1\n2\n3\n");
}

TEST(Run, PingsLoopbackForReal) {
  auto r = diagnostics::Run(base::Context::Background(), nullptr, nullptr,
               {.tool = "ping", .target = "127.0.0.1", .count = 1});
  ASSERT_TRUE(r.has_value());
  // A missing ping arrives as a failed Result, not as an error, so it has to be recognised by its
  // text; other failures still fail the test.
  if (r->status != "ok" && r->error.find("not found") != std::string::npos) {
    CORVANE_SKIP_HOST_TEST("ping is not installed: " + r->error);
  }
  EXPECT_EQ(r->status, "ok") << r->error << r->stderr_text;
  EXPECT_NE(r->stdout_text.find("1 packets transmitted"), std::string::npos) << r->stdout_text;
}

}  // namespace
}  // namespace corvane::diagnostics
