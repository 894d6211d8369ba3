// POST /v1/dns/dynamic/refresh behind an in-process server, with the test updater in place of
// the providers (none is reachable here).
#include <gtest/gtest.h>

#include "config/default.h"
#include "config/normalize.h"
#include "router/api/route_fixture_test.h"
#include "router/api/server.h"
#include "router/service/core/seams.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_executor.h"
#include "testing/fake_service_readers.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::api {
namespace {

// The slash makes the URL-encoded form, duck-Secret%2F123, differ from the raw one, so the tests
// can check that both are redacted.
constexpr std::string_view kToken = "duck-Secret/123";

// One enabled provider on top of the defaults, normalized again after the edit so that the added
// provider goes through normalization as well.
config::Config DuckConfig() {
  config::Config cfg = config::Normalize(config::Default());
  cfg.dns.dynamic.enabled = true;
  cfg.dns.dynamic.providers = {{.id = "duck",
                                .enabled = true,
                                .name = "",
                                .provider = "duckdns",
                                .hostname = "home.duckdns.org",
                                .interface = "",
                                .username = "",
                                .password = "",
                                .token = std::string(kToken),
                                .zone_id = "",
                                .interval = ""}};
  return config::Normalize(cfg);
}

// Puts a real SQLite store, service and server together over a fake clock, executor and updater.
// Members are destroyed in reverse order, so the server goes before the service it points to, and
// the service before the store.
class DynamicDNSRouteTest : public ::testing::Test {
 protected:
  // Checks with EXPECT, since ASSERT returns from the function and cannot be used in a
  // constructor.
  DynamicDNSRouteTest() {
    store::OpenOptions options;
    options.clock = &clock_;
    auto opened = store::OpenSQLite(ctx_, dir_.File("router.db"), options);
    EXPECT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
    Build("");
  }

  // Makes the service and the server anew for a listen address. The store, the clock and the
  // updater stay, so the stored configuration and the updater's call count carry over.
  void Build(std::string listen) {
    service::ServiceRuntime runtime;
    runtime.executor = &executor_;
    runtime.dynamic_dns_updater = &updater_;
    runtime.management_listen = std::move(listen);
    service_ = service::NewWithRuntimeAndSeams(
        *store_, std::move(runtime),
        service::ServiceSeams{
            .now = [this] { return clock_.Now(); }, .planner = {}, .verify_password = {}});
    server_ = std::make_unique<Server>(service_.get(), log_.logger(), "", "", "",
                                       [this] { return clock_.Now(); });
  }

  // Replaces the stored configuration. The replacement is conditional, so the current record's
  // update time is read first and passed as the expected one; with no record yet it stays empty.
  void Store(const config::Config& cfg) {
    auto record = store_->LoadConfigRecord(ctx_);
    ASSERT_TRUE(record) << record.error().Text();
    std::optional<base::Time> expected;
    if (*record) expected = (*record)->updated_at;
    auto replaced = store_->ReplaceConfigIfUnchanged(ctx_, cfg, expected, "pre-apply",
                                                     {"alice", "config.apply", "config applied"});
    ASSERT_TRUE(replaced) << replaced.error().Text();
  }

