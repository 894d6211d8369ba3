// The store on a small file system that another program filled: what opens, what reads and
// what each write that finds no room answers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/format.h"
#include "host/storage/room.h"
#include "router/config/default.h"
#include "router/config/normalize.h"
#include "router/store/sqlite_store.h"
#include "testing/small_filesystem.h"
#include "testing/sqlite_cli.h"

namespace corvane::store {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
const AuditInput kAudit{"admin", "config.snapshot.create", "snapshot"};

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

TEST_F(FullStorageTest, WritesAreRefusedWithTheFiguresReadsGoOnAndRoomBackMendsIt) {
  auto store = Open();
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE((*store)->InitializeConfig(ctx_, Doc("one", 100), kAudit));
  auto snapshot = (*store)->CreateSnapshot(ctx_, "pre-apply: one", kAudit);
  ASSERT_TRUE(snapshot && *snapshot);
  ASSERT_TRUE(fs_->Fill());

  const std::string full = "not enough storage: 0 MiB of the data directory's 16 MiB are free";
  auto audit = (*store)->AppendAudit(ctx_, "admin", "test.write", "a write");
  auto deleted = (*store)->DeleteSnapshot(ctx_, (*snapshot)->id, kAudit);
  auto replaced = (*store)->ReplaceConfig(ctx_, Doc("two", 100), "pre-apply: two", kAudit);
  for (const base::Error& err : {audit.error(), deleted.error(), replaced.error()}) {
    EXPECT_TRUE(base::Is(err, storage::kNoRoom)) << err.Text();
    EXPECT_TRUE(err.Text().ends_with(full)) << err.Text();
  }
  auto loaded = (*store)->LoadConfig(ctx_);
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "none" : loaded.error().Text());
  EXPECT_EQ((*loaded)->system.hostname, "one");
  auto listed = (*store)->ListSnapshots(ctx_);
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->size(), 1u);

  ASSERT_TRUE(fs_->Empty());
  EXPECT_TRUE((*store)->DeleteSnapshot(ctx_, (*snapshot)->id, kAudit));
  EXPECT_TRUE((*store)->ReplaceConfig(ctx_, Doc("two", 100), "pre-apply: two", kAudit));
  EXPECT_EQ(testing::RunSqlite(Path(), "PRAGMA integrity_check;").out, "ok\n");
}

TEST_F(FullStorageTest, ACurrentDatabaseOpensWithRoomForTheLogIndexAloneAndNoneRefusesItPlainly) {
  {
    auto store = Open();
    ASSERT_TRUE(store) << store.error().Text();
    ASSERT_TRUE((*store)->InitializeConfig(ctx_, Doc("one", 100), kAudit));
  }
  ASSERT_TRUE(fs_->Fill());
  auto refused = Open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), storage::kNoRoom)) << refused.error().Text();
  EXPECT_EQ(refused.error().Text(),
            "migrate sqlite: not enough storage: 0 MiB of the data directory's 16 MiB are free");
  // The room of the log's shared index, which SQLite makes at the first open: no more.
  ASSERT_TRUE(fs_->Fill(32 << 10));
  auto opened = Open();
  ASSERT_TRUE(opened) << opened.error().Text();
  auto loaded = (*opened)->LoadConfig(ctx_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->system.hostname, "one");
}

TEST_F(FullStorageTest, AChangeFitsTheRoomItsCountSaysItsLogGoesBackAndADeletionWritesLittle) {
  Mount(48 * kMiB);
  auto store = Open();
  ASSERT_TRUE(store) << store.error().Text();
  // Documents of megabytes: a change's log passes the length that is cut back at once.
  ASSERT_TRUE((*store)->InitializeConfig(ctx_, Doc("one", 40000), kAudit));
  // Normal, as the service hands its documents over: each is written once.
  ASSERT_TRUE((*store)->ReplaceConfig(ctx_, config::Normalize(Doc("two", 40000)), "pre-apply: two",
                                      kAudit));
  auto bytes = (*store)->ConfigDocumentBytes(ctx_);
  ASSERT_TRUE(bytes);
  ASSERT_GT(*bytes, 2 * kMiB);
  auto need = (*store)->CommitStorageBytes(ctx_, *bytes, true);
  ASSERT_TRUE(need) << need.error().Text();
  ASSERT_TRUE(fs_->Fill(need->Total()));
  ASSERT_LE(fs_->Free(), need->Total());
  auto replaced = (*store)->ReplaceConfig(ctx_, config::Normalize(Doc("three", 40000)),
                                          "pre-apply: three", kAudit);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  // The log of a document's change is checkpointed and cut back at once.
  std::error_code ec;
  EXPECT_EQ(std::filesystem::file_size(Path() + "-wal", ec), 0u);
  // Deleting a snapshot of megabytes writes a few pages, not the pages it frees.
  ASSERT_TRUE(fs_->Fill(kMiB));
  auto listed = (*store)->ListSnapshots(ctx_);
  ASSERT_TRUE(listed && !listed->empty());
  EXPECT_TRUE((*store)->DeleteSnapshot(ctx_, listed->back().id, kAudit));
  EXPECT_EQ(testing::RunSqlite(Path(), "PRAGMA integrity_check;").out, "ok\n");
}

}  // namespace
}  // namespace corvane::store
