#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "router/config/default.h"
#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

const AuditInput kAudit{"admin", "config.snapshot.create", "snapshot"};
const AuditInput kPrune{"admin", "config.snapshot.prune", "pruned automatic snapshots for room"};

// The default document with `hosts` DNS hosts: some 100 bytes stored for each.
config::Config Doc(std::string_view hostname, int hosts) {
  config::Config c = config::Default();
  c.system.hostname = std::string(hostname);
  for (int i = 0; i < hosts; ++i) {
    c.dns.hosts.push_back({.id = base::Sprintf("host-%d", i),
                           .hostname = base::Sprintf("host-%d.lan", i),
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
  std::string Create(std::string_view reason) {
    clock_.Advance(std::chrono::seconds(1));
    auto s = store().CreateSnapshot(ctx_, reason, kAudit);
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

TEST_F(StorageRoomTest, ACommitNeedsItsDocumentAndSnapshotTwiceUntilFreedPagesAreReused) {
  OpenMemory();
  ASSERT_TRUE(store().InitializeConfig(ctx_, Doc("one", 3000), kAudit));
  const uint64_t doc = DocumentBytes();
  ASSERT_GT(doc, 200u << 10);
  auto alone = store().CommitStorageBytes(ctx_, doc, false);
  ASSERT_TRUE(alone) << alone.error().Text();
  // Nothing is free in the file yet: the log and the growth both take the document.
  EXPECT_GE(alone->log, doc);
  EXPECT_GE(alone->growth, doc);
  const uint64_t with_snapshot = Need();
  EXPECT_GE(with_snapshot, 4 * doc);
  // A change frees the old document's pages, which the next one reuses.
  ASSERT_TRUE(store().ReplaceConfig(ctx_, Doc("two", 3000), "pre-apply: two", kAudit));
  const uint64_t after = Need();
  EXPECT_LT(after, with_snapshot - doc / 2);
  EXPECT_GE(after, 3 * doc);
}

TEST_F(StorageRoomTest, PrunesTheOldestAutomaticSnapshotsNeverAManualOneNorThePendingPoint) {
  OpenMemory();
  ASSERT_TRUE(store().InitializeConfig(ctx_, Doc("one", 3000), kAudit));
  // The pending change's rollback point is the oldest automatic snapshot; its begin frees
  // the pages of the document it replaces, which the snapshots after it take.
  auto record = store().LoadConfigRecord(ctx_);
  ASSERT_TRUE(record && *record);
  auto begun = store().BeginPendingConfig(ctx_, Doc("two", 3000), (*record)->updated_at,
                                          clock_.Now().Add(std::chrono::seconds(120)),
                                          "pre-apply: two", kAudit);
  ASSERT_TRUE(begun && begun->written && begun->snapshot);
  const std::string pending = begun->snapshot->id;
  const std::string manual = Create("before the rename");
  const std::string first = Create("pre-apply: three");
  const std::string second = Create("pre-rollback: four");
  const int64_t audits = AuditCount();

  const struct {
    const char* name;
    int64_t below_need;  // how far `free` lies below the need; <= 0: at or above it
    std::vector<std::string> want;
  } cases[] = {
      {"a commit that fits prunes nothing", 0, {}},
      {"one byte short: the oldest automatic one goes", 1, {first}},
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
  ASSERT_TRUE(store().InitializeConfig(ctx_, Doc("one", 3000), kAudit));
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
  ASSERT_TRUE(store().InitializeConfig(ctx_, Doc("one", 10), kAudit));
  store_.reset();
  Open();
  // The log of an open that wrote anything would hold its frames until a checkpoint.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(path() + "-wal", ec), 0u);
  EXPECT_FALSE(ec) << ec.message();
}

}  // namespace
}  // namespace corvane::store
