// Snapshots kept in shared pieces: the pieces that several snapshots share and when they go,
// retention, damage done behind the store's back, the figure of what a snapshot would add, and a
// history written in the plain form before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/store/detail/chunk_store.h"
#include "router/store/detail/chunks.h"
#include "router/store/detail/config_steps.h"
#include "router/store/store_fixture_test.h"
#include "testing/labelled_document.h"

namespace corvane::store {
namespace {

using std::chrono::milliseconds;

const AuditInput kChunkAudit{"admin", "config.apply", "change"};

config::Config ChunkedDoc(int variant, int labels = 6000) {
  return testing::LabelledDocument(variant, labels);
}

class SnapshotChunkTest : public StoreTest {
 protected:
  void Replace(const config::Config& c) {
    auto done = store().ReplaceConfig(ctx_, c, "pre-apply", kChunkAudit);
    ASSERT_TRUE(done.has_value()) << done.error().Text();
  }
  Snapshot Create(std::string_view reason = "manual") {
    auto s = store().CreateSnapshot(ctx_, reason, kChunkAudit);
    EXPECT_TRUE(s.has_value() && s->has_value()) << (s ? "none" : s.error().Text());
    return s && *s ? **s : Snapshot{};
  }
  std::map<std::string, Snapshot> Listed() {
    auto l = store().ListSnapshots(ctx_);
    EXPECT_TRUE(l.has_value()) << l.error().Text();
    std::map<std::string, Snapshot> out;
    for (Snapshot& s : l.value_or(std::vector<Snapshot>{})) out[s.id] = std::move(s);
    return out;
  }
  // The digests (hex) a row lists, and those the table keeps.
  std::vector<std::string> ListedPieces(std::string_view id) {
    const std::string hex = Sql(base::Sprintf(
        "SELECT hex(config_chunks) FROM router_snapshots WHERE id = %s;", SqlQuote(id)));
    std::vector<std::string> out;
    for (size_t i = 0; i + 64 <= hex.size(); i += 64) out.push_back(hex.substr(i, 64));
    return out;
  }
  std::set<std::string> StoredPieces() {
    std::set<std::string> out;
    const std::string rows = Sql("SELECT hex(hash) FROM router_snapshot_chunks;");
    for (std::string_view line : base::Split(rows, '\n')) {
      if (!line.empty()) out.emplace(line);
    }
    return out;
  }
  std::set<std::string> AllListedPieces() {
    std::set<std::string> out;
    const std::string ids = Sql("SELECT id FROM router_snapshots;");
    for (std::string_view id : base::Split(ids, '\n')) {
      if (id.empty()) continue;
      for (std::string& p : ListedPieces(id)) out.insert(std::move(p));
    }
    return out;
  }
};

// Snapshots of one document share all its pieces, of a document one entry apart all but
// one or two; a piece goes with the last row that lists it, in that row's transaction.
TEST_F(SnapshotChunkTest, SharedPiecesStayUntilTheLastSnapshotListingThemGoes) {
  Open();
  Replace(ChunkedDoc(0));
  const Snapshot a1 = Create(), a2 = Create(), a3 = Create();
  const std::vector<std::string> a = ListedPieces(a1.id);
  ASSERT_GT(a.size(), 6u);
  EXPECT_EQ(StoredPieces(), std::set<std::string>(a.begin(), a.end()));
  config::Config edited = ChunkedDoc(0);
  edited.labels["label-03000"] = "changed";
  Replace(edited);  // snapshots ChunkedDoc(0) once more, as an automatic snapshot
  const Snapshot b = Create();
  const std::vector<std::string> bs = ListedPieces(b.id);
  std::set<std::string> only_a(a.begin(), a.end());
  for (const std::string& p : bs) only_a.erase(p);
  EXPECT_GE(only_a.size(), 1u);
  EXPECT_LE(only_a.size(), 2u);
  EXPECT_EQ(StoredPieces().size(), a.size() + only_a.size());

  for (const Snapshot& s : {a1, a2}) ASSERT_TRUE(store().DeleteSnapshot(ctx_, s.id, kChunkAudit));
  EXPECT_EQ(StoredPieces(), AllListedPieces());
  auto loaded = store().LoadSnapshot(ctx_, a3.id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->config, config::Normalize(ChunkedDoc(0)));

  // The automatic one of ChunkedDoc(0) and a3 go: the pieces only they listed go with them.
  for (const auto& [id, s] : Listed()) {
    if (id != b.id) {
      ASSERT_TRUE(store().DeleteSnapshot(ctx_, id, kChunkAudit));
    }
  }
  EXPECT_EQ(StoredPieces(), std::set<std::string>(bs.begin(), bs.end()));
  ASSERT_TRUE(store().DeleteSnapshot(ctx_, b.id, kChunkAudit));
  EXPECT_TRUE(StoredPieces().empty());
}

// 130 changes of one entry each, every one with its automatic snapshot: retention keeps the
// newest 128, the table keeps exactly the pieces they list (a handful each beside the
// first document's), a reopened store lists them without decoding any, and the oldest kept
// gives back the document it was taken from, byte for byte.
TEST_F(SnapshotChunkTest, RetentionKeepsWhatTheKeptSnapshotsListAndTheOldestLoadsAsTaken) {
  Open();
  Replace(ChunkedDoc(0, 1500));
  std::vector<config::Config> taken;  // the document each automatic snapshot holds
  for (int i = 1; i <= 130; ++i) {
    clock_.Advance(milliseconds(10));
    taken.push_back(ChunkedDoc(i - 1, 1500));
    Replace(ChunkedDoc(i, 1500));
  }
  Open();
  const std::map<std::string, Snapshot> listed = Listed();
  ASSERT_EQ(listed.size(), 128u);
  for (const auto& [id, s] : listed) EXPECT_EQ(s.config_integrity, "ok") << id << s.config_issue;
  EXPECT_EQ(store().SnapshotDecodes(), 0);
  const std::set<std::string> stored = StoredPieces();
  EXPECT_EQ(stored, AllListedPieces());
  const size_t per_document =
      detail::ChunkLengths(config::EncodeIndented(config::Normalize(ChunkedDoc(0, 1500)))).size();
  EXPECT_LE(stored.size(), per_document + 2 * 128);

  auto oldest = store().ListSnapshots(ctx_);
  ASSERT_TRUE(oldest.has_value());
  const Snapshot& last = oldest->back();
  const config::Config want = config::Normalize(taken[130 - 128]);
  EXPECT_EQ(last.config_checksum, detail::SnapshotConfigChecksum(want));
  auto loaded = store().LoadSnapshot(ctx_, last.id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->config, want);
  EXPECT_EQ(loaded->snapshot.config_checksum, last.config_checksum);
  EXPECT_EQ(StoredSnapshotText(last.id), config::EncodeIndented(want));
}

// A piece changed, replaced or removed behind the store's back makes every snapshot that
// lists it "invalid", named in its issue, and unloadable; the others stay "ok"; the store
// opens and lists as before. A later snapshot of the same text writes the piece anew, and
// the damaged ones are whole again.
TEST_F(SnapshotChunkTest, DamagedPiecesMarkEverySnapshotHoldingThem) {
  config::Config edited = ChunkedDoc(0);
  edited.labels["label-03000"] = "changed";
  struct Case {
    const char* name;
    std::string sql;  // %s: the damaged piece, x'..'; %t: another piece
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"a byte of its frame altered",
       "UPDATE router_snapshot_chunks SET data = substr(data, 1, 40) || "
       "x'ff' || substr(data, 42) WHERE hash = %s;",
       ""},
      {"removed", "DELETE FROM router_snapshot_chunks WHERE hash = %s;", "is missing"},
      {"another piece's bytes",
       "UPDATE router_snapshot_chunks SET (size, data) = (SELECT size, data FROM "
       "router_snapshot_chunks WHERE hash = %t) WHERE hash = %s;",
       "does not match its hash"},
      {"its length altered", "UPDATE router_snapshot_chunks SET size = size - 1 WHERE hash = %s;",
       "is damaged: zstd: the frame holds "},
      {"an absurd length",
       "UPDATE router_snapshot_chunks SET size = 1099511627776 WHERE hash = %s;",
       "is damaged: its length 1099511627776 is not that of a piece"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Remove();
    Open();
    Replace(ChunkedDoc(0));
    const Snapshot a1 = Create(), a2 = Create();
    Replace(edited);
    const Snapshot b = Create();
    std::vector<std::string> a = ListedPieces(a1.id), bs = ListedPieces(b.id);
    std::string victim, other;
    for (const std::string& p : a) {
      if (std::find(bs.begin(), bs.end(), p) == bs.end()) victim = p;
    }
    ASSERT_FALSE(victim.empty());
    other = bs.front() == victim ? bs.back() : bs.front();
    std::string sql = c.sql;
    sql.replace(sql.find("%s"), 2, "x'" + victim + "'");
    if (sql.find("%t") != std::string::npos) sql.replace(sql.find("%t"), 2, "x'" + other + "'");
    Sql(sql);

    for (int round = 0; round < 2; ++round) {  // as it runs, and after a start
      SCOPED_TRACE(round == 0 ? "running" : "reopened");
      if (round == 1) Open();
      const std::map<std::string, Snapshot> listed = Listed();
      ASSERT_EQ(listed.size(), 4u);
      for (const Snapshot& damaged : {a1, a2}) {
        const Snapshot& s = listed.at(damaged.id);
        EXPECT_EQ(s.config_integrity, "invalid");
        EXPECT_EQ(s.config_checksum, damaged.config_checksum);
        const std::string prefix =
            "calculate snapshot checksum " + damaged.id +
            ": read snapshot config for checksum: snapshot piece sha256:" + base::ToLower(victim) +
            " ";
        EXPECT_TRUE(s.config_issue.starts_with(prefix)) << s.config_issue;
        EXPECT_NE(s.config_issue.find(c.fault), std::string::npos) << s.config_issue;
        auto loaded = store().LoadSnapshot(ctx_, damaged.id);
        ASSERT_FALSE(loaded.has_value());
        EXPECT_TRUE(loaded.error().Text().starts_with(
            "read snapshot config: snapshot piece sha256:" + base::ToLower(victim)))
            << loaded.error().Text();
      }
      EXPECT_EQ(listed.at(b.id).config_integrity, "ok");
      EXPECT_TRUE(store().LoadSnapshot(ctx_, b.id).has_value());
    }

    // The current document is ChunkedDoc(0)'s edit; ChunkedDoc(0) once more is snapshotted by the next
    // replace, which writes the damaged piece anew.
    Replace(ChunkedDoc(0));
    Replace(edited);
    const std::map<std::string, Snapshot> mended = Listed();
    for (const Snapshot& s : {a1, a2}) {
      EXPECT_EQ(mended.at(s.id).config_integrity, "ok") << mended.at(s.id).config_issue;
      EXPECT_TRUE(store().LoadSnapshot(ctx_, s.id).has_value());
    }
  }
}

// What a snapshot of the stored document would add: its pieces not stored yet, compressed,
// and its row; after the snapshot only the row, after a change of one entry one or two
// pieces more.
TEST_F(SnapshotChunkTest, NewSnapshotBytesCountThePiecesNotStoredYet) {
  Open();
  auto bytes = [&] {
    auto db = detail::Database::Open(path(), false);
    EXPECT_TRUE(db.has_value());
    auto tx = (*db)->Begin(ctx_, detail::TxKind::kRead);
    EXPECT_TRUE(tx.has_value());
    auto got = detail::NewSnapshotStorageBytesTx(*tx);
    EXPECT_TRUE(got.has_value()) << got.error().Text();
    return got.value_or(0);
  };
  EXPECT_EQ(bytes(), 0u) << "no document stored";
  Replace(ChunkedDoc(0));
  const uint64_t first = bytes();
  Create();
  const uint64_t stored = std::stoull(Sql("SELECT sum(length(data)) FROM router_snapshot_chunks;"));
  EXPECT_GE(first, stored);
  // Each piece is counted in whole pages of its own, with a page for its key.
  const uint64_t pieces = std::stoull(Sql("SELECT count(*) FROM router_snapshot_chunks;"));
  const uint64_t page = std::stoull(Sql("PRAGMA page_size;"));
  EXPECT_LE(first, stored + pieces * 2 * page + 64 * 1024);
  EXPECT_LT(stored * 2, config::EncodeIndented(config::Normalize(ChunkedDoc(0))).size()) << "compressed";
  const uint64_t row = bytes();
  EXPECT_LT(row, 8 * 1024u) << "every piece stored: the row alone";
  config::Config edited = ChunkedDoc(0);
  edited.labels["label-03000"] = "changed";
  Replace(edited);
  const uint64_t after = bytes();
  EXPECT_GT(after, row);
  EXPECT_LT(after, row + 2 * detail::kMaxChunk);
}

// A history written before snapshots were kept in pieces (every row's text in config_json)
// opens, and its one migration moves the rows into pieces with their ids, times and
// checksums as they were, and gives the pages they took back; a row put in the plain form
// afterwards is left for the listing, which reads both forms.
TEST_F(SnapshotChunkTest, AHistoryInThePlainFormMovesIntoPiecesOnce) {
  Open();
  std::vector<std::string> checksums;
  for (int v = 0; v < 2; ++v) {
    Replace(ChunkedDoc(v, 10000));
    checksums.push_back(detail::SnapshotConfigChecksum(ChunkedDoc(v, 10000)));
    // Copies of the stored text under their own ids, as the build before snapshotted it.
    Sql(base::Sprintf(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 11) "
        "INSERT INTO router_snapshots (id, created_at, reason, config_version, config_checksum, "
        "config_json) SELECT 'old-%d-' || i, '2023-01-01T00:00:0' || (i %% 10) || 'Z', "
        "'pre-apply', "
        "'router-config/v0.1', '%s', config_json FROM router_config, n;",
        v, checksums.back()));
  }
  Sql("DELETE FROM router_snapshots WHERE id NOT LIKE 'old-%'; DELETE FROM router_snapshot_chunks; "
      "DELETE FROM router_metadata WHERE key = 'stored_form_version';");
  store_.reset();
  const std::string before =
      Sql("SELECT id, created_at, config_checksum FROM router_snapshots ORDER BY id;");
  const auto size_before = std::filesystem::file_size(path());
  ASSERT_GT(size_before, uintmax_t{16} << 20);

