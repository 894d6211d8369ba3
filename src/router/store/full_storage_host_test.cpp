// The store on a small file system that another program filled: what opens, what reads and
// what each write that finds no room answers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/format.h"
#include "config/default.h"
#include "config/normalize.h"
#include "host/storage/reserve.h"
#include "host/storage/room.h"
#include "router/store/sqlite_store.h"
#include "testing/small_filesystem.h"
#include "testing/sqlite_cli.h"

namespace corvane::store {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
const AuditInput kSnapshotAudit{"admin", "config.snapshot.create", "snapshot"};

config::Config HostsDoc(std::string_view hostname, int hosts) {
  config::Config c = config::Default();
  c.system.hostname = std::string(hostname);
  for (int i = 0; i < hosts; ++i) {
    c.dns.hosts.push_back({.id = base::Sprintf("host-%d", i),
                           .hostname = base::Sprintf("host-%d.lan", i),
                           .address = base::Sprintf("10.0.%d.%d", i / 250, i % 250 + 1)});
  }
  return c;
}

// As HostsDoc, with names that compress little, so that a snapshot's pieces take pages.
config::Config NoisyDoc(std::string_view hostname, int hosts) {
  config::Config c = HostsDoc(hostname, 0);
  uint64_t noise = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < hosts; ++i) {
    noise = noise * 6364136223846793005u + 1442695040888963407u;
    c.dns.hosts.push_back(
        {.id = base::Sprintf("host-%d-%d", i, static_cast<int64_t>(noise >> 16)),
         .hostname = base::Sprintf("h%d-%d.lan", i, static_cast<int64_t>(noise >> 20)),
         .address = base::Sprintf("10.0.%d.%d", i / 250, i % 250 + 1)});
  }
  return c;
}

class FullStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::SmallFilesystemSkipReason()) {
      if (testing::HostSkipsFail()) FAIL() << *reason;
      GTEST_SKIP() << *reason;
    }
    Mount(16 * kMiB);
  }
  // A file system of `bytes` in place of the one before, with the data directory on it.
  void Mount(uint64_t bytes) {
    fs_.reset();
    auto fs = testing::SmallFilesystem::Mount(bytes);
    ASSERT_TRUE(fs) << fs.error().Text();
    fs_ = std::move(*fs);
    ASSERT_EQ(::mkdir(Dir().c_str(), 0700), 0);
  }
  [[nodiscard]] std::string Dir() const { return fs_->Dir() + "/data"; }
  [[nodiscard]] std::string Path() const { return Dir() + "/router.db"; }
  Result<std::unique_ptr<SQLiteStore>> Open() { return OpenSQLite(ctx_, Path()); }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<testing::SmallFilesystem> fs_;
};

TEST_F(FullStorageTest, WritesThatNeedNewPagesAreRefusedWithTheFiguresWhatFitsGoesThrough) {
  auto store = Open();
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE((*store)->InitializeConfig(ctx_, HostsDoc("one", 100), kSnapshotAudit));
  auto snapshot = (*store)->CreateSnapshot(ctx_, "pre-apply: one", kSnapshotAudit);
  ASSERT_TRUE(snapshot && *snapshot);
  ASSERT_TRUE(fs_->Fill());

  // A document that needs pages the file does not have: refused at once, in the
  // transaction, so that no page beyond the file waits in the log for a room that is not
  // there; nothing of it is stored.
  const std::string full = "not enough storage: 0 MiB of the data directory's 16 MiB are free";
  for (int i = 0; i < 3; ++i) {
    auto replaced = (*store)->ReplaceConfig(ctx_, HostsDoc("two", 3000), "pre-apply: two", kSnapshotAudit);
    ASSERT_FALSE(replaced);
    EXPECT_TRUE(base::Is(replaced.error(), storage::kNoRoom)) << replaced.error().Text();
    EXPECT_TRUE(replaced.error().Text().ends_with(full)) << replaced.error().Text();
  }
  auto loaded = (*store)->LoadConfig(ctx_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().Text());
  EXPECT_EQ((*loaded)->system.hostname, "one");
  // What fits in the file's pages and the log's room goes through, again and again.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE((*store)->AppendAudit(ctx_, "admin", "test.write", "a write"));
  }
  EXPECT_TRUE((*store)->DeleteSnapshot(ctx_, (*snapshot)->id, kSnapshotAudit));
  auto listed = (*store)->ListSnapshots(ctx_);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_TRUE(listed->empty());

  ASSERT_TRUE(fs_->Empty());
  EXPECT_TRUE((*store)->ReplaceConfig(ctx_, HostsDoc("two", 3000), "pre-apply: two", kSnapshotAudit));
  EXPECT_EQ(testing::RunSqlite(Path(), "PRAGMA integrity_check;").out, "ok\n");
}

