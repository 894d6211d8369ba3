// A live execution that never reached its end (the daemon killed between its first step
// and its commit, or a failed apply whose restore failed too) leaves the host between the
// stored configuration and its target. Every live road records its target before its
// first step and forgets it at its end, so that the next start plans from what is left
// and takes away what only that target put on the host.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "router/apply/executor.h"
#include "router/compile/router_transition.h"
#include "router/service/config/config_apply_fixture_test.h"
#include "router/service/config/configuration.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/reconcile.h"

namespace corvane::service {
namespace {

using std::chrono::seconds;

bool Has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Runs every plan through `inner`; at the start of the chosen run, before its first step,
// copies the database: the store as a kill during that run leaves it for the next start.
class CopyStoreAtRun final : public apply::PlanExecutor {
 public:
  CopyStoreAtRun(const testing::FakeExecutor& inner, std::string db, std::string copy, int run)
      : inner_(inner), db_(std::move(db)), copy_(std::move(copy)), at_(run) {}

  [[nodiscard]] apply::Mode Mode() const override { return inner_.Mode(); }
  [[nodiscard]] apply::Execution Execute(const base::Context& ctx,
                                         const compile::ApplyPlan& plan) const override {
    if (++runs_ == at_) {
      copied_ = testing::RunSqlite(db_, "VACUUM INTO '" + copy_ + "';").status == 0;
      // The store opens only a private file.
      std::error_code err;
      std::filesystem::permissions(
          copy_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
          std::filesystem::perm_options::replace, err);
      copied_ = copied_ && !err;
    }
    return inner_.Execute(ctx, plan);
  }
  [[nodiscard]] bool Copied() const { return copied_; }

 private:
  const testing::FakeExecutor& inner_;
  std::string db_;
  std::string copy_;
  int at_;
  mutable int runs_ = 0;
  mutable bool copied_ = false;
};

class KilledExecution : public ConfigApplyTest {
 protected:
  // A Linux service with the recording planner whose run `run` is the one killed.
  void BuildKilledAt(int run) {
    killer_.emplace(inner_, db_path_, dir_.File("killed.db"), run);
    ServiceRuntime runtime;
    runtime.executor = &*killer_;
    runtime.allow_unsafe_firewall_apply = true;
    ServiceTest::Build(
        apply::kModeLinux,
        [this](const config::Config& current, const config::Config& desired, bool has) {
          planned_.push_back(current.system.hostname + ">" + desired.system.hostname);
          return compile::RouterTransitionPlan(current, desired, has);
        },
        runtime);
  }

  // The next start: over the store as the kill left it, a new service.
  void Restart() {
    ASSERT_TRUE(killer_ && killer_->Copied()) << "the chosen run never came";
    OpenStore("killed");
    BuildRecording();
    planned_.clear();
  }

  ReconcileOutcome Reconcile() {
    return service_->lifecycle().ReconcileCurrentConfig(ctx_, "system", "");
  }

  ApplyOutcome Refresh(const config::Config& cfg) {
    return service_->configuration().ApplyRuntimeStateConfigIfUnchanged(
        ctx_, Record().updated_at, "system", cfg, "dns.shield.refresh", "refresh DNS shield feeds");
  }

  [[nodiscard]] std::vector<config::Config> Targets() {
    auto targets = store_->ListLiveExecutionTargets(ctx_);
    EXPECT_TRUE(targets.has_value()) << targets.error().Text();
    return targets.value_or(std::vector<config::Config>{});
  }

  // The start-up reconcile plans `want`, the last one removing the route of "new".
  void ExpectReconcileRemovesTheRoute(const std::vector<std::string>& want) {
    ReconcileOutcome got = Reconcile();
    ASSERT_FALSE(got.error.has_value()) << got.error->Text();
    EXPECT_EQ(planned_, want);
    ASSERT_FALSE(executor_->Plans().empty());
    EXPECT_EQ(Removals(executor_->Plans().back()), std::vector<std::string>{"route.static.remove"});
    EXPECT_EQ(Record().state, store::kConfigReconciled);
    EXPECT_TRUE(Targets().empty()) << "gone with the reconcile's commit";
    planned_.clear();
    ASSERT_FALSE(Reconcile().error.has_value());
    EXPECT_EQ(planned_, (std::vector<std::string>{"old>old"})) << "the next start as before";
  }

