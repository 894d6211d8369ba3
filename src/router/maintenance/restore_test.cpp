/*
 * Runs restore and factory reset against real SQLite files in a temporary directory and compares
 * whole directories before and after. The fixture prepares a target with its companions and key,
 * and a backup of a different database with a different key, so that old and new bytes can be told
 * apart. A clock that stands still makes archive names predictable. Failures come from two
 * sources: a replaced rename passed to detail::Restore, and a sqlite3 child process that holds the
 * database open. After a refusal or a failed move the tests look for the old bytes at their old
 * paths.
 */
#include "router/maintenance/restore.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "router/authn/totp.h"
#include "router/maintenance/backup.h"
#include "router/maintenance/detail/file_ops.h"
#include "router/maintenance/test_files_test.h"
#include "testing/background_context.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

// POSIX leaves this declaration to the program; Holder passes it on so that the child gets the
// test's environment.
extern char** environ;

namespace corvane::maintenance {
namespace {

using corvane::testing::kCtx;
// Formats as "20260131T235959Z", the stamp that the expected archive names below are built from.
const base::Time kStamp = *base::Time::FromCivil(2026, 1, 31, 23, 59, 59, 0, 0);

// The files of a directory with their contents.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // The map sorts by name, so two snapshots compare equal whatever order the directory is read in.
  // A subdirectory is noted as "<dir>" without looking inside, and a link to a file is read
  // through.
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    out[entry.path().filename().string()] =
        entry.is_regular_file() ? ReadAll(entry.path().string()) : "<dir>";
  }
  return out;
}

// A database at data/router.db with all four members and its sealing key, and a backup of
// another database with another key.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.File("data/router.db");
    MakeStoreDB(data_);
    EnrolUser(data_, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ");  // a sealing key of its own
    // Plain text will do, since archiving only renames these files. They are written after the
    // last use of the database here, because SQLite might act on companions it finds when it opens
    // one.
    WriteAll(data_ + "-wal", "wal bytes");
    WriteAll(data_ + "-shm", "shm bytes");
    WriteAll(data_ + "-journal", "journal bytes");
    // Different content and a different key, so a restored file cannot be mistaken for one that
    // was left alone.
    const std::string other = dir_.File("other/router.db");
    MakeStoreDB(other);
    EnrolUser(other, "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
    backup_ = dir_.File("out/b.db");
    auto made = BackupSQLite(kCtx, other, backup_, false, nullptr);
    ASSERT_TRUE(made) << made.error().Text();
    // Taken last, to include the companions and the key. A test that changes the directory on
    // purpose has to take it again.
    before_ = Snapshot(dir_.File("data"));
  }
  // The expected archive path for kStamp; Archive("-01") is the name given when the plain one is
  // taken.
  std::string Archive(const std::string& suffix = "") const {
    return data_ + ".pre-restore.20260131T235959Z" + suffix;
  }

  testing::TempDir dir_;
  std::string data_;
  std::string backup_;
  std::map<std::string, std::string> before_;
  testing::FakeClock clock_{kStamp};
};

TEST_F(RestoreTest, InstallsTheBackupAndArchivesTheExistingMembers) {
  auto first = RestoreSQLite(kCtx, data_, backup_, true, &clock_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->restored_path, data_);
  EXPECT_EQ(first->backup_path, backup_);
  EXPECT_EQ(first->archive_path, Archive());
  EXPECT_TRUE(first->inspection.manifest_present);
  // The install is a copy and a rename, and nothing opens the database for writing afterwards, so
  // the bytes can be compared directly.
  EXPECT_EQ(ReadAll(data_), ReadAll(backup_));
  EXPECT_EQ(ModeOf(data_), 0600);
  EXPECT_EQ(ModeOf(Archive()), 0700);
  // The members and the old sealing key, under their own names.
  EXPECT_EQ(Snapshot(Archive()), before_);
  ASSERT_TRUE(before_.contains("totp-seal.key"));
  EXPECT_EQ(ReadAll(dir_.File("data/totp-seal.key")), ReadAll(backup_ + ".totp-seal.key"));

  // A second restore within the same second takes the next name; only the database exists.
  auto second = RestoreSQLite(kCtx, data_, backup_, true, &clock_);
  // The clock has not moved, so the stamp is the same and the suffix has to tell the archives
  // apart. The companions went into the first archive and are not there to move again.
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->archive_path, Archive("-01"));
  EXPECT_EQ(Snapshot(Archive("-01")).size(), 2U);  // the database and the key
  EXPECT_TRUE(Exists(Archive("-01") + "/router.db"));

  // Nothing to replace: no archive directory.
  auto fresh = RestoreSQLite(kCtx, dir_.File("fresh/router.db"), backup_, true, &clock_);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->archive_path, "");
  // The database and its key. A staged "restore-" file left behind would make it three.
  EXPECT_EQ(Snapshot(dir_.File("fresh")).size(), 2U);
}

