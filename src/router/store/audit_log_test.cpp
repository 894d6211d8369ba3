/*
 * Checks the audit log through the public store calls: an entry is appended, then read back from
 * the list, the counters, the evidence ledger or the tables themselves. Each append should leave
 * one audit row and one evidence event that agree in texts and times, or nothing at all when a
 * step fails. Repeated entries are the exception, adding to the count of an event already there.
 * The fixture's clock stands at 2024-05-01T12:00:00Z unless a test advances it, and ids start at 1
 * in each newly opened store, so the tests can spell both out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

using AuditLog = StoreTest;

TEST_F(AuditLog, CleansTextsAndWritesItsEvidenceEvent) {
  Open();
  // The newline and tab must collapse into one blank, and the 2000 further characters push the
  // text past the 1024 bytes that are kept.
  std::string summary = "line one\n\tline two ";
  summary += std::string(2000, 'x');
  // Actor and action hold nothing but white space, so both clean to empty and take their defaults.
  ASSERT_TRUE(store().AppendAudit(ctx_, "  ", "\n", summary).has_value());

  auto records = store().ListAudit(ctx_, 10);
  ASSERT_TRUE(records.has_value()) << records.error().Text();
  ASSERT_EQ(records->size(), 1u);
  const AuditRecord& r = records->front();
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(r.actor, "system");
  EXPECT_EQ(r.action, "unknown");
  EXPECT_EQ(r.summary.size(), 1024u);
  EXPECT_TRUE(r.summary.starts_with("line one line two xxx"));
  EXPECT_EQ(r.created_at, clock_.Now());

  auto events = store().ListEvidenceEvents(ctx_, 10);
  ASSERT_TRUE(events.has_value()) << events.error().Text();
  ASSERT_EQ(events->size(), 1u);
  const EvidenceEvent& e = events->front();
  // The source is "system" because the action "unknown" fits no prefix; the subject below is
  // "system" because it is the cleaned actor.
  EXPECT_EQ(e.source, "system");
  EXPECT_EQ(e.kind, "unknown");
  EXPECT_EQ(e.severity, "info");
  EXPECT_EQ(e.outcome, "observed");
  EXPECT_EQ(e.action, "unknown");
  EXPECT_EQ(e.subject, "system");
  EXPECT_EQ(e.summary, r.summary);
  EXPECT_EQ(e.event_id, "audit-1");
  EXPECT_EQ(e.fields,
            (std::map<std::string, std::string>{
                {"actor", "system"}, {"audit_id", "1"}, {"time_source", "audit_log.created_at"}}));
  // All these times come from a single clock reading during the append.
  EXPECT_EQ(e.created_at, r.created_at);
  EXPECT_EQ(e.observed_at, r.created_at);
  EXPECT_EQ(e.last_seen_at, r.created_at);
}

TEST_F(AuditLog, ActionDecidesEvidenceSourceSeverityAndOutcome) {
  Open();
  // Besides the ordinary actions, the cases cover two outcome words in one action, where failed
  // beats denied and denied beats skipped, a prefix without its dot, and a capital letter. The
  // last three rows fall back to "system".
  struct Case {
    const char* action;
    const char* source;
    const char* severity;
    const char* outcome;
  } cases[] = {
      {"config.apply.failed", "config", "error", "failed"},
      {"auth.login.denied", "auth", "error", "denied"},
      {"config.reconcile.skipped", "config", "warning", "skipped"},
      {"interface.assign", "network", "info", "observed"},
      {"network.vlan.create", "network", "info", "observed"},
      {"dhcp.static_lease.upsert", "dhcp", "info", "observed"},
      {"dns.host.upsert", "dns", "info", "observed"},
      {"diagnostics.ping", "diagnostics", "info", "observed"},
      {"integrity.run", "integrity", "info", "observed"},
      {"notifications.read", "notifications", "info", "observed"},
      {"routing.failover.upsert", "routing", "info", "observed"},
      {"security.feed.refresh.failed.denied", "security", "error", "failed"},
      {"terminal.open", "terminal", "info", "observed"},
      {"dns", "system", "info", "observed"},
      {"Config.apply", "system", "info", "observed"},
      {"user.delete.skipped.denied", "system", "error", "denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    ASSERT_TRUE(store().AppendAudit(ctx_, "alice", c.action, "").has_value());
    // The list gives the newest event first, so a limit of 1 picks the one just written.
    auto events = store().ListEvidenceEvents(ctx_, 1);
    ASSERT_TRUE(events.has_value() && events->size() == 1);
    const EvidenceEvent& e = events->front();
    EXPECT_EQ(e.source, c.source);
    EXPECT_EQ(e.severity, c.severity);
    EXPECT_EQ(e.outcome, c.outcome);
    EXPECT_EQ(e.kind, c.action);
    EXPECT_EQ(e.summary, c.action);  // an empty summary takes the kind
  }
}

TEST_F(AuditLog, SummaryIsRedactedBeforeItIsStored) {
  Open();
  // Both forms of a pair are covered, "token=" and "api_key: ", and both come out with "=" before
  // the mark. The second entry has a pair whose name is not secret-looking and must stay as it is.
  ASSERT_TRUE(
      store()
          .AppendAudit(ctx_, "alice", "auth.token.create", "created token=abc123 for api_key: zzz")
          .has_value());
  ASSERT_TRUE(
      store().AppendAudit(ctx_, "alice", "dns.host.upsert", "host nas = 10.0.0.2").has_value());
  EXPECT_EQ(Sql("SELECT summary FROM audit_log ORDER BY id;"),
            "created token=[redacted] for api_key=[redacted]\nhost nas = 10.0.0.2\n");
  // The event takes the cleaned summary, so the secret must be missing from this table too.
  EXPECT_EQ(Sql("SELECT summary FROM evidence_events ORDER BY id;"),
            "created token=[redacted] for api_key=[redacted]\nhost nas = 10.0.0.2\n");
}

TEST_F(AuditLog, ListLimitRule) {
  OpenMemory();
  // More entries than the default of 100, so that a limit of 20000 falling back to 100 can be told
  // apart from one clamped to 10000, which would give all 150.
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(store().AppendAudit(ctx_, "a", "x", std::to_string(i)).has_value());
  }
  struct Case {
    int64_t limit;
    size_t want;
  } cases[] = {{0, 100}, {-5, 100}, {20000, 100}, {1, 1}, {120, 120}, {10000, 150}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto records = store().ListAudit(ctx_, c.limit);
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), c.want);
    EXPECT_EQ(records->front().id, 150);  // newest first
    // Ids count from 1 and the summaries from 0, so entry 150 says "149".
    EXPECT_EQ(records->front().summary, "149");
  }
}

TEST_F(AuditLog, KeepsTheNewestEntriesAtItsRealBound) {
  OpenMemory();
  // One more than the 10000 rows the store keeps by default, so just id 1 is pruned. 10000 is also
  // the largest limit that ListAudit accepts, so the lists below show the whole log.
  for (int i = 0; i < 10001; ++i) {
    ASSERT_TRUE(store().AppendAudit(ctx_, "a", "x", std::to_string(i + 1)).has_value()) << i;
  }
  auto kept = store().ListAudit(ctx_, 10000);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 10000u);
  EXPECT_EQ(kept->front().id, 10001);
  EXPECT_EQ(kept->back().id, 2);
  // Each further append drops exactly one old row, moving the kept ids from 2..10001 to 3..10002.
  ASSERT_TRUE(store().AppendAudit(ctx_, "a", "x", "").has_value());
  kept = store().ListAudit(ctx_, 10000);
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 10000u);
  EXPECT_EQ(kept->front().id, 10002);
  EXPECT_EQ(kept->back().id, 3);
  auto stats = store().AuditStats(ctx_);
  ASSERT_TRUE(stats.has_value());
  // Counts the rows still kept, not the 10002 that were appended.
  EXPECT_EQ(stats->total_records, 10000);
}

TEST_F(AuditLog, StatsCountActionsAndGiveTheNewestEntry) {
  Open();
  auto empty = store().AuditStats(ctx_);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  // An empty log is not an error: the counters are all zero and last_record is absent.
  EXPECT_EQ(*empty, store::AuditStats{});

  // Has every action that a counter looks for, with "config.apply" twice, so config_applies is 3
  // together with the pending one. "config.applyx" and "user.create" belong to no counter and show
  // up in the total of 22 alone; the first would be counted if actions were matched by prefix.
  const std::vector<std::string> actions = {"config.apply",
                                            "config.apply.pending",
                                            "config.apply.failed",
                                            "config.apply.confirm.failed",
                                            "config.rollback",
                                            "config.apply.pending_rollback",
                                            "config.apply.auto_rollback",
                                            "config.rollback.failed",
                                            "config.apply.pending_rollback.failed",
                                            "config.apply.auto_rollback.failed",
                                            "interface.assign",
                                            "dhcp.static_lease.upsert",
                                            "dns.host.upsert",
                                            "routing.static_route.upsert",
                                            "routing.policy_route.upsert",
                                            "routing.failover.upsert",
                                            "config.reconcile",
                                            "config.reconcile.skipped",
                                            "config.reconcile.failed",
                                            "config.apply",
                                            "config.applyx",
                                            "user.create"};
  for (const auto& action : actions) {
    ASSERT_TRUE(store().AppendAudit(ctx_, "bob", action, "s").has_value());
  }
  auto stats = store().AuditStats(ctx_);
  ASSERT_TRUE(stats.has_value()) << stats.error().Text();
  EXPECT_EQ(stats->total_records, 22);
  EXPECT_EQ(stats->config_applies, 3);
  EXPECT_EQ(stats->config_apply_failures, 2);
  EXPECT_EQ(stats->config_rollbacks, 3);
  EXPECT_EQ(stats->config_rollback_failures, 3);
  EXPECT_EQ(stats->interface_assignments, 1);
  EXPECT_EQ(stats->dhcp_static_lease_changes, 1);
  EXPECT_EQ(stats->dns_host_changes, 1);
  EXPECT_EQ(stats->static_route_changes, 1);
  EXPECT_EQ(stats->policy_route_changes, 1);
  EXPECT_EQ(stats->failover_changes, 1);
  EXPECT_EQ(stats->startup_reconciliations, 3);
  ASSERT_TRUE(stats->last_record.has_value());
  EXPECT_EQ(stats->last_record->id, 22);
  EXPECT_EQ(stats->last_record->action, "user.create");
}

TEST_F(AuditLog, FailedEvidenceAppendRollsBackTheWholeChange) {
  // With room for one row, a successful second append would prune the first entry, so its survival
  // shows that the pruning was undone or not reached.
  Open({.audit_rows = 1});
  ASSERT_TRUE(store().AppendAudit(ctx_, "a", "first", "").has_value());
  // The trigger refuses the event after the audit row has been inserted in the same transaction,
  // which is the moment when a half-written change could remain.
  Sql("CREATE TRIGGER refuse_evidence BEFORE INSERT ON evidence_events "
      "BEGIN SELECT RAISE(ABORT, 'ledger refused'); END;");
  auto failed = store().AppendAudit(ctx_, "a", "second", "");
  ASSERT_FALSE(failed.has_value());
  // The ledger's error arrives without any words of the audit log in front of it.
  EXPECT_EQ(failed.error().Text(), "insert evidence event: ledger refused");
  // Neither the entry, its event, nor the pruning of the first entry persisted.
  EXPECT_EQ(Sql("SELECT id, action FROM audit_log; SELECT count(*) FROM evidence_events;"),
            "1|first\n1\n");
}

TEST_F(AuditLog, ARepeatedEntryKeepsOneRowWhoseEvidenceCountsTheRepeats) {
  Open();
  const std::string_view kDenied = "locked local user login denied";
  // The start of the window is worked out from the clock at each call, so it moves along as the
  // clock is advanced.
  auto repeat = [&](std::string_view actor, std::string_view summary) {
    ASSERT_TRUE(store()
                    .AppendRepeatedAudit(ctx_, actor, "auth.login.denied", summary,
                                         clock_.Now().Add(-std::chrono::minutes(5)))
                    .has_value());
  };
  // The calls fall at 12:00:00, 12:00:01 and 12:00:02, all within five minutes of the first. They
  // share one row, and the clock is left at 12:00:03.
  for (int i = 0; i < 3; ++i) {
    repeat("bob", kDenied);
    clock_.Advance(std::chrono::seconds(1));
  }
  // Each case differs from bob's first entry in one part, and that alone must be enough for a new
  // row.
  const struct {
    const char* name;
    std::string_view actor, summary;
  } news[] = {
      {"another actor", "carol", kDenied},
      {"another summary", "bob", "disabled local user login denied"},
  };
  for (const auto& c : news) {
    SCOPED_TRACE(c.name);
    repeat(c.actor, c.summary);
  }
  // The newest of bob's denials is another summary now; and past the window a new row.
  repeat("bob", kDenied);
  // The clock now reads 12:06:03, so the window begins at 12:01:03 and bob's latest matching
  // entry, of 12:00:03, lies before it.
  clock_.Advance(std::chrono::minutes(6));
  repeat("bob", kDenied);
  EXPECT_EQ(Sql("SELECT actor, summary FROM audit_log ORDER BY id;"),
            "bob|locked local user login denied\n"
            "carol|locked local user login denied\n"
            "bob|disabled local user login denied\n"
            "bob|locked local user login denied\n"
            "bob|locked local user login denied\n");
  // Seven calls made five events. The first counts three occurrences and was last seen at
  // 12:00:02, the time of the third call, although its audit row keeps the time of the first.
  EXPECT_EQ(
      Sql("SELECT event_id, occurrence_count, last_seen_at FROM evidence_events ORDER BY id;"),
      "audit-1|3|2024-05-01T12:00:02Z\naudit-2|1|2024-05-01T12:00:03Z\n"
      "audit-3|1|2024-05-01T12:00:03Z\naudit-4|1|2024-05-01T12:00:03Z\n"
      "audit-5|1|2024-05-01T12:06:03Z\n");
  // Counting a repeat changes a stored event in place, so the ledger must still verify afterwards.
  auto verified = store().VerifyEvidenceLedger(ctx_);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_TRUE(verified->valid);
  EXPECT_EQ(verified->event_count, 5);
}

TEST_F(AuditLog, UnreadableRowGivesNoPartialList) {
  Open();
  ASSERT_TRUE(store().AppendAudit(ctx_, "a", "x", "").has_value());
  ASSERT_TRUE(store().AppendAudit(ctx_, "a", "y", "").has_value());
  // Damages the older row. The list reads row 2 without trouble before it meets row 1, and must
  // still return an error instead of the one good record.
  Sql("UPDATE audit_log SET created_at = 'later' WHERE id = 1;");
  auto records = store().ListAudit(ctx_, 10);
  ASSERT_FALSE(records.has_value());
  EXPECT_TRUE(records.error().Text().starts_with("parse audit time: ")) << records.error().Text();
  // The counters do not parse times, and last_record reads row 2 alone, so the damaged row does
  // not matter here.
  auto stats = store().AuditStats(ctx_);
  EXPECT_TRUE(stats.has_value());  // the newest entry is still readable
}

}  // namespace
}  // namespace corvane::store
