/*
 * Carries a plan through one run and returns its result with the error that ended it, if one did.
 * Execute picks the path by mode: a dry run records each step as planned, a Linux run checks the
 * whole plan first and then calls ExecuteStep in plan order. A Run local to the call gathers the
 * records, so concurrent calls share no result. Begin stamps a record before the step's work and
 * Append closes it after. Each path leaves through Finish, which moves the result out, so it must
 * come last.
 */
#include "router/apply/executor.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "router/compile/actions.h"
#include "router/compile/plan.h"

namespace corvane::apply {
namespace {

// The one step whose failure leaves the run going: intrusion detection is an addon that
// must not hold back the rest of a configuration.
bool IsOptionalAddonFailure(const compile::ApplyStep& step) {
  return step.action == compile::Info(compile::Action::kIntrusionApply).name;
}

class Run {
 public:
  Run(const base::Clock& clock, const Mode& mode, size_t steps) : clock_(&clock) {
    result_.mode = mode;
    result_.started_at = clock.Now().UTC();
    // Engages the step list before anything else: Append dereferences it unchecked, and a run that
    // ends early or has an empty plan still returns a present, empty list.
    result_.steps.emplace();
    result_.steps->reserve(steps);
  }

  [[nodiscard]] StepResult Begin(const compile::ApplyStep& step) const {
    StepResult record;
    record.step_id = step.id;
    record.domain = step.domain;
    record.action = step.action;
    record.started_at = clock_->Now().UTC();
    return record;
  }

  void Append(StepResult record, std::string_view status, std::string_view message) {
    record.status = status;
    record.message = SanitizeStepMessage(message);
    record.finished_at = clock_->Now().UTC();
    record.duration_ms = DurationMillis(record.started_at, record.finished_at);
    result_.steps->push_back(std::move(record));
  }

  // Start and finish are stamped back to back, as no work lies between them. An empty span, from a
  // failure at the last step, adds nothing.
  void Skip(std::span<const compile::ApplyStep> remaining, std::string_view reason) {
    for (const compile::ApplyStep& step : remaining) Append(Begin(step), kStatusSkipped, reason);
  }

  [[nodiscard]] Execution Finish(std::optional<base::Error> error) {
    result_.finished_at = clock_->Now().UTC();
    result_.duration_ms = DurationMillis(result_.started_at, result_.finished_at);
    return Execution{std::move(result_), std::move(error)};
  }

 private:
  const base::Clock* clock_;
  Result result_;
};

}  // namespace

base::Error StepExecutionError(std::string_view step_id, const base::Error& cause) {
  const std::string cleaned = SanitizeStepMessage(cause.Text());
  // Only the text is cleaned; the cause is wrapped unchanged, so matching on it still works when
  // cleaning leaves nothing to print.
  std::string text = cleaned.empty()
                         ? base::Sprintf("execute %s failed", SafeStepID(step_id))
                         : base::Sprintf("execute %s: %s", SafeStepID(step_id), cleaned);
  return base::Error::Wrapping(std::move(text), {cause});
}

Executor::Executor(apply::Mode mode, Appliers appliers, const base::Logger& logger,
                   const base::Clock& clock)
    : mode_(std::move(mode)), appliers_(appliers), logger_(&logger), clock_(&clock) {}

Executor Executor::DryRun(const base::Logger& logger, const base::Clock& clock) {
  return Executor(std::string(kModeDryRun), Appliers{}, logger, clock);
}

Executor Executor::Linux(Appliers appliers, const base::Logger& logger, const base::Clock& clock) {
  return Executor(std::string(kModeLinux), appliers, logger, clock);
}

Execution Executor::Execute(const base::Context& ctx, const compile::ApplyPlan& plan) const {
  Run run(*clock_, mode_, plan.steps.size());
  const bool dry_run = mode_ == kModeDryRun;
  if (!dry_run && mode_ != kModeLinux) {
    return run.Finish(base::Errorf("unsupported apply mode %q", mode_));
  }
  // A dry run returns before the plan check and never looks at the context, so it also reports a
  // plan that a Linux run would refuse.
  if (dry_run) {
    for (const compile::ApplyStep& step : plan.steps) {
      run.Append(run.Begin(step), kStatusPlanned, step.description);
    }
    return run.Finish(std::nullopt);
  }
  if (base::Status valid = ValidateLinuxPlan(ctx, plan); !valid) {
    return run.Finish(valid.error());
  }
  const std::span<const compile::ApplyStep> steps(plan.steps);
  for (size_t i = 0; i < steps.size(); ++i) {
    const compile::ApplyStep& step = steps[i];
    StepResult record = run.Begin(step);
    // Looked at before each step, so no applier is called once the context has ended. With three
    // steps and a context that ends during the first, which still succeeds, the records read
    // applied, failed, skipped.
    if (std::optional<base::Error> ended = ctx.Err()) {
      run.Append(std::move(record), kStatusFailed, ended->Text());
      run.Skip(steps.subspan(i + 1), "not run because execution context was canceled");
      return run.Finish(StepExecutionError(step.id, *ended));
    }
    base::Status done = ExecuteStep(ctx, step);
    if (done) {
      run.Append(std::move(record), kStatusApplied, "");
      continue;
    }
    // The error is kept in the degraded record alone, and the loop goes on; if no later step
    // fails, the run finishes without an error.
    if (IsOptionalAddonFailure(step)) {
      run.Append(std::move(record), kStatusDegraded, done.error().Text());
      continue;
    }
    run.Append(std::move(record), kStatusFailed, done.error().Text());
    run.Skip(steps.subspan(i + 1), base::Sprintf("not run because step %s failed", step.id));
    return run.Finish(StepExecutionError(step.id, done.error()));
  }
  return run.Finish(std::nullopt);
}

}  // namespace corvane::apply