TEST_F(RestoreTest, RefusesBeforeAnythingIsMoved) {
  const std::string manifest = backup_ + ".manifest.json";
  std::string wrong = ReadAll(manifest);
  // Seven characters skip the "sha256:" prefix, and four digits replace four, so the manifest
  // keeps its length and form and only the checksum differs.
  wrong.replace(wrong.find("sha256:") + 7, 4, "0000");
  const std::string wrong_manifest = dir_.File("out/wrong.db");
  // A second copy of the backup gets the altered manifest, so the good pair stays usable for the
  // cases after it.
  ASSERT_TRUE(CopyFilePrivate(backup_, wrong_manifest));
  WriteAll(wrong_manifest + ".manifest.json", wrong);

  struct Case {
    const char* name;
    std::string backup;
    bool confirm;
    std::string want;
  };
  // The second case passes an empty backup path as well: getting the confirmation error and not
  // one about the path shows that consent is checked first.
  const Case cases[] = {
      {"unconfirmed", backup_, false, "restore requires explicit confirmation"},
      {"unconfirmed, nothing examined", "", false, "restore requires explicit confirmation"},
      {"manifest does not match", wrong_manifest, true,
       "backup manifest checksum does not match backup file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = RestoreSQLite(kCtx, data_, c.backup, c.confirm, &clock_);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want);
    // Comparing the whole directory also shows that no archive directory and no staged copy was
    // left.
    EXPECT_EQ(Snapshot(dir_.File("data")), before_);
  }

  // Onto its own path (a live database without stray companions inspects well).
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    ASSERT_EQ(::unlink((data_ + suffix).c_str()), 0);
  }
  ASSERT_EQ(::chmod(data_.c_str(), 0600), 0);
  auto own = RestoreSQLite(kCtx, data_, data_, true, &clock_);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().Text(), "restore backup path must be different from sqlite data path");
  EXPECT_EQ(ReadAll(data_), before_["router.db"]);

  // A companion that is a link refuses the whole set.
  ASSERT_EQ(::unlink((data_ + "-wal").c_str()), 0);
  ASSERT_EQ(::symlink(backup_.c_str(), (data_ + "-wal").c_str()), 0);
  auto linked = RestoreSQLite(kCtx, data_, backup_, true, &clock_);
  ASSERT_FALSE(linked);
  // The database comes before "-wal" in the list. That it is still in place below, with no archive
  // directory made, shows that all members are examined before the first one is moved.
  EXPECT_EQ(linked.error().Text(), "sqlite file \"" + data_ + "-wal\" must not be a symlink");
  EXPECT_EQ(ReadAll(data_), before_["router.db"]);
  EXPECT_FALSE(Exists(Archive()));
}

TEST_F(RestoreTest, RunsOutOfArchiveNamesWithoutMovingAnything) {
  ASSERT_EQ(::mkdir(Archive().c_str(), 0700), 0);
  // With the plain name taken above, this fills the other 99: 7 gives "-07" and 10 gives "-10". A
  // hundred names are then gone and the search has to give up.
  for (int i = 1; i <= 99; ++i) {
    ASSERT_EQ(::mkdir(Archive((i < 10 ? "-0" : "-") + std::to_string(i)).c_str(), 0700), 0);
  }
  auto result = RestoreSQLite(kCtx, data_, backup_, true, &clock_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "could not allocate unique sqlite archive directory");
  // Checks the original names one by one, because the directory now also holds the hundred archive
  // directories and would not equal before_.
  for (const auto& [name, bytes] : before_) EXPECT_EQ(ReadAll(dir_.File("data/" + name)), bytes);
}

