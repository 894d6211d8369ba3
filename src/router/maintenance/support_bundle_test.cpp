/*
 * Runs BuildSupportBundle from end to end with a scripted runner in place of the host's programs,
 * then reads the archive back and compares it with the returned result. Temporary directories hold
 * the databases, password files and outputs, and a closed loopback port stands for an API that
 * does not answer. The cases cover a full bundle, refused and replaced outputs, a failed install,
 * problems that become issues, and the raw database copy. Entry counts and positions are written
 * as numbers, so a command added to or removed from the collector changes them in several tests.
 */
#include "router/maintenance/support_bundle.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "router/maintenance/backup.h"
#include "router/maintenance/support_bundle_test.h"
#include "router/maintenance/test_files_test.h"
#include "testing/background_context.h"
#include "testing/closed_port.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace corvane::maintenance {
namespace {

using namespace std::chrono_literals;

using corvane::testing::kCtx;

// The manifest as a reader decodes it, refusing keys it does not know.
struct ManifestView {
  std::string schema;
  base::Time created_at;
  std::string api_url;
  std::string data_path;
  bool include_db_backup = false;
  bool db_backup_included = false;
  std::vector<SupportBundleEntry> entries;
  std::vector<SupportBundleIssue> issues;
  static constexpr auto JsonFields() {
    using json::F;
    using M = ManifestView;
    // Has to name each key that the manifest can write: strict decoding fails on a new one until
    // it is added here.
    return std::tuple{F("schema", &M::schema),
                      F("created_at", &M::created_at),
                      F("api_url", &M::api_url),
                      F("data_path", &M::data_path),
                      F("include_db_backup", &M::include_db_backup),
                      F("db_backup_included", &M::db_backup_included),
                      F("entries", &M::entries),
                      F("issues", &M::issues)};
  }
};

// The exit code and the failure are independent, so a script for a failing program gives both, as
// `hostname` below does with 1 and "exit status 1".
diagnostics::CommandRunner::Outcome Answer(std::string out, std::string err, int64_t code,
                                           std::optional<base::Error> failure) {
  return {{std::move(out), std::move(err), code}, std::move(failure)};
}

// Keeps the order, so an index into the result is a position in the archive.
std::vector<std::string> Paths(const std::vector<SupportBundleEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  return paths;
}

// Joins each issue into one "section: message" line, so a single comparison checks the number,
// order and text of the issues.
std::vector<std::string> IssueLines(const SupportBundleResult& r) {
  std::vector<std::string> lines;
  for (const auto& i : r.issues) lines.push_back(i.section + ": " + i.message);
  return lines;
}

TEST(BuildSupportBundle, ArchivesEveryEntryInOrderWithItsRecord) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  MakeStoreDB(data);
  ScriptedCommandRunner runner;
  runner.answers["uname"] = Answer("Linux r1 6.1", "", 0, std::nullopt);
  runner.answers["hostname"] =
      Answer("", "hostname: Name or service not known", 1, base::Error("exit status 1"));
  // Carries a password on a command line to give the masking something to replace; the address
  // before it has to survive.
  runner.answers["ps"] =
      Answer("  PID CMD\n   42 corvane -listen 127.0.0.1:8088 -auth-password Zq9SecretPw\n",
             "warning\n", 0, std::nullopt);
  runner.hanging = {"uptime"};
  // Connections to this port are refused at once, so the API part fails quickly instead of using
  // up its timeout.
  const testing::ClosedLoopbackPort closed;
  const std::string api = "http://127.0.0.1:" + std::to_string(closed.port());
  // Given with an offset and a fraction to show the conversion: 12:00:07.25 at +02:00 is
  // 10:00:07.25 UTC, which the result and both JSON files must carry.
  const testing::FakeClock clock(*base::ParseRFC3339("2024-05-01T12:00:07.25+02:00"));
  SupportBundleOptions o;
  // The blanks must be gone from the path in the request, the inspection and the manifest.
  o.data_path = " " + data + " ";
  o.output_path = dir.File("out/bundle.tar.gz");
  // Requests use only the scheme, host and port of this address; the request entry still records
  // it in full.
  o.api_url = api + "/ignored/path?x=1";
  // Short because the hanging `uptime` uses all of it, and well under the 1 s that later separates
  // ordinary commands from those with their own deadline.
  o.command_timeout = 100ms;
  o.clock = &clock;
  o.runner = &runner;

