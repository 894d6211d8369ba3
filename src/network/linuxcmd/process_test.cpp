// The adapter's client files and the whole-word proofs of its client processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "host/supervise/files.h"
#include "network/linuxcmd/adapter.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::linuxcmd {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Checks path building, pid file reading and the ownership checks with a scripted process probe,
// so command lines can be set word by word without starting a client. The rig joins the adapter to
// fakes, and InDir points its directories into a temporary one for the tests that touch files. The
// tables pair an input with the exact error text, where an empty text means success. The last test
// calls EnsureRuntimeDir on real directories and compares their modes afterwards.
struct ProcessRig {
  explicit ProcessRig(AdapterSettings s = {}) : adapter(log.logger(), runner, probe, std::move(s)) {}
  testing::RecordingLog log;
  testing::FakeRunner runner;
  testing::FakeProcessProbe probe;
  Adapter adapter;
};

// The two pid directories stand in for the defaults "/run" and "/var/run". Their order is what the
// pid test relies on: "run" is read before "var-run".
AdapterSettings InDir(const testing::TempDir& dir) {
  return AdapterSettings{.dhcp_run_dir = dir.File("dhcp"),
                         .pppoe_run_dir = dir.File("pppoe"),
                         .pppoe_pid_dirs = {dir.File("run"), dir.File("var-run")},
                         .sys_class_net_dir = "",
                         .command_timeout = kCommandTimeout};
}

TEST(AdapterFiles, PathsPerInterface) {
  ProcessRig rig;
  EXPECT_EQ(rig.adapter.DHCPPIDPath("wan0"), "/run/vantel-router/dhcp/wan0.pid");
  EXPECT_EQ(rig.adapter.DHCPLeasePath("wan0"), "/run/vantel-router/dhcp/wan0.leases");
  EXPECT_EQ(rig.adapter.PPPoEOptionsPath("ppp0"), "/run/vantel-router/pppoe/ppp0.options");
  EXPECT_EQ(rig.adapter.PPPoEPIDPaths("ppp0"),
            (std::vector<std::string>{"/run/ppp-vantel-ppp0.pid", "/var/run/ppp-vantel-ppp0.pid"}));
  EXPECT_EQ(rig.adapter.SysClassNetDir(), "/sys/class/net");
  EXPECT_EQ(SanitizeInterfaceName("a/b\\c"), "a_b_c");
  EXPECT_EQ(PPPoELinkName("ppp/1"), "vantel-ppp_1");

  // An empty directory list and a setting of blanks both fall back to the defaults, just like
  // settings left alone.
  ProcessRig empty_dirs(AdapterSettings{.pppoe_pid_dirs = {}, .sys_class_net_dir = "  "});
  EXPECT_EQ(empty_dirs.adapter.PPPoEPIDPaths("ppp1"),
            (std::vector<std::string>{"/run/ppp-vantel-ppp1.pid", "/var/run/ppp-vantel-ppp1.pid"}));
  EXPECT_EQ(empty_dirs.adapter.SysClassNetDir(), "/sys/class/net");
}

