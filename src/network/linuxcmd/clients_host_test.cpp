// The DHCP clients for real and the NetworkManager hand-off script, in the router lab's
// router namespace: dhclient and udhcpc against the WAN namespace's DHCP server, the
// hand-off against stub nmcli and systemctl with /etc behind a private overlay.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "host/executil/look_path.h"
#include "host/supervise/files.h"
#include "network/linuxcmd/adapter.h"
#include "testing/adapter_lab.h"
#include "testing/netns_lab.h"
#include "testing/path_scripts.h"
#include "testing/read_file.h"
#include "testing/standin.h"

namespace corvane::linuxcmd {
namespace {

namespace fs = std::filesystem;

using testing::ReadAll;

// Splits a file into lines without their newlines. A last line with no newline still counts, and
// an empty file gives an empty list.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadAll(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Reads errno at the time of the call, so it has to follow the failed system call directly;
// another library call in between could change the value.
base::Error Errno(const std::string& what) {
  return base::Error(what + ": " + std::strerror(errno));
}

// A script that appends its arguments, joined by '|', as one line to `log`.
std::string LoggingStub(const std::string& log, const std::string& rest = "") {
  // The bar goes before every argument, so "connection down x" is logged as "|connection|down|x",
  // without the program name. This keeps an argument with blanks in it distinguishable from two
  // arguments. `rest` runs after the logging, and its last command sets the stub's exit status.
  // The log path stands in single quotes and must not contain one.
  return "line=''\nfor a in \"$@\"; do line=\"$line|$a\"; done\nprintf '%s\\n' \"$line\" >> '" +
         log + "'\n" + rest;
}

// Whether the router's WAN device holds an address of the lab server's pool (.100-.150).
bool HasLeasedAddress(const testing::RouterLab& lab) {
  // The -o option prints one address per line. A failed command counts as no address, which lets a
  // caller that polls simply try again.
  auto out = lab.router().Run({"ip", "-4", "-o", "address", "show", "dev", "wan0"});
  if (!out) return false;
  for (int host = 100; host <= 150; ++host) {
    if (out->output.find(base::Sprintf("inet 192.0.2.%d/24", host)) != std::string::npos) {
      return true;
    }
  }
  // Reached when no host number of the pool was found, for example while the lease is still being
  // negotiated.
  return false;
}

// ASSERT cannot be used in a function that returns a value, so a failed start is recorded with
// ADD_FAILURE and null is returned. Callers have to check the pointer before they use it.
std::unique_ptr<testing::RouterLab> StartLab() {
  auto started = testing::RouterLab::Start();
  if (!started) {
    ADD_FAILURE() << started.error().Text();
    return nullptr;
  }
  return std::move(*started);
}

// The lab side of a DHCP client run: the host's resolver file and dhclient's hooks
// replaced, resolvectl recording and systemd-resolved "running".
struct DHCPRig {
  // Prepares the files that Run later puts in place of the host's, so they exist before any client
  // starts. The systemctl stub answers success to whatever it is asked, and resolvectl only writes
  // its arguments to the log.
  explicit DHCPRig(testing::RouterLab& l) : lab(l) {
    fs::create_directories(lab.dir() + "/hooks");
    std::ofstream(lab.dir() + "/resolv.conf") << "nameserver 127.0.0.53\n";
    scripts.Install("resolvectl", LoggingStub(ResolvectlLog()));
    scripts.Install("systemctl", "exit 0\n");
  }
  [[nodiscard]] std::string ResolvectlLog() const { return lab.dir() + "/resolvectl.log"; }
  // With `dhclient` false the lookup hides that one program and passes other names on to the real
  // search, so the adapter behaves as on a host that has only udhcpc, even though both are
  // installed.
  [[nodiscard]] AdapterSettings Settings(bool dhclient = true) const {
    AdapterSettings s;
    s.dhcp_run_dir = lab.dir() + "/dhcp";
    if (!dhclient) {
      s.look_path = [](std::string_view name) -> std::expected<std::string, base::Error> {
        if (name == "dhclient") return std::unexpected(base::Error("not found"));
        return executil::LookPath(name);
      };
    }
    return s;
  }
  // Maps host paths to lab files for the run. A hook directory is replaced only where the host has
  // it, and both share the one empty directory, so no hook of the host runs for a lab lease.
  [[nodiscard]] base::Status Run(const testing::AdapterFn& fn, bool dhclient = true) const {
    std::map<std::string, std::string> replace = {{"/etc/resolv.conf", lab.dir() + "/resolv.conf"}};
    for (const char* hooks :
         {"/etc/dhcp/dhclient-enter-hooks.d", "/etc/dhcp/dhclient-exit-hooks.d"}) {
      if (fs::is_directory(hooks)) replace[hooks] = lab.dir() + "/hooks";
    }
    return testing::RunAdapterInRouter(lab, fn, Settings(dhclient), replace);
  }
  // Gives nothing as long as no pid can be read from the file, which the udhcpc test uses to wait
  // for it.
  [[nodiscard]] std::optional<int64_t> Pid(const std::string& interface) const {
    return supervise::ReadPIDFile(lab.dir() + "/dhcp/" + interface + ".pid");
  }

