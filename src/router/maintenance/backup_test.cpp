/*
 * Runs BackupSQLite and InspectBackup on real store databases in temporary directories, once while
 * another thread writes, and judges them by the files on disk as well as by the returned values.
 * The two tests that check a backup's contents in depth copy it to a fresh private directory and
 * open that copy with the store, so the backup must be usable and not merely present. The refusal
 * and damage tests look at the error text and then check that no output was left. Existing output
 * is tried both without and with overwrite.
 */
#include "router/maintenance/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/default.h"
#include "router/maintenance/test_files_test.h"
#include "router/store/sqlite_store.h"
#include "testing/background_context.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace corvane::maintenance {
namespace {

using corvane::testing::kCtx;

// The backup starts only after 20 audit writes have succeeded, and the writer goes on until the
// call has returned, so the copy is taken from a database in use.
TEST(BackupSQLite, CopiesALiveDatabaseConsistentlyWhileItIsWritten) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  MakeStoreDB(data);
  EnrolUser(data, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
  auto writer_store = store::OpenSQLite(kCtx, data);
  ASSERT_TRUE(writer_store);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    while (!stop.load()) {
      // Only successful appends count; a failed one is simply tried again on the next turn of the
      // loop.
      if ((*writer_store)->AppendAudit(kCtx, "writer", "test.write", "during backup")) ++writes;
    }
  });
  while (writes.load() < 20) std::this_thread::yield();
  // The clock stands at 23:59:59 and 5 ns with an offset of 3600 seconds, one hour ahead of UTC,
  // so the expected text below is 22:59:59.000000005Z on the same day.
  const testing::FakeClock clock(*base::Time::FromCivil(2026, 1, 31, 23, 59, 59, 5, 3600));
  auto result = BackupSQLite(kCtx, data, dir.File("backups/b.db"), false, &clock);
  // The writer is stopped and joined before any assertion on the result: a failing ASSERT returns
  // from the test, and destroying a thread that is still joinable would terminate the process.
  stop = true;
  writer.join();
  ASSERT_TRUE(result) << result.error().Text();
  ASSERT_TRUE((*writer_store)->Close());

  EXPECT_EQ(result->schema, "vantel-router/sqlite-backup/v1");
  EXPECT_EQ(base::FormatRFC3339Nano(result->created_at), "2026-01-31T22:59:59.000000005Z");
  EXPECT_EQ(result->source_path, data);
  EXPECT_EQ(result->backup_path, dir.File("backups/b.db"));
  EXPECT_EQ(result->manifest_path, dir.File("backups/b.db.manifest.json"));
  // The test never makes this directory; the backup call does, and it must come out private.
  EXPECT_EQ(ModeOf(dir.File("backups")), 0700);
  EXPECT_EQ(ModeOf(result->backup_path), 0600);
  EXPECT_EQ(ModeOf(result->manifest_path), 0600);
  // Exactly the backup, its manifest and the sealing key: no temporary left behind.
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.File("backups"))) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 3);
  const std::string key = dir.File("backups/b.db.totp-seal.key");
  EXPECT_EQ(ModeOf(key), 0600);
  EXPECT_EQ(ReadAll(key), ReadAll(dir.File("data/totp-seal.key")));

  auto inspection = InspectBackup(kCtx, result->backup_path);
  ASSERT_TRUE(inspection) << inspection.error().Text();
  EXPECT_TRUE(inspection->manifest_present);
  // The manifest read back from disk must equal the result that the call returned.
  EXPECT_EQ(inspection->manifest, *result);
  EXPECT_EQ(inspection->checksum, result->checksum);
  EXPECT_EQ(inspection->size_bytes, result->size_bytes);
  EXPECT_EQ(inspection->config->local_user_count, 1);

  // A consistent state: the copy's audit and evidence ledger verify as one chain.
  const std::string copy = dir.File("check/router.db");
  std::filesystem::create_directories(dir.File("check"));
  ::chmod(dir.File("check").c_str(), 0700);
  // The store opens a copy, so whatever opening it writes does not touch the backup itself.
  ASSERT_TRUE(CopyFilePrivate(result->backup_path, copy));
  auto reopened = store::OpenSQLite(kCtx, copy);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  auto verified = (*reopened)->VerifyEvidenceLedger(kCtx);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->valid);
  // A ledger with next to no events would verify trivially; this makes the check above mean
  // something.
  EXPECT_GT(verified->event_count, 2);
  ASSERT_TRUE((*reopened)->Close());
}

