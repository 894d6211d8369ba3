// A plan executor for the service's tests: reports mode "linux" or "dry-run", runs every
// step of a plan as applied (planned in dry-run), and fails on the steps chosen. Records
// every plan it was given. Its plans' host programs take what the test says (none at
// first).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "router/apply/executor.h"
#include "router/apply/result.h"
#include "router/compile/plan.h"

namespace corvane::testing {

class FakeExecutor final : public apply::PlanExecutor, public apply::HostProgramMemory {
 public:
  explicit FakeExecutor(std::string_view mode = apply::kModeLinux) : mode_(mode) {}

  // What every plan's host programs take from now on.
  void SetHostProgramBytes(uint64_t bytes) {
    std::lock_guard lock(mu_);
    host_program_bytes_ = bytes;
  }
  [[nodiscard]] uint64_t HostProgramBytes(const compile::ApplyPlan& /*plan*/) const override {
    std::lock_guard lock(mu_);
    return host_program_bytes_;
  }

  // The first step of a Linux run whose id or action is in the set fails with `error`;
  // the later steps are skipped.
  void FailOn(std::string step_id_or_action, base::Error error = base::Error("fake step failure")) {
    std::lock_guard lock(mu_);
    fail_on_.insert(std::move(step_id_or_action));
    failure_ = std::move(error);
  }

  // The first step of each of the next `runs` Linux runs fails with `error`, whatever it is;
  // later runs go as FailOn says.
  void FailNextRuns(int runs, base::Error error = base::Error("fake step failure")) {
    std::lock_guard lock(mu_);
    fail_runs_ = runs;
    runs_failure_ = std::move(error);
  }

  // Lets FailOn act in mode "dry-run" too, where a run otherwise only plans.
  void FailDryRunsToo() {
    std::lock_guard lock(mu_);
    fail_dry_runs_ = true;
  }

  [[nodiscard]] std::vector<compile::ApplyPlan> Plans() const {
    std::lock_guard lock(mu_);
    return plans_;
  }

  [[nodiscard]] apply::Mode Mode() const override { return mode_; }

  [[nodiscard]] apply::Execution Execute(const base::Context& ctx,
                                         const compile::ApplyPlan& plan) const override {
    std::lock_guard lock(mu_);
    plans_.push_back(plan);
    apply::Execution run;
    run.result.mode = mode_;
    run.result.steps.emplace();
    const bool fail_run = mode_ == apply::kModeLinux && fail_runs_ > 0 && !plan.steps.empty();
    if (fail_run) --fail_runs_;
    for (const auto& step : plan.steps) {
      apply::StepResult out;
      out.step_id = step.id;
      out.domain = step.domain;
      out.action = step.action;
      if (run.error) {
        out.status = apply::kStatusSkipped;
      } else if (auto err = ctx.Err()) {
        out.status = apply::kStatusFailed;
        run.error = apply::StepExecutionError(step.id, *err);
      } else if (mode_ != apply::kModeLinux && !fail_dry_runs_) {
        out.status = apply::kStatusPlanned;
      } else if (fail_run) {
        out.status = apply::kStatusFailed;
        out.message = runs_failure_.Text();
        run.error = apply::StepExecutionError(step.id, runs_failure_);
      } else if (fail_on_.contains(step.id) || fail_on_.contains(step.action)) {
        out.status = apply::kStatusFailed;
        out.message = failure_.Text();
        run.error = apply::StepExecutionError(step.id, failure_);
      } else {
        out.status = mode_ == apply::kModeLinux ? apply::kStatusApplied : apply::kStatusPlanned;
      }
      run.result.steps->push_back(std::move(out));
    }
    return run;
  }

 private:
  apply::Mode mode_;
  mutable std::mutex mu_;
  uint64_t host_program_bytes_ = 0;  // guarded by mu_
  std::set<std::string> fail_on_;
  base::Error failure_{"fake step failure"};
  bool fail_dry_runs_ = false;
  mutable int fail_runs_ = 0;
  base::Error runs_failure_{"fake step failure"};
  mutable std::vector<compile::ApplyPlan> plans_;
};

}  // namespace corvane::testing