  auto r = BuildSupportBundle(kCtx, o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->schema, "vantel-router/support-bundle/v1");
  EXPECT_EQ(base::FormatRFC3339Nano(r->created_at), "2024-05-01T10:00:07.25Z");
  EXPECT_EQ(r->bundle_path, dir.File("out/bundle.tar.gz"));
  EXPECT_FALSE(r->db_backup_included);
  EXPECT_EQ(ModeOf(r->bundle_path), 0600);
  // The directory did not exist before the call; it must have been created closed to group and
  // other.
  EXPECT_EQ(ModeOf(dir.File("out")), 0700);
  // Digested again from the file on disk, so the result is checked against what was really
  // installed.
  auto digest = ChecksumFile(r->bundle_path);
  ASSERT_TRUE(digest);
  EXPECT_EQ(r->checksum, digest->checksum);
  EXPECT_EQ(r->size_bytes, digest->size);

  // The archive order: request, the 42 commands, the inspection, the manifest last. The
  // API answers are missing: nothing listens.
  const std::vector<std::string> paths = Paths(r->entries);
  // 1 request + 42 commands + 1 inspection + 1 manifest = 45. The commands therefore take
  // positions 1 to 42, the inspection 43 and the manifest 44.
  ASSERT_EQ(paths.size(), 45U);
  EXPECT_EQ(paths.front(), "meta/request.json");
  EXPECT_EQ(paths[1], "host/date-utc.txt");
  EXPECT_EQ(paths[42], "runtime/dnsmasq-leases.txt");
  EXPECT_EQ(paths[43], "database/sqlite-inspection.json");
  EXPECT_EQ(paths.back(), "manifest.json");
  const std::vector<ArchivedFile> files = ReadBundle(r->bundle_path);
  ASSERT_EQ(files.size(), paths.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].name);
    EXPECT_EQ(files[i].name, paths[i]);
    EXPECT_EQ(files[i].type, static_cast<unsigned>(AE_IFREG));
    EXPECT_EQ(files[i].perm, 0600U);
    // The archive keeps whole seconds, so the .25 of the creation time is not expected here.
    EXPECT_EQ(files[i].mtime, r->created_at.UnixSeconds());
    // The recorded size is that of the archived text, after masking and with the command header,
    // not that of the raw output.
    EXPECT_EQ(static_cast<int64_t>(files[i].data.size()), r->entries[i].size_bytes);
  }

  // Each command's text: header, standard output, standard error under its marker.
  struct Text {
    std::string path, want, error;
    int64_t exit_code;
  };
  // The expected texts also pin the line ends. Output without a final newline gains one ("Linux r1
  // 6.1"), output that has one gets no second ("warning\n"). The marker follows an empty line, so
  // the empty output of `hostname` leaves two blank lines between the header and "[stderr]".
  const Text texts[] = {
      {"host/uname.txt", "$ uname -a\n\nLinux r1 6.1\n", "", 0},
      {"host/hostname.txt", "$ hostname -f\n\n\n[stderr]\nhostname: Name or service not known\n",
       "exit status 1", 1},
      {"host/uptime.txt", "$ uptime\n\npartial\n", "command timed out", -1},
      {"runtime/processes.txt",
       "$ ps -eo pid,ppid,user,stat,comm,args --sort=pid\n\n  PID CMD\n   42 corvane -listen "
       "127.0.0.1:8088 -auth-password [redacted]\n\n[stderr]\nwarning\n",
       "", 0},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.path);
    const SupportBundleEntry e = EntryOf(*r, t.path);
    EXPECT_EQ(FileData(files, t.path), t.want);
    EXPECT_EQ(e.kind, "command");
    EXPECT_EQ(e.error, t.error);
    EXPECT_EQ(e.exit_code, t.exit_code);
  }

  // Arguments that hold blanks stay one argument; three commands have 10 s of their own.
  ASSERT_EQ(runner.calls.size(), 42U);
  // Calls are counted from the first command, with no place for the request entry, so these
  // indexes are not archive positions. A command inserted earlier moves them.
  EXPECT_EQ(runner.calls[19].argv,
            (std::vector<std::string>{"rpm", "-qa", "--qf",
                                      "%{NAME} %{EPOCHNUM}:%{VERSION}-%{RELEASE}.%{ARCH}\n"}));
  EXPECT_EQ(runner.calls[32].argv,
            (std::vector<std::string>{"find", "/run/vantel-router", "-maxdepth", "4", "-printf",
                                      "%m %u %g %s %p\n"}));
  std::set<std::string> long_deadline;
  for (const auto& call : runner.calls) {
    // Every command must be given a deadline with time left on it, or a hanging program could hold
    // up the bundle.
    EXPECT_GT(call.budget, 0ns) << call.argv[0];
    // Ordinary commands have at most the 100 ms set above, so a budget over 1 s marks one that
    // ignores `command_timeout`. The program and its last argument are enough to name it.
    if (call.budget > 1s) long_deadline.insert(call.argv[0] + " " + call.argv.back());
  }
  EXPECT_EQ(long_deadline, (std::set<std::string>{"systemctl vantel-corvane",
                                                  "journalctl short-iso", "nft ruleset"}));

  // Each API path failed to connect: an issue under its entry path, masked like the rest.
  ASSERT_EQ(r->issues.size(), 12U);
  EXPECT_EQ(r->issues[0].section, "api/router-health.json");
  // The message shows the address that was asked: "/ignored/path?x=1" is gone and the API path
  // follows the port directly.
  EXPECT_TRUE(r->issues[0].message.starts_with("GET \"" + api + "/v1/router/health\": "))
      << r->issues[0].message;
  // The query belongs to the request and shows in the message, while the section is the plain
  // entry path.
  EXPECT_EQ(r->issues[3].section, "api/router-audit.json");
  EXPECT_TRUE(r->issues[3].message.starts_with("GET \"" + api + "/v1/router/audit?limit=1000\": "))
      << r->issues[3].message;

  // The request and the inspection; the manifest lists every entry before itself.
  EXPECT_EQ(FileData(files, "meta/request.json"),
            "{\n  \"api_url\": \"" + api +
                "/ignored/path?x=1\",\n  \"created_at\": "
                "\"2024-05-01T10:00:07.25Z\",\n  \"data_path\": \"" +
                data +
                "\",\n  \"include_db_backup\": false,\n  \"schema\": "
                "\"vantel-router/support-bundle/v1\"\n}\n");
  const std::string inspection = FileData(files, "database/sqlite-inspection.json");
  // Only fragments are compared, since the size and checksum depend on the database file just
  // created.
  EXPECT_NE(inspection.find("\"data_path\": \"" + data + "\""), std::string::npos) << inspection;
  EXPECT_NE(inspection.find("\"quick_check\": \"ok\""), std::string::npos) << inspection;
  EXPECT_NE(inspection.find("\"state\": \"initialized\""), std::string::npos) << inspection;
  auto manifest = json::Decode<ManifestView>(FileData(files, "manifest.json"), json::Mode::kStrict);
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->schema, "vantel-router/support-bundle/v1");
  EXPECT_EQ(manifest->created_at, r->created_at);
  EXPECT_EQ(manifest->data_path, data);
  EXPECT_FALSE(manifest->db_backup_included);
  // The result lists 45 entries and the manifest 44, so the last one, the manifest itself, is left
  // out of the comparison.
  EXPECT_EQ(manifest->entries,
            std::vector<SupportBundleEntry>(r->entries.begin(), r->entries.end() - 1));
  EXPECT_EQ(manifest->issues, r->issues);
}