// A history of 130 changes of one entry each: the backup holds the 128 snapshots retention
// kept and the pieces they share, inspection counts them, and the copy lists and loads
// them as the database did.
TEST(BackupSQLite, CarriesAHistoryOfSharedPieces) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  MakeStoreDB(data);
  std::vector<store::Snapshot> listed;
  {
    auto store = store::OpenSQLite(kCtx, data);
    ASSERT_TRUE(store) << store.error().Text();
    config::Config c = config::Default();
    // 2000 labels of 40 characters give each configuration about 80,000 bytes of values, of which
    // a change below alters one short label. Almost everything can therefore be shared between
    // snapshots.
    for (int i = 0; i < 2000; ++i) c.labels["label-" + std::to_string(i)] = std::string(40, 'x');
    for (int i = 0; i < 130; ++i) {
      c.labels["change"] = std::to_string(i);
      ASSERT_TRUE((*store)->ReplaceConfig(kCtx, c, "pre-apply", {"test", "config.apply", ""}));
    }
    auto got = (*store)->ListSnapshots(kCtx);
    ASSERT_TRUE(got) << got.error().Text();
    listed = std::move(*got);
    ASSERT_TRUE((*store)->Close());
  }
  // Stops here on a wrong count, which also keeps listed.back() below from reading an empty
  // vector.
  ASSERT_EQ(listed.size(), 128u);
  auto result = BackupSQLite(kCtx, data, dir.File("backups/b.db"), false, nullptr);
  ASSERT_TRUE(result) << result.error().Text();
  auto inspection = InspectBackup(kCtx, result->backup_path);
  ASSERT_TRUE(inspection) << inspection.error().Text();
  EXPECT_EQ(inspection->config->snapshot_count, 128);
  // VACUUM INTO writes a packed copy without free pages, so the backup should not outgrow its
  // source.
  EXPECT_LE(result->size_bytes, std::filesystem::file_size(data));

  const std::string copy = dir.File("check/router.db");
  std::filesystem::create_directories(dir.File("check"));
  ::chmod(dir.File("check").c_str(), 0700);
  ASSERT_TRUE(CopyFilePrivate(result->backup_path, copy));
  auto reopened = store::OpenSQLite(kCtx, copy);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  auto again = (*reopened)->ListSnapshots(kCtx);
  ASSERT_TRUE(again) << again.error().Text();
  ASSERT_EQ(again->size(), listed.size());
  // Comparing by index checks the order of the list as well as its contents.
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ((*again)[i].id, listed[i].id);
    EXPECT_EQ((*again)[i].config_checksum, listed[i].config_checksum);
    EXPECT_EQ((*again)[i].config_integrity, "ok") << (*again)[i].config_issue;
  }
  // The list runs from newest to oldest, so back() is the oldest snapshot. Its label "1" fits
  // snapshots that hold the configuration from before each change: the 130 changes save the
  // initial configuration and then 0 to 128, and the newest 128 of those are 1 to 128.
  auto oldest = (*reopened)->LoadSnapshot(kCtx, listed.back().id);
  ASSERT_TRUE(oldest) << oldest.error().Text();
  EXPECT_EQ(oldest->config.labels.at("change"), "1");
  ASSERT_TRUE((*reopened)->Close());
}

