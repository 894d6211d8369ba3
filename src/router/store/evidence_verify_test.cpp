/*
 * Builds small ledgers, changes their rows with SQL from outside the store, and checks which rows
 * and fields verification then reports. The fixture fills the ledger, runs the verification and
 * turns its issues into short strings, while expected hashes are read back from the table rather
 * than written out here. A test opens the store before it fills it, and tampers only after that,
 * since the cases name rows by the ids a new database gives.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

class VerifyEvidenceLedger : public StoreTest {
 protected:
  // Five events in two batches.
  void Fill() {
    // Event i becomes row i + 1 in a new database. Two appends make the chain run across a batch
    // boundary, between rows 2 and 3.
    std::vector<EvidenceInput> inputs(5);
    for (size_t i = 0; i < inputs.size(); ++i) {
      inputs[i].kind = "probe";
      inputs[i].summary = "event " + std::to_string(i);
      inputs[i].event_id = std::to_string(i);
    }
    ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {inputs[0], inputs[1]}).has_value());
    ASSERT_TRUE(store().AppendEvidenceEvents(ctx_, {inputs[2], inputs[3], inputs[4]}).has_value());
  }

  EvidenceVerification Verify() {
    auto v = store().VerifyEvidenceLedger(ctx_);
    // On an error the test fails here and goes on with a default result.
    EXPECT_TRUE(v.has_value()) << v.error().Text();
    return v.value_or(EvidenceVerification{});
  }

  // "id field" for each issue, in order.
  static std::vector<std::string> Issues(const EvidenceVerification& v) {
    std::vector<std::string> got;
    for (const auto& issue : v.issues) {
      EXPECT_EQ(issue.message, "evidence ledger field mismatch");
      EXPECT_NE(issue.expected, issue.actual);
      got.push_back(std::to_string(issue.id) + " " + issue.field);
    }
    return got;
  }

  std::string Column(const std::string& column, int id) {
    std::string out =
        Sql("SELECT " + column + " FROM evidence_events WHERE id = " + std::to_string(id) + ";");
    // Drops the newline that ends the output. An empty column gives an empty string, as does an id
    // with no row.
    if (!out.empty()) out.pop_back();
    return out;
  }
};

TEST_F(VerifyEvidenceLedger, EmptyLedgerIsValid) {
  Open();
  clock_.Set(TestTime("2024-05-01T12:00:00.5Z"));
  const EvidenceVerification v = Verify();
  // The empty chain head and anchor are left out of the JSON.
  EXPECT_EQ(json::Encode(v),
            R"({"checked_at":"2024-05-01T12:00:00.5Z","valid":true,"event_count":0,"issues":[]})");
}

TEST_F(VerifyEvidenceLedger, IntactLedgerIsValid) {
  Open();
  Fill();
  ASSERT_TRUE(store().AppendAudit(ctx_, "alice", "config.apply", "ok").has_value());
  const EvidenceVerification v = Verify();
  EXPECT_TRUE(v.valid);
  // The audit entry adds a sixth row to the five events, and it is linked into the same chain.
  EXPECT_EQ(v.event_count, 6);
  EXPECT_EQ(v.chain_head, Column("chain_hash", 6));
  EXPECT_EQ(v.anchor_previous_hash, "");
  EXPECT_TRUE(v.issues.empty());
}

TEST_F(VerifyEvidenceLedger, ReportsEachTamperingOnTheRowsItTouches) {
  struct Case {
    const char* name;
    const char* sql;
    // Issues are wanted in the order verification finds them: by row id, then in the order of its
    // comparisons. The first case lacks previous_hash because the link to row 2 is unchanged.
    std::vector<std::string> want;
  } cases[] = {
      {"edited hashed field",
       "UPDATE evidence_events SET summary = 'nothing happened' WHERE id = 3;",
       {"3 content_hash", "3 event_key", "3 chain_hash", "3 aggregate_hash"}},
      {"edited count",
       "UPDATE evidence_events SET occurrence_count = 7 WHERE id = 2;",
       {"2 aggregate_hash"}},
      {"edited last seen",
       "UPDATE evidence_events SET last_seen_at = '2030-01-01T00:00:00Z' WHERE id = 5;",
       {"5 aggregate_hash"}},
      {"deleted middle row",
       "DELETE FROM evidence_events WHERE id = 3;",
       {"4 previous_hash", "4 chain_hash"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new file, so that ids begin at 1 again and no earlier damage
    // remains.
    Remove();
    Open();
    Fill();
    Sql(c.sql);
    const EvidenceVerification v = Verify();
    EXPECT_FALSE(v.valid);
    EXPECT_EQ(Issues(v), c.want);
  }
}

TEST_F(VerifyEvidenceLedger, IssueCarriesTheRecomputedAndStoredValues) {
  Open();
  Fill();
  // Read before the deletion; row 4 is then expected to follow row 2, so this is the value its
  // previous_hash is compared with.
  const std::string chain2 = Column("chain_hash", 2);
  Sql("DELETE FROM evidence_events WHERE id = 3;");
  const EvidenceVerification v = Verify();
  ASSERT_EQ(v.issues.size(), 2u);
  EXPECT_EQ(v.issues[0].id, 4);
  EXPECT_EQ(v.issues[0].event_key, Column("event_key", 4));
  EXPECT_EQ(v.issues[0].expected, chain2);
  EXPECT_EQ(v.issues[0].actual, Column("previous_hash", 4));
  EXPECT_EQ(v.issues[1].actual, Column("chain_hash", 4));
  EXPECT_EQ(v.event_count, 4);
}

TEST_F(VerifyEvidenceLedger, PrunedHeadVerifiesFromItsOldestRow) {
  // Keeps the newest three of the five rows, 3 to 5. Row 3 still names the chain hash of the
  // removed row 2, so the anchor is not empty.
  Open({.evidence_rows = 3});
  Fill();
  const EvidenceVerification v = Verify();
  EXPECT_TRUE(v.valid);
  EXPECT_EQ(v.event_count, 3);
  EXPECT_EQ(v.anchor_previous_hash, Column("previous_hash", 3));
  EXPECT_FALSE(v.anchor_previous_hash.empty());
  EXPECT_EQ(v.chain_head, Column("chain_hash", 5));
}

}  // namespace
}  // namespace corvane::store