  // A reference: the lab has to be declared before the rig and outlive it.
  testing::RouterLab& lab;
  testing::PathScripts scripts;
};

// Names the first program that is missing, or returns nothing when both are there. Both are asked
// for even by the test that uses dhclient, which thereby shows that dhclient is chosen when udhcpc
// is available too.
std::optional<std::string> DHCPClientsMissing() {
  for (const char* program : {"dhclient", "udhcpc"}) {
    if (!executil::LookPath(program)) {
      return std::string(program) + " is not installed (scripts/install-deps)";
    }
  }
  return std::nullopt;
}

// One client through its whole life: started over a stale pid file, published to the resolver,
// kept by a second call, refused to another interface and stopped. The steps build on each other,
// so their order cannot be changed.
TEST(DHCPClientLab, DhclientLeasesPublishesKeepsAndStops) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (auto missing = DHCPClientsMissing()) CORVANE_SKIP_HOST_TEST(*missing);
  auto lab = StartLab();
  ASSERT_TRUE(lab);
  // Not in address order, so that the lease's order shows.
  lab->SetWanDHCPDNSServers(0, {"192.0.2.2", "198.51.100.53", "192.0.2.53"});
  ASSERT_TRUE(lab->StartWanDNS({{"www.example.test", "198.51.100.10"}}, 0, /*dhcp=*/true));
  DHCPRig rig(*lab);
  // A pid file left by a client that died: a new client starts anyway.
  fs::create_directories(lab->dir() + "/dhcp");
  fs::permissions(lab->dir() + "/dhcp", fs::perms::owner_all);
  // The child exits at once and is reaped, which leaves a number that was a real process and now
  // belongs to none. _exit skips the exit handlers and buffers that the child copied from the test
  // program.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::ofstream(lab->dir() + "/dhcp/wan0.pid") << dead << "\n";

  auto started =
      rig.Run([](Adapter& a, const base::Context& ctx) { return a.EnsureDHCPClient(ctx, "wan0"); });
  ASSERT_TRUE(started) << started.error().Text();
  const std::optional<int64_t> pid = rig.Pid("wan0");
  ASSERT_TRUE(pid);
  // A different number shows that the pid file was rewritten and not merely left in place.
  EXPECT_NE(*pid, dead);
  // Handed to the lab before the checks that follow, one of which may end the test while the
  // client is still running.
  lab->Own(*pid);
  EXPECT_TRUE(testing::ProcessRunning(*pid));
  // The servers appear in the order the lease gives them, all in one call, followed by the call
  // that makes the link the default route for lookups.
  EXPECT_EQ(ReadLines(rig.ResolvectlLog()),
            (std::vector<std::string>{"|dns|wan0|192.0.2.2|198.51.100.53|192.0.2.53",
                                      "|default-route|wan0|yes"}));
  EXPECT_TRUE(HasLeasedAddress(*lab));
  EXPECT_NE(ReadAll(lab->dir() + "/resolv.conf").find("nameserver 192.0.2.2"), std::string::npos);

