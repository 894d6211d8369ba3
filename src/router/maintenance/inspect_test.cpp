/*
 * Tests backup inspection against real files in a temporary directory. The fixture builds a store
 * with one enrolled user and backs it up, so its tests start from a good backup and then remove,
 * damage or loosen one thing at a time. The last test does without the fixture and writes its
 * databases in plain SQL, to get contents that the backup routine would not produce. Many error
 * texts are compared in full, so rewording a message in the code means changing it here too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "router/maintenance/backup.h"
#include "router/maintenance/test_files_test.h"
#include "testing/background_context.h"
#include "testing/sqlite_cli.h"
#include "testing/temp_dir.h"

namespace corvane::maintenance {
namespace {

using corvane::testing::kCtx;

// GoogleTest makes a new fixture object for each test, so damage done to the files in one test
// does not reach the next.
class InspectBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.File("data/router.db");
    backup_ = dir_.File("out/b.db");
    MakeStoreDB(data_);
    // This one enrolment is the user that the summary test later counts.
    EnrolUser(data_, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
    auto made = BackupSQLite(kCtx, data_, backup_, false, nullptr);
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a missing
    // backup.
    ASSERT_TRUE(made) << made.error().Text();
  }
  testing::TempDir dir_;
  std::string data_;
  std::string backup_;
};

TEST_F(InspectBackupTest, SummarisesAGoodBackup) {
  auto inspection = InspectBackup(kCtx, backup_);
  ASSERT_TRUE(inspection) << inspection.error().Text();
  EXPECT_EQ(inspection->backup_path, backup_);
  EXPECT_EQ(inspection->manifest_path, backup_ + ".manifest.json");
  EXPECT_EQ(inspection->quick_check, "ok");
  ASSERT_TRUE(inspection->config);
  EXPECT_TRUE(inspection->config->present);
  EXPECT_EQ(inspection->config->state, "initialized");
  EXPECT_EQ(inspection->config->version, "router-config/v0.1");
  EXPECT_EQ(inspection->config->hostname, "vantel-router");
  EXPECT_FALSE(inspection->config->updated_at.IsZero());
  EXPECT_EQ(inspection->config->local_user_count, 1);
  EXPECT_EQ(inspection->config->snapshot_count, 0);

  // Without its manifest the backup still inspects, saying so.
  ASSERT_EQ(::unlink((backup_ + ".manifest.json").c_str()), 0);
  auto bare = InspectBackup(kCtx, backup_);
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_FALSE(bare->manifest_present);
  EXPECT_EQ(bare->manifest_path, "");
  EXPECT_FALSE(bare->manifest);
  // The checksum is computed from the backup itself, so it stays the same once the manifest is
  // gone.
  EXPECT_EQ(bare->checksum, inspection->checksum);
}

TEST_F(InspectBackupTest, RefusesDamagedFilesAndManifestsThatDoNotMatch) {
  const std::string manifest = backup_ + ".manifest.json";
  const std::string good_backup = ReadAll(backup_);
  const std::string good_manifest = ReadAll(manifest);
  // Changes the first occurrence only and returns the text as it was when `from` is absent. `from`
  // therefore has to match the manifest's exact spelling and spacing.
  auto replace = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const size_t sum_at = good_manifest.find("sha256:");
  // 71 characters are the 7 of "sha256:" and the 64 hex digits of a 32-byte digest.
  const std::string sum = good_manifest.substr(sum_at, 71);
  std::string upper = sum;
  // The prefix is raised as well, to "SHA256:", so the match has to ignore case over the whole
  // string. The cast to unsigned char is needed because toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string size_text = "\"size_bytes\": " + std::to_string(good_backup.size());

  struct Case {
    const char* name;
    std::string backup;
    std::string manifest;
    std::string want;  // "" for success; part of the message otherwise
  };
  std::string flipped = good_backup;
  // XOR with 1 changes the byte whatever its value and keeps the file length. The size check
  // therefore passes and the checksum comparison is the one that must object.
  flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
  const Case cases[] = {
      {"upper-case checksum matches", good_backup, replace(good_manifest, sum, upper), ""},
      {"truncated", good_backup.substr(0, good_backup.size() / 2), good_manifest,
       "sqlite quick_check"},
      {"flipped byte", flipped, good_manifest,
       "backup manifest checksum does not match backup file"},
      {"other size", good_backup, replace(good_manifest, size_text, "\"size_bytes\": 1"),
       "backup manifest size does not match backup file"},
      {"other schema", good_backup,
       replace(good_manifest, "vantel-router/sqlite-backup/v1", "other/v2"),
       "unsupported backup manifest schema \"other/v2\""},
      {"manifest is not JSON", good_backup, "{", "decode backup manifest: "},
  };
  // Both files are rewritten in each round, so a case sees only its own damage.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(backup_, c.backup);
    WriteAll(manifest, c.manifest);
    auto inspection = InspectBackup(kCtx, backup_);
    if (c.want.empty()) {
      EXPECT_TRUE(inspection) << inspection.error().Text();
      continue;
    }
    ASSERT_FALSE(inspection);
    // A truncated file fails in preparing, stepping or the rows of the quick check.
    EXPECT_NE(inspection.error().Text().find(c.want), std::string::npos)
        << inspection.error().Text();
  }
}

TEST_F(InspectBackupTest, AppliesThePrivateFileRules) {
  const std::string manifest = backup_ + ".manifest.json";
  const std::string key = backup_ + ".totp-seal.key";
  // Without the key the chmod below would have nothing to act on, and inspection would skip the
  // key check.
  ASSERT_TRUE(Exists(key));
  ::chmod(backup_.c_str(), 0640);
  // 0640 & 077 leaves 040, the group read bit, which is enough to be refused.
  auto loose = InspectBackup(kCtx, backup_);
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().Text(),
            "backup path \"" + backup_ + "\" must be private; mode 640 grants group/other access");
  ::chmod(backup_.c_str(), 0600);

  ::chmod(key.c_str(), 0604);
  // Here only the read bit for others is set: 0604 & 077 is 004. The backup had to go back to 0600
  // first, since it is checked before the key and would have failed in its place.
  auto loose_key = InspectBackup(kCtx, backup_);
  ASSERT_FALSE(loose_key);
  EXPECT_EQ(loose_key.error().Text(), "backup seal key path \"" + key +
                                          "\" must be private; mode 604 grants group/other access");
  ::chmod(key.c_str(), 0600);

  // The manifest is moved intact and linked back under its old name, so the link alone can be the
  // reason for the refusal.
  const std::string elsewhere = dir_.File("out/m.json");
  ASSERT_EQ(::rename(manifest.c_str(), elsewhere.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), manifest.c_str()), 0);
  auto linked = InspectBackup(kCtx, backup_);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), "backup manifest \"" + manifest + "\" must not be a symlink");

  const std::string link = dir_.File("out/link.db");
  // The link points to a backup that is private and whole, which shows that the path itself is
  // judged and not its target.
  ASSERT_EQ(::symlink(backup_.c_str(), link.c_str()), 0);
  auto via_link = InspectBackup(kCtx, link);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().Text(), "backup path \"" + link + "\" must not be a symlink");

  // Two spaces trim to nothing, so the call ends in CleanPath, before any file is looked up, and
  // the message has no path to quote.
  auto blank = InspectBackup(kCtx, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "backup path is required");
}

TEST(InspectBackup, ReadsAFileFromElsewhereWithoutTrustingItsSchema) {
  testing::TempDir dir;
  const std::string crafted = dir.File("crafted.db");
  // Its configuration is a view that would load a library when read.
  ASSERT_EQ(testing::RunSqlite(crafted,
                               "CREATE TABLE t(x); INSERT INTO t VALUES (1);"
                               "CREATE VIEW router_config AS SELECT 1 AS id, "
                               "load_extension('/nonexistent/lib') AS config_json, "
                               "'' AS updated_at, '' AS state FROM t;")
                .status,
            0);
  ::chmod(crafted.c_str(), 0600);
  // The bytes are kept to show that the failed inspection left the file as it was.
  const std::string before = ReadAll(crafted);
  auto inspection = InspectBackup(kCtx, crafted);
  ASSERT_FALSE(inspection);
  // The file is private and has neither key nor manifest, so inspection gets as far as the
  // configuration query. The message is SQLite's own, without a prefix, because that query's error
  // is returned as it stands.
  EXPECT_EQ(inspection.error().Text(), "unsafe use of load_extension()");
  EXPECT_EQ(ReadAll(crafted), before);

  // Counts come only with a configuration row, and a missing table counts 0.
  const std::string summary_db = dir.File("summary.db");
  ASSERT_EQ(testing::RunSqlite(
                summary_db,
                "CREATE TABLE router_config(id INTEGER PRIMARY KEY, config_json TEXT, "
                "updated_at TEXT, state TEXT);"
                "CREATE TABLE router_snapshots(id); INSERT INTO router_snapshots VALUES (1), (2);")
                .status,
            0);
  // router_config exists but has no row, so the two snapshots already stored must not appear in
  // the summary.
  auto empty = InspectConfigSummary(kCtx, summary_db);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(*empty, ConfigSummary{});
  ASSERT_EQ(testing::RunSqlite(summary_db,
                               "INSERT INTO router_config VALUES (1, "
                               "'{\"version\":\"router-config/v0.1\",\"system\":{\"hostname\":"
                               "\" edge \"}}', '2026-01-02T03:04:05.5Z', 'confirmed');")
                .status,
            0);
  auto summary = InspectConfigSummary(kCtx, summary_db);
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_TRUE(summary->present);
  EXPECT_EQ(summary->state, "confirmed");
  EXPECT_EQ(summary->hostname, "edge");
  // The half second survives parsing and formatting, with no zeros added after the 5.
  EXPECT_EQ(base::FormatRFC3339Nano(summary->updated_at), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(summary->snapshot_count, 2);
  EXPECT_EQ(summary->local_user_count, 0);
}

}  // namespace
}  // namespace corvane::maintenance