TEST_F(FullStorageTest, ACurrentDatabaseOpensOnAFullFileSystemInTheRoomItsLogKeptOrRefusesPlainly) {
  {
    auto store = Open();
    ASSERT_TRUE(store) << store.error().Text();
    ASSERT_TRUE((*store)->InitializeConfig(ctx_, HostsDoc("one", 100), kSnapshotAudit));
  }
  // Closed, the store left its log and the log's shared index: their room is the next
  // open's.
  ASSERT_TRUE(fs_->Fill());
  {
    auto opened = Open();
    ASSERT_TRUE(opened) << opened.error().Text();
    auto loaded = (*opened)->LoadConfig(ctx_);
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ((*loaded)->system.hostname, "one");
    EXPECT_TRUE((*opened)->AppendAudit(ctx_, "admin", "test.write", "after the open"));
  }
  // Without them (another program took them away), the open needs room for the index.
  ASSERT_TRUE(fs_->Empty());
  ASSERT_EQ(::unlink((Path() + "-shm").c_str()), 0);
  ASSERT_EQ(::unlink((Path() + "-wal").c_str()), 0);
  ASSERT_TRUE(fs_->Fill());
  auto refused = Open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), storage::kNoRoom)) << refused.error().Text();
  EXPECT_EQ(refused.error().Text(),
            "migrate sqlite: not enough storage: 0 MiB of the data directory's 16 MiB are free");
  ASSERT_TRUE(fs_->Fill(32 << 10));
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().Text();
}

TEST_F(FullStorageTest, AChangeFitsTheRoomItsCountSaysItsLogKeepsItsRoomAndADeletionWritesLittle) {
  Mount(48 * kMiB);
  auto store = Open();
  ASSERT_TRUE(store) << store.error().Text();
  // Documents of megabytes: a change's log passes the length that is checkpointed at once.
  ASSERT_TRUE((*store)->InitializeConfig(ctx_, HostsDoc("one", 40000), kSnapshotAudit));
  // Normal, as the service hands its documents over: each is written once.
  ASSERT_TRUE((*store)->ReplaceConfig(ctx_, config::Normalize(HostsDoc("two", 40000)), "pre-apply: two",
                                      kSnapshotAudit));
  auto bytes = (*store)->ConfigDocumentBytes(ctx_);
  ASSERT_TRUE(bytes);
  ASSERT_GT(*bytes, 2 * kMiB);
  auto need = (*store)->CommitStorageBytes(ctx_, *bytes, true);
  ASSERT_TRUE(need) << need.error().Text();
  ASSERT_TRUE(fs_->Fill(need->Total()));
  ASSERT_LE(fs_->Free(), need->Total());
  auto replaced = (*store)->ReplaceConfig(ctx_, config::Normalize(HostsDoc("three", 40000)),
                                          "pre-apply: three", kSnapshotAudit);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  // Short of room, the log keeps the length the change gave it, checkpointed: the next
  // write starts it again from its beginning, in room it holds.
  std::error_code ec;
  const uint64_t log = std::filesystem::file_size(Path() + "-wal", ec);
  EXPECT_GE(log, *bytes);
  // Deleting a snapshot of megabytes writes a few pages, not the pages it frees, and a
  // document's change fits in the room the file and the log hold.
  ASSERT_TRUE(fs_->Fill());
  auto listed = (*store)->ListSnapshots(ctx_);
  ASSERT_TRUE(listed && !listed->empty());
  EXPECT_TRUE((*store)->DeleteSnapshot(ctx_, listed->back().id, kSnapshotAudit));
  EXPECT_TRUE((*store)->ReplaceConfig(ctx_, config::Normalize(HostsDoc("four", 40000)),
                                      "pre-apply: four", kSnapshotAudit));
  EXPECT_EQ(std::filesystem::file_size(Path() + "-wal", ec), log);
  EXPECT_EQ(testing::RunSqlite(Path(), "PRAGMA integrity_check;").out, "ok\n");
}