TEST_F(RestoreTest, PutsTheSetBackWhenAMoveFails) {
  struct Case {
    const char* name;
    // The rename from this path fails; "restore-": of the staged copy onto the database,
    // "": of the staged key onto the key.
    std::string failing_source;
    std::string want;
  };
  // Each case fails later than the one before. At "-shm" the database and "-wal" have already
  // moved; at the copy the whole set is in the archive; at the key the new database already stands
  // at the old one's path.
  const Case cases[] = {
      {"archiving the shm member", data_ + "-shm",
       "archive sqlite file \"" + data_ + "-shm\": rename " + data_ + "-shm: "},
      {"installing the copy", "restore-", "install restored sqlite backup: rename "},
      {"installing the key", "", "install restored sqlite seal key: rename "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    detail::FileOps ops;
    const std::string key = dir_.File("data/totp-seal.key");
    // Fails just the chosen rename and passes on the rest. Put-back renames start from paths
    // inside the archive, so they match none of the conditions and really run, which is what the
    // test relies on.
    ops.rename = [&](const char* from, const char* to) {
      const std::string f(from);
      const bool staged = f.find("/restore-") != std::string::npos;
      const bool fail = c.failing_source.empty()         ? staged && std::string(to) == key
                        : c.failing_source == "restore-" ? staged && std::string(to) == data_
                                                         : f == c.failing_source;
      if (fail) {
        errno = EIO;
        return -1;
      }
      return ::rename(from, to);
    };
    auto result = detail::Restore(kCtx, data_, backup_, true, &clock_, ops);
    ASSERT_FALSE(result);
    // Compares only the start of the message: the temporary name is random and the system's
    // wording for the error may vary.
    EXPECT_EQ(result.error().Text().rfind(c.want, 0), 0U) << result.error().Text();
    // Byte for byte as it was, and no temporary copy left.
    // The emptied archive directory stays.
    EXPECT_EQ(Snapshot(dir_.File("data")).size(), before_.size() + 1U);
    for (const auto& [name, bytes] : before_) {
      EXPECT_EQ(ReadAll(dir_.File("data/" + name)), bytes) << name;
    }
    // Frees the name for the next case. Otherwise its archive would be called "-01" and the count
    // above would be off by one more.
    std::filesystem::remove_all(Archive());
  }
}

TEST(FactoryReset, CreatesAFreshDatabaseWithTheDefaultConfiguration) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  MakeStoreDB(data);
  EnrolUser(data, "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
  const std::string key = ReadAll(dir.File("data/totp-seal.key"));
  const std::string old = ReadAll(data);
  const testing::FakeClock clock(kStamp);

  auto unconfirmed = FactoryReset(kCtx, data, false, "ops", &clock);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().Text(), "factory reset requires explicit confirmation");

  // The first actor is trimmed to "ops"; the second is blank after trimming and falls back to
  // "corvanectl". The second round resets the database the first one made, so its archive takes
  // "-01".
  for (const std::string actor : {" ops ", " \t"}) {
    SCOPED_TRACE(actor);
    auto reset = FactoryReset(kCtx, data, true, actor, &clock);
    ASSERT_TRUE(reset) << reset.error().Text();
    EXPECT_EQ(reset->data_path, data);
    EXPECT_EQ(reset->state, "initialized");
    EXPECT_EQ(reset->version, "router-config/v0.1");
    EXPECT_EQ(reset->created_at, kStamp);
    const std::string archive = data + ".pre-factory-reset.20260131T235959Z";
    EXPECT_EQ(reset->archive_path, actor == " ops " ? archive : archive + "-01");
    // A reset does not touch the key, so it has to be the same after both rounds.
    EXPECT_EQ(ReadAll(dir.File("data/totp-seal.key")), key);
    if (actor == " ops ") {
      // Only the first round archives the original database; the second archives the fresh one
      // from the round before.
      EXPECT_EQ(ReadAll(archive + "/router.db"), old);
    }

    auto store = store::OpenSQLite(kCtx, data);
    ASSERT_TRUE(store);
    auto audit = (*store)->ListAudit(kCtx, 100);
    ASSERT_TRUE(audit);
    // One entry, the reset's own: neither the old audit trail nor, as checked below, the old user
    // is carried over.
    ASSERT_EQ(audit->size(), 1U);
    EXPECT_EQ((*audit)[0].actor, actor == " ops " ? "ops" : "corvanectl");
    EXPECT_EQ((*audit)[0].action, "config.factory_reset");
    EXPECT_EQ((*audit)[0].summary, "factory reset initialized default router config");
    auto users = (*store)->ListUsers(kCtx);
    ASSERT_TRUE(users);
    EXPECT_TRUE(users->empty());
    // Closed before the next round moves these files. The in-use check looks for other processes
    // only, so it would not object to this connection.
    ASSERT_TRUE((*store)->Close());
  }
}

