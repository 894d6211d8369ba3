// verify-evidence end to end: a ledger written by the store, changed behind its back with
// the sqlite3 program, verified by the built program.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "router/store/evidence.h"
#include "router/store/sqlite_store.h"
#include "testing/run_program.h"
#include "testing/sqlite_cli.h"
#include "testing/temp_dir.h"

namespace corvane::corvanectl {
namespace {

const base::Context kCtx = base::Context::Background();

testing::ProgramRun Verify(const std::string& data) {
  return testing::RunProgram(CORVANECTL_PATH, {"verify-evidence", "-data", data});
}

// Five events in two batches, through the store's own append; with `keep` the store's
// retention keeps only the newest rows.
void FillLedger(const std::string& path, int64_t keep = 200000) {
  auto store = store::OpenSQLite(kCtx, path, {.evidence_rows = keep});
  ASSERT_TRUE(store) << store.error().Text();
  std::vector<store::EvidenceInput> inputs(5);
  for (size_t i = 0; i < inputs.size(); ++i) {
    inputs[i].source = "firewall";
    inputs[i].kind = "drop";
    inputs[i].summary = "dropped probe " + std::to_string(i);
    inputs[i].event_id = std::to_string(i);
    inputs[i].fields = {{"port", std::to_string(1000 + i)}};
  }
  ASSERT_TRUE((*store)->AppendEvidenceEvents(kCtx, {inputs[0], inputs[1]}));
  ASSERT_TRUE((*store)->AppendEvidenceEvents(kCtx, {inputs[2], inputs[3], inputs[4]}));
  ASSERT_TRUE((*store)->Close());
}

std::string Column(const std::string& path, const std::string& column, int id) {
  std::string out =
      testing::RunSqlite(
          path, "SELECT " + column + " FROM evidence_events WHERE id = " + std::to_string(id) + ";")
          .out;
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(VerifyEvidence, PrintsTheReportAndAnswersOneForALedgerThatDoesNotVerify) {
  struct Case {
    const char* name;
    std::string sql;
    std::vector<std::string> want;  // "id field"
    int64_t keep = 200000;
  };
  const Case cases[] = {
      {"intact", "", {}},
      {"edited summary",
       "UPDATE evidence_events SET summary = 'nothing happened' WHERE id = 3;",
       {"3 content_hash", "3 event_key", "3 chain_hash", "3 aggregate_hash"}},
      {"edited count",
       "UPDATE evidence_events SET occurrence_count = 9 WHERE id = 2;",
       {"2 aggregate_hash"}},
      {"edited last seen",
       "UPDATE evidence_events SET last_seen_at = '2030-01-01T00:00:00Z' WHERE id = 5;",
       {"5 aggregate_hash"}},
      {"deleted middle row",
       "DELETE FROM evidence_events WHERE id = 3;",
       {"4 previous_hash", "4 chain_hash"}},
      {"pruned start", "", {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string data = dir.File("router.db");
    FillLedger(data, c.keep);
    if (!c.sql.empty()) {
      ASSERT_EQ(testing::RunSqlite(data, c.sql).status, 0);
    }
    const std::string head = Column(data, "chain_hash", 5);

    const testing::ProgramRun run = Verify(data);
    EXPECT_EQ(run.status, c.want.empty() ? 0 : 1);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with("{\n  \"checked_at\": \"")) << run.out;
    auto report = json::Decode<store::EvidenceVerification>(run.out, json::Mode::kStrict);
    ASSERT_TRUE(report) << report.error().Text() << "\n" << run.out;
    EXPECT_EQ(report->valid, c.want.empty());
    EXPECT_EQ(report->chain_head, head);
    std::vector<std::string> got;
    for (const auto& issue : report->issues) {
      EXPECT_EQ(issue.message, "evidence ledger field mismatch");
      EXPECT_EQ(issue.event_key, Column(data, "event_key", static_cast<int>(issue.id)));
      got.push_back(std::to_string(issue.id) + " " + issue.field);
    }
    EXPECT_EQ(got, c.want);
    if (c.keep == 3) {
      // The oldest row left is taken on trust, and its link back is reported.
      EXPECT_EQ(report->event_count, 3);
      EXPECT_EQ(report->anchor_previous_hash, Column(data, "previous_hash", 3));
      EXPECT_FALSE(report->anchor_previous_hash.empty());
    }
  }
}

TEST(VerifyEvidence, AMissingDatabaseIsCreatedAndVerifiesEmpty) {
  testing::TempDir dir;
  const std::string data = dir.File("mistyped/router.db");
  const testing::ProgramRun run = Verify(data);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(
      run.out.ends_with("\",\n  \"valid\": true,\n  \"event_count\": 0,\n  \"issues\": []\n}\n"))
      << run.out;
  EXPECT_TRUE(std::filesystem::exists(data));
}

TEST(VerifyEvidence, AStoreThatCannotOpenWritesItsLine) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.File("open"));
  ::chmod(dir.File("open").c_str(), 0755);
  const testing::ProgramRun run = Verify(dir.File("open/router.db"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "verify-evidence failed: sqlite data directory \"" + dir.File("open") +
                         "\" must be private; mode 755 grants group/other access\n");
}

}  // namespace
}  // namespace corvane::corvanectl