  Open();
  store_.reset();
  EXPECT_EQ(Sql("SELECT id, created_at, config_checksum FROM router_snapshots ORDER BY id;"),
            before);
  EXPECT_EQ(Sql("SELECT count(*) FROM router_snapshots WHERE config_json = '' AND "
                "config_chunks IS NOT NULL;"),
            "24\n");
  EXPECT_EQ(Sql("SELECT value FROM router_metadata WHERE key = 'stored_form_version';"), "1\n");
  EXPECT_LT(std::filesystem::file_size(path()) * 4, size_before) << "the freed pages given back";
  EXPECT_EQ(StoredSnapshotText("old-1-3"),
            config::EncodeIndented(config::Normalize(ChunkedDoc(1, 10000))));

  // Put back in the plain form by hand: the next open leaves it, and it lists and loads.
  Sql("UPDATE router_snapshots SET config_json = (SELECT config_json FROM router_config), "
      "config_chunks = NULL WHERE id = 'old-1-0';");
  Open();
  const std::map<std::string, Snapshot> listed = Listed();
  ASSERT_EQ(listed.size(), 24u);
  for (const auto& [id, s] : listed) {
    EXPECT_EQ(s.config_integrity, "ok") << id << " " << s.config_issue;
    EXPECT_EQ(s.config_checksum, checksums[id.starts_with("old-1") ? 1 : 0]) << id;
  }
  EXPECT_EQ(store().SnapshotDecodes(), 1) << "only the plain row";
  EXPECT_EQ(Sql("SELECT config_chunks IS NULL FROM router_snapshots WHERE id = 'old-1-0';"), "1\n");
  auto loaded = store().LoadSnapshot(ctx_, "old-1-0");
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  EXPECT_EQ(loaded->config, config::Normalize(ChunkedDoc(1, 10000)));
}

// A move into pieces that SQLite fails (here a trigger; a full storage alike) is undone as
// a whole: the open succeeds, the rows list and load in the plain form, and the next open
// moves them.
TEST_F(SnapshotChunkTest, AMoveThatFailsLeavesTheRowsForTheNextOpen) {
  Open();
  Replace(ChunkedDoc(0, 200));
  const std::string checksum = detail::SnapshotConfigChecksum(ChunkedDoc(0, 200));
  Sql(base::Sprintf(
      "INSERT INTO router_snapshots (id, created_at, reason, config_version, config_checksum, "
      "config_json) SELECT 'old', '2023-01-01T00:00:00Z', 'pre-apply', 'router-config/v0.1', "
      "'%s', config_json FROM router_config; "
      "DELETE FROM router_metadata WHERE key = 'stored_form_version'; "
      "CREATE TRIGGER no_room BEFORE INSERT ON router_snapshot_chunks "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;",
      checksum));
  Open();
  EXPECT_EQ(Sql("SELECT config_chunks IS NULL, length(config_json) > 0 FROM router_snapshots;"),
            "1|1\n");
  EXPECT_EQ(Sql("SELECT count(*) FROM router_metadata WHERE key = 'stored_form_version';"), "0\n");
  const std::map<std::string, Snapshot> listed = Listed();
  ASSERT_EQ(listed.count("old"), 1u);
  EXPECT_EQ(listed.at("old").config_integrity, "ok");
  EXPECT_EQ(listed.at("old").config_checksum, checksum);
  EXPECT_TRUE(store().LoadSnapshot(ctx_, "old").has_value());

  Sql("DROP TRIGGER no_room;");
  Open();
  EXPECT_EQ(Sql("SELECT config_chunks IS NULL, config_json FROM router_snapshots;"), "0|\n");
  EXPECT_EQ(StoredSnapshotText("old"), config::EncodeIndented(config::Normalize(ChunkedDoc(0, 200))));
}

}  // namespace
}  // namespace corvane::store
