// Shared setup of the service's tests: a store in a private directory on a fixed clock,
// the test executor, and a service over them with the test seams; ServiceTestPeer reaches
// the package-internal operations that have no public caller yet (its bodies in
// test_peers.cpp).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "config/config.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/service/config/prepare.h"
#include "router/service/core/seams.h"
#include "router/service/dns/resolver.h"
#include "router/service/lifecycle/results.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_executor.h"
#include "testing/sqlite_cli.h"
#include "testing/temp_dir.h"

namespace corvane::service {

// The host-name resolver of the services the fixture builds: no lookup leaves a test.
class NoLookupsResolver final : public DNSHostResolver {
 public:
  [[nodiscard]] std::expected<std::vector<netaddr::Addr>, base::Error> LookupIPAddr(
      const base::Context& /*ctx*/, std::string_view host) override {
    return std::unexpected(base::Errorf("lookup %s: no lookups in tests", host));
  }
};

class ServiceTestPeer {
 public:
  explicit ServiceTestPeer(Service& service) : s_(service) {}

  // What every validate, review and apply validates: the runtime form, materialised.
  [[nodiscard]] ConfigPreparation Prepare(const base::Context& ctx, const config::Config& cfg);

  [[nodiscard]] config::Config RuntimeConfig(const config::Config& cfg) const;
  [[nodiscard]] std::expected<std::shared_ptr<const std::optional<store::ConfigRecord>>,
                              base::Error>
  ConfigInForce(const base::Context& ctx) const;
  void RecordExecution(std::string_view action, const apply::Result& result);
  [[nodiscard]] std::optional<config::Config> LatestLive(const base::Context& ctx,
                                                         const config::Config& fallback,
                                                         bool allowed);
  [[nodiscard]] base::Error HandleApply(const base::Context& ctx, ApplyResult& result,
                                        bool live_existed, const config::Config& attempted,
                                        const config::Config& previous,
                                        const base::Error& commit_err);
  [[nodiscard]] base::Error HandleRollback(const base::Context& ctx, RollbackResult& result,
                                           bool live_existed, const config::Config& attempted,
                                           const config::Config& previous,
                                           const base::Error& commit_err);
  [[nodiscard]] base::Error HandleReconcile(const base::Context& ctx, ReconcileResult& result,
                                            const base::Error& commit_err,
                                            const config::Config& reconciled);
  [[nodiscard]] base::Status AuditApplyFailure(const base::Context& ctx, const base::Error& err);
  [[nodiscard]] base::Status AuditPendingFailure(const base::Context& ctx, std::string_view summary,
                                                 const store::ConfigRecord& record,
                                                 const std::optional<base::Error>& err);
  [[nodiscard]] base::Status AuditReconcilePreflight(const base::Context& ctx,
                                                     const base::Error& err);

 private:
  Service& s_;
};

inline base::Time ServiceTestTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(base::Time());
}

class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest() : clock_(ServiceTestTime("2026-01-31T12:00:00Z")) { OpenStore("router"); }

  // A fresh store in the file `name`.db of the test's directory; drops the service.
  void OpenStore(const std::string& name) {
    service_.reset();
    store_.reset();
    db_path_ = dir_.File(name + ".db");
    store::OpenOptions options;
    options.clock = &clock_;
    auto opened = store::OpenSQLite(ctx_, db_path_, options);
    EXPECT_TRUE(opened.has_value()) << opened.error().Text();
    if (opened) store_ = std::move(*opened);
  }

  // A service in `mode` over the test executor (unless `runtime` names its own); `planner`
  // replaces the plan compiler.
  Service& Build(std::string_view mode = apply::kModeLinux, TransitionPlanner planner = {},
                 ServiceRuntime runtime = {}) {
    executor_ = std::make_unique<testing::FakeExecutor>(mode);
    if (runtime.executor == nullptr) runtime.executor = executor_.get();
    if (runtime.host_resolver == nullptr) runtime.host_resolver = &no_lookups_;
    service_ = NewWithRuntimeAndSeams(*store_, std::move(runtime),
                                      ServiceSeams{.now = [this] { return clock_.Now(); },
                                                   .planner = std::move(planner),
                                                   .verify_password = {},
                                                   .rollback_retry_delay = rollback_retry_delay_,
                                                   .scheduler_wait = scheduler_wait_});
    return *service_;
  }

  ServiceTestPeer peer() { return ServiceTestPeer(*service_); }

  // Runs SQL on the store's file through the sqlite3 program; fails the test on an error.
  void Sql(const std::string& sql) {
    auto run = testing::RunSqlite(db_path_, sql);
    EXPECT_EQ(run.status, 0) << sql << ": " << run.err;
  }

  base::Context ctx_ = base::Context::Background();
  testing::FakeClock clock_;
  testing::TempDir dir_;
  std::string db_path_;
  std::unique_ptr<store::SQLiteStore> store_;
  std::unique_ptr<testing::FakeExecutor> executor_;
  NoLookupsResolver no_lookups_;
  std::unique_ptr<Service> service_;
  // The back-off seam of the services Build makes; empty: the real back-off.
  std::function<std::chrono::nanoseconds(int)> rollback_retry_delay_;
  // The schedulers' wait of the services Build makes; empty: the context's own wait.
  std::function<bool(const base::Context&, std::chrono::nanoseconds)> scheduler_wait_;
};

}  // namespace corvane::service