  // Kept while it lives; lan0's pid file naming it is refused and nothing is signalled.
  std::ofstream(lab->dir() + "/dhcp/lan0.pid") << *pid << "\n";
  // Failures are returned as the status instead of being asserted inside the lambda. When the
  // refusal has another text, that error is passed on, so the ASSERT below prints what was really
  // said.
  auto again = rig.Run([&](Adapter& a, const base::Context& ctx) -> base::Status {
    if (auto kept = a.EnsureDHCPClient(ctx, "wan0"); !kept) return kept;
    auto other = a.EnsureDHCPClient(ctx, "lan0");
    if (other) return std::unexpected(base::Error("lan0 adopted wan0's client"));
    const std::string want =
        base::Sprintf("pid file %s points to DHCP client %d not managed for interface lan0",
                      a.DHCPPIDPath("lan0"), *pid);
    if (other.error().Text() != want) return std::unexpected(other.error());
    return {};
  });
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(rig.Pid("wan0"), pid);
  EXPECT_TRUE(testing::ProcessRunning(*pid));
  // Two lines come from the first start and two from the second call, so the DNS servers are
  // published again even when the running client is kept. The refused call for lan0 adds none.
  EXPECT_EQ(ReadLines(rig.ResolvectlLog()).size(), 4U);

  // Stopping has to end the process and also remove its pid file.
  auto stopped =
      rig.Run([](Adapter& a, const base::Context& ctx) { return a.StopDHCPClient(ctx, "wan0"); });
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_FALSE(testing::ProcessRunning(*pid));
  EXPECT_FALSE(fs::exists(lab->dir() + "/dhcp/wan0.pid"));
}

// The udhcpc path, with longer waits: neither the pid file nor the address has to be there when
// the start returns.
TEST(DHCPClientLab, UdhcpcWithoutDhclient) {
  CORVANE_SKIP_WITHOUT_LAB();
  if (auto missing = DHCPClientsMissing()) CORVANE_SKIP_HOST_TEST(*missing);
  auto lab = StartLab();
  ASSERT_TRUE(lab);
  ASSERT_TRUE(lab->StartWanDNS({{"www.example.test", "198.51.100.10"}}, 0, /*dhcp=*/true));
  DHCPRig rig(*lab);
  auto started =
      rig.Run([](Adapter& a, const base::Context& ctx) { return a.EnsureDHCPClient(ctx, "wan0"); },
              /*dhclient=*/false);
  ASSERT_TRUE(started) << started.error().Text();
  std::optional<int64_t> pid;
  // Waits up to 200 times 20 ms, about 4 seconds.
  for (int i = 0; i < 200 && !pid; ++i) {  // udhcpc writes it once in the background
    pid = rig.Pid("wan0");
    if (!pid) usleep(20000);
  }
  ASSERT_TRUE(pid);
  lab->Own(*pid);
  bool leased = false;
  // Waits up to 250 times 20 ms, about 5 seconds, for the address.
  for (int i = 0; i < 250 && !leased; ++i) {
    leased = HasLeasedAddress(*lab);
    if (!leased) usleep(20000);
  }
  EXPECT_TRUE(leased);
  // udhcpc keeps no lease file, so there is nothing to publish.
  EXPECT_FALSE(fs::exists(rig.ResolvectlLog()));

  // The same settings as for the start, so that the adapter still finds no dhclient when it stops
  // the client.
  auto stopped =
      rig.Run([](Adapter& a, const base::Context& ctx) { return a.StopDHCPClient(ctx, "wan0"); },
              /*dhclient=*/false);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  EXPECT_FALSE(testing::ProcessRunning(*pid));
}

// Lays a private overlay over /etc (this child's mount namespace only), its writable layer
// in a tmpfs on `scratch`; with `read_only`, /etc/NetworkManager/conf.d cannot be written.
base::Status OverlayEtc(const std::string& scratch, bool read_only) {
  // A failed mount has to stop the run here, because the script would otherwise write to the
  // host's /etc.
  if (::mount("tmpfs", scratch.c_str(), "tmpfs", 0, "mode=0700") != 0) {
    return std::unexpected(Errno("mount tmpfs"));
  }
  // Overlayfs needs its upper and work directories on the same filesystem, so both are made in the
  // new tmpfs.
  fs::create_directories(scratch + "/upper");
  fs::create_directories(scratch + "/work");
  const std::string options =
      "lowerdir=/etc,upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    return std::unexpected(Errno("mount overlay on /etc"));
  }
  if (!read_only) return {};
  const char* dir = "/etc/NetworkManager/conf.d";
  // Created through the overlay, so the bind mount below has a target even if the host has no such
  // directory.
  fs::create_directories(dir);
  // Two mounts are needed, since the kernel ignores the read-only flag on the call that creates a
  // bind mount; the remount applies it. Mode bits would not do, because root may write regardless
  // of them.
  if (::mount(dir, dir, nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return std::unexpected(Errno("make conf.d read-only"));
  }
  return {};
}

// What the drop-in directory holds: "<name> <mode>\n<text>" per file, in name order.
std::string DropIns() {
  const std::string dir = "/etc/NetworkManager/conf.d";
  // Keeps a missing directory apart from an empty one, which gives an empty text.
  if (!fs::exists(dir)) return "no drop-in directory";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  // A directory iterator has no defined order, so the names are sorted to make the text
  // comparable.
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) {
    struct stat st {};
    ::stat((dir + "/" + name).c_str(), &st);
    std::array<char, 8> mode{};
    // Only the permission bits, in octal: 0644 becomes "644". Three digits at most, so the buffer
    // is large enough.
    std::snprintf(mode.data(), mode.size(), "%o", static_cast<unsigned>(st.st_mode & 0777));
    out += name + " " + mode.data() + "\n" + ReadAll(dir + "/" + name);
  }
  return out;
}