  // Hands the request straight to the server's handler, without a socket. The path has nothing
  // encoded, so target, path and raw path are the same.
  Response Refresh() {
    Request req;
    req.method = "POST";
    req.target = "/v1/dns/dynamic/refresh";
    req.path = req.target;
    req.raw_path = req.path;
    req.host = "127.0.0.1:8088";
    req.remote_addr = "127.0.0.1:40000";
    Response res;
    server_->ServeHTTP(req, res);
    return res;
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir dir_;
  // This instant is 2026-05-28T20:26:40Z, the time that the fake status below gives as its check
  // time.
  testing::FakeClock clock_{base::Time::FromUnix(1'780'000'000)};
  testing::RecordingLog log_;
  testing::FakeExecutor executor_{apply::kModeDryRun};
  testing::FakeDynamicDNSUpdater updater_;
  std::unique_ptr<store::SQLiteStore> store_;
  std::unique_ptr<service::Service> service_;
  std::unique_ptr<Server> server_;
};

// A provider that failed is still a successful refresh: its error is reported in its status and
// the answer stays 200. Only an error of the updater as a whole turns it into a 500.
TEST_F(DynamicDNSRouteTest, RefreshAnswersStatusesWithoutTheSecret) {
  Store(DuckConfig());
  // The error text holds the token twice, encoded in the URL and raw at the end.
  updater_.answer.value = {{.provider_id = "duck",
                            .status = "error",
                            .address = "",
                            .checked_at = "2026-05-28T20:26:40Z",
                            .updated_at = "",
                            .error =
                                "update https://www.duckdns.org/update?token=duck-Secret%2F123 "
                                "answered KO for duck-Secret/123"}};
  Response res = Refresh();
  EXPECT_EQ(res.status, 200) << res.body;
  // This fragment occurs in both forms of the token, so one search catches either of them leaking.
  EXPECT_FALSE(Has(res.body, "Secret")) << res.body;
  EXPECT_TRUE(Has(res.body, R"("token":"[redacted]")")) << res.body;
  EXPECT_TRUE(Has(res.body, R"("providers":[{"provider_id":"duck","status":"error")")) << res.body;
  EXPECT_TRUE(Has(res.body, "token=[redacted] answered KO for [redacted]")) << res.body;
  EXPECT_TRUE(Has(res.body, R"("validation":{"valid":true)")) << res.body;

  // The updater's own failure: 500 with the result, its text redacted too.
  updater_.answer.error = base::Error("GET ?token=duck-Secret%2F123: connection refused");
  // The status set above is still in the fake's answer; only the error is new.
  res = Refresh();
  EXPECT_EQ(res.status, 500) << res.body;
  EXPECT_TRUE(res.body.starts_with(R"({"error":"GET ?token=[redacted])"))
      << res.body.substr(0, 120);
  EXPECT_TRUE(Has(res.body, R"("result":{"config":)")) << res.body;
  EXPECT_FALSE(Has(res.body, "Secret")) << res.body;
}

// Covers the two refusals that come before any provider is asked: a pending live apply, then a
// configuration that fails validation.
TEST_F(DynamicDNSRouteTest, PendingIsAConflictAndAnInvalidConfigurationA400) {
  Store(config::Normalize(config::Default()));
  auto record = store_->LoadConfigRecord(ctx_);
  ASSERT_TRUE(record && *record);
  // The pending change is written directly to the store, with no apply run. Its deadline lies two
  // minutes ahead of the fake clock, which this test does not advance, so it is still open when
  // the refresh comes.
  auto begun = store_->BeginPendingConfig(ctx_, DuckConfig(), (*record)->updated_at,
                                          clock_.Now().Add(std::chrono::minutes(2)), "pre-apply",
                                          {"alice", "config.apply", "live apply pending"});
  ASSERT_TRUE(begun && begun->written);
  Response res = Refresh();
  EXPECT_EQ(res.status, 409) << res.body;
  EXPECT_TRUE(res.body.starts_with(R"({"error":"pending live apply requires confirmation")"))
      << res.body;
  EXPECT_TRUE(Has(res.body, R"("result":{"config":)"));
  EXPECT_FALSE(Has(res.body, "Secret")) << res.body;

  Store(DuckConfig());
  // Only the listen address is bad here: the same stored configuration validates in the test
  // above, where that address is empty.
  Build("not an address");
  res = Refresh();
  EXPECT_EQ(res.status, 400) << res.body;
  EXPECT_TRUE(res.body.starts_with(R"({"config":)")) << res.body.substr(0, 80);
  EXPECT_TRUE(Has(res.body, R"("validation":{"valid":false)")) << res.body.substr(0, 80);
  // The updater outlives the rebuild, so this zero covers both refreshes.
  EXPECT_EQ(updater_.calls, 0);
}

}  // namespace
}  // namespace corvane::api
