// The start-up reconciliation's records over a real store and the test executor in mode
// "linux": nothing stored, a skip, a reconcile, an expired pending apply restored first, a
// failure and the end during shutdown.
#include "cmd/corvane/reconcile.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/default.h"
#include "router/service/core/seams.h"
#include "router/service/service.h"
#include "router/store/config_record.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_executor.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

using namespace std::chrono_literals;

config::Config Named(const std::string& hostname) {
  config::Config cfg = config::Default();
  cfg.system.hostname = hostname;
  return cfg;
}

class StartupReconcile : public ::testing::Test {
 protected:
  StartupReconcile() {
    auto opened = store::OpenSQLite(ctx_, dir_.File("router.db"), {.clock = &clock_});
    EXPECT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
    service::ServiceRuntime runtime;
    runtime.executor = &executor_;
    runtime.allow_unsafe_firewall_apply = true;  // the safety gate has its own tests
    service_ = service::NewWithRuntimeAndSeams(
        *store_, std::move(runtime),
        service::ServiceSeams{
            .now = [this] { return clock_.Now(); }, .planner = {}, .verify_password = {}});
  }

  std::optional<store::ConfigRecord> Record() {
    auto record = store_->LoadConfigRecord(ctx_);
    EXPECT_TRUE(record) << record.error().Text();
    return record ? *record : std::nullopt;
  }

  void StoreConfirmed(const config::Config& cfg) {
    auto replaced = store_->ReplaceConfigIfUnchanged(ctx_, cfg, std::nullopt, "pre-apply",
                                                     {"alice", "config.apply", "config applied"});
    ASSERT_TRUE(replaced && replaced->replaced);
  }

  std::vector<std::string> Run(const base::Context& ctx) {
    testing::RecordingLog log(base::LogLevel::kInfo);
    RunStartupReconcileTask(*service_, ctx, log.logger());
    return log.Lines();
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir dir_;
  testing::FakeClock clock_{base::Time::FromUnix(1'780'000'000)};
  testing::FakeExecutor executor_{apply::kModeLinux};
  std::unique_ptr<store::SQLiteStore> store_;
  std::unique_ptr<service::Service> service_;
};

// The records between the task's first and last, joined with the level and message only.
std::string Between(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line.substr(line.find(" level=") + 1) + "\n";
  return out;
}

TEST_F(StartupReconcile, NothingStoredAndAnInitializedConfigAreLeftAlone) {
  EXPECT_EQ(Between(Run(ctx_)),
            "level=INFO msg=\"starting live startup config reconciliation\"\n"
            "level=INFO msg=\"no persisted router config to reconcile on startup\"\n"
            "level=INFO msg=\"finished live startup config reconciliation\"\n");

  ASSERT_TRUE(store_->InitializeConfig(ctx_, config::Default(), {"system", "config.init", ""}));
  EXPECT_EQ(Between(Run(ctx_)),
            "level=INFO msg=\"starting live startup config reconciliation\"\n"
            "level=WARN msg=\"skipped startup config reconciliation\" state=initialized "
            "reason=\"persisted config is initialized but not confirmed\"\n"
            "level=INFO msg=\"finished live startup config reconciliation\"\n");
  EXPECT_TRUE(executor_.Plans().empty());
  auto audit = store_->ListAudit(ctx_, 1);
  ASSERT_TRUE(audit && !audit->empty());
  EXPECT_EQ((*audit)[0].action, "config.reconcile.skipped");
  EXPECT_EQ((*audit)[0].actor, "system");
}

TEST_F(StartupReconcile, AConfirmedConfigIsPutOnTheHostAndMarkedReconciled) {
  StoreConfirmed(Named("edge"));
  const std::vector<std::string> lines = Run(ctx_);
  ASSERT_EQ(executor_.Plans().size(), 1u);
  const std::string steps = std::to_string(executor_.Plans()[0].steps.size());
  EXPECT_EQ(Between(lines),
            "level=INFO msg=\"starting live startup config reconciliation\"\n"
            "level=INFO msg=\"reconciled persisted router config on startup\" state=reconciled "
            "steps=" +
                steps +
                "\n"
                "level=INFO msg=\"finished live startup config reconciliation\"\n");
  EXPECT_EQ(Record()->state, store::kConfigReconciled);
  auto audit = store_->ListAudit(ctx_, 1);
  ASSERT_TRUE(audit && !audit->empty());
  EXPECT_EQ((*audit)[0].action, "config.reconcile");
  EXPECT_EQ((*audit)[0].summary, "reconciled persisted router config during corvane startup");
}

TEST_F(StartupReconcile, AnExpiredPendingApplyIsRolledBackBeforeTheReconcile) {
  StoreConfirmed(Named("old"));
  auto begun =
      store_->BeginPendingConfig(ctx_, Named("new"), Record()->updated_at, clock_.Now().Add(60s),
                                 "pre-apply", {"alice", "config.apply", "live apply pending"});
  ASSERT_TRUE(begun && begun->written && begun->snapshot);
  clock_.Advance(61s);  // the daemon was down past the deadline
  const std::string lines = Between(Run(ctx_));
  EXPECT_NE(lines.find("level=WARN msg=\"restored expired pending live apply during startup\" "
                       "snapshot=" +
                       begun->snapshot->id + " steps="),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("msg=\"reconciled persisted router config on startup\" state=reconciled"),
            std::string::npos)
      << lines;
  EXPECT_EQ(Record()->config.system.hostname, "old");
  EXPECT_EQ(Record()->state, store::kConfigReconciled);
}

TEST_F(StartupReconcile, AFailureIsLoggedAndAnEndedContextIsAStop) {
  StoreConfirmed(Named("edge"));
  executor_.FailNextRuns(1, base::Error("nft: boom"));
  const std::string failed = Between(Run(ctx_));
  EXPECT_NE(failed.find("level=ERROR msg=\"startup config reconciliation failed; management API "
                        "remains available for recovery\" error=\"startup reconcile failed: "),
            std::string::npos)
      << failed;
  EXPECT_EQ(failed.find("finished live startup"), std::string::npos);

  const base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_EQ(Between(Run(ended)),
            "level=INFO msg=\"starting live startup config reconciliation\"\n"
            "level=INFO msg=\"startup config reconciliation stopped during shutdown\"\n");
}

}  // namespace
}  // namespace corvane::corvane