struct NMRig {
  // The nmcli stub keeps one bit of state: "connection add" creates a marker file, and "connection
  // show" of the router's own profile succeeds only once it exists. A first run therefore adds the
  // profile and a second one finds it. The WAN connection's name contains a command substitution
  // that would create the file `pwned` if a shell ever evaluated it.
  explicit NMRig(testing::RouterLab& l, bool active = true) : lab(l) {
    fs::create_directories(Scratch());
    const std::string state = lab.dir() + "/nm";
    fs::create_directories(state);
    // Two active connections, one on the WAN device; a name no shell may run.
    scripts.Install(
        "nmcli", LoggingStub(Log(),
                             "case \"$*\" in\n"
                             "'-t -f NAME,DEVICE,TYPE connection show'*)\n"
                             "  printf '%s\\n' 'Wired $(touch " +
                                 state +
                                 "/pwned) 1:wan0:802-3-ethernet' 'office:lan0:802-3-ethernet' ;;\n"
                                 "'connection show vantel-router-wan-wan0') [ -e " +
                                 state +
                                 "/profile ] ;;\n"
                                 "'connection add '*) : > " +
                                 state +
                                 "/profile ;;\n"
                                 "esac\n"));
    // Exit status 3 is what systemctl is-active gives for a unit that is not running.
    scripts.Install("systemctl", active ? "exit 0\n" : "exit 3\n");
  }
  [[nodiscard]] std::string Log() const { return lab.dir() + "/nmcli.log"; }
  [[nodiscard]] std::string Scratch() const { return lab.dir() + "/etc-overlay"; }
  // Runs the step `runs` times, then says what the drop-in directory holds.
  [[nodiscard]] std::expected<std::string, base::Error> Reconcile(int runs,
                                                                  bool read_only = false) const {
    const std::string scratch = Scratch();
    return lab.RunInRouter([&]() -> std::expected<std::string, base::Error> {
      // The overlay has to be in place before the adapter runs, since the script writes under
      // /etc.
      if (auto laid = OverlayEtc(scratch, read_only); !laid) return std::unexpected(laid.error());
      executil::ProcessRunner runner;
      supervise::HostProcessProbe probe(runner);
      base::StdoutLogSink sink;
      base::SystemClock clock;
      base::Logger logger(sink, clock);
      Adapter adapter(logger, runner, probe);
      for (int i = 0; i < runs; ++i) {
        auto done = adapter.ReconcileNetworkManager(
            base::Context::Background(),
            {.interface = "wan0", .role = "wan", .mode = "dhcp", .managed = false});
        if (!done) return std::unexpected(done.error());
      }
      // Read inside the child, because the overlay with the written files is visible only in its
      // mount namespace.
      return DropIns();
    });
  }

