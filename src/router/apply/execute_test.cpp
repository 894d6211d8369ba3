/*
 * Runs whole plans through Executor::Execute, in dry-run and linux mode, and checks the Result and
 * the error that come back. A linux run validates the payloads, calls the preflight and then takes
 * the steps in order; a failure marks the later steps skipped, while a failed intrusion step is
 * marked degraded and does not end the run. Times come from a clock that moves on every reading,
 * so the expected timestamps and durations count those readings. Messages, errors and log lines
 * are also checked for secrets, and SanitizeResult and DurationMillis are tested on their own.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "router/apply/executor.h"
#include "router/apply/test_plans.h"
#include "testing/fake_appliers.h"
#include "testing/recording_log.h"

namespace corvane::apply {
namespace {

using compile::ApplyPlan;
using testplans::EveryAction;
using testplans::Step;

const base::Time kStart = base::Time::FromUnix(1797382800);  // 2026-12-16T01:00:00Z

// Moves by `tick` on every reading, backwards when negative.
class TickingClock final : public base::Clock {
 public:
  explicit TickingClock(std::chrono::nanoseconds tick) : tick_(tick) {}
  // Returns the time from before the move, so the first reading is exactly kStart. The method is
  // const, hence the mutable members, and the lock keeps two readers from getting the same tick.
  [[nodiscard]] base::Time Now() const override {
    std::lock_guard lock(mu_);
    base::Time t = now_;
    now_ = now_.Add(tick_);
    return t;
  }

 private:
  mutable std::mutex mu_;
  mutable base::Time now_ = kStart;
  std::chrono::nanoseconds tick_;
};

// Members are initialized in the order they are declared, and linux_executor is built from the
// other three, so it has to stay last.
struct ExecuteFixture {
  testing::FakeApplierSet fakes;
  testing::RecordingLog log;
  TickingClock clock{std::chrono::milliseconds(3)};
  Executor linux_executor = Executor::Linux(fakes.All(), log.logger(), clock);
};

// Builds n valid steps whose numbers match their ids: step-002 is the one that logs
// EnsureSysctl(net.k2, 1). The failure tests rely on that to pick a step.
ApplyPlan Sysctls(int n) {
  ApplyPlan plan;
  for (int i = 0; i < n; ++i) {
    plan.AddStep(
        Step("system.sysctl.ensure", compile::SysctlPayload{"net.k" + std::to_string(i + 1), "1"}));
  }
  return plan;
}

// Needs a result whose steps are set, even if empty; value() throws on an unset optional.
std::vector<std::string> Statuses(const Result& r) {
  std::vector<std::string> out;
  for (const StepResult& s : r.steps.value()) out.push_back(s.status);
  return out;
}

TEST(Execute, DryRunPlansEveryStepAsWritten) {
  ExecuteFixture f;
  ApplyPlan plan = Sysctls(2);
  plan.steps[1].id = plan.steps[0].id;  // duplicates are not checked here
  // A raw payload and, on the next line, one of another action's type. Dry-run plans both, though
  // a linux run would refuse them before its first step.
  plan.steps[0].payload = compile::RawPayload{"{}"};
  plan.steps[1].payload = compile::NFTablesPayload{};
  plan.steps[1].description = "  set\nthe password=hunter2 now ";
  const Executor dry = Executor::DryRun(f.log.logger(), f.clock);
  EXPECT_EQ(dry.Mode(), "dry-run");
  base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();  // not consulted

  Execution run = dry.Execute(ctx, plan);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(Statuses(run.result), (std::vector<std::string>{"planned", "planned"}));
  EXPECT_EQ(run.result.steps->at(0).message, "apply system.sysctl.ensure");
  // The description is cleaned before it becomes the message: outer spaces go, the line break
  // turns into a space and the password's value is replaced.
  EXPECT_EQ(run.result.steps->at(1).message, "set the password=[redacted] now");
  EXPECT_EQ(run.result.steps->at(1).step_id, "step-001");
  EXPECT_TRUE(f.fakes.log.Calls().empty());
  EXPECT_TRUE(f.log.Lines().empty());

  // The first run read the clock six times at 3 ms each, so this one starts at .018. Its own start
  // and finish are one tick apart, which gives .021 and a duration of 3. The steps are an empty
  // list here, not null.
  Execution empty = dry.Execute(ctx, ApplyPlan{});
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(json::Encode(empty.result),
            R"({"mode":"dry-run","started_at":"2026-12-16T01:00:00.018Z",)"
            R"("finished_at":"2026-12-16T01:00:00.021Z","duration_ms":3,"steps":[]})");
}

// The constructor takes any mode text, and Execute is what refuses it. Matching is exact, so
// "Linux" and a trailing space both fail. The result is still filled in with the mode, an empty
// step list and two clock readings 3 ms apart.
TEST(Execute, RefusesUnsupportedModes) {
  ExecuteFixture f;
  for (std::string mode : {"Linux", "", "dry-run "}) {
    SCOPED_TRACE(mode);
    const Executor executor(mode, f.fakes.All(), f.log.logger(), f.clock);
    Execution run = executor.Execute(base::Context::Background(), Sysctls(1));
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->Text(), "unsupported apply mode \"" + mode + "\"");
    EXPECT_EQ(run.result.mode, mode);
    EXPECT_FALSE(run.result.started_at.IsZero());
    EXPECT_EQ(run.result.duration_ms, 3);
    EXPECT_TRUE(run.result.steps.value().empty());
  }
  EXPECT_TRUE(f.fakes.log.Calls().empty());
}

TEST(Execute, ValidationFailureRunsNothing) {
  ExecuteFixture f;
  ApplyPlan plan = Sysctls(3);
  // The JSON has plausible keys, but only the typed payload is accepted. Although this is the
  // third step, the first two do not run either, and the empty log shows that validation comes
  // before the PreflightPlan call.
  plan.steps[2].payload = compile::RawPayload{R"({"key":"a","value":"b"})"};
  Execution run = f.linux_executor.Execute(base::Context::Background(), plan);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->Text(), "preflight step-003: invalid payload for system.sysctl.ensure");
  EXPECT_TRUE(run.result.steps.value().empty());
  EXPECT_TRUE(f.fakes.log.Calls().empty());

  Execution empty = f.linux_executor.Execute(base::Context::Background(), ApplyPlan{});
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.result.steps.value().empty());
  // The preflight is called even for a plan without steps. The number in it is not the step count,
  // as a plan of five steps also logs PreflightPlan(0).
  EXPECT_EQ(f.fakes.log.Calls(), std::vector<std::string>{"PreflightPlan(0)"});
}

TEST(Execute, FirstFailureSkipsTheRest) {
  ExecuteFixture f;
  const base::Error cause("sysctl: permission denied, secret: s3cr3t");
  f.fakes.log.FailOn("EnsureSysctl(net.k1, 1)", cause);
  Execution run = f.linux_executor.Execute(base::Context::Background(), Sysctls(5));
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->Text(), "execute step-001: sysctl: permission denied, secret=[redacted]");
  // The error's text is cleaned and prefixed with the step, yet the original cause can still be
  // found in its chain.
  EXPECT_TRUE(base::Is(*run.error, cause));
  EXPECT_EQ(Statuses(run.result),
            (std::vector<std::string>{"failed", "skipped", "skipped", "skipped", "skipped"}));
  EXPECT_EQ(run.result.steps->at(0).message, "sysctl: permission denied, secret=[redacted]");
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(run.result.steps->at(i).message, "not run because step step-001 failed");
    // A skipped step also gets a start and a finish time, two readings and so 3 ms apart, though
    // nothing ran.
    EXPECT_EQ(run.result.steps->at(i).duration_ms, 3);
  }
  EXPECT_EQ(f.fakes.log.Calls(),
            (std::vector<std::string>{"PreflightPlan(0)", "EnsureSysctl(net.k1, 1)"}));

  // A cause whose text cleans to nothing.
  f.fakes.log.FailOn("EnsureSysctl(net.k1, 1)", base::Error(" \n"));
  run = f.linux_executor.Execute(base::Context::Background(), Sysctls(1));
  ASSERT_TRUE(run.error);
  // With no text left after cleaning, the message ends in "failed" instead of a colon with nothing
  // behind it.
  EXPECT_EQ(run.error->Text(), "execute step-001 failed");
}

// An intrusion step that fails keeps its cleaned error as the message and leaves run.error empty,
// so callers have to look at the statuses to notice it.
TEST(Execute, IntrusionFailureDegrades) {
  ExecuteFixture f;
  ApplyPlan plan = Sysctls(2);
  plan.AddStep(Step("security.intrusion.apply", intrusion::Artifact{}));
  f.fakes.log.FailOn("ApplyIntrusion(" + json::Encode(intrusion::Artifact{}) + ")",
                     base::Error("suricata -T failed: token=ids-1"));
  Execution run = f.linux_executor.Execute(base::Context::Background(), plan);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(Statuses(run.result), (std::vector<std::string>{"applied", "applied", "degraded"}));
  EXPECT_EQ(run.result.steps->at(0).message, "");
  EXPECT_EQ(run.result.steps->at(2).message, "suricata -T failed: token=[redacted]");

  // Without an intrusion applier the plan still runs, and only that step degrades.
  Appliers no_ids = f.fakes.All();
  no_ids.intrusion = nullptr;
  // A second intrusion step behind the first shows that a degraded step does not stop the plan:
  // the fourth status is degraded, not skipped.
  plan.AddStep(Step("security.intrusion.apply", intrusion::Artifact{}));
  run = Executor::Linux(no_ids, f.log.logger(), f.clock).Execute(base::Context::Background(), plan);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(Statuses(run.result),
            (std::vector<std::string>{"applied", "applied", "degraded", "degraded"}));
  EXPECT_EQ(run.result.steps->at(3).message, "linux apply mode requires intrusion applier");
}

TEST(Execute, StopsBeforeTheNextStepOnceTheContextEnds) {
  {
    ExecuteFixture f;
    base::Context ctx = base::Context::Background().WithCancel();
    ctx.Cancel();
    Execution run = f.linux_executor.Execute(ctx, Sysctls(3));
    // The step that was about to start is marked failed with the context's error, and the ones
    // behind it are skipped with a message about the context, not about step-001.
    ASSERT_TRUE(run.error);
    EXPECT_TRUE(base::Is(*run.error, base::kCanceled));
    EXPECT_EQ(run.error->Text(), "execute step-001: context canceled");
    EXPECT_EQ(Statuses(run.result), (std::vector<std::string>{"failed", "skipped", "skipped"}));
    EXPECT_EQ(run.result.steps->at(0).message, "context canceled");
    EXPECT_EQ(run.result.steps->at(2).message, "not run because execution context was canceled");
  }
  {
    ExecuteFixture f;
    const base::Context ctx = base::Context::Background().WithTimeout(std::chrono::nanoseconds(1));
    // Gives the 1 ns deadline time to pass, so the context has ended before Execute sees it.
    ctx.WaitFor(std::chrono::seconds(1));
    Execution run = f.linux_executor.Execute(ctx, Sysctls(2));
    ASSERT_TRUE(run.error);
    EXPECT_TRUE(base::Is(*run.error, base::kDeadlineExceeded));
    EXPECT_EQ(run.result.steps->at(0).message, "context deadline exceeded");
    // The skip message says canceled for a deadline too; only the failed step and run.error tell
    // the two apart.
    EXPECT_EQ(run.result.steps->at(1).message, "not run because execution context was canceled");
  }
}

TEST(Execute, CancellationDuringAStep) {
  for (bool step_fails : {true, false}) {
    SCOPED_TRACE(step_fails ? "step 2 fails" : "step 2 succeeds");
    ExecuteFixture f;
    base::Context ctx = base::Context::Background().WithCancel();
    // Cancels while the second step is inside its applier call, after the executor has let that
    // step start.
    f.fakes.log.on_call = [&](std::string_view call) {
      if (call == "EnsureSysctl(net.k2, 1)") ctx.Cancel();
    };
    if (step_fails) f.fakes.log.FailOn("EnsureSysctl(net.k2, 1)", base::Error("interrupted"));
    Execution run = f.linux_executor.Execute(ctx, Sysctls(4));
    ASSERT_TRUE(run.error);
    if (step_fails) {
      // The step's own error wins over the cancellation, and the skipped steps name step-002 as
      // the reason.
      EXPECT_EQ(run.error->Text(), "execute step-002: interrupted");
      EXPECT_EQ(Statuses(run.result),
                (std::vector<std::string>{"applied", "failed", "skipped", "skipped"}));
      EXPECT_EQ(run.result.steps->at(2).message, "not run because step step-002 failed");
    } else {
      // The second step finished, so it stays applied. The cancellation is noticed before the
      // third, which is marked failed without having run.
      EXPECT_EQ(run.error->Text(), "execute step-003: context canceled");
      EXPECT_TRUE(base::Is(*run.error, base::kCanceled));
      EXPECT_EQ(Statuses(run.result),
                (std::vector<std::string>{"applied", "applied", "failed", "skipped"}));
      EXPECT_EQ(run.result.steps->at(3).message, "not run because execution context was canceled");
    }
  }
}

TEST(Execute, DurationsNeverGoNegative) {
  testing::FakeApplierSet fakes;
  testing::RecordingLog log;
  TickingClock back(-std::chrono::milliseconds(5));
  Execution run = Executor::Linux(fakes.All(), log.logger(), back)
                      .Execute(base::Context::Background(), Sysctls(2));
  EXPECT_FALSE(run.error);
  // The timestamps are reported as read, even in the wrong order; only the duration is held at
  // zero.
  EXPECT_TRUE(run.result.finished_at.Before(run.result.started_at));
  EXPECT_EQ(run.result.duration_ms, 0);
  for (const StepResult& s : *run.result.steps) EXPECT_EQ(s.duration_ms, 0);

  const base::Time t = kStart;
  // A zero time on either side counts as unknown and gives 0. Otherwise whole milliseconds are cut
  // off, not rounded, so 1999 microseconds give 1, and a negative span gives 0.
  EXPECT_EQ(DurationMillis(base::Time(), t), 0);
  EXPECT_EQ(DurationMillis(t, base::Time()), 0);
  EXPECT_EQ(DurationMillis(t, t.Add(std::chrono::microseconds(1999))), 1);
  EXPECT_EQ(DurationMillis(t, t.Add(std::chrono::seconds(2))), 2000);
  EXPECT_EQ(DurationMillis(t.Add(std::chrono::microseconds(1)), t), 0);
}

// Checks that cleaning works on a copy: r must equal the earlier snapshot afterwards, and the
// returned steps must have storage of their own.
TEST(SanitizeResult, CopiesAndCleansAgain) {
  Result r;
  r.mode = "linux";
  r.started_at = kStart;
  r.finished_at = kStart.Add(std::chrono::milliseconds(7));
  r.duration_ms = 7;
  r.steps = std::vector<StepResult>{
      {"step-001", "system", "system.sysctl.ensure", "failed", kStart, kStart, 0,
       "boom\n token = abc"},
      {"step-002", "system", "system.sysctl.ensure", "skipped", kStart, kStart, 0, ""}};
  const Result before = r;
  Result clean = SanitizeResult(r);
  EXPECT_EQ(r, before);
  // The line break and the space after it become one space, and the spaces around the equals sign
  // go as the value is replaced.
  EXPECT_EQ(clean.steps->at(0).message, "boom token=[redacted]");
  // Putting the old message back makes the copy equal to the snapshot, which proves that the
  // message was the only field changed.
  clean.steps->at(0).message = before.steps->at(0).message;
  EXPECT_EQ(clean, before);
  EXPECT_NE(&clean.steps->at(0), &r.steps->at(0));
  // An empty message is left out of the JSON altogether.
  EXPECT_EQ(json::Encode(clean.steps->at(1)),
            R"({"step_id":"step-002","domain":"system","action":"system.sysctl.ensure",)"
            R"("status":"skipped","started_at":"2026-12-16T01:00:00Z",)"
            R"("finished_at":"2026-12-16T01:00:00Z","duration_ms":0})");

  // The list is now empty but still set. SanitizeResult turns that into an unset one, so the JSON
  // has null where Execute's own result for an empty plan has [].
  r.steps->clear();
  EXPECT_FALSE(SanitizeResult(r).steps.has_value());
  EXPECT_EQ(json::Encode(SanitizeResult(r)),
            R"({"mode":"linux","started_at":"2026-12-16T01:00:00Z",)"
            R"("finished_at":"2026-12-16T01:00:00.007Z","duration_ms":7,"steps":null})");
}

TEST(Execute, LogsStepsWithoutTheirSecrets) {
  ExecuteFixture f;
  const ApplyPlan plan = EveryAction();
  Execution run = f.linux_executor.Execute(base::Context::Background(), plan);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.result.steps->size(), 40U);
  for (const StepResult& s : *run.result.steps) EXPECT_EQ(s.status, "applied");

  // One record per step with its id, domain and action, and nothing of a payload.
  const std::vector<std::string> lines = f.log.Matching("executing apply step");
  // Stops here on a wrong count, before lines[0] is read.
  ASSERT_EQ(lines.size(), 40U);
  EXPECT_NE(lines[0].find("level=DEBUG msg=\"executing apply step\" id=step-001 domain=network "
                          "action=interface.delete"),
            std::string::npos);
  // The fakes did receive the secrets.
  std::string calls;
  for (const std::string& call : f.fakes.log.Calls()) calls += call;
  // Each value must be found in the recorded calls first. Otherwise its absence from the log and
  // the result would prove nothing.
  for (const char* secret : {"pppoe-secret-1", "wg-secret-1", "vrrp-secret-1"}) {
    EXPECT_NE(calls.find(secret), std::string::npos) << secret;
    for (const std::string& line : f.log.Lines()) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_EQ(json::Encode(run.result).find(secret), std::string::npos);
  }

  // A secret in an applier's error reaches neither the result nor the error.
  f.fakes.log.FailOn("EnsureSysctl(net.ipv4.ip_forward, 1)", base::Error("password: pw-42"));
  run = f.linux_executor.Execute(base::Context::Background(), plan);
  ASSERT_TRUE(run.error);
  // The sysctl step is number 27 in EveryAction, so adding or moving an action ahead of it changes
  // this id.
  EXPECT_EQ(run.error->Text(), "execute step-027: password=[redacted]");
  EXPECT_EQ(json::Encode(run.result).find("pw-42"), std::string::npos);
}

}  // namespace
}  // namespace corvane::apply
