// The refresh routes behind an in-process server over a real store: each answer's status
// by the refresh's error, and secrets redacted in the configuration and plan it carries.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "config/default.h"
#include "config/normalize.h"
#include "router/api/route_fixture_test.h"
#include "router/api/server.h"
#include "router/service/core/seams.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_executor.h"
#include "testing/fake_rule_source_refresher.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::api {
namespace {

// Put into the live configuration and then searched for in the answers, where it must not appear.
constexpr std::string_view kPrivateKey = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";

// Runs requests through the real server, service and SQLite store, with the clock, executor and
// rule source refresher faked. The store lasts for the whole test, while Build replaces the
// service and server over it, so a test can store a configuration and then meet it again under
// another listen address.
class RefreshRoutesTest : public ::testing::Test {
 protected:
  RefreshRoutesTest() {
    store::OpenOptions options;
    options.clock = &clock_;
    auto opened = store::OpenSQLite(ctx_, dir_.File("router.db"), options);
    // A fatal assertion cannot be used in a constructor, hence EXPECT here.
    EXPECT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
    Build("");
  }

  // A dry-run service whose own API address is `listen` (empty: none imposed).
  void Build(std::string listen) {
    service::ServiceRuntime runtime;
    runtime.executor = &executor_;
    runtime.intrusion_rule_sources = &refresher_;
    runtime.management_listen = std::move(listen);
    service_ = service::NewWithRuntimeAndSeams(
        *store_, std::move(runtime),
        service::ServiceSeams{
            .now = [this] { return clock_.Now(); }, .planner = {}, .verify_password = {}});
    // Rebuilt together with the service, because the server keeps a raw pointer to the service it
    // was given.
    server_ = std::make_unique<Server>(service_.get(), logger_, "", "", "",
                                       [this] { return clock_.Now(); });
  }

  Response Post(const std::string& path) {
    Request req;
    req.method = "POST";
    req.target = path;
    req.path = path;
    req.raw_path = path;
    req.host = "127.0.0.1:8088";
    req.remote_addr = "127.0.0.1:40000";
    // The audit check looks for the refreshes under this name.
    req.headers.Set("X-Vantel-Actor", "ops-script");
    Response res;
    server_->ServeHTTP(req, res);
    return res;
  }

  // Every section refreshed here on, with a local feed each, and a WireGuard interface
  // whose private key must never leave; stored as the live configuration.
  config::Config Live() {
    const std::string feed = dir_.File("feed.txt");
    // One domain and one network: the shield refresh is expected to count a single domain from
    // these two lines.
    std::ofstream(feed) << "ads.example\n192.0.2.0/24\n";
    config::Config cfg = config::Normalize(config::Default());
    cfg.dns.shield.enabled = true;
    cfg.dns.shield.feeds = {{.id = "ads", .name = "", .enabled = true, .url = "", .path = feed}};
    cfg.security.ip_reputation.enabled = true;
    // This file is not created, so the reputation feed fails to load. The refresh as a whole still
    // answers 200 and reports the failure in that feed's own status.
    cfg.security.ip_reputation.feeds = {
        {.id = "rep", .enabled = true, .url = "", .path = dir_.File("missing.txt")}};
    cfg.security.intrusion.enabled = true;
    config::IntrusionRuleSource source;
    source.id = "et";
    source.enabled = true;
    source.kind = "suricata-rules";
    source.url = "https://rules.example.com/et.rules";
    cfg.security.intrusion.rule_sources = {source};
    cfg.vpn.wireguard.interfaces.resize(1);
    auto& wg = cfg.vpn.wireguard.interfaces[0];
    wg.id = "road";
    wg.enabled = true;
    wg.name = "wg0";
    wg.mode = "remote_access";
    wg.private_key = std::string(kPrivateKey);
    wg.listen_port = 51820;
    wg.addresses = {"10.8.0.1/24"};
    return cfg;
  }

  void Store(const config::Config& cfg) {
    // Each test calls this once, on a store just opened, so there is no earlier update time to
    // compare with.
    auto replaced = store_->ReplaceConfigIfUnchanged(ctx_, cfg, std::nullopt, "pre-apply",
                                                     {"alice", "config.apply", "applied"});
    ASSERT_TRUE(replaced) << replaced.error().Text();
  }