  testing::RouterLab& lab;
  testing::PathScripts scripts;
};

// Runs the hand-off twice on one state and compares the complete nmcli log, so an extra, missing
// or reordered call fails the test. The drop-in files must come out the same as after a single
// run.
TEST(NetworkManagerLab, HandsOffTheWANDeviceTwiceAlike) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = StartLab();
  ASSERT_TRUE(lab);
  NMRig rig(*lab);
  auto files = rig.Reconcile(2);
  ASSERT_TRUE(files) << files.error().Text();
  EXPECT_EQ(*files,
            "90-vantel-router-no-auto-default.conf 644\n[main]\nno-auto-default=*\n"
            "99-vantel-router-wan-wan0.conf 644\n[device-vantel-router-wan-wan0]\n"
            "match-device=interface-name:wan0\nmanaged=false\n");
  // The name as nmcli has to receive it: one argument, with its blanks and the dollar sign
  // unchanged.
  const std::string wired = "Wired $(touch " + lab->dir() + "/nm/pwned) 1";
  const std::string settings =
      "|connection.autoconnect|no|ipv4.method|disabled|ipv4.never-default|yes|"
      "ipv4.ignore-auto-dns|yes|ipv6.method|disabled";
  // The calls that both runs share. The connection on lan0 is listed by the stub too, yet no call
  // touches it.
  const std::vector<std::string> once = {
      "|-t|-f|NAME,DEVICE,TYPE|connection|show|--active",
      "|connection|down|" + wired,
      "|-t|-f|NAME,DEVICE,TYPE|connection|show",
      "|connection|modify|" + wired +
          "|connection.autoconnect|no|ipv4.never-default|yes|ipv4.ignore-auto-dns|yes",
      "|connection|show|vantel-router-wan-wan0",
  };
  // The first run adds the profile and the second modifies it, with the same settings; both then
  // reload and release the device. That makes 8 lines per run and 16 in all.
  std::vector<std::string> want = once;
  want.push_back("|connection|add|type|ethernet|ifname|wan0|con-name|vantel-router-wan-wan0" +
                 settings);
  want.insert(want.end(), {"|general|reload", "|device|set|wan0|managed|no"});
  want.insert(want.end(), once.begin(), once.end());
  want.push_back("|connection|modify|vantel-router-wan-wan0|connection.interface-name|wan0" +
                 settings);
  want.insert(want.end(), {"|general|reload", "|device|set|wan0|managed|no"});
  EXPECT_EQ(ReadLines(rig.Log()), want);
  // The file would exist if the connection name had been evaluated instead of passed on as text.
  EXPECT_FALSE(fs::exists(lab->dir() + "/nm/pwned"));
  // The overlay went with the child: the host's /etc is untouched.
  EXPECT_FALSE(fs::exists("/etc/NetworkManager/conf.d/99-vantel-router-wan-wan0.conf"));
}

TEST(NetworkManagerLab, NothingWithoutNetworkManagerAndAFailureWhenUnwritable) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = StartLab();
  ASSERT_TRUE(lab);
  {
    // The inner scope ends this rig before the next one installs its own stubs under the same
    // names.
    NMRig inactive(*lab, /*active=*/false);
    auto files = inactive.Reconcile(1);
    ASSERT_TRUE(files) << files.error().Text();
    EXPECT_EQ(*files, "no drop-in directory");
    // The stub creates its log on the first call, so a missing file means that nmcli was not run
    // at all.
    EXPECT_FALSE(fs::exists(inactive.Log()));
  }
  NMRig rig(*lab);
  auto failed = rig.Reconcile(1, /*read_only=*/true);
  ASSERT_FALSE(failed);
  // The hand-off is a script given to sh -c, and the error starts with that command line. Since
  // the script sets -e, a write that fails ends it instead of being passed over.
  EXPECT_TRUE(failed.error().Text().starts_with("sh -c set -eu")) << failed.error().Text();
  EXPECT_NE(failed.error().Text().find("Read-only file system"), std::string::npos)
      << failed.error().Text();
}

}  // namespace
}  // namespace corvane::linuxcmd