// A child process that keeps a connection to a database open until it is dropped.
class Holder {
 public:
  // Starts the sqlite3 shell with a pipe on its input and another on its output, then waits for
  // one answer. On an early return ready_ stays false, so a test has to assert ready() before
  // relying on the holder.
  explicit Holder(const std::string& db) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the writing end of its own input: it would never see end of file,
    // and the destructor would wait for ever.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {"sqlite3", "-batch", db};
    // posix_spawnp wants writable pointers ending in a null one. They point into args, which
    // therefore has to outlive the call.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // It returns an error number and leaves errno alone; pid_ is reset so that the destructor does
    // not wait for a child that was never started.
    if (posix_spawnp(&pid_, "sqlite3", &actions, nullptr, argv.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // Once it answers, the connection is open.
    const std::string query = "SELECT 'open';\n";
    if (::write(stdin_, query.data(), query.size()) < 0) return;
    char buf[16] = {};
    // The parent has closed its copy of the writing end, so a child that dies early gives 0 here,
    // which counts as not ready, and not an endless wait.
    ready_ = ::read(out[0], buf, sizeof(buf)) > 0;
    ::close(out[0]);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    // Closing the input comes first: end of file is what makes the shell exit, and waiting before
    // that would hang.
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  bool ready_ = false;
};

TEST_F(RestoreTest, BothRefuseWhileAnotherProcessHoldsTheDatabase) {
  ASSERT_EQ(::unlink((data_ + "-wal").c_str()), 0);
  ASSERT_EQ(::unlink((data_ + "-shm").c_str()), 0);
  ASSERT_EQ(::unlink((data_ + "-journal").c_str()), 0);
  // Taken again because the three companions are gone.
  before_ = Snapshot(dir_.File("data"));
  {
    // The block sets the holder's lifetime. Its destructor waits for the child, so the restore
    // after the closing brace meets no process with the file open.
    Holder holder(data_);
    ASSERT_TRUE(holder.ready());
    const std::string in_use =
        "sqlite database \"" + data_ + "\" is in use by process " + std::to_string(holder.pid());
    auto restore = RestoreSQLite(kCtx, data_, backup_, true, &clock_);
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error().Text(), in_use + "; stop vantel-corvane before restore");
    auto reset = FactoryReset(kCtx, data_, true, "", &clock_);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().Text(), in_use + "; stop vantel-corvane before factory reset");
    // The refused restore had already staged its copies, so an equal directory shows that they
    // were removed again.
    EXPECT_EQ(Snapshot(dir_.File("data")), before_);
  }
  // Once it is gone, the restore goes ahead.
  auto restore = RestoreSQLite(kCtx, data_, backup_, true, &clock_);
  EXPECT_TRUE(restore) << restore.error().Text();
}

TEST_F(RestoreTest, TheDaemonsStorageReserveGoesWithTheDatabaseItWasKeptFor) {
  const std::string reserve = data_ + "-reserve";
  // The content plays no part; the file is recognized by its path alone.
  WriteAll(reserve, std::string(4096, '\0'));
  // Refused while the daemon holds the database: the reserve stays with it.
  {
    Holder holder(data_);
    ASSERT_TRUE(holder.ready());
    ASSERT_FALSE(RestoreSQLite(kCtx, data_, backup_, true, &clock_));
    EXPECT_TRUE(Exists(reserve));
  }
  auto restored = RestoreSQLite(kCtx, data_, backup_, true, &clock_);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_FALSE(Exists(reserve));
  // before_ dates from SetUp, before the reserve was written, so equality proves that the reserve
  // did not go into the archive.
  EXPECT_EQ(Snapshot(Archive()), before_) << "held no data: not archived";
  // Written again because the restore removed it, so that the reset has one to remove too.
  WriteAll(reserve, std::string(4096, '\0'));
  auto reset = FactoryReset(kCtx, data_, true, "", &clock_);
  ASSERT_TRUE(reset) << reset.error().Text();
  EXPECT_FALSE(Exists(reserve));
  EXPECT_FALSE(Exists(reset->archive_path + "/router.db-reserve"));
}

TEST_F(RestoreTest, AnEnrolledUserStillVerifiesACodeAfterARestoreElsewhere) {
  // A directory without any key, so the one found there afterwards can only have come with the
  // backup.
  const std::string target = dir_.File("fresh/router.db");
  auto restored = RestoreSQLite(kCtx, target, backup_, true, &clock_);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(ModeOf(dir_.File("fresh/totp-seal.key")), 0600);
  auto store = store::OpenSQLite(kCtx, target);
  ASSERT_TRUE(store) << store.error().Text();
  auto mfa = (*store)->LoadUserMFA(kCtx, "alice");
  ASSERT_TRUE(mfa) << mfa.error().Text();
  ASSERT_TRUE(*mfa);
  // One reading of the real time serves both making and verifying the code, so a time step cannot
  // pass in between.
  const base::Time now = base::Time::Now();
  auto code = authn::TOTPCode((*mfa)->totp_secret, authn::TOTPCounter(now));
  ASSERT_TRUE(code);
  // This is the secret enrolled in the backed-up database, not the one in data_, and reading it
  // shows that the restored key fits the restored database.
  EXPECT_EQ((*mfa)->totp_secret, "JBMRJ6EKCWZR0FQOGWITP2VPTILP1DCI");
  EXPECT_TRUE(authn::VerifyTOTP((*mfa)->totp_secret, *code, now, 0));
  ASSERT_TRUE((*store)->Close());
}

}  // namespace
}  // namespace corvane::maintenance