  // Members are destroyed in reverse order, so the server goes first, then the service and the
  // store, and only afterwards the logger, clock and directory they were given. Keep that order
  // when adding members.
  base::Context ctx_ = base::Context::Background();
  testing::TempDir dir_;
  // The updated_at texts expected in the answers are this instant, so changing it means changing
  // them as well.
  testing::FakeClock clock_{base::Time::FromUnix(1'780'000'000)};
  testing::RecordingLog log_{base::LogLevel::kDebug};
  base::SystemClock log_clock_;
  base::Logger logger_{log_, log_clock_, base::LogLevel::kDebug};
  testing::FakeExecutor executor_{apply::kModeDryRun};
  testing::FakeRuleSourceRefresher refresher_;
  std::unique_ptr<store::SQLiteStore> store_;
  std::unique_ptr<service::Service> service_;
  std::unique_ptr<Server> server_;
};

TEST_F(RefreshRoutesTest, AnswersTheRefreshRedactedAsTheCaller) {
  Store(Live());
  config::IntrusionRuleStatus fetched;
  fetched.source_id = "et";
  fetched.status = "ok";
  fetched.files = 1;
  fetched.rules = 12;
  // The refresher replies with this status instead of fetching the source, which fixes the file
  // and rule counts in the expected answer.
  refresher_.Answer({fetched}, true);
  struct Case {
    std::string path;
    std::string statuses;  // the answer's statuses, as they end it
  };
  const std::vector<Case> cases = {
      {"/v1/dns/shield/refresh",
       R"("feeds":[{"feed_id":"ads","source":")" + dir_.File("feed.txt") +
           R"(","status":"ok","domains":1,"updated_at":"2026-05-28T20:26:40Z"}]})"},
      {"/v1/security/ip-reputation/refresh",
       R"("feeds":[{"feed_id":"rep","source":")" + dir_.File("missing.txt") +
           R"(","status":"error","error":"lstat )" + dir_.File("missing.txt") +
           R"(: No such file or directory","entries":0,"updated_at":"2026-05-28T20:26:40Z"}]})"},
      {"/v1/intrusion/rule-sources/refresh",
       R"("sources":[{"source_id":"et","status":"ok","files":1,"rules":12}]})"},
  };
  // The three refreshes run one after another over the same store, and the audit check below
  // relies on this order.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Response got = Post(c.path);
    EXPECT_EQ(got.status, 200) << got.body.substr(0, 300);
    EXPECT_TRUE(got.body.starts_with(R"({"config":{)")) << got.body.substr(0, 100);
    // The marker must be present as well as the key absent; otherwise an answer that lost the
    // interface altogether would pass.
    EXPECT_TRUE(Has(got.body, R"("private_key":"[redacted]")"));
    EXPECT_FALSE(Has(got.body, kPrivateKey));
    EXPECT_TRUE(Has(got.body, R"(,"plan":{)"));
    EXPECT_TRUE(Has(got.body, R"(,"execution":{)"));
    EXPECT_TRUE(got.body.ends_with(c.statuses + "\n")) << got.body.substr(got.body.size() - 300);
  }
  auto audit = service_->lifecycle().ListAudit(ctx_, 10);
  ASSERT_TRUE(audit);
  std::vector<std::string> actions;
  for (const auto& a : *audit) {
    // Filtering by actor leaves out the entry that Store wrote as "alice". Inserting at the front
    // turns the listing round, so the newest-first entries end in the order of the requests.
    if (a.actor == "ops-script") actions.insert(actions.begin(), a.action);
  }
  EXPECT_EQ(actions,
            (std::vector<std::string>{"dns.shield.refresh", "security.ip_reputation.refresh",
                                      "security.intrusion.refresh"}));
}

// The stages share one store and build on each other. The pending apply has to come last, because
// from then on all three routes are refused.
TEST_F(RefreshRoutesTest, MapsEachFailureToItsStatus) {
  // The daemon's own address makes the configuration invalid: the result alone.
  Store(Live());
  // Only the service and server are replaced; the configuration just stored remains and is judged
  // against the new listen address.
  Build("no-port");
  Response invalid = Post("/v1/dns/shield/refresh");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_TRUE(invalid.body.starts_with(R"({"config":{)")) << invalid.body.substr(0, 100);
  EXPECT_TRUE(Has(invalid.body, R"("validation":{"valid":false)"));
  EXPECT_FALSE(Has(invalid.body, kPrivateKey));

  // A source that failed is stored, then told: 500 with the result.
  Build("");
  config::IntrusionRuleStatus failed;
  failed.source_id = "et";
  failed.status = "error";
  failed.error = "download rules: feed returned HTTP 503";
  // The success test passes true here. With false the refresh ends in an error, yet the answer
  // still has to carry the status of the source.
  refresher_.Answer({failed}, false);
  Response sources = Post("/v1/intrusion/rule-sources/refresh");
  EXPECT_EQ(sources.status, 500);
  EXPECT_TRUE(sources.body.starts_with(
      R"({"error":"one or more intrusion rule sources failed","result":{"config":{)"))
      << sources.body.substr(0, 100);
  EXPECT_TRUE(Has(sources.body, R"("sources":[{"source_id":"et","status":"error")"));
  EXPECT_FALSE(Has(sources.body, kPrivateKey));

  // A live apply awaiting confirmation: 409 with the result, for every route.
  auto record = store_->LoadConfigRecord(ctx_);
  // The load can fail, and it can also succeed without a record, so both levels are checked before
  // the record is used.
  ASSERT_TRUE(record && *record);
  config::Config next = Live();
  // One changed field makes the pending configuration differ from the live one.
  next.system.hostname = "edge-2";
  // The update time comes from the record loaded just above, not from the start of the test,
  // because the refresh before it may have written the record again. The deadline lies 120 seconds
  // ahead on a fake clock that this test does not advance, so the apply stays pending through all
  // three requests.
  auto begun = store_->BeginPendingConfig(ctx_, next, (*record)->updated_at,
                                          clock_.Now().Add(std::chrono::seconds(120)), "pre-apply",
                                          {"alice", "config.apply", "pending"});
  // Beginning can succeed without writing anything, so `written` is checked too; otherwise the 409
  // answers below would have no pending apply behind them.
  ASSERT_TRUE(begun && begun->written);
  for (const char* path : {"/v1/dns/shield/refresh", "/v1/security/ip-reputation/refresh",
                           "/v1/intrusion/rule-sources/refresh"}) {
    SCOPED_TRACE(path);
    Response pending = Post(path);
    EXPECT_EQ(pending.status, 409);
    EXPECT_TRUE(pending.body.starts_with(
        R"({"error":"pending live apply requires confirmation","result":{"config":{)"))
        << pending.body.substr(0, 100);
    EXPECT_FALSE(Has(pending.body, kPrivateKey));
  }
}

}  // namespace
}  // namespace corvane::api
