// The feed and rule-source refreshes against the built daemon in dry-run mode: its feed
// schedulers refreshing on their own at start, the three refresh routes, and the conflict
// answer while a live apply awaits confirmation.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/daemon_http_test.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/store/config_record.h"
#include "router/store/sqlite_store.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

// Stores `cfg` as the live configuration of the database at `db`, or begins it as a live
// apply awaiting confirmation over the one stored.
void Store(const std::string& db, const config::Config& cfg, bool pending = false) {
  const base::Context ctx = base::Context::Background();
  auto store = store::OpenSQLite(ctx, db);
  ASSERT_TRUE(store) << store.error().Text();
  auto record = (*store)->LoadConfigRecord(ctx);
  ASSERT_TRUE(record) << record.error().Text();
  if (pending) {
    ASSERT_TRUE(*record);
    auto begun = (*store)->BeginPendingConfig(ctx, cfg, (*record)->updated_at,
                                              base::Time::Now().Add(std::chrono::hours(1)),
                                              "pre-apply", {"alice", "config.apply", "pending"});
    ASSERT_TRUE(begun && begun->written);
  } else {
    std::optional<base::Time> expected;
    if (*record) expected = (*record)->updated_at;
    auto replaced = (*store)->ReplaceConfigIfUnchanged(ctx, cfg, expected, "pre-apply",
                                                       {"alice", "config.apply", "applied"});
    ASSERT_TRUE(replaced && replaced->replaced);
  }
  ASSERT_TRUE((*store)->Close());
}

TEST(RefreshRoutes, SchedulersAndRoutesOfADryRunDaemon) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  const std::string blocklist = dir.File("blocklist.txt");
  const std::string reputation = dir.File("reputation.txt");
  std::ofstream(blocklist) << "0.0.0.0 ads.example\n||track.example^\n";
  std::ofstream(reputation) << "203.0.113.0/24\n";
  config::Config cfg = config::Normalize(config::Default());
  cfg.dns.shield.enabled = true;
  cfg.dns.shield.auto_refresh = true;
  cfg.dns.shield.feeds = {{.id = "ads", .name = "", .enabled = true, .url = "", .path = blocklist}};
  cfg.security.ip_reputation.enabled = true;
  cfg.security.ip_reputation.feeds = {
      {.id = "rep", .enabled = true, .url = "", .path = reputation}};
  cfg.security.intrusion.enabled = true;
  config::IntrusionRuleSource source;
  source.id = "et";
  source.enabled = true;
  source.kind = "suricata-rules";
  source.url = "https://rules.example.com/et.rules";
  cfg.security.intrusion.rule_sources = {source};
  config::IntrusionRuleStatus earlier;
  earlier.source_id = "et";
  earlier.status = "ok";
  earlier.updated_at = "2026-01-01T00:00:00Z";
  cfg.security.intrusion.rule_statuses = {earlier};
  ASSERT_NO_FATAL_FAILURE(Store(db, cfg));

  {
    Router r(dir, db);
    // The shield refreshes itself as "system" at once; it is due in 12 hours again, so the
    // refreshes below do not race it.
    EXPECT_TRUE(r.daemon->WaitForOutput(
        "msg=\"scheduled DNS shield feed refresh completed\" healthy_feeds=1 failed_feeds=0"))
        << r.daemon->Out();
    Answer audit = r.Get("/v1/router/audit?limit=10");
    EXPECT_TRUE(Has(audit.body, R"("actor":"system","action":"dns.shield.refresh")")) << audit.body;

    struct Case {
      std::string path;
      std::string statuses;
    };
    const std::vector<Case> cases = {
        {"/v1/dns/shield/refresh",
         R"("feeds":[{"feed_id":"ads","source":")" + blocklist + R"(","status":"ok","domains":2,)"},
        {"/v1/security/ip-reputation/refresh", R"("feeds":[{"feed_id":"rep","source":")" +
                                                   reputation + R"(","status":"ok","entries":1,)"},
        // Dry-run mode has no rule-source refresher: nothing fetched, statuses emptied.
        {"/v1/intrusion/rule-sources/refresh", R"("sources":[]})"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      Answer got = r.Post(c.path, "");
      EXPECT_EQ(got.status, 200) << got.body.substr(0, 300);
      EXPECT_TRUE(got.body.starts_with(R"({"config":{)")) << got.body.substr(0, 100);
      EXPECT_TRUE(Has(got.body, R"("execution":{"mode":"dry-run")")) << got.body.substr(0, 300);
      EXPECT_TRUE(Has(got.body, c.statuses)) << got.body.substr(got.body.size() - 300);
    }
    Answer got = r.Get("/v1/router/config");
    EXPECT_TRUE(Has(got.body, R"("managed_blocked_domains":["ads.example","track.example"])"))
        << got.body.substr(0, 200);
    EXPECT_TRUE(Has(got.body, R"("managed_blocked_sources":["203.0.113.0/24"])"));
    EXPECT_FALSE(Has(got.body, R"("rule_statuses":[{)")) << "the earlier status is gone";
  }

  // A live apply awaiting confirmation: every refresh is a conflict.
  config::Config next = cfg;
  next.system.hostname = "edge-2";
  ASSERT_NO_FATAL_FAILURE(Store(db, next, true));
  Router r(dir, db);
  for (const char* path : {"/v1/dns/shield/refresh", "/v1/security/ip-reputation/refresh",
                           "/v1/intrusion/rule-sources/refresh"}) {
    SCOPED_TRACE(path);
    Answer got = r.Post(path, "");
    EXPECT_EQ(got.status, 409);
    EXPECT_TRUE(got.body.starts_with(
        R"({"error":"pending live apply requires confirmation","result":{"config":{)"))
        << got.body.substr(0, 200);
  }
}

}  // namespace
}  // namespace corvane::corvane
