// Plans and the Linux executor over recording fakes, shared by the executor's tests. The
// plans are built in test_plans.cpp, once: each constructs every payload record.
#pragma once

#include <string>
#include <utility>

#include "router/apply/executor.h"
#include "router/compile/actions.h"
#include "router/compile/plan.h"
#include "testing/fake_appliers.h"
#include "testing/fake_clock.h"
#include "testing/recording_log.h"

namespace corvane::apply::testplans {

// A Linux executor whose every slot holds a recording fake.
struct Rig {
  testing::FakeApplierSet fakes;
  testing::RecordingLog log;
  testing::FakeClock clock;
  Executor executor = Executor::Linux(fakes.All(), log.logger(), clock);

  base::Status Validate(const compile::ApplyPlan& plan) {
    return executor.ValidateLinuxPlan(base::Context::Background(), plan);
  }
};

// A step of `action` with its domain from the action table.
compile::ApplyStep Step(std::string action, compile::Payload payload);

compile::WANFailoverPayload Failover();
compile::WANLoadBalancePayload LoadBalance();

// One step per action, every payload valid for a Linux run; the firewall step second to
// last and intrusion detection last, as a compiled plan orders them.
compile::ApplyPlan EveryAction();

}  // namespace corvane::apply::testplans
