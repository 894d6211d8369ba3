// support-bundle end to end on this host: the built program against the built daemon in
// dry-run mode on loopback, with secrets in the daemon's configuration, on its command line
// and in its audit log, and the archive read back with tar.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "base/time.h"
#include "cmd/corvane/child_daemon_test.h"
#include "router/api/secrets_fixture_test.h"
#include "router/maintenance/support_bundle.h"
#include "router/store/sqlite_store.h"
#include "testing/background_context.h"
#include "testing/run_program.h"
#include "testing/temp_dir.h"

namespace corvane::corvanectl {
namespace {

using maintenance::SupportBundleEntry;
using maintenance::SupportBundleResult;

using ::corvane::testing::kCtx;
constexpr const char* kDaemonPassword = "Zq7DaemonPw-on-the-command-line";
constexpr const char* kURLPassword = "Zq7FeedUrlPw";

// The names of the archive in their documented order.
const std::vector<std::string> kArchiveOrder = {
    "meta/request.json",
    "host/date-utc.txt",
    "host/uname.txt",
    "host/hostname.txt",
    "host/uptime.txt",
    "host/os-release.txt",
    "host/kernel-cmdline.txt",
    "host/filesystems.txt",
    "systemd/vantel-corvane-is-active.txt",
    "systemd/vantel-corvane-is-enabled.txt",
    "systemd/vantel-corvane-status.txt",
    "journal/vantel-corvane.txt",
    "systemd/dnsmasq-status.txt",
    "systemd/unbound-status.txt",
    "systemd/chrony-status.txt",
    "systemd/suricata-status.txt",
    "packages/vantel-router.txt",
    "packages/runtime-tools.txt",
    "packages/rpm-vantel-router.txt",
    "packages/rpm-runtime-tools.txt",
    "packages/rpm-inventory.txt",
    "network/ip-link.txt",
    "network/ip-addr.txt",
    "network/ip-route-v4.txt",
    "network/ip-route-v6.txt",
    "network/ip-rule.txt",
    "network/ss-listen.txt",
    "network/conntrack-summary.txt",
    "network/sysctl-forwarding.txt",
    "network/resolv-conf.txt",
    "firewall/nft-ruleset.txt",
    "firewall/nft-tables.txt",
    "runtime/processes.txt",
    "runtime/vantel-run-files.txt",
    "runtime/vantel-var-files.txt",
    "runtime/dnsmasq-processes.txt",
    "runtime/unbound-processes.txt",
    "runtime/dhcpcd-processes.txt",
    "runtime/tayga-processes.txt",
    "runtime/suricata-processes.txt",
    "runtime/wireguard-status.txt",
    "runtime/ipv6pd-status-env.txt",
    "runtime/dnsmasq-leases.txt",
    "api/router-health.json",
    "api/router-version.json",
    "api/router-config-pending.json",
    "api/router-audit.json",
    "api/observability.json",
    "api/observability-events.json",
    "api/diagnostics.json",
    "api/intrusion-alerts.json",
    "api/firewall-analysis.json",
    "api/dhcp-leases.json",
    "api/dns-queries.json",
    "api/wireguard-status.json",
    "database/sqlite-inspection.json",
    "manifest.json",
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

testing::ProgramRun Tar(const std::vector<std::string>& args) {
  testing::ProgramOptions o;
  o.set_env["TZ"] = "UTC";
  return testing::RunProgram("/usr/bin/tar", args, o);
}

// The daemon's database: a configuration with a distinctive value in every secret field,
// and an audit log whose answer is more than 1 MiB (summaries are cut by characters, so
// three-byte ones make it long) and whose newest entry names a feed URL with a password.
void MakeDatabase(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
  auto store = store::OpenSQLite(kCtx, path);
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE((*store)->InitializeConfig(kCtx, api::testfixture::ConfigWithSecrets(),
                                         {"test", "config.init", "init"}));
  std::string filler;
  for (int i = 0; i < 1000; ++i) filler += "\u20ac";
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE((*store)->AppendAudit(kCtx, "test", "test.fill", filler));
  }
  ASSERT_TRUE((*store)->AppendAudit(
      kCtx, "test", "feeds.refresh",
      std::string("fetched https://feed:") + kURLPassword + "@lists.example.net/block.txt"));
  ASSERT_TRUE((*store)->Close());
}

struct ManifestEntries {
  std::vector<SupportBundleEntry> entries;
  static constexpr auto JsonFields() {
    return std::tuple{json::F("entries", &ManifestEntries::entries)};
  }
};

struct Bundle {
  SupportBundleResult result;
  std::string dir;  // the archive extracted
};

// Runs support-bundle and extracts what it wrote.
Bundle RunBundle(const testing::TempDir& dir, const std::string& name,
                 const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"support-bundle", "-out", dir.File(name + ".tar.gz")};
  args.insert(args.end(), flags.begin(), flags.end());
  const testing::ProgramRun run = testing::RunProgram(CORVANECTL_PATH, args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  Bundle b;
  auto result = json::Decode<SupportBundleResult>(run.out, json::Mode::kStrict);
  EXPECT_TRUE(result) << (result ? "" : result.error().Text()) << "\n" << run.out;
  if (result) b.result = *result;
  b.dir = dir.File(name);
  std::filesystem::create_directory(b.dir);
  EXPECT_EQ(Tar({"-xzf", dir.File(name + ".tar.gz"), "-C", b.dir}).status, 0);
  return b;
}

const SupportBundleEntry* FindEntry(const SupportBundleResult& r, const std::string& path) {
  for (const auto& e : r.entries) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

TEST(SupportBundleCommand, CollectsARunningRouterIntoAMaskedArchive) {
  testing::TempDir dir;
  const std::string data = dir.File("data/router.db");
  MakeDatabase(data);
  const std::string password_file = dir.File("api.pw");
  std::ofstream(password_file) << kDaemonPassword << "\r\n";
  ::chmod(password_file.c_str(), 0600);
  const std::string port = ::corvane::corvane::FreePort();
  const std::string api = "http://127.0.0.1:" + port;
  ::corvane::corvane::Daemon daemon(
      dir, {"-listen", "127.0.0.1:" + port, "-data", data, "-auth-user", "admin", "-auth-password",
            kDaemonPassword});
  ASSERT_TRUE(daemon.WaitForOutput("corvane listening")) << daemon.Out() << daemon.Err();

  const Bundle b = RunBundle(
      dir, "full",
      {"-data", data, "-api", api, "-auth-user", "admin", "-auth-password-file", password_file});
  const SupportBundleResult& r = b.result;
  EXPECT_EQ(r.bundle_path, dir.File("full.tar.gz"));
  // Every read is authenticated; the only answers outside 2xx are those of routes this build
  // does not have yet.
  for (const auto& issue : r.issues) {
    EXPECT_TRUE(issue.message.starts_with("API /v1/") &&
                issue.message.ends_with(" returned HTTP 404"))
        << issue.section << ": " << issue.message;
    EXPECT_NE(issue.section, "api/router-health.json");
    EXPECT_NE(issue.section, "api/router-audit.json");
  }

  // tar lists the documented order: regular files of mode 0600 with the bundle's time.
  const testing::ProgramRun list = Tar({"-tzf", r.bundle_path});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(Lines(list.out), kArchiveOrder);
  const testing::ProgramRun verbose =
      Tar({"--full-time", "--numeric-owner", "-tvzf", r.bundle_path});
  const std::string stamp = base::FormatRFC3339(r.created_at).substr(0, 19);
  const std::string when = stamp.substr(0, 10) + " " + stamp.substr(11);
  for (const std::string& line : Lines(verbose.out)) {
    EXPECT_TRUE(line.starts_with("-rw------- 0/0 ")) << line;
    EXPECT_NE(line.find(" " + when + " "), std::string::npos) << line << " at " << when;
  }

  // The manifest is the result's list up to itself; sizes are what the archive holds.
  ASSERT_EQ(r.entries.size(), kArchiveOrder.size());
  auto manifest =
      json::Decode<ManifestEntries>(ReadFile(b.dir + "/manifest.json"), json::Mode::kLenient);
  ASSERT_TRUE(manifest) << manifest.error().Text();
  EXPECT_EQ(manifest->entries,
            std::vector<SupportBundleEntry>(r.entries.begin(), r.entries.end() - 1));
  for (const SupportBundleEntry& e : r.entries) {
    EXPECT_EQ(std::filesystem::file_size(b.dir + "/" + e.path),
              static_cast<uintmax_t>(e.size_bytes))
        << e.path;
  }

  // rpm is not installed: its rows say so.
  for (const std::string path : {"packages/rpm-vantel-router.txt", "packages/rpm-runtime-tools.txt",
                                 "packages/rpm-inventory.txt"}) {
    const SupportBundleEntry* e = FindEntry(r, path);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->exit_code, -1) << path;
    EXPECT_EQ(e->error, "exec: \"rpm\": executable file not found in $PATH") << path;
  }

  // The audit log's answer is cut at 1 MiB and marked so, although masking the feed's
  // password made the MiB kept 7 bytes shorter.
  EXPECT_TRUE(ReadFile(b.dir + "/api/router-health.json").starts_with("{")) << "health";
  const SupportBundleEntry* audit = FindEntry(r, "api/router-audit.json");
  ASSERT_NE(audit, nullptr);
  EXPECT_TRUE(audit->truncated);
  EXPECT_EQ(audit->size_bytes, 1048576 - 7 + 13);
  const std::string audit_text = ReadFile(b.dir + "/api/router-audit.json");
  EXPECT_TRUE(audit_text.ends_with("\n[truncated]\n"));
  EXPECT_NE(audit_text.find("https://[redacted]@lists.example.net/block.txt"), std::string::npos);
  // The daemon overwrote the password on its command line once it read it: the process list
  // shows the flag without it (the bundle masks one that a process still shows).
  EXPECT_NE(ReadFile(b.dir + "/runtime/processes.txt").find("-auth-user admin -auth-password"),
            std::string::npos);

  // No secret is anywhere in the archive.
  std::vector<std::string> secrets = {kDaemonPassword, kURLPassword};
  for (size_t i = 0; i < api::testfixture::SecretFields().size(); ++i) {
    secrets.push_back(api::testfixture::SecretValue(i));
  }
  for (const std::string& path : kArchiveOrder) {
    const std::string text = ReadFile(b.dir + "/" + path);
    for (const std::string& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
    }
  }

  // Without the password the API answers 401, kept with an issue each; the raw database
  // copy, asked for, holds the configuration's secrets as they are.
  const Bundle raw = RunBundle(
      dir, "raw", {"-data", data, "-api", api, "-auth-user", "admin", "-include-db-backup"});
  ASSERT_EQ(raw.result.issues.size(), 12U);
  EXPECT_EQ(raw.result.issues[0].section, "api/router-health.json");
  EXPECT_EQ(raw.result.issues[0].message, "API /v1/router/health returned HTTP 401");
  EXPECT_EQ(raw.result.issues[3].message, "API /v1/router/audit?limit=1000 returned HTTP 401");
  EXPECT_NE(FindEntry(raw.result, "api/router-health.json"), nullptr);
  EXPECT_TRUE(raw.result.db_backup_included);
  EXPECT_NE(ReadFile(raw.dir + "/database/router.db").find(api::testfixture::SecretValue(0)),
            std::string::npos);
  for (const SupportBundleEntry& e : raw.result.entries) {
    EXPECT_EQ(e.path.find("seal"), std::string::npos) << e.path;
  }

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0);
}

}  // namespace
}  // namespace corvane::corvanectl
