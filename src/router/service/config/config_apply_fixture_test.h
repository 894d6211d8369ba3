// Shared setup of the apply road's tests: the lifecycle fixture (a real store, the test
// executor, the fixed clock) with ConfigApplyTestPeer for the operations that only the
// service's own single-object changes and apply roads call.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "router/service/audit/summaries.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/config/prepare.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"

namespace corvane::service {

class ConfigApplyTestPeer {
 public:
  explicit ConfigApplyTestPeer(Service& service) : s_(service) {}

  [[nodiscard]] ConfigPreparation Prepare(const base::Context& ctx, const config::Config& cfg);
  [[nodiscard]] PreparedConfig PrepareAndValidate(const base::Context& ctx,
                                                  const config::Config& cfg);
  // With mu_ held, as the apply calls it.
  [[nodiscard]] base::Error FinishFailed(const base::Context& ctx, ApplyResult& result,
                                         const std::optional<config::Config>& target,
                                         const base::Error& run_err);
  [[nodiscard]] std::expected<MutationBase, base::Error> ConfigForMutation(
      const base::Context& ctx);
  [[nodiscard]] ApplyOutcome ApplyMutation(const base::Context& ctx,
                                           const std::optional<base::Time>& expected,
                                           const config::Config& cfg);
  [[nodiscard]] ApplyOutcome ApplyWithPrecondition(const base::Context& ctx,
                                                   const config::Config& cfg,
                                                   std::string_view reason,
                                                   const ApplyPrecondition& precondition);
  [[nodiscard]] bool ExecutedHere(const store::ConfigRecord& record);

 private:
  Service& s_;
};

class ConfigApplyTest : public LifecycleTest {
 protected:
  // The apply road is tested here, not the live-apply safety gate (it has its own tests):
  // the operator accepted the lockout risk, so the default document's loopback-only API
  // does not stop a Linux apply.
  Service& Build(std::string_view mode = apply::kModeLinux, TransitionPlanner planner = {},
                 ServiceRuntime runtime = {}) {
    runtime.allow_unsafe_firewall_apply = true;
    return LifecycleTest::Build(mode, std::move(planner), std::move(runtime));
  }

  ConfigApplyTestPeer apply_peer() { return ConfigApplyTestPeer(*service_); }

  // A reviewed apply through the public road, with the base read from the store now.
  ApplyOutcome Apply(const config::Config& cfg, std::string_view reason = "") {
    auto record = store_->LoadConfigRecord(ctx_);
    EXPECT_TRUE(record.has_value());
    ConfigReviewBase base;
    if (record && *record) base = {true, (*record)->state, (*record)->updated_at};
    return service_->configuration().ApplyReviewedConfigWithAudit(ctx_, base, cfg, "alice", reason,
                                                                  "");
  }
};

}  // namespace corvane::service
