// The rule-source refresh outside an apply, with the fake refresher, on a real store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "router/service/errors.h"
#include "router/service/feeds/feeds.h"
#include "router/service/feeds/refresh.h"
#include "router/service/feeds/schedule.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"
#include "testing/fake_rule_source_refresher.h"

namespace corvane::service {
namespace {

// Runs the rule-source refresh against a fake refresher that gives prepared answers and records
// the configurations it was asked with. The fixture tests store a configuration, refresh, then
// compare the answer, the refresher's calls, the stored record and the audit entries. They cover
// the full and the due-only refresh, a missing refresher and a disabled section. The last test
// needs no service: it checks the due times directly on a configuration in memory.
config::IntrusionRuleSource Source(std::string id, std::string kind, bool enabled = true) {
  config::IntrusionRuleSource s;
  s.id = std::move(id);
  s.kind = std::move(kind);
  s.enabled = enabled;
  s.url = s.kind == "local" ? "" : "https://rules.example.com/" + s.id + ".rules";
  return s;
}

config::IntrusionRuleStatus Status(std::string id, std::string status, std::string at) {
  config::IntrusionRuleStatus s;
  s.source_id = std::move(id);
  s.status = std::move(status);
  s.files = 1;
  s.rules = 10;
  s.updated_at = std::move(at);
  return s;
}

// Joins id and status, as in "a:ok", so one comparison checks the members, their order and their
// outcome.
std::vector<std::string> Ids(const std::vector<config::IntrusionRuleStatus>& statuses) {
  std::vector<std::string> out;
  for (const auto& s : statuses) out.push_back(s.source_id + ":" + s.status);
  return out;
}

class RuleSourceRefresh : public LifecycleTest {
 protected:
  // The runtime gets raw pointers, so the executor is kept in a fixture member and the refresher
  // must outlive the service's use of it. A null refresher is allowed and has its own test.
  void BuildWith(intrusion::RuleSourceRefresher* refresher) {
    executor_ = std::make_unique<testing::FakeExecutor>(apply::kModeDryRun);
    ServiceRuntime runtime;
    runtime.executor = executor_.get();
    runtime.intrusion_rule_sources = refresher;
    service_ = NewWithRuntimeAndSeams(*store_, std::move(runtime),
                                      ServiceSeams{.now = [this] { return clock_.Now(); },
                                                   .planner = {},
                                                   .verify_password = {}});
  }

  // Intrusion on with auto-refresh, a remote source "a" (ok 2 h ago, every 1 h), a remote
  // "b" (ok just now), a local "l", a disabled "off", and their statuses.
  config::Config Stored() {
    config::Config cfg = NamedConfig("edge");
    config::IntrusionConfig& ids = cfg.security.intrusion;
    ids.enabled = true;
    ids.auto_refresh = true;
    ids.refresh_interval = "1h";
    ids.rule_sources = {Source("a", "suricata-rules"), Source("b", "suricata-rules"),
                        Source("l", "local"), Source("off", "suricata-rules", false)};
    // "off" comes first here but last among the sources, so a merge that followed source order
    // instead of stored order would show. "l" has no status yet.
    ids.rule_statuses = {Status("off", "ok", "2026-01-31T09:00:00Z"),
                         Status("a", "ok", "2026-01-31T10:00:00Z"),
                         Status("b", "ok", "2026-01-31T12:00:00Z")};
    return cfg;
  }

  testing::FakeRuleSourceRefresher refresher_;
};

TEST_F(RuleSourceRefresh, FullRefreshReplacesStatusesSelectiveOneMergesThem) {
  BuildWith(&refresher_);
  StoreConfirmed(Stored());
  refresher_.Answer({Status("a", "ok", "2026-01-31T12:00:00Z"),
                     Status("b", "ok", "2026-01-31T12:00:00Z"),
                     Status("l", "ok", "2026-01-31T12:00:00Z")},
                    true);
  auto full = service_->feeds().RefreshIntrusionRuleSources(ctx_, "alice");
  ASSERT_FALSE(full.error) << full.error->Text();
  auto calls = refresher_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  std::vector<std::string> asked;
  for (const auto& s : calls[0].rule_sources) asked.push_back(s.id);
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "l"}));  // local ones too
  // The status of "off" is gone although that source was not asked for: a full refresh replaces
  // the list instead of merging.
  EXPECT_EQ(Ids(config::Normalize(Record().config).security.intrusion.rule_statuses),
            (std::vector<std::string>{"a:ok", "b:ok", "l:ok"}));

  // At 12:30 only "a" is due on its 1 h interval; "b" is fresh and "l" local.
  StoreConfirmed(Stored());
  refresher_.Answer({Status("a", "error", "2026-01-31T12:00:00Z")}, false);
  // "a" was updated at 10:00 and fell due at 11:00; "b", updated at 12:00, is not due before
  // 13:00.
  const base::Time now = ServiceTestTime("2026-01-31T12:30:00Z");
  auto due = service_->feeds().RefreshDueIntrusionRuleSources(ctx_, "system", now);
  ASSERT_TRUE(due.error);
  EXPECT_EQ(due.error->Text(), "one or more intrusion rule sources failed");
  asked.clear();
  // The refresher keeps the calls of both refreshes, so the newest one is at the back.
  calls = refresher_.Calls();
  for (const auto& s : calls.back().rule_sources) asked.push_back(s.id);
  EXPECT_EQ(asked, std::vector<std::string>{"a"});
  // The answer carries just the refreshed source, while the record checked next holds the merged
  // list.
  EXPECT_EQ(Ids(due.result.statuses), std::vector<std::string>{"a:error"});
  // The failed status is stored after the other sources' stored ones.
  EXPECT_EQ(Ids(config::Normalize(Record().config).security.intrusion.rule_statuses),
            (std::vector<std::string>{"off:ok", "b:ok", "a:error"}));
  // One entry for each refresh: the one that ended in an error was committed and audited too.
  EXPECT_EQ(AuditsOf("security.intrusion.refresh").size(), 2u);
}