  testing::FakeExecutor inner_;
  std::optional<CopyStoreAtRun> killer_;
};

TEST_F(KilledExecution, AKilledApplyIsTakenAwayAtTheNextStart) {
  BuildKilledAt(1);
  StoreConfirmed(NamedConfig("old"));
  ASSERT_FALSE(Apply(NewWithRoute()).error.has_value());

  Restart();
  EXPECT_EQ(Record().state, store::kConfigConfirmed);
  EXPECT_EQ(Record().config.system.hostname, "old") << "the kill came before the commit";
  ExpectReconcileRemovesTheRoute({"new>old"});
}

TEST_F(KilledExecution, AKilledRuntimeStateApplyIsTakenAwayAtTheNextStart) {
  BuildKilledAt(1);
  StoreConfirmed(NamedConfig("old"));
  config::Config refreshed = NewWithRoute();
  refreshed.system.hostname = "refreshed";
  ApplyOutcome got = Refresh(refreshed);
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();

  Restart();
  ExpectReconcileRemovesTheRoute({"refreshed>old"});
}

// A refresher that runs before the start-up reconcile does not take the killed apply's
// record with its own.
TEST_F(KilledExecution, AChangeBeforeTheStartupReconcileKeepsTheKilledTarget) {
  BuildKilledAt(1);
  StoreConfirmed(NamedConfig("old"));
  ASSERT_FALSE(Apply(NewWithRoute()).error.has_value());

  Restart();
  ApplyOutcome fed = Refresh(NamedConfig("fed"));
  ASSERT_FALSE(fed.error.has_value()) << fed.error->Text();
  EXPECT_EQ(Targets().size(), 1U);
  ReconcileOutcome got = Reconcile();
  ASSERT_FALSE(got.error.has_value()) << got.error->Text();
  EXPECT_EQ(planned_, (std::vector<std::string>{"old>fed", "new>fed"}));
  EXPECT_EQ(Removals(executor_->Plans().back()), std::vector<std::string>{"route.static.remove"});
  EXPECT_TRUE(Targets().empty());
}

// The host stays between the two when the restore fails too; the next start finishes it.
TEST_F(KilledExecution, AFailedApplyWhoseRestoreFailedIsTakenAwayAtTheNextStart) {
  BuildRecording();
  StoreConfirmed(NamedConfig("old"));
  executor_->FailNextRuns(2);
  ApplyOutcome applied = Apply(NewWithRoute());
  ASSERT_TRUE(applied.error.has_value());
  EXPECT_TRUE(Has(applied.error->Text(), "; rollback apply failed: ")) << applied.error->Text();

  BuildRecording();
  planned_.clear();
  ExpectReconcileRemovesTheRoute({"new>old"});
}

// A rollback killed part way leaves the record pending: its own road covers it, and the
// reconcile after it plans as ever.
TEST_F(KilledExecution, AKilledPendingRollbackIsRunAgainFromThePendingConfig) {
  BuildKilledAt(1);
  StoreConfirmed(NamedConfig("old"));
  BeginPending(NewWithRoute(), seconds(60));
  clock_.Advance(seconds(61));
  lifecycle().FireWatchdog();
  ASSERT_EQ(Record().state, store::kConfigConfirmed);

  Restart();
  ASSERT_EQ(Record().state, store::kConfigPendingConfirmation);
  PendingRollbackOutcome resumed =
      service_->lifecycle().ResumePendingLiveApplyWatchdog(ctx_, "system");
  ASSERT_FALSE(resumed.error.has_value()) << resumed.error->Text();
  EXPECT_TRUE(resumed.taken);
  EXPECT_EQ(Removals(executor_->Plans().back()), std::vector<std::string>{"route.static.remove"});
  ASSERT_FALSE(Reconcile().error.has_value());
  EXPECT_EQ(planned_, (std::vector<std::string>{"new>old", "old>old"}));
  EXPECT_TRUE(Targets().empty());
}

// Every road that ends with the host on what is stored forgets what it recorded.
TEST_F(KilledExecution, RoadsThatEndLeaveNoTarget) {
  BuildRecording();
  StoreConfirmed(NamedConfig("old"));
  const std::string old_snapshot = [&] {
    auto created = service_->lifecycle().CreateSnapshot(ctx_, "alice", "old");
    EXPECT_TRUE(created.has_value() && created->has_value());
    return created && *created ? (*created)->id : std::string();
  }();
  const std::vector<std::pair<const char*, std::function<std::optional<base::Error>()>>> roads = {
      {"a live apply, pending", [&] { return Apply(NewWithRoute()).error; }},
      {"its confirmation after a restart",
       [&] {
         BuildRecording();
         return service_->lifecycle().ConfirmPendingLiveApply(ctx_, "alice").error;
       }},
      {"a failed apply put back",
       [&] {
         executor_->FailNextRuns(1);
         auto got = Apply(NamedConfig("newer"));
         return got.error ? std::nullopt : std::optional<base::Error>(base::Error("no failure"));
       }},
      {"a runtime-state apply", [&] { return Refresh(NamedConfig("new")).error; }},
      {"a rollback to a snapshot",
       [&] { return service_->lifecycle().Rollback(ctx_, old_snapshot, "alice", "").error; }},
      {"a live apply and its rollback",
       [&] {
         if (auto err = Apply(NewWithRoute()).error) return err;
         return service_->lifecycle().RollbackPendingLiveApply(ctx_, "alice", "").error;
       }},
      {"the start-up reconcile", [&] { return Reconcile().error; }},
  };
  for (const auto& [name, road] : roads) {
    SCOPED_TRACE(name);
    const std::optional<base::Error> err = road();
    ASSERT_FALSE(err.has_value()) << err->Text();
    EXPECT_TRUE(Targets().empty());
  }
}

// A target that cannot be recorded stops the road before its first step; a dry run records
// nothing and goes on.
TEST_F(KilledExecution, ATargetThatCannotBeRecordedStopsTheRoadBeforeAnyStep) {
  BuildRecording();
  StoreConfirmed(NamedConfig("old"));
  Sql("CREATE TRIGGER refuse_target BEFORE INSERT ON router_metadata "
      "WHEN NEW.key GLOB 'live_execution_target:*' "
      "BEGIN SELECT RAISE(ABORT, 'target refused'); END;");
  const store::ConfigRecord before = Record();
  const size_t audits = Audits().size();
  const std::vector<std::pair<const char*, std::function<std::optional<base::Error>()>>> roads = {
      {"a live apply", [&] { return Apply(NewWithRoute()).error; }},
      {"a runtime-state apply", [&] { return Refresh(NewWithRoute()).error; }},
      {"the start-up reconcile", [&] { return Reconcile().error; }},
  };
  for (const auto& [name, road] : roads) {
    SCOPED_TRACE(name);
    const std::optional<base::Error> err = road();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(Has(err->Text(), "record live execution target: ")) << err->Text();
    EXPECT_TRUE(Has(err->Text(), "target refused")) << err->Text();
    EXPECT_TRUE(executor_->Plans().empty());
    EXPECT_EQ(Record(), before);
  }
  // Only the reconcile audits a refusal, as its preflight failure.
  auto refused = AuditsOf("config.reconcile.failed");
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_TRUE(Has(refused[0].summary, "startup reconcile refused before live apply: "))
      << refused[0].summary;
  EXPECT_EQ(Audits().size(), audits + 1);

  Build(apply::kModeDryRun);
  ApplyOutcome dry = Apply(NewWithRoute());
  ASSERT_FALSE(dry.error.has_value()) << dry.error->Text();
  EXPECT_EQ(Record().config.system.hostname, "new");
}

}  // namespace
}  // namespace corvane::service
