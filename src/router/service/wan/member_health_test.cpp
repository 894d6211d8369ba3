// The probe of one member (target rule, ping arguments, failure texts) and the state
// machine over sequences of outcomes.
#include "router/service/wan/member_health.h"

#include <gtest/gtest.h>

#include "router/service/wan/wan_fixture_test.h"

namespace corvane::service {
namespace {

// Each row fits the first rule it breaks, so the table also fixes the order of the checks. Leading
// whitespace, for example, gets the first message and not the one about inner whitespace.
TEST(ValidateWANRuntimeProbeTarget, RefusalsInOrder) {
  const std::string long_name = std::string(250, 'a') + ".bcd";  // 254 bytes
  struct Case {
    std::string target;
    const char* failover;  // empty: accepted
  };
  // The pair around the length limit is one name: in full it has 254 bytes and is refused, without
  // its first letter it has 253 and passes. The address with a zone shows that such text is read
  // as an IPv6 literal and not as a hostname.
  const Case cases[] = {
      {"", "probe target is required and must not contain leading or trailing whitespace"},
      {" 192.0.2.1",
       "probe target is required and must not contain leading or trailing whitespace"},
      {"a b", "probe target must not contain whitespace"},
      {"a\tb", "probe target must not contain whitespace"},
      {"2001:db8::1", "IPv6 WAN failover probe targets are not supported yet"},
      {"fe80::1%eth0", "IPv6 WAN failover probe targets are not supported yet"},
      {"::ffff:192.0.2.1", "IPv6 WAN failover probe targets are not supported yet"},
      {"0.0.0.0", "probe target must be a usable IPv4 address or hostname"},
      {"224.0.0.1", "probe target must be a usable IPv4 address or hostname"},
      {long_name, "probe target is too long"},
      {long_name.substr(1), ""},
      {"127.0.0.1", ""},
      {"255.255.255.255", ""},
      {"10.0.0.1", ""},
      {"probe.example.net", ""},
  };
  for (const Case& c : cases) {
    // Cut to 40 characters so the long name does not flood the output.
    SCOPED_TRACE(c.target.substr(0, 40));
    const base::Status got = ValidateWANRuntimeProbeTarget(c.target, WANCheckKind::kFailover);
    if (std::string_view(c.failover).empty()) {
      // The error text is evaluated only when the expectation fails, that is when an error exists.
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      // Fatal, because error() on a status without an error is undefined.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.failover);
    }
  }
  // The kind changes only the wording of the refusal, so one address is enough for the second
  // kind.
  auto v6 = ValidateWANRuntimeProbeTarget("2001:db8::1", WANCheckKind::kLoadBalance);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Text(), "IPv6 WAN load-balance probe targets are not supported yet");
}

// From the most specific text to the least: a run error hides the exit code, a non-zero code comes
// next, and with neither the bare form remains.
TEST(WANProbeError, RunErrorThenExitCode) {
  EXPECT_EQ(WANProbeError("192.0.2.1", 1, base::Error("exit status 1")),
            "probe 192.0.2.1 failed: exit status 1");
  EXPECT_EQ(WANProbeError("192.0.2.1", 2, std::nullopt), "probe 192.0.2.1 failed with exit code 2");
  EXPECT_EQ(WANProbeError("192.0.2.1", 0, std::nullopt), "probe 192.0.2.1 failed");
}

// Runs nothing: a ping that cannot start.
class NoPing final : public diagnostics::CommandRunner {
 public:
  // Reports a failure together with exit code -1. The failure must decide the text, so the code
  // does not appear in the error expected below.
  Outcome Run(const base::Context&, std::string_view, const std::vector<std::string>&) override {
    return Outcome{.output = {.stdout_text = "", .stderr_text = "", .exit_code = -1},
                   .failure = base::Error("exec: \"ping\": executable file not found")};
  }
};

WANMemberCandidate Member(std::vector<std::string> targets, std::string interface = "wan0") {
  WANProbeSettings probe;
  probe.probe_targets = std::move(targets);
  // Not a whole number of seconds on purpose: ping is given whole seconds, and 1500 ms must become
  // 2 and not 1.
  probe.probe_timeout = std::chrono::milliseconds(1500);
  return {.group_id = "g",
          .network_id = "wan",
          .interface = std::move(interface),
          .gateway = "192.0.2.2",
          .member_index = 0,
          .probe = std::move(probe)};
}

TEST(ProbeWANMember, TargetsInOrderUntilOneAnswers) {
  ScriptedPing ping;
  ping.Down("192.0.2.9");
  const base::Time t = base::Time::FromUnix(1'780'000'000);
  const base::Context ctx = base::Context::Background();

  // Blanks trimmed, an empty target skipped uncounted, a refused one counted.
  WANProbeOutcome o = ProbeWANMember(
      ctx, ping, t, Member({"", "2001:db8::1", " 192.0.2.9 ", "198.51.100.1", "203.0.113.1"}),
      WANCheckKind::kFailover);
  EXPECT_TRUE(o.probeable);
  EXPECT_TRUE(o.healthy);
  EXPECT_EQ(o.successful_target, "198.51.100.1");
  EXPECT_EQ(o.failed_targets, 2);
  // The answer clears the errors left by the two failed targets.
  EXPECT_EQ(o.last_error, "");
  EXPECT_TRUE(o.checked_at.Equal(t));
  EXPECT_EQ(ping.TakeCalls(), (std::vector<std::string>{"wan0 192.0.2.9", "wan0 198.51.100.1"}));
  EXPECT_EQ(ping.LastArgv(), (std::vector<std::string>{"ping", "-4", "-I", "wan0", "-c", "1", "-W",
                                                       "2", "198.51.100.1"}));

  o = ProbeWANMember(ctx, ping, t, Member({"192.0.2.9"}), WANCheckKind::kFailover);
  EXPECT_TRUE(o.probeable);
  EXPECT_FALSE(o.healthy);
  EXPECT_EQ(o.last_error, "probe 192.0.2.9 failed: exit status 1");
  // Just this probe's call is left, as the earlier TakeCalls emptied the record.
  EXPECT_EQ(ping.TakeCalls().size(), 1U);

  // Only refused targets: not probeable, nothing run.
  o = ProbeWANMember(ctx, ping, t, Member({"224.0.0.1"}), WANCheckKind::kLoadBalance);
  EXPECT_FALSE(o.probeable);
  EXPECT_EQ(o.failed_targets, 1);
  EXPECT_EQ(o.last_error, "probe target must be a usable IPv4 address or hostname");
  // A usable target does not help when the interface is refused, since the name is checked before
  // the targets.
  o = ProbeWANMember(ctx, ping, t, Member({"192.0.2.1"}, "lo"), WANCheckKind::kFailover);
  EXPECT_FALSE(o.probeable);
  EXPECT_EQ(o.last_error, "invalid probe interface: must not be the loopback interface");
  // Covers both cases above: neither the refused target nor the refused interface led to a ping.
  EXPECT_TRUE(ping.TakeCalls().empty());

  // A ping that cannot start is a failed probe.
  NoPing none;
  o = ProbeWANMember(ctx, none, t, Member({"192.0.2.1"}), WANCheckKind::kFailover);
  // A member is probeable once a target passes the rule, before ping is run. A missing ping
  // therefore counts towards degrading the member instead of leaving it unknown.
  EXPECT_TRUE(o.probeable);
  EXPECT_FALSE(o.healthy);
  EXPECT_EQ(o.last_error, "probe 192.0.2.1 failed: exec: \"ping\": executable file not found");
}

// A sequence of outcomes ('+' answered, '-' failed, '?' not probeable) through the state
// machine: the status after each, with D for degraded.
std::string Trace(std::string_view outcomes, int64_t f, int64_t r,
                  WANCheckKind kind = WANCheckKind::kFailover) {
  WANProbeSettings s;
  s.failure_threshold = f;
  s.recovery_threshold = r;
  // One state for the whole sequence, so the counters carry over from one outcome to the next.
  WANMemberHealth h;
  std::string trace;
  for (const char c : outcomes) {
    WANProbeOutcome o;
    // Any character but '?' is probeable and only '+' is healthy, so '-' is a target that was
    // pinged without an answer.
    o.probeable = c != '?';
    o.healthy = c == '+';
    AdvanceWANMemberHealth(h, o, s, kind);
    if (!trace.empty()) trace += ' ';
    // The flag is written apart from the status because the two can disagree, as in "warning/D"
    // and "unknown/D".
    trace += h.status + (h.degraded ? "/D" : "");
  }
  return trace;
}

TEST(AdvanceWANMemberHealth, ThresholdPairs) {
  struct Case {
    const char* outcomes;
    // The failure threshold, then the recovery threshold.
    int64_t f, r;
    const char* want;
  };
  // In "---+-+" with 2 and 3, the second failure degrades. The first answer is one of three
  // needed, the next failure resets that count and reads "warning" as it is the first in a row,
  // and the last answer starts again at one. The flag stays set from the second step on. In "-+-"
  // the answer resets the failures, so two failures that are not consecutive do not degrade.
  const Case cases[] = {
      {"++", 2, 2, "ok ok"},
      {"--", 2, 2, "warning degraded/D"},
      {"-+-", 2, 2, "warning ok warning"},
      {"--++", 2, 2, "warning degraded/D degraded/D ok"},
      {"---+-+", 2, 3, "warning degraded/D degraded/D degraded/D warning/D degraded/D"},
      {"-+", 1, 1, "degraded/D ok"},
      {"---", 3, 1, "warning warning degraded/D"},
      {"--?+", 2, 2, "warning degraded/D unknown/D degraded/D"},
      {"?", 2, 2, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcomes);
    EXPECT_EQ(Trace(c.outcomes, c.f, c.r), c.want);
  }
}

TEST(AdvanceWANMemberHealth, CountersReasonsAndCopiedFields) {
  // Uses the default thresholds, under which two failures degrade a member and one answer does not
  // yet restore it.
  WANProbeSettings s;
  WANMemberHealth h;
  WANProbeOutcome failed{.probeable = true,
                         .healthy = false,
                         .successful_target = "",
                         .failed_targets = 1,
                         .last_error = "probe x failed",
                         .checked_at = base::Time::FromUnix(100)};
  AdvanceWANMemberHealth(h, failed, s, WANCheckKind::kLoadBalance);
  AdvanceWANMemberHealth(h, failed, s, WANCheckKind::kLoadBalance);
  EXPECT_EQ(h.consecutive_failures, 2);
  EXPECT_EQ(h.consecutive_successes, 0);
  EXPECT_EQ(h.reasons, (std::vector<std::string>{"WAN load-balance probes failed"}));
  EXPECT_EQ(h.last_error, "probe x failed");
  WANProbeOutcome ok{.probeable = true,
                     .healthy = true,
                     .successful_target = "192.0.2.2",
                     .failed_targets = 0,
                     .last_error = "",
                     .checked_at = base::Time::FromUnix(130)};
  AdvanceWANMemberHealth(h, ok, s, WANCheckKind::kLoadBalance);
  // Still degraded after one answer, so the reason about failed probes is replaced by the one
  // about waiting.
  EXPECT_EQ(h.reasons,
            (std::vector<std::string>{
                "member is waiting for consecutive successful probes before restoration"}));
  EXPECT_EQ(h.consecutive_failures, 0);
  EXPECT_EQ(h.consecutive_successes, 1);
  EXPECT_EQ(h.last_probe_target, "192.0.2.2");
  EXPECT_TRUE(h.last_probe_at.Equal(base::Time::FromUnix(130)));
  // Not probeable keeps the counters.
  AdvanceWANMemberHealth(h, WANProbeOutcome{}, s, WANCheckKind::kLoadBalance);
  // The count of answers survives, so a cycle without a usable target does not make the recovery
  // start over.
  EXPECT_EQ(h.consecutive_successes, 1);
  EXPECT_TRUE(h.degraded);
  EXPECT_EQ(h.reasons, (std::vector<std::string>{"no usable probe target is available"}));
}

}  // namespace
}  // namespace corvane::service