TEST(BackupSQLite, RefusesBadPathsAndLeavesNothing) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  MakeStoreDB(data);
  const std::string loose = dir.File("loose/router.db");
  MakeStoreDB(loose);
  ::chmod(loose.c_str(), 0644);
  const std::string link = dir.File("data/link.db");
  ASSERT_EQ(::symlink(data.c_str(), link.c_str()), 0);
  ::mkdir(dir.File("open").c_str(), 0755);
  ::chmod(dir.File("open").c_str(), 0755);
  ::mkdir(dir.File("out").c_str(), 0700);
  const std::string out_link = dir.File("out/link.db");
  // The link dangles: its target does not exist, so a file at elsewhere.db after the loop would
  // mean that a backup was written through the link.
  ASSERT_EQ(::symlink(dir.File("out/elsewhere.db").c_str(), out_link.c_str()), 0);

  struct Case {
    const char* name;
    std::string data;
    std::string out;
    std::string want;
  };
  // Each case spoils one path and keeps the other valid, so the expected text can come only from
  // the check it names. In the third case the output, once "." and ".." are resolved, is
  // data/router.db again.
  const Case cases[] = {
      {"blank output", data, " \t", "backup output path is required"},
      {"blank data", "", dir.File("out/b.db"), "sqlite data path is required"},
      {"same path written differently", data, dir.File("data/../data/./router.db"),
       "backup output path must be different from sqlite data path"},
      {"group-readable data", loose, dir.File("out/b.db"),
       "sqlite data path \"" + loose + "\" must be private; mode 644 grants group/other access"},
      {"data is a symlink", link, dir.File("out/b.db"),
       "sqlite data path \"" + link + "\" must not be a symlink"},
      {"open output directory", data, dir.File("open/b.db"),
       "parent directory \"" + dir.File("open") +
           "\" must be private; mode 755 grants group/other access"},
      {"output is a symlink", data, out_link,
       "backup output path \"" + out_link + "\" must not be a symlink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrite is on, so none of these refusals can be owed to a file that already exists.
    auto result = BackupSQLite(kCtx, c.data, c.out, true, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want);
  }
  // A refused directory keeps its mode; the call must not tighten it to make it acceptable.
  EXPECT_EQ(ModeOf(dir.File("open")), 0755);
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("open")));
  EXPECT_FALSE(Exists(dir.File("out/b.db")));
  EXPECT_FALSE(Exists(dir.File("out/elsewhere.db")));
}

TEST(BackupSQLite, ReplacesAnExistingBackupOnlyWithOverwrite) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  MakeStoreDB(data);
  const std::string out = dir.File("out/b.db");
  // This first backup supplies the files that the next two calls collide with, and the checksum
  // compared at the end.
  auto first = BackupSQLite(kCtx, data, out, false, nullptr);
  ASSERT_TRUE(first) << first.error().Text();

  auto again = BackupSQLite(kCtx, data, out, false, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "backup output path \"" + out + "\" already exists");
  // A manifest left alone also refuses a new backup of that name.
  ASSERT_EQ(::unlink(out.c_str()), 0);
  again = BackupSQLite(kCtx, data, out, false, nullptr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(),
            "backup manifest path \"" + out + ".manifest.json\" already exists");
  // The manifest path is checked before the backup is installed, so the refused call has not put a
  // database here.
  EXPECT_FALSE(Exists(out));

  // Neither text is a database or a manifest, so inspection could not succeed below if either old
  // file survived the replacement.
  WriteAll(out, "old backup");
  WriteAll(out + ".manifest.json", "old manifest");
  EnrolUser(data, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");  // the data changes
  auto replaced = BackupSQLite(kCtx, data, out, true, nullptr);
  ASSERT_TRUE(replaced) << replaced.error().Text();
  // The user enrolled in between changes the contents, so an equal checksum would mean the old
  // state had been copied.
  EXPECT_NE(replaced->checksum, first->checksum);
  auto inspection = InspectBackup(kCtx, out);
  ASSERT_TRUE(inspection) << inspection.error().Text();
  EXPECT_EQ(inspection->manifest->checksum, replaced->checksum);
  EXPECT_EQ(inspection->config->local_user_count, 1);
}

TEST(BackupSQLite, DamagedDatabaseFailsTheQuickCheckAndLeavesNothing) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  MakeStoreDB(data);
  // Zero one page inside the file: the b-tree that uses it no longer reads.
  std::string bytes = ReadAll(data);
  // The file must exceed 40 pages of 4096 bytes, so that the damaged range lies well inside it.
  ASSERT_GT(bytes.size(), 40U * 4096U);
  // Overwrites bytes 81920 to 86015 with 0x5a, one 4096-byte page's worth, and leaves the file
  // header and the length as they were.
  std::fill(bytes.begin() + 20 * 4096, bytes.begin() + 21 * 4096, '\x5a');
  WriteAll(data, bytes);
  auto result = BackupSQLite(kCtx, data, dir.File("out/b.db"), false, nullptr);
  ASSERT_FALSE(result);
  // Only part of the text is matched, since the rest depends on what the damage hits.
  EXPECT_NE(result.error().Text().find("quick_check"), std::string::npos) << result.error().Text();
  // is_empty throws for a missing path, so this also shows that the output directory was created
  // and stays, without any file in it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("out")));
}

}  // namespace
}  // namespace corvane::maintenance
