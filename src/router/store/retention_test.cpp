// Retention of the audit log and the evidence ledger keeps the newest rows by rank, also
// when rows were deleted behind the store's back or the id counter ran ahead of the rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

constexpr int64_t kKeep = 10;

class Retention : public StoreTest {
 protected:
  // Appends one row to `table` through the store: an audit entry, or an evidence event of
  // its own.
  void Append(const std::string& table) {
    if (table == "audit_log") {
      ASSERT_TRUE(store().AppendAudit(ctx_, "admin", "config.apply", "change").has_value());
      return;
    }
    EvidenceInput in;
    in.event_id = "event-" + std::to_string(next_event_++);
    ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {in}).has_value());
  }

  std::string Ids(const std::string& table) {
    return Sql("SELECT group_concat(id) FROM (SELECT id FROM " + table + " ORDER BY id);");
  }

  int next_event_ = 0;
};

// Rows 1 to 10 stored (the bound), then deleted by another process, then more appended.
TEST_F(Retention, KeepsExactlyTheNewestRowsWhateverTheGaps) {
  struct Case {
    const char* name;
    std::string deleted;  // ids removed by hand
    int appended;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"gap above the cut-off", "9", 1, "1,2,3,4,5,6,7,8,10,11\n"},
      {"gap above the cut-off, one row over", "9", 2, "2,3,4,5,6,7,8,10,11,12\n"},
      {"gap at the cut-off", "2", 1, "1,3,4,5,6,7,8,9,10,11\n"},
      {"gap below the cut-off", "1", 2, "3,4,5,6,7,8,9,10,11,12\n"},
      {"id counter ahead of the newest row", "6,7,8,9,10", 1, "1,2,3,4,5,11\n"},
      {"two gaps, three rows over", "3,8", 5, "5,6,7,9,10,11,12,13,14,15\n"},
  };
  for (const std::string table : {"audit_log", "evidence_events"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(table + ": " + c.name);
      Remove();
      // The other table is left unbounded, so that only this one prunes.
      Open(table == "audit_log" ? OpenOptions{.audit_rows = kKeep, .evidence_rows = 1000}
                                : OpenOptions{.audit_rows = 1000, .evidence_rows = kKeep});
      for (int i = 0; i < kKeep; ++i) Append(table);
      ASSERT_EQ(Ids(table), "1,2,3,4,5,6,7,8,9,10\n");
      Sql("DELETE FROM " + table + " WHERE id IN (" + c.deleted + ");");
      for (int i = 0; i < c.appended; ++i) Append(table);
      EXPECT_EQ(Ids(table), c.want);
    }
  }
}

// A prune that fails deletes nothing, and the failed transaction leaves no row count
// behind: the next prune still counts the rows as they are.
TEST_F(Retention, FailedPruneDeletesNothingAndKeepsTheCountRight) {
  Open({.audit_rows = kKeep, .evidence_rows = kKeep + 1});
  Sql("CREATE TRIGGER refuse_prune BEFORE DELETE ON audit_log "
      "BEGIN SELECT RAISE(ABORT, 'prune refused'); END;");
  for (int i = 0; i < kKeep; ++i) Append("audit_log");
  // The 11th entry's ledger row fits (11 of 11) and the log's prune fails: all of it goes.
  auto over = store().AppendAudit(ctx_, "admin", "config.apply", "change");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Text(), "prune audit log: prune refused");
  EXPECT_EQ(Ids("audit_log"), "1,2,3,4,5,6,7,8,9,10\n");
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM evidence_events;"), "10\n");

  // Had the rolled-back ledger row been counted, this event would push out the oldest.
  Append("evidence_events");
  EXPECT_EQ(Sql("SELECT COUNT(*), MIN(id) FROM evidence_events;"), "11|1\n");
  Append("evidence_events");
  EXPECT_EQ(Sql("SELECT COUNT(*), MIN(id) FROM evidence_events;"), "11|2\n");
}

}  // namespace
}  // namespace corvane::store