// The client files are read with the core's reader in the adapter's words.
TEST(AdapterFiles, RegularFilesInTheirLabels) {
  testing::TempDir dir;
  std::ofstream(dir.File("wan0.leases")) << "lease {}\n";
  fs::create_symlink(dir.File("wan0.leases"), dir.File("link.leases"));
  struct Case {
    std::string path;
    std::string label;
    std::string want;  // empty: read
  };
  // A missing file gives no error either, so "gone.leases" expects the same empty text as the file
  // that exists. The link is refused although its target is a regular file.
  const Case cases[] = {
      {dir.File("wan0.leases"), "DHCP lease", ""},
      {dir.File("gone.leases"), "DHCP lease", ""},
      {dir.File("link.leases"), "DHCP lease",
       "DHCP lease \"" + dir.File("link.leases") + "\" must not be a symlink"},
      {dir.path(), "PPPoE options", "PPPoE options \"" + dir.path() + "\" is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = supervise::ReadRegularFile(c.path, c.label);
    EXPECT_EQ(got ? "" : got.error().Text(), c.want);
  }
}

TEST(AdapterFiles, ManagedPIDsFromTheirFiles) {
  testing::TempDir dir;
  ProcessRig rig(InDir(dir));
  for (const char* sub : {"dhcp", "run", "var-run"}) fs::create_directory(dir.File(sub));
  // The directories exist but hold no files yet, which gives no pid and no error.
  EXPECT_EQ(rig.adapter.ReadManagedDHCPPID("wan0"), std::nullopt);
  EXPECT_EQ(rig.adapter.ReadManagedPPPoEPID("ppp0"), std::nullopt);

  std::ofstream(dir.File("dhcp/wan0.pid")) << "321\n";
  EXPECT_EQ(rig.adapter.ReadManagedDHCPPID("wan0"), 321);

  // The first pid directory's file gives no pid: the second one's is taken.
  std::ofstream(dir.File("run/ppp-vantel-ppp0.pid")) << "abc\n";
  std::ofstream(dir.File("var-run/ppp-vantel-ppp0.pid")) << "654\n";
  EXPECT_EQ(rig.adapter.ReadManagedPPPoEPID("ppp0"), 654);
  // The first directory now gives 987, which wins although the second still holds 654.
  std::ofstream(dir.File("run/ppp-vantel-ppp0.pid")) << "987\n";
  EXPECT_EQ(rig.adapter.ReadManagedPPPoEPID("ppp0"), 987);
}

TEST(AdapterProcesses, DHCPClientsByWholeWords) {
  const std::string pid_path = "/run/vantel-router/dhcp/wan0.pid";
  struct Case {
    const char* name;
    std::optional<std::string> cmdline;  // nothing: unreadable
    std::string want;                    // empty: managed
  };
  // The first command line uses a string literal with the s suffix, which keeps the embedded NULs;
  // built from a plain literal, the string would end at the first one. When adding words, note
  // that an octal digit right after "\0" becomes part of the escape. The near misses are "wan00",
  // the pid path with ".old" added and "dhclient-script", which contain the wanted words without
  // equalling them.
  const Case cases[] = {
      {"dhclient with the pid file", "/sbin/dhclient\0-4\0-pf\0"s + pid_path + "\0wan0\0"s, ""},
      {"dhclient by the interface", "dhclient -4 wan0", ""},
      {"udhcpc", "udhcpc -i wan0 -p " + pid_path, ""},
      {"another interface's dhclient",
       "dhclient -pf /run/vantel-router/dhcp/wan1.pid -lf /run/vantel-router/dhcp/wan1.leases "
       "wan1",
       "pid file " + pid_path + " points to DHCP client 42 not managed for interface wan0"},
      {"interface only inside a word", "dhclient wan00 -pf " + pid_path + ".old",
       "pid file " + pid_path + " points to DHCP client 42 not managed for interface wan0"},
      {"client only inside a word", "dhclient-script wan0",
       "pid file " + pid_path + " points to unmanaged process 42"},
      {"unrelated program", "sleep 1000 wan0",
       "pid file " + pid_path + " points to unmanaged process 42"},
      {"unreadable", std::nullopt,
       "inspect DHCP client pid 42: open /proc/42/cmdline: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRig rig;
    // A case without a command line makes the probe's read fail, and that error must appear behind
    // the "inspect" prefix.
    rig.probe.Add(42, c.cmdline);
    base::Status got = rig.adapter.EnsureManagedDHCPProcess(42, "wan0");
    EXPECT_EQ(got ? "" : got.error().Text(), c.want);
  }
}

TEST(AdapterProcesses, PPPClientsByWholeWords) {
  // This is the full command line of the client for ppp10. Its words "ppp10" and "vantel-ppp10"
  // begin with the ones sought for ppp1, so it tells whole-word matching from prefix matching.
  const std::string ppp10 =
      "/usr/sbin/pppd\0file\0/run/vantel-router/pppoe/ppp10.options\0linkname\0vantel-ppp10\0"
      "ifname\0ppp10\0"s;
  struct Case {
    const char* name;
    std::optional<std::string> cmdline;
    std::string want;
  };
  // Each of the first three cases carries exactly one binding, which shows that one is enough.
  // "pppdump" begins with "pppd" but is a different program, so its "ppp1" does not help.
  const Case cases[] = {
      {"options file", "pppd file /run/vantel-router/pppoe/ppp1.options", ""},
      {"link name", "/usr/sbin/pppd linkname vantel-ppp1 nodetach", ""},
      {"interface name", "pppd ifname ppp1", ""},
      {"ppp10 is not ppp1", ppp10,
       "PPP pid file for ppp1 points to PPP process 42 not managed for this interface"},
      {"no pppd", "pppdump ppp1", "PPP pid file for ppp1 points to unmanaged process 42"},
      {"unreadable", std::nullopt,
       "inspect PPPoE client pid 42: open /proc/42/cmdline: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessRig rig;
    rig.probe.Add(42, c.cmdline);
    base::Status got = rig.adapter.EnsureManagedPPPoEProcess(42, "ppp1");
    EXPECT_EQ(got ? "" : got.error().Text(), c.want);
  }
}

TEST(AdapterProcesses, CommandLinesReadNULsAsSpaces) {
  ProcessRig rig;
  rig.probe.Add(7, "pppd\0call\0x\0"s);
  // The three NULs become three spaces, including the last one, so the text keeps its length and
  // ends in a space.
  EXPECT_EQ(rig.adapter.ProcessCmdline(7), "pppd call x ");
  EXPECT_TRUE(rig.adapter.ProcessAlive(7));
  EXPECT_FALSE(rig.adapter.ProcessAlive(8));
  // For kill, 0 addresses the caller's own process group and -1 every process it may signal.
  // Passed on as pids, they could look alive without naming a single client.
  EXPECT_FALSE(rig.adapter.ProcessAlive(0));
  EXPECT_FALSE(rig.adapter.ProcessAlive(-1));
}

// Uses lstat so that a link would report its own mode and not its target's. The check is an EXPECT
// because GoogleTest's ASSERT macros need a function that returns void. If lstat fails, the zeroed
// struct gives mode 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 0777U;
}

TEST(EnsureRuntimeDir, CreatesPrivateAndRefusesInTheLabelsWords) {
  testing::TempDir dir;
  // The parent "a" does not exist yet, so this also covers creating the missing level above, which
  // must be private too.
  const std::string fresh = dir.File("a/dhcp");
  ASSERT_TRUE(EnsureRuntimeDir(fresh, "DHCP runtime directory"));
  EXPECT_EQ(ModeOf(fresh), 0700U);
  EXPECT_EQ(ModeOf(dir.File("a")), 0700U);
  ASSERT_TRUE(EnsureRuntimeDir(fresh, "DHCP runtime directory")) << "an existing one is fine";

  struct Case {
    const char* name;
    std::function<std::string()> make;  // gives the path
    std::string want;                   // %s: the quoted path
    unsigned mode_after;                // 0: not checked
  };
  // The cases share one directory and run in table order. "parent is a file" needs the file "f"
  // that the case before it creates, so those two must not be swapped. The lambdas run in the loop
  // below, not while the table is built.
  const Case cases[] = {
      {"group readable",
       [&] {
         // The mode is set by a separate chmod, because the process's umask would otherwise shape
         // it.
         fs::create_directory(dir.File("g"));
         ::chmod(dir.File("g").c_str(), 0750);
         return dir.File("g");
       },
       "PPPoE runtime directory %s must be private; mode 750 grants group/other access", 0750},
      {"world readable",
       [&] {
         fs::create_directory(dir.File("w"));
         ::chmod(dir.File("w").c_str(), 0755);
         return dir.File("w");
       },
       "PPPoE runtime directory %s must be private; mode 755 grants group/other access", 0755},
      {"link to a private directory",
       [&] {
         fs::create_symlink(fresh, dir.File("l"));
         return dir.File("l");
       },
       "PPPoE runtime directory %s must not be a symlink", 0},
      {"a file",
       [&] {
         std::ofstream(dir.File("f")) << "x";
         return dir.File("f");
       },
       "PPPoE runtime directory %s is not a directory", 0},
      {"parent is a file", [&] { return dir.File("f/sub"); },
       "create PPPoE runtime directory: mkdir %s: Not a directory", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    base::Status got = EnsureRuntimeDir(path, "PPPoE runtime directory");
    ASSERT_FALSE(got);
    // The mkdir error shows the bare path, while the other messages show it quoted. The start of
    // the wanted text picks the form.
    const std::string shown = c.want.starts_with("create") ? path : base::Quote(path);
    EXPECT_EQ(got.error().Text(), base::Sprintf(c.want, shown));
    // A refusal must leave the directory as it was, so 0750 is still 0750 afterwards.
    if (c.mode_after != 0) {
      EXPECT_EQ(ModeOf(path), c.mode_after) << "the mode is never changed";
    }
  }
}

}  // namespace
}  // namespace corvane::linuxcmd
