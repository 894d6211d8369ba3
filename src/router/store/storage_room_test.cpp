#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/store/store_fixture_test.h"
#include "testing/read_file.h"

namespace corvane::store {
namespace {

const AuditInput kRoomAudit{"admin", "config.snapshot.create", "snapshot"};
const AuditInput kPrune{"admin", "config.snapshot.prune", "pruned automatic snapshots for room"};

// The default document with `hosts` DNS hosts named after `hostname`: some 100 bytes stored
// for each, nothing of them alike between two names, and names that compress little, so
// that a snapshot's pieces take pages of their own, which its pruning frees.
config::Config Doc(std::string_view hostname, int hosts) {
  config::Config c = config::Default();
  c.system.hostname = std::string(hostname);
  uint64_t noise = std::hash<std::string_view>{}(hostname);
  auto tag = [&noise] {
    noise = noise * 6364136223846793005u + 1442695040888963407u;
    return static_cast<int64_t>(noise >> 16);
  };
  for (int i = 0; i < hosts; ++i) {
    c.dns.hosts.push_back({.id = base::Sprintf("%s-host-%d-%d", hostname, i, tag()),
                           .hostname = base::Sprintf("%s-host-%d-%d.lan", hostname, i, tag()),
                           .address = base::Sprintf("10.0.%d.%d", i / 250, i % 250 + 1)});
  }
  return c;
}

class StorageRoomTest : public StoreTest {
 protected:
  std::vector<std::string> SnapshotIDs() {
    std::vector<std::string> ids;
    auto listed = store().ListSnapshots(ctx_);
    EXPECT_TRUE(listed) << listed.error().Text();
    for (const Snapshot& s : listed.value_or(std::vector<Snapshot>{})) ids.push_back(s.id);
    return ids;
  }
  // Replaces the stored document with Doc(hostname); the id of the snapshot of the one before.
  std::string Replace(std::string_view hostname, std::string_view reason) {
    clock_.Advance(std::chrono::seconds(1));
    auto s = store().ReplaceConfig(ctx_, Doc(hostname, 3000), reason, kRoomAudit);
    EXPECT_TRUE(s && *s) << (s ? "none" : s.error().Text());
    return s && *s ? (*s)->id : "";
  }
  std::string Create(std::string_view reason) {
    clock_.Advance(std::chrono::seconds(1));
    auto s = store().CreateSnapshot(ctx_, reason, kRoomAudit);
    EXPECT_TRUE(s && *s) << (s ? "none" : s.error().Text());
    return s && *s ? (*s)->id : "";
  }
  uint64_t DocumentBytes() {
    auto bytes = store().ConfigDocumentBytes(ctx_);
    EXPECT_TRUE(bytes) << bytes.error().Text();
    return bytes.value_or(0);
  }
  uint64_t Need() {
    auto need = store().CommitStorageBytes(ctx_, DocumentBytes(), true);
    EXPECT_TRUE(need) << need.error().Text();
    return need ? need->Total() : 0;
  }
  int64_t AuditCount() {
    auto records = store().ListAudit(ctx_, 10000);
    EXPECT_TRUE(records) << records.error().Text();
    return records ? static_cast<int64_t>(records->size()) : -1;
  }
};

// The pages a commit writes beside the texts (storage_room.cpp's kSmallNewPages).
constexpr uint64_t kSmallPages = 8 * 16384;

TEST_F(StorageRoomTest, ACommitNeedsItsDocumentInTheLogAndInTheFileWhatTheReplacedTextDoesNotGive) {
  Open();
  ASSERT_TRUE(store().InitializeConfig(ctx_, Doc("one", 3000), kRoomAudit));
  const uint64_t doc = DocumentBytes();
  ASSERT_GT(doc, 200u << 10);
  // The log takes the whole new text; the file, only what the stored text it frees first
  // does not give back.
  const struct {
    const char* name;
    uint64_t bytes, least, most;
  } cases[] = {
      {"a document of the stored one's size", doc, 0, doc / 8 + kSmallPages},
      {"one twice as large", 2 * doc, doc, doc + doc / 8 + kSmallPages},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto need = store().CommitStorageBytes(ctx_, c.bytes, false);
    ASSERT_TRUE(need) << need.error().Text();
    EXPECT_GE(need->log, c.bytes);
    EXPECT_GE(need->growth, c.least);
    EXPECT_LE(need->growth, c.most);
  }
  // A snapshot of the stored document never costs less than nothing.
  auto plain = store().CommitStorageBytes(ctx_, doc, false);
  auto with_snapshot = store().CommitStorageBytes(ctx_, doc, true);
  ASSERT_TRUE(plain && with_snapshot);
  EXPECT_GE(with_snapshot->Total(), plain->Total());
  EXPECT_GT(with_snapshot->pages, plain->pages);
  // What it did: a change of the same size left the file as large as it was, but for the
  // snapshot, the audit entry and the evidence event.
  const uint64_t before = static_cast<uint64_t>(std::stoll(Sql("PRAGMA page_count;")));
  ASSERT_TRUE(store().ReplaceConfig(ctx_, config::Normalize(Doc("two", 3000)), "", kRoomAudit));
  const uint64_t after = static_cast<uint64_t>(std::stoll(Sql("PRAGMA page_count;")));
  EXPECT_LE((after - before) * 16384, with_snapshot->pages);
}

TEST_F(StorageRoomTest, PrunesTheOldestAutomaticSnapshotsNeverAManualOneNorThePendingPoint) {
  Open();
  ASSERT_TRUE(store().InitializeConfig(ctx_, Doc("a", 3000), kRoomAudit));
  const std::string pending = Replace("b", "pre-apply: b");  // of "a", the oldest
  const std::string first = Replace("c", "pre-apply: c");
  const std::string second = Replace("d", "pre-rollback: d");
  const std::string manual = Create("before the rename");  // of "d"
  // The oldest automatic one is the pending change's rollback point; nothing is free in the
  // file, so each snapshot pruned makes room.
  Sql("UPDATE router_config SET pending_rollback_snapshot_id = " + SqlQuote(pending) + "; VACUUM;");
  const int64_t audits = AuditCount();

  const struct {
    const char* name;
    int64_t below_need;  // how far `free` lies below the need; <= 0: at or above it
    std::vector<std::string> want;
  } cases[] = {
      {"a commit that fits prunes nothing", 0, {}},
      {"one byte short: the oldest automatic one but the rollback point goes", 1, {first}},
      {"short again: the next one", 1, {second}},
      {"nothing automatic left but the rollback point", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t need = Need();
    const uint64_t free = need - static_cast<uint64_t>(std::max<int64_t>(c.below_need, 0));
    auto pruned = store().PruneSnapshotsForRoom(ctx_, DocumentBytes(), true, free, kPrune);
    ASSERT_TRUE(pruned) << pruned.error().Text();
    EXPECT_EQ(pruned->deleted, c.want);
    if (!c.want.empty()) {
      EXPECT_LE(pruned->need, free);
    }
  }
  const std::vector<std::string> left = SnapshotIDs();
  EXPECT_EQ(left, (std::vector<std::string>{manual, pending}));
  // One audit entry for each pruning that deleted, naming what it deleted.
  EXPECT_EQ(AuditCount(), audits + 2);
  auto newest = store().ListAudit(ctx_, 1);
  ASSERT_TRUE(newest && newest->size() == 1);
  EXPECT_EQ((*newest)[0].action, "config.snapshot.prune");
  EXPECT_EQ((*newest)[0].summary, "pruned automatic snapshots for room: " + second);
}

TEST_F(StorageRoomTest, DeletesNothingWhenEvenEveryAutomaticSnapshotWouldNotMakeRoom) {
  OpenMemory();
  ASSERT_TRUE(store().InitializeConfig(ctx_, Doc("one", 3000), kRoomAudit));
  const std::string first = Create("pre-apply: one");
  const std::string second = Create("pre-apply: two");
  const int64_t audits = AuditCount();
  // Room below what the log alone takes: no pruning can give it.
  auto pruned = store().PruneSnapshotsForRoom(ctx_, DocumentBytes(), true, DocumentBytes(), kPrune);
  ASSERT_TRUE(pruned) << pruned.error().Text();
  EXPECT_TRUE(pruned->deleted.empty());
  EXPECT_GT(pruned->need, DocumentBytes());
  EXPECT_EQ(SnapshotIDs(), (std::vector<std::string>{second, first}));
  EXPECT_EQ(AuditCount(), audits);
}

TEST_F(StorageRoomTest, OpeningACurrentDatabaseWritesNothing) {
  Open();
  ASSERT_TRUE(store().InitializeConfig(ctx_, Doc("one", 10), kRoomAudit));
  store_.reset();
  // The log stays, at its length, when the store closes; an open that wrote anything would
  // add its frames to it.
  const std::string log = testing::ReadAll(path() + "-wal");
  const std::string file = testing::ReadAll(path());
  ASSERT_FALSE(log.empty());
  Open();
  EXPECT_EQ(testing::ReadAll(path() + "-wal"), log);
  EXPECT_EQ(testing::ReadAll(path()), file);
}

}  // namespace
}  // namespace corvane::store