// With no refresher the run counts as a success with an empty list, so a full refresh clears the
// three stored statuses and reports no error.
TEST_F(RuleSourceRefresh, WithoutARefresherStoresEmptyStatuses) {
  BuildWith(nullptr);
  StoreConfirmed(Stored());
  auto got = service_->feeds().RefreshIntrusionRuleSources(ctx_, "alice");
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_TRUE(got.result.statuses.empty());
  EXPECT_TRUE(config::Normalize(Record().config).security.intrusion.rule_statuses.empty());
}

// The disabled section ends the run before the refresher and the commit: no error, the stored
// statuses in their stored order, no call and no audit entry.
TEST_F(RuleSourceRefresh, DisabledSectionAnswersTheStoredStatusesAndStoresNothing) {
  BuildWith(&refresher_);
  config::Config cfg = Stored();
  cfg.security.intrusion.enabled = false;
  StoreConfirmed(cfg);
  auto got = service_->feeds().RefreshIntrusionRuleSources(ctx_, "alice");
  EXPECT_FALSE(got.error);
  EXPECT_EQ(Ids(got.result.statuses), (std::vector<std::string>{"off:ok", "a:ok", "b:ok"}));
  EXPECT_TRUE(refresher_.Calls().empty());
  EXPECT_TRUE(AuditsOf("security.intrusion.refresh").empty());
}

// Each source is named after its case: no status, a failed one, a 10 minute interval, an
// unreadable interval, an unknown status, and a local source. The instants are picked around the
// moments at which these fall due.
TEST(DueIntrusionRuleSourcesAt, FollowsStatusAndInterval) {
  config::Config cfg = config::Normalize(config::Default());
  config::IntrusionConfig& ids = cfg.security.intrusion;
  ids.enabled = true;
  ids.auto_refresh = true;
  ids.refresh_interval = "";
  ids.rule_sources = {Source("none", "suricata-rules"), Source("err", "suricata-rules"),
                      Source("ten", "suricata-rules"), Source("bad", "suricata-rules"),
                      Source("odd", "suricata-rules"), Source("l", "local")};
  // The indexes follow the list above: 2 is "ten" and 3 is "bad". Reordering the sources would
  // give the intervals to the wrong ones.
  ids.rule_sources[2].refresh_interval = "10m";
  ids.rule_sources[3].refresh_interval = "soon";
  ids.rule_statuses = {Status("err", "error", "2026-01-31T12:00:00Z"),
                       Status("ten", "ok", "2026-01-31T12:00:00Z"),
                       Status("bad", "ok", "2026-01-31T12:00:00Z"),
                       Status("odd", "pending", "2026-01-31T12:00:00Z")};
  auto due = [&](const char* at) {
    std::vector<std::string> out;
    for (const auto& s : DueIntrusionRuleSourcesAt(ServiceTestTime(at), cfg)) out.push_back(s.id);
    return out;
  };
  // Nine minutes on, "ten" is still inside its interval. "none" has no status and "odd" one that
  // is neither ok nor error, and both are due without a wait.
  EXPECT_EQ(due("2026-01-31T12:09:00Z"), (std::vector<std::string>{"none", "odd"}));
  EXPECT_EQ(due("2026-01-31T12:29:00Z"), (std::vector<std::string>{"none", "ten", "odd"}));
  // The failed source is due exactly 30 minutes after its status, with the bound included: not at
  // 12:29, but at 12:30.
  EXPECT_EQ(due("2026-01-31T12:30:00Z"),
            (std::vector<std::string>{"none", "err", "ten", "odd"}));
  // A day later "bad" is due as well, so an interval that cannot be read delays a source but does
  // not stop its refreshes. The local source is still absent.
  EXPECT_EQ(due("2026-02-01T12:00:00Z"),
            (std::vector<std::string>{"none", "err", "ten", "bad", "odd"}));
  // Only local sources, or auto-refresh off: nothing is due and the task stays inactive.
  config::Config local = cfg;
  local.security.intrusion.rule_sources = {Source("l", "local")};
  EXPECT_FALSE(IntrusionRuleSourceAutoRefreshActive(local));
  // Asked at the instant when all the remote sources above were due, so the empty result comes
  // from the source being local.
  EXPECT_TRUE(DueIntrusionRuleSourcesAt(ServiceTestTime("2026-02-01T12:00:00Z"), local).empty());
  // A default-constructed time is the answer when there is no next refresh, so callers must tell
  // it apart from a real instant.
  EXPECT_EQ(NextIntrusionRuleSourceRefreshAt(ServiceTestTime("2026-01-31T12:00:00Z"), local),
            base::Time());
}

}  // namespace
}  // namespace corvane::service
