// verify-evidence end to end: a ledger written by the store or by a harvest, changed behind
// its back with the sqlite3 program, verified by the built program.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "router/service/observability/observability.h"
#include "router/service/service.h"
#include "router/store/evidence.h"
#include "router/store/sqlite_store.h"
#include "testing/background_context.h"
#include "testing/fake_device_readers.h"
#include "testing/run_program.h"
#include "testing/sqlite_cli.h"
#include "testing/temp_dir.h"

namespace corvane::corvanectl {
namespace {

using ::corvane::testing::kCtx;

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

// The ledger as a harvest writes it: the service's harvest over six active neighbours
// (and whatever else the default readers find on this host); with `keep` the store's
// retention keeps only the newest rows.
void HarvestLedger(const std::string& path, int64_t keep = 200000) {
  auto store = store::OpenSQLite(kCtx, path, {.evidence_rows = keep});
  ASSERT_TRUE(store) << store.error().Text();
  testing::FakeNeighborReader neighbors;
  for (int i = 0; i < 6; ++i) {
    neighbors::Neighbor n;
    n.ip = "192.168.1." + std::to_string(10 + i);
    n.mac = "02:00:00:00:00:1" + std::to_string(i);
    n.interface = "br0";
    n.active = true;
    neighbors.answer.value.push_back(n);
  }
  {
    service::ServiceRuntime runtime;
    runtime.neighbors = &neighbors;
    auto svc = service::NewWithRuntime(**store, std::move(runtime));
    auto handed = svc->observability().HarvestEvidence(kCtx, 1000);
    EXPECT_TRUE(handed) << handed.error().Text();
    EXPECT_GE(handed.value_or(0), 6);
  }
  EXPECT_TRUE((*store)->Close());
}

std::vector<int> RowIds(const std::string& path) {
  std::vector<int> ids;
  const std::string out =
      testing::RunSqlite(path, "SELECT id FROM evidence_events ORDER BY id;").out;
  size_t start = 0;
  for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    ids.push_back(std::stoi(out.substr(start, nl - start)));
    start = nl + 1;
  }
  return ids;
}

// Each case on a ledger of five rows appended by the store itself and on one written by a
// harvest; rows are named by their position, oldest first.
TEST(VerifyEvidence, PrintsTheReportAndAnswersOneForALedgerThatDoesNotVerify) {
  struct Case {
    const char* name;
    std::string sql;  // "%d" is the id of the row at `row`
    size_t row;
    std::vector<std::pair<size_t, std::string>> want;  // position and field of each issue
    int64_t keep = 200000;
  };
  const Case cases[] = {
      {"intact", "", 0, {}},
      {"edited summary",
       "UPDATE evidence_events SET summary = 'nothing happened' WHERE id = %d;",
       2,
       {{2, "content_hash"}, {2, "event_key"}, {2, "chain_hash"}, {2, "aggregate_hash"}}},
      {"edited count",
       "UPDATE evidence_events SET occurrence_count = 9 WHERE id = %d;",
       1,
       {{1, "aggregate_hash"}}},
      {"edited last seen",
       "UPDATE evidence_events SET last_seen_at = '2030-01-01T00:00:00Z' WHERE id = %d;",
       4,
       {{4, "aggregate_hash"}}},
      {"deleted middle row",
       "DELETE FROM evidence_events WHERE id = %d;",
       2,
       {{3, "previous_hash"}, {3, "chain_hash"}}},
      {"pruned start", "", 0, {}, 3},
  };
  for (const bool harvested : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (harvested ? " (harvest)" : " (store)"));
      testing::TempDir dir;
      const std::string data = dir.File("router.db");
      if (harvested) {
        HarvestLedger(data, c.keep);
      } else {
        FillLedger(data, c.keep);
      }
      const std::vector<int> ids = RowIds(data);
      ASSERT_GE(ids.size(), c.keep == 3 ? 3U : 5U);
      if (!c.sql.empty()) {
        std::string sql = c.sql;
        sql.replace(sql.find("%d"), 2, std::to_string(ids[c.row]));
        ASSERT_EQ(testing::RunSqlite(data, sql).status, 0);
      }
      const std::string head = Column(data, "chain_hash", ids.back());

      const testing::ProgramRun run = Verify(data);
      EXPECT_EQ(run.status, c.want.empty() ? 0 : 1) << run.out;
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(run.out.starts_with("{\n  \"checked_at\": \"")) << run.out;
      auto report = json::Decode<store::EvidenceVerification>(run.out, json::Mode::kStrict);
      ASSERT_TRUE(report) << report.error().Text() << "\n" << run.out;
      EXPECT_EQ(report->valid, c.want.empty());
      EXPECT_EQ(report->chain_head, head);
      std::vector<std::string> got, want;
      for (const auto& issue : report->issues) {
        EXPECT_EQ(issue.message, "evidence ledger field mismatch");
        EXPECT_EQ(issue.event_key, Column(data, "event_key", static_cast<int>(issue.id)));
        got.push_back(std::to_string(issue.id) + " " + issue.field);
      }
      for (const auto& [row, field] : c.want) {
        want.push_back(std::to_string(ids[row]) + " " + field);
      }
      EXPECT_EQ(got, want);
      if (c.keep == 3) {
        // The oldest row left is taken on trust, and its link back is reported.
        EXPECT_EQ(report->event_count, 3);
        EXPECT_EQ(report->anchor_previous_hash, Column(data, "previous_hash", ids.front()));
        EXPECT_FALSE(report->anchor_previous_hash.empty());
      }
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