TEST_F(FullStorageTest, TheReserveIsSpentOnlyByAGrantedWriteAndTakenBackAsPagesComeFree) {
  auto store = Open();
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE((*store)->InitializeConfig(ctx_, NoisyDoc("one", 10000), kSnapshotAudit));
  // The snapshot of "one" holds pages of its own.
  ASSERT_TRUE((*store)->ReplaceConfig(ctx_, HostsDoc("two", 100), "pre-apply: two", kSnapshotAudit));
  auto listed = (*store)->ListSnapshots(ctx_);
  ASSERT_TRUE(listed && listed->size() == 1u);
  // With room to spare the reserve takes the file's free pages first (those the text of
  // "one" left), then room of the file system.
  const storage::ReserveTargets targets{.log = 2 * kMiB, .pages = 2 * kMiB};
  (*store)->KeepReserve(ctx_, targets);
  const storage::ReserveFigures held = (*store)->Reserve();
  ASSERT_EQ(held.log_held, targets.log);
  ASSERT_EQ(held.pages_held, targets.pages);
  ASSERT_TRUE(fs_->Fill());

  // Not granted: refused, the reserve untouched.
  auto refused = (*store)->ReplaceConfig(ctx_, HostsDoc("three", 1000), "pre-apply: three", kSnapshotAudit);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), storage::kNoRoom)) << refused.error().Text();
  EXPECT_EQ((*store)->Reserve().pages_held, targets.pages);
  // Granted: the document's new pages come from the reserve, inside its transaction, and
  // nothing goes through the file system (the other program finds nothing to take).
  (*store)->GrantReserve(2 * kMiB);
  auto replaced = (*store)->ReplaceConfig(ctx_, HostsDoc("three", 1000), "pre-apply: three", kSnapshotAudit);
  (*store)->GrantReserve(0);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  EXPECT_EQ(fs_->Free(), 0u);
  const storage::ReserveFigures spent = (*store)->Reserve();
  EXPECT_LT(spent.pages_held, targets.pages);
  EXPECT_GT(spent.pages_held, targets.pages / 2) << "only what it wrote, the rest back at once";
  EXPECT_EQ(spent.log_held, targets.log);
  // The pages a deletion frees go back to the reserve at its commit.
  EXPECT_TRUE((*store)->DeleteSnapshot(ctx_, listed->front().id, kSnapshotAudit));
  EXPECT_EQ((*store)->Reserve().pages_held, targets.pages);
  EXPECT_EQ(fs_->Free(), 0u);
  // Closed, the reserve stays for the next start.
  store->reset();
  auto again = Open();
  ASSERT_TRUE(again) << again.error().Text();
  (*again)->KeepReserve(ctx_, targets);
  EXPECT_EQ((*again)->Reserve().Held(), targets.log + targets.pages);
  EXPECT_EQ(testing::RunSqlite(Path(), "PRAGMA integrity_check;").out, "ok\n");
}

}  // namespace
}  // namespace corvane::store
