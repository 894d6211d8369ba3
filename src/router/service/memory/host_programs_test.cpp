#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "config/default.h"
#include "config/normalize.h"
#include "host/memory/budget.h"
#include "router/service/config/config_apply.h"
#include "router/service/config/configuration.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/lifecycle/results.h"

namespace corvane::service {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

config::Config Named(const char* hostname) {
  config::Config cfg = config::Normalize(config::Default());
  cfg.system.hostname = hostname;
  return cfg;
}

// The host programs of a live change's plan are claimed beside the change once its plan is
// made: a change they do not fit beside is refused before anything ran or was stored, and
// its answer leaves the plan out; one they fit runs, and gives them back at its end.
TEST_F(ServiceTest, TheHostProgramsOfAPlanAreHeldBesideItsChange) {
  std::atomic<uint64_t> resident{100 * kMiB};
  memory::Budget budget(memory::BudgetSettings{.limit = 256 * kMiB,
                                               .floor = 32 * kMiB,
                                               .resident = [&] { return resident.load(); },
                                               .make_room = {},
                                               .limit_name = "the limit of its memory cgroup"});
  ServiceRuntime runtime;
  runtime.memory_budget = &budget;
  runtime.allow_unsafe_firewall_apply = true;
  Build(apply::kModeLinux, {}, runtime);

  executor_->SetHostProgramBytes(200 * kMiB);  // beside the 100 MiB at rest, past the 256
  ApplyOutcome refused = service_->configuration().ApplyReviewedConfigWithAudit(
      ctx_, {}, Named("edge"), "alice", "", "");
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(base::Is(*refused.error, memory::kDoesNotFit));
  EXPECT_EQ(refused.error->Text(),
            "work does not fit in the memory the process has free: it needs 200 MiB, 156 MiB of "
            "the 256 MiB the process may use (the limit of its memory cgroup) are free");
  EXPECT_FALSE(refused.result.plan.has_value());
  EXPECT_TRUE(executor_->Plans().empty());
  auto stored = store_->LoadConfigRecord(ctx_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->has_value());
  EXPECT_EQ(budget.Held(), 0U);

  executor_->SetHostProgramBytes(100 * kMiB);
  ApplyOutcome applied = service_->configuration().ApplyReviewedConfigWithAudit(
      ctx_, {}, Named("edge"), "alice", "", "");
  ASSERT_FALSE(applied.error.has_value()) << applied.error->Text();
  EXPECT_EQ(executor_->Plans().size(), 1U);
  EXPECT_EQ(budget.Held(), 0U);
}

}  // namespace
}  // namespace corvane::service