// Each refusal must come before the first command and leave the file system as it was.
TEST(BuildSupportBundle, RefusesTheOutputPathBeforeCollecting) {
  testing::TempDir dir;
  WriteAll(dir.File("taken.tar.gz"), "old");
  ::symlink(dir.File("taken.tar.gz").c_str(), dir.File("link.tar.gz").c_str());
  std::filesystem::create_directories(dir.File("open"));
  ::chmod(dir.File("open").c_str(), 0755);
  struct Case {
    const char* name;
    std::string out;
    bool overwrite;
    std::string want;
  };
  // The symlink case sets `overwrite`, so that the refusal can only be about the link and not
  // about the existing file behind it. A path of blanks counts as no path.
  const Case cases[] = {
      {"blank", "  ", false, "support bundle output path is required"},
      {"existing", dir.File("taken.tar.gz"), false,
       base::Sprintf("support bundle output path %q already exists", dir.File("taken.tar.gz"))},
      {"symlink", dir.File("link.tar.gz"), true,
       base::Sprintf("support bundle output path %q must not be a symlink",
                     dir.File("link.tar.gz"))},
      {"open parent", dir.File("open/b.tar.gz"), false,
       base::Sprintf("parent directory %q must be private; mode 755 grants group/other access",
                     dir.File("open"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner for each case, so that an empty call list proves that this case ran nothing.
    ScriptedCommandRunner runner;
    SupportBundleOptions o;
    o.output_path = c.out;
    o.overwrite = c.overwrite;
    o.runner = &runner;
    auto r = BuildSupportBundle(kCtx, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(runner.calls.empty());
  }
  // Covers the direct case and the one through the link: neither may touch the old content.
  EXPECT_EQ(ReadAll(dir.File("taken.tar.gz")), "old");
  // An open parent directory is refused, not quietly tightened.
  EXPECT_EQ(ModeOf(dir.File("open")), 0755);
}

TEST(BuildSupportBundle, ReplacesAnExistingBundleOnlyWhenAsked) {
  testing::TempDir dir;
  const std::string out = dir.File("b.tar.gz");
  WriteAll(out, "old");
  ::chmod(out.c_str(), 0644);
  ScriptedCommandRunner runner;
  SupportBundleOptions o;
  o.output_path = out;
  o.overwrite = true;
  o.runner = &runner;
  auto r = BuildSupportBundle(kCtx, o);
  ASSERT_TRUE(r) << r.error().Text();
  // The old file had mode 0644; the new one must not inherit it.
  EXPECT_EQ(ModeOf(out), 0600);
  EXPECT_EQ(ReadBundle(out).size(), 44U);  // request, 42 commands, manifest
}

TEST(BuildSupportBundle, AFailedInstallLeavesNoArchiveBehind) {
  testing::TempDir dir;
  const std::string out = dir.File("b.tar.gz");
  ScriptedCommandRunner runner;
  // Something takes the name while the bundle is collected: the rename onto it fails.
  runner.on_first_run = [&] { std::filesystem::create_directory(out); };
  // `overwrite` stays off and the name is free at the first check, so the call gets past it and
  // fails only at the install step.
  SupportBundleOptions o;
  o.output_path = out;
  o.runner = &runner;
  auto r = BuildSupportBundle(kCtx, o);
  ASSERT_FALSE(r);
  // The prefix shows that the rename failed, and not the earlier check or the writing of the
  // archive.
  EXPECT_TRUE(r.error().Text().starts_with(base::Sprintf("install %q: rename ", out)))
      << r.error().Text();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(e.path().filename().string());
  }
  // The one name left is the directory made by the hook, so the temporary file beside it was
  // removed.
  EXPECT_EQ(left, std::vector<std::string>{"b.tar.gz"});
  // The archive was not moved into the directory either.
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

TEST(BuildSupportBundle, DatabaseAndPasswordProblemsBecomeIssues) {
  testing::TempDir dir;
  const std::string open_db = dir.File("data/open.db");
  // A valid database, so that its mode is the only thing to object to.
  MakeStoreDB(open_db);
  ::chmod(open_db.c_str(), 0644);
  const std::string open_pw = dir.File("open.pw");
  WriteAll(open_pw, "pw\n");
  ::chmod(open_pw.c_str(), 0644);
  const std::string big_pw = dir.File("big.pw");
  // One byte over the limit of 65536. The file gets mode 0600 below, so its size is refused and
  // not its permissions.
  WriteAll(big_pw, std::string(65537, 'p'));
  ::chmod(big_pw.c_str(), 0600);
  // Takes the label and the path; the same wording is expected for databases and password files.
  const std::string privacy = "%s %q must be private; mode 644 grants group/other access";
  struct Case {
    const char* name;
    std::string data;
    bool include_db_backup;
    std::string password_file;
    std::vector<std::string> want;
  };
  // The open database gives two issues because the inspection and the copy each check the path.
  // The missing one asks for no copy and gives one. With a blank path the database part is skipped
  // as a whole, so even a requested copy leaves no issue.
  const Case cases[] = {
      {"open database",
       open_db,
       true,
       "",
       {"database: " + base::Sprintf(privacy, "sqlite data path", open_db),
        "database_backup: " + base::Sprintf(privacy, "sqlite data path", open_db)}},
      {"missing database",
       dir.File("data/none.db"),
       false,
       "",
       {"database: inspect sqlite data path: lstat " + dir.File("data/none.db") +
        ": No such file or directory"}},
      {"no database", "  ", true, "", {}},
      {"open password file",
       "",
       false,
       open_pw,
       {"api_auth: " + base::Sprintf(privacy, "auth password file", open_pw)}},
      {"password file too large", "", false, big_pw, {"api_auth: auth password file is too large"}},
      {"missing password file",
       "",
       false,
       dir.File("none.pw"),
       {"api_auth: inspect auth password file: lstat " + dir.File("none.pw") +
        ": No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCommandRunner runner;
    SupportBundleOptions o;
    o.data_path = c.data;
    // Each case has an output name of its own, so none needs `overwrite`.
    o.output_path = dir.File(std::string("out/") + c.name + ".tar.gz");
    o.include_db_backup = c.include_db_backup;
    o.auth_user = "admin";
    o.auth_password_file = c.password_file;
    o.runner = &runner;
    auto r = BuildSupportBundle(kCtx, o);
    ASSERT_TRUE(r) << r.error().Text();
    // No `api_url` is set, so no failed API reads mix with the expected issues, and the comparison
    // can be exact.
    EXPECT_EQ(IssueLines(*r), c.want);
    EXPECT_FALSE(r->db_backup_included);
    EXPECT_EQ(r->entries.size(), 44U);  // no database entries
    const std::vector<ArchivedFile> files = ReadBundle(r->bundle_path);
    const std::string manifest = FileData(files, "manifest.json");
    // Spans two lines of the manifest, so it also fixes the order and indentation of the two keys.
    const std::string flags = std::string("\"include_db_backup\": ") +
                              (c.include_db_backup ? "true" : "false") +
                              ",\n  \"db_backup_included\": false,";
    EXPECT_NE(manifest.find(flags), std::string::npos) << manifest;
    // The key is left out only for a blank path; a database that is missing or refused is still
    // named.
    const bool has_data = !base::TrimSpace(c.data).empty();
    EXPECT_EQ(manifest.find("\"data_path\"") != std::string::npos, has_data) << manifest;
  }
}

TEST(BuildSupportBundle, CopiesTheRawDatabaseWithoutItsSealingKey) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  MakeStoreDB(data);
  EnrolUser(data, "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
  // An empty directory of its own for temporary files, so that anything left behind by the copy
  // can be seen.
  const std::string tmp = dir.File("tmp");
  std::filesystem::create_directory(tmp);
  const char* old_tmp = std::getenv("TMPDIR");
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  const std::string saved = old_tmp != nullptr ? old_tmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  ScriptedCommandRunner runner;
  const testing::FakeClock clock(*base::ParseRFC3339("2024-05-01T12:00:00Z"));
  SupportBundleOptions o;
  o.data_path = data;
  o.output_path = dir.File("b.tar.gz");
  o.include_db_backup = true;
  o.clock = &clock;
  o.runner = &runner;
  auto r = BuildSupportBundle(kCtx, o);
  // Restored before the first ASSERT, which would leave the test early on failure and keep the
  // changed TMPDIR for the tests after it.
  if (old_tmp != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->issues.empty()) << ::testing::PrintToString(IssueLines(*r));
  EXPECT_TRUE(r->db_backup_included);
  // The temporary copy, its manifest and its key are gone.
  EXPECT_TRUE(std::filesystem::is_empty(tmp));

  const std::vector<std::string> paths = Paths(r->entries);
  // 1 request + 42 commands + 1 inspection + the copy and its manifest + the bundle's manifest =
  // 47.
  ASSERT_EQ(paths.size(), 47U);
  EXPECT_EQ(std::vector<std::string>(paths.end() - 4, paths.end()),
            (std::vector<std::string>{"database/sqlite-inspection.json", "database/router.db",
                                      "database/router.db.manifest.json", "manifest.json"}));
  const SupportBundleEntry copy = EntryOf(*r, "database/router.db");
  EXPECT_EQ(copy.kind, "binary");
  EXPECT_EQ(copy.source, "sqlite backup");
  EXPECT_FALSE(copy.truncated);

  // The copy is the database as it is, a sound SQLite file holding the user.
  const std::vector<ArchivedFile> files = ReadBundle(r->bundle_path);
  const std::string bytes = FileData(files, "database/router.db");
  EXPECT_EQ(static_cast<int64_t>(bytes.size()), copy.size_bytes);
  WriteAll(dir.File("copy.db"), bytes);
  ::chmod(dir.File("copy.db").c_str(), 0600);
  // Reading the summary from the extracted bytes shows that they form a usable database, and the
  // count of 1 is the user enrolled above.
  auto summary = InspectConfigSummary(kCtx, dir.File("copy.db"));
  ASSERT_TRUE(summary) << summary.error().Text();
  EXPECT_EQ(summary->local_user_count, 1);
  auto digest = ChecksumFile(dir.File("copy.db"));
  const std::string manifest = FileData(files, "database/router.db.manifest.json");
  // Ties the two entries together: the checksum in the backup's manifest must be that of the bytes
  // extracted from the archive.
  EXPECT_NE(manifest.find("\"checksum\": \"" + digest->checksum + "\""), std::string::npos)
      << manifest;
  // The backup is stamped with the time of the bundle, which CopyDatabase passes on through its
  // fixed clock.
  EXPECT_NE(manifest.find("\"created_at\": \"2024-05-01T12:00:00Z\""), std::string::npos);
  // The key file is looked for by name, in every entry of the archive.
  for (const ArchivedFile& f : files) EXPECT_EQ(f.name.find("seal"), std::string::npos) << f.name;
}

}  // namespace
}  // namespace corvane::maintenance
