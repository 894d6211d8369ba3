/*
 * Drives the manager against an in-memory host and a temporary directory, so that the exact
 * sequence of host commands, the files left behind and the error texts can be compared. A test
 * seeds files and running interfaces, scripts the commands that are to fail, calls the manager and
 * then reads the fake host's record of calls, peers, routes and running interfaces. Most
 * expectations are whole call lists: one more look or a changed order of steps in the manager
 * fails them even if the end state is the same. The last tests cover the matching of host messages
 * and the reading of peer status, which change nothing on the host.
 */
#include "vpn/wireguard/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/codec.h"
#include "config/config.h"
#include "host/executil/command_error.h"
#include "testing/fake_runner.h"
#include "testing/fake_wireguard_host.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::wireguard {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::FakeWireGuardHost;
using testing::WireGuardPeersOf;

// The private key written into the files, kept as one constant so that a test can search the log
// for it after an apply.
constexpr std::string_view kSecret = "yAup8SN+mJEFao15oed8vzBId+xv2aVTQvLJtJ7mBbs=";

// The path points outside the test's directory on purpose: a manager that used it instead of its
// own directory would leave the expected files missing. The id repeats the name because these
// tests tell interfaces apart by name alone.
InterfaceConfig Entry(const std::string& name, const std::string& text) {
  InterfaceConfig entry;
  entry.id = name;
  entry.name = name;
  entry.config_path = "/elsewhere/" + name + ".conf";  // never consulted
  entry.config = text;
  return entry;
}

// The set is marked as not enabled and names another directory, yet the tests expect its entries
// to be applied: the manager goes by the list of interfaces and not by these two fields.
ConfigSet Set(std::vector<InterfaceConfig> entries) {
  return ConfigSet{.enabled = false, .config_dir = "/elsewhere", .interfaces = std::move(entries)};
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about absence check it with the filesystem or Listing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Uses lstat, so a link would report its own mode and not its target's. The mask drops the file
// type and keeps the permission bits, for example 0100600 becomes 0600. If the path is missing the
// test is marked failed and the zeroed struct gives 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777U;
}

// Sorted because a directory is iterated in no set order. Every entry is listed, so a temporary
// file left beside the configs would show up in the comparison.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets a fresh directory, host, log and manager, so the scripted failures and recorded
// calls of one test cannot reach another.
class WireGuardManagerTest : public ::testing::Test {
 protected:
  // The directory is only named here; Existing or the manager creates it. The one second limit
  // matters to the cancellation test, where the rollback's context is expected to last twice as
  // long.
  WireGuardManagerTest()
      : dir_(tmp_.File("run/wireguard")),
        manager_({.config_dir = dir_, .command_timeout = seconds(1)}, host_, log_.logger()) {}

  [[nodiscard]] std::string Path(const std::string& name) const {
    return dir_ + "/" + name + ".conf";
  }
  // A file before the call, and its interface up when `up`.
  void Existing(const std::string& name, const std::string& text, bool up) {
    // Made with the default mode, so a later 0700 is the manager's doing. The tests' old texts,
    // such as "old wg0", have no [Interface] section, and the calls expected for them are a full
    // take-down and start, not a change in place.
    fs::create_directories(dir_);
    std::ofstream(Path(name)) << text;
    if (up) host_.up.insert(name);
  }

  // The order of these members matters: the directory is derived from the temporary one, and the
  // manager borrows the host and the log. Being declared last, the manager is built after them and
  // destroyed before them.
  testing::TempDir tmp_;
  std::string dir_;
  testing::RecordingLog log_;
  FakeWireGuardHost host_;
  Manager manager_;
};

// The name goes in as a comment line, so two interfaces never share a text and a file written
// under the wrong name is noticed.
std::string Text(const std::string& name) {
  return "[Interface]\nPrivateKey = " + std::string(kSecret) + "\n# " + name + "\n";
}

// Covers the ways an interface can stand before the call: file and device (wg2), device alone
// (wg3), file alone (wg0) and neither (wg1).
TEST_F(WireGuardManagerTest, DisablesThenAppliesTheSet) {
  Existing("wg2", "old wg2", /*up=*/true);
  Existing("wg0", "old wg0", /*up=*/false);  // its device is gone already
  host_.up.insert("wg3");                    // a device without a file
  auto applied = manager_.ApplyWireGuard(
      base::Context::Background(), Set({Entry("wg0", Text("wg0")), Entry("wg1", Text("wg1"))}),
      {"wg2", "wg3"});
  ASSERT_TRUE(applied) << applied.error().Text();
  // With a file present wg-quick takes the interface down; wg3 has none, so it is looked up and
  // its link deleted. The take-down of wg0 finds nothing running, which is accepted, and `wg show`
  // then confirms that no device is left before the start. The names to disable come first, then
  // the set in its order.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{
                             "wg-quick down wg2", "wg show wg3", "ip link wg3", "wg-quick down wg0",
                             "wg show wg0", "wg-quick up wg0", "wg show wg1", "wg-quick up wg1"}));
  EXPECT_EQ(host_.up, (std::set<std::string>{"wg0", "wg1"}));
  EXPECT_EQ(host_.started_with["wg1"], Text("wg1"));
  EXPECT_EQ(Listing(dir_), (std::vector<std::string>{"wg0.conf", "wg1.conf"}));
  EXPECT_EQ(ReadFile(Path("wg0")), Text("wg0"));
  EXPECT_EQ(ModeOf(Path("wg0")), 0600U);
  EXPECT_EQ(ModeOf(dir_), 0700U);

  const auto records = log_.Matching("running WireGuard command");
  // One log record per host command, in the same order, so index 5 is the sixth call, `wg-quick up
  // wg0`.
  ASSERT_EQ(records.size(), host_.calls.size());
  EXPECT_NE(records[5].find("level=DEBUG"), std::string::npos) << records[5];
  EXPECT_NE(records[5].find("command=wg-quick args=\"[up " + Path("wg0") + "]\""),
            std::string::npos)
      << records[5];
  // Looks through the whole log and not just the command records, since the key is in both files
  // written above.
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
  }
}

// The leading comment line belongs to the file only: the text expected at `wg addconf` starts at
// [Peer] and has no comments.
std::string Peer(const std::string& key, const std::string& allowed) {
  return "\n# peer " + key + "\n[Peer]\nPublicKey = " + key + "\nAllowedIPs = " + allowed + "\n";
}

// A router's file: its own settings (`extra` among them) and `peers`.
std::string Tunnel(const std::vector<std::string>& peers, std::string_view extra = "") {
  // The extra text lands inside [Interface], ahead of the first peer, so it counts as a setting of
  // the interface. It must end with a newline, as "MTU = 1380\n" does, or it would run into the
  // SaveConfig line.
  std::string out = "[Interface]\nPrivateKey = " + std::string(kSecret) +
                    "\nListenPort = 51820\nAddress = 10.99.0.1/24\n" + std::string(extra) +
                    "SaveConfig = false\n";
  for (const std::string& peer : peers) out += peer;
  return out;
}

const std::string kLaptop = Peer("A", "10.99.0.2/32");
const std::string kSite = Peer("B", "10.99.0.3/32, 10.50.0.0/16");

// An interface the host runs already is left up, its tunnels kept: no wg-quick runs for it.
TEST_F(WireGuardManagerTest, WhatRunsAlreadyIsLeftUp) {
  const ConfigSet set = Set({Entry("wg0", Text("wg0")), Entry("wg1", Tunnel({kLaptop}))});
  ASSERT_TRUE(manager_.ApplyWireGuard(base::Context::Background(), set, {}));
  EXPECT_EQ(manager_.ConfigSetWork(set, {}), Work::kNone);
  // A name that is in the set and also to be disabled means work, as its file and device exist;
  // wg9 below has neither, so disabling it costs nothing.
  EXPECT_EQ(manager_.ConfigSetWork(set, {"wg1"}), Work::kInterfaces);
  EXPECT_EQ(manager_.ConfigSetWork(set, {"wg9"}), Work::kNone);
  // ConfigSetWork runs `wg show` too, so its calls are dropped before those of the apply are
  // compared.
  host_.calls.clear();
  ASSERT_TRUE(manager_.ApplyWireGuard(base::Context::Background(), set, {}));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"wg show wg0", "wg show wg1"}));

  // What the next apply runs: peers alone in place, a default route beside them or an
  // interface setting on the interfaces; a device gone is brought up again.
  const struct {
    const char* name;
    std::string wg1;
    Work want;
  } changes[] = {
      {"a peer added", Tunnel({kLaptop, kSite}), Work::kPeers},
      {"a peer's default route", Tunnel({kLaptop, Peer("C", "0.0.0.0/0")}), Work::kInterfaces},
      {"the interface's MTU", Tunnel({kLaptop}, "MTU = 1380\n"), Work::kInterfaces},
  };
  // ConfigSetWork changes nothing, so each row is judged against the same running state and the
  // order of the rows is free.
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager_.ConfigSetWork(Set({Entry("wg0", Text("wg0")), Entry("wg1", c.wg1)}), {}),
              c.want);
  }
  // The device disappears while its file still holds the wanted text. A matching file alone must
  // therefore not count as running.
  host_.up.erase("wg0");
  EXPECT_EQ(manager_.ConfigSetWork(set, {}), Work::kInterfaces);
  host_.calls.clear();
  ASSERT_TRUE(manager_.ApplyWireGuard(base::Context::Background(), set, {}));
  // The first look finds wg0 gone, so it takes the full path: a take-down that has nothing to
  // stop, a check that no device remains, and the start. The untouched wg1 gets its single look.
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"wg show wg0", "wg-quick down wg0", "wg show wg0",
                                      "wg-quick up wg0", "wg show wg1"}));
  EXPECT_EQ(host_.up, (std::set<std::string>{"wg0", "wg1"}));
}

// Peers change on the running interface, which goes down and up only for its own settings.
TEST_F(WireGuardManagerTest, EachKindOfChangeRunsItsOwnSteps) {
  // The frame shared by the in-place changes: find the device, read its allowed IPs, change the
  // peers, read the allowed IPs again, then change routes. Both reads are expected even when no
  // peer command and no route change lies between or after them.
  auto with = [&](std::vector<std::string> peers, std::vector<std::string> routes = {}) {
    std::vector<std::string> all = {"wg show wg0", "wg allowed-ips wg0"};
    all.insert(all.end(), peers.begin(), peers.end());
    all.emplace_back("wg allowed-ips wg0");
    all.insert(all.end(), routes.begin(), routes.end());
    return all;
  };
  auto shown = [](const std::string& prefix) {
    return "ip -4 route show dev wg0 match " + prefix + " proto kernel";
  };
  // Asked only before an add, and only for a prefix the address does not cover, so that a route
  // already there is not added twice.
  auto there = [](const std::string& prefix) { return "ip -4 route show dev wg0 exact " + prefix; };
  const std::string laptop_moved =
      "\n# peer A laptop\n[Peer]\nPublicKey = A\nAllowedIPs = 10.99.0.2/32\nEndpoint = "
      "192.0.2.9:51820\n";
  // Each row goes from one file to another and lists the commands, the routes left on the host and
  // the text sent to `wg addconf`. The last row changes a peer as well as the MTU: the interface
  // setting decides, so nothing is sent by addconf and the new route comes from the start. The
  // deletion in the second row names proto boot, the protocol `ip route add` gives by default,
  // which leaves the kernel's own routes out of its reach.
  const struct {
    const char* name;
    std::string before;
    std::string after;
    std::vector<std::string> calls;
    std::set<std::string> routes;
    std::vector<std::string> added;  // addconf's input
  } cases[] = {
      {"a peer added: its prefix beyond the interface's address routed",
       Tunnel({kLaptop}),
       Tunnel({kLaptop, kSite}),
       with({"wg addconf wg0"}, {shown("10.99.0.3/32"), shown("10.50.0.0/16"),
                                 there("10.50.0.0/16"), "ip -4 route add 10.50.0.0/16 dev wg0"}),
       {"10.50.0.0/16 dev wg0"},
       {"[Peer]\nPublicKey = B\nAllowedIPs = 10.99.0.3/32, 10.50.0.0/16\n"}},
      {"a peer removed: its route goes",
       Tunnel({kLaptop, kSite}),
       Tunnel({kLaptop}),
       with({"wg set wg0"}, {shown("10.99.0.3/32"), shown("10.50.0.0/16"),
                             "ip -4 route del 10.50.0.0/16 dev wg0 proto boot"}),
       {},
       {}},
      {"a peer's endpoint: only that peer sent, no route changes",
       Tunnel({kLaptop, kSite}),
       Tunnel({laptop_moved, kSite}),
       with({"wg addconf wg0"}),
       {"10.50.0.0/16 dev wg0"},
       {"[Peer]\nPublicKey = A\nAllowedIPs = 10.99.0.2/32\nEndpoint = 192.0.2.9:51820\n"}},
      {"a peer's comment: nothing runs but the look",
       Tunnel({kLaptop}),
       Tunnel({"\n# peer A, the laptop\n[Peer]\nPublicKey = A\nAllowedIPs = 10.99.0.2/32\n"}),
       with({}),
       {},
       {}},
      {"an interface setting: down and up",
       Tunnel({kLaptop}),
       Tunnel({kLaptop, kSite}, "MTU = 1380\n"),
       {"wg-quick down wg0", "wg-quick up wg0"},
       {"10.50.0.0/16 dev wg0"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A host of its own per row, since the peers, routes and addconf texts would otherwise add up
    // from row to row.
    FakeWireGuardHost host;
    host.address_routes = {"10.99.0.2/32", "10.99.0.3/32"};
    // The row's name doubles as its directory, so names must be distinct and hold no slash; a
    // shared directory would bring in the file of an earlier row.
    Manager manager({.config_dir = tmp_.File(c.name)}, host, log_.logger());
    ASSERT_TRUE(
        manager.ApplyWireGuard(base::Context::Background(), Set({Entry("wg0", c.before)}), {}));
    // The first apply only sets the scene with a plain start; its commands are not part of the
    // row.
    host.calls.clear();
    auto applied =
        manager.ApplyWireGuard(base::Context::Background(), Set({Entry("wg0", c.after)}), {});
    ASSERT_TRUE(applied) << applied.error().Text();
    EXPECT_EQ(host.calls, c.calls);
    EXPECT_EQ(host.routes, c.routes);
    EXPECT_EQ(host.peers["wg0"], WireGuardPeersOf(c.after));
    EXPECT_EQ(host.added, c.added);
    EXPECT_EQ(ReadFile(tmp_.File(c.name) + "/wg0.conf"), c.after);
  }
}

// A peer change that fails part way puts the previous peers, routes and file back on the
// running interface; only when that fails too is the interface taken down and up.
TEST_F(WireGuardManagerTest, APeerChangeThatFailsIsUndoneInPlace) {
  // Peer C goes and peer B comes, so the undo has to work in both directions: remove what was
  // added and bring back what was removed.
  const std::string before = Tunnel({kLaptop, Peer("C", "10.60.0.0/16")});
  const std::string after = Tunnel({kLaptop, kSite});
  ASSERT_TRUE(
      manager_.ApplyWireGuard(base::Context::Background(), Set({Entry("wg0", before)}), {}));
  ASSERT_EQ(host_.routes, (std::set<std::string>{"10.60.0.0/16 dev wg0", "10.99.0.2/32 dev wg0"}));
  host_.calls.clear();
  // The route is the last kind of step, so by the time it fails the peers have changed already and
  // there is something to undo.
  host_.Script("ip -4 route add 10.50.0.0/16 dev wg0",
               {"RTNETLINK answers: Operation not permitted"});
  auto applied =
      manager_.ApplyWireGuard(base::Context::Background(), Set({Entry("wg0", after)}), {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            "update WireGuard routes of wg0: ip -4 route add 10.50.0.0/16 dev wg0 failed: exit "
            "status 1: RTNETLINK answers: Operation not permitted; WireGuard transaction rolled "
            "back");
  // No take-down at all, neither in the change nor in its undo: this is what keeps the laptop's
  // session.
  EXPECT_EQ(std::count(host_.calls.begin(), host_.calls.end(), "wg-quick down wg0"), 0);
  // B added and C taken away; then B taken away and C back.
  EXPECT_EQ(host_.removed,
            (std::vector<std::vector<std::string>>{{"set", "wg0", "peer", "C", "remove"},
                                                   {"set", "wg0", "peer", "B", "remove"}}));
  // The first text is the change and the second its undo. The laptop appears in neither, as it is
  // the same in both files.
  EXPECT_EQ(host_.added, (std::vector<std::string>{
                             "[Peer]\nPublicKey = B\nAllowedIPs = 10.99.0.3/32, 10.50.0.0/16\n",
                             "[Peer]\nPublicKey = C\nAllowedIPs = 10.60.0.0/16\n"}));
  EXPECT_EQ(ReadFile(Path("wg0")), before);
  EXPECT_EQ(host_.peers["wg0"], WireGuardPeersOf(before));
  EXPECT_EQ(host_.routes, (std::set<std::string>{"10.60.0.0/16 dev wg0", "10.99.0.2/32 dev wg0"}));

  // Two answers, one per call: the addconf of the change goes through and the one of the undo
  // fails, which forces the fallback to a full restart.
  host_.Script("wg addconf wg0", {"", "Unable to modify interface: Resource busy"});
  host_.Script("ip -4 route add 10.50.0.0/16 dev wg0",
               {"RTNETLINK answers: Operation not permitted"});
  host_.calls.clear();
  applied = manager_.ApplyWireGuard(base::Context::Background(), Set({Entry("wg0", after)}), {});
  ASSERT_FALSE(applied);
  // The fallback succeeded, so the apply reports a completed rollback even though the undo in
  // place did not work.
  EXPECT_TRUE(applied.error().Text().ends_with("; WireGuard transaction rolled back"))
      << applied.error().Text();
  EXPECT_EQ(host_.calls.back(), "wg-quick up wg0");
  EXPECT_EQ(host_.started_with["wg0"], before);
  EXPECT_EQ(ReadFile(Path("wg0")), before);
  EXPECT_EQ(host_.up, std::set<std::string>{"wg0"});
}

TEST_F(WireGuardManagerTest, NothingToDoOnlyMakesTheDirectoryPrivate) {
  // The first call has to create the directory, the second to tighten one that exists with 0755.
  // Both happen for an empty set too, and without a host command.
  auto made = manager_.ApplyWireGuard(base::Context::Background(), Set({}), {});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(ModeOf(dir_), 0700U);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  auto tightened = manager_.ApplyWireGuard(base::Context::Background(), Set({}), {});
  ASSERT_TRUE(tightened) << tightened.error().Text();
  EXPECT_EQ(ModeOf(dir_), 0700U);
  EXPECT_TRUE(host_.calls.empty());
}

// What cannot be captured ends the call before any change, so nothing is rolled back.
TEST_F(WireGuardManagerTest, RefusesBeforeAnyChange) {
  // A running interface to disable, named ahead of the bad entry in most rows. If names were
  // checked one by one while working, it would be down before the error came up.
  Existing("wg2", "old wg2", /*up=*/true);
  fs::create_directories(tmp_.File("elsewhere"));
  // The link's target is never created. The manager has to look at the link itself, since
  // following it would make the file seem absent and let the apply go on.
  fs::create_symlink(tmp_.File("elsewhere/target"), Path("wg1"));
  fs::create_directory(Path("wg4"));
  // The bad name or file comes after a usable one where the row has both, and may sit in either
  // list. "wireguard-tunnel" has 16 characters, one more than the limit.
  const struct {
    const char* name;
    std::vector<std::string> disable;
    std::vector<std::string> set;
    const char* want;
  } cases[] = {
      {"empty name after a valid one",
       {"wg2", ""},
       {"wg0"},
       "WireGuard interface name is required"},
      {"name of blanks",
       {"wg2", "  "},
       {},
       "WireGuard interface name must not contain leading or trailing whitespace"},
      {"symlinked file",
       {"wg2"},
       {"wg0", "wg1"},
       "existing WireGuard config for wg1 must not be a symlink"},
      {"directory for a file",
       {"wg2"},
       {"wg4"},
       "existing WireGuard config for wg4 is not a regular file"},
      {"name too long",
       {},
       {"wg0", "wireguard-tunnel"},
       "WireGuard interface name must be 15 characters or fewer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InterfaceConfig> entries;
    for (const std::string& name : c.set) entries.push_back(Entry(name, Text(name)));
    auto applied =
        manager_.ApplyWireGuard(base::Context::Background(), Set(std::move(entries)), c.disable);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), c.want);
    // The streamed front() is evaluated only when the check fails, that is when there is a call to
    // show, so an empty list is not read.
    EXPECT_TRUE(host_.calls.empty()) << host_.calls.front();
    EXPECT_EQ(ReadFile(Path("wg2")), "old wg2");
    EXPECT_TRUE(fs::is_symlink(Path("wg1")));
    EXPECT_FALSE(fs::exists(Path("wg0")));
  }
}

// The runner has no results queued, and none may be needed: the system and the directory are
// checked before the first command, even with a name to disable.
TEST_F(WireGuardManagerTest, RefusesAnotherSystemAndABadDirectory) {
  testing::FakeRunner runner;
  const std::string link = tmp_.File("link");
  fs::create_directories(tmp_.File("real"));
  fs::create_symlink(tmp_.File("real"), link);
  std::ofstream(tmp_.File("file")) << "x";
  const struct {
    const char* name;
    ManagerSettings settings;
    std::string want;
  } cases[] = {
      {"not linux",
       {.config_dir = dir_, .os_name = "darwin"},
       "wireguard apply is not supported on darwin"},
      {"directory is a link",
       {.config_dir = link},
       "create WireGuard config directory: WireGuard config directory \"" + link +
           "\" must not be a symlink"},
      {"directory is a file",
       {.config_dir = tmp_.File("file")},
       "create WireGuard config directory: WireGuard config path \"" + tmp_.File("file") +
           "\" is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager manager(c.settings, runner, log_.logger());
    auto applied =
        manager.ApplyWireGuard(base::Context::Background(), Set({Entry("wg0", "x")}), {"wg1"});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Text(), c.want);
  }
  EXPECT_TRUE(runner.Calls().empty());
}

TEST_F(WireGuardManagerTest, FailedStartRestoresEveryTouchedInterfaceLastFirst) {
  Existing("wg0", "old wg0", /*up=*/true);
  // One scripted failure answers one call, so only the first start of wg1 fails.
  host_.Script("wg-quick up wg1", {"RTNETLINK answers: Operation not permitted"});
  auto applied = manager_.ApplyWireGuard(
      base::Context::Background(), Set({Entry("wg0", Text("wg0")), Entry("wg1", Text("wg1"))}), {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            "start WireGuard interface wg1: wg-quick up " + Path("wg1") +
                " failed: exit status 1: RTNETLINK answers: Operation not permitted; WireGuard "
                "transaction rolled back");
  EXPECT_EQ(base::CodeOf(applied.error()), 1) << "the command error stays wrapped";
  // The old wg0 stops at the first attempt and needs no device check; wg1 had no file, so it is
  // looked up first. In the restore wg1 goes back to having no file and is not started again,
  // while wg0 gets its old text and runs.
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"wg-quick down wg0", "wg-quick up wg0",
                                                   "wg show wg1", "wg-quick up wg1",
                                                   // wg1: its new file taken down, then removed
                                                   "wg-quick down wg1", "wg show wg1",
                                                   // wg0: down, its old file back and up
                                                   "wg-quick down wg0", "wg-quick up wg0"}));
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{"wg0.conf"});
  EXPECT_EQ(ReadFile(Path("wg0")), "old wg0");
  EXPECT_EQ(host_.started_with["wg0"], "old wg0");
  EXPECT_EQ(host_.up, std::set<std::string>{"wg0"});
}

// The disable step deletes the file before the set is worked on. Were the state captured again at
// that point, the restore would find no previous file and leave wg0 down. The restore also handles
// the name once, not once per list.
TEST_F(WireGuardManagerTest, NameDisabledAndInTheSetKeepsItsStateFromBeforeTheCall) {
  Existing("wg0", "old wg0", /*up=*/true);
  host_.Script("wg-quick up wg0", {"boom"});
  auto applied = manager_.ApplyWireGuard(base::Context::Background(),
                                         Set({Entry("wg0", Text("wg0"))}), {"wg0"});
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().Text().ends_with("boom; WireGuard transaction rolled back"))
      << applied.error().Text();
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"wg-quick down wg0", "wg show wg0", "wg-quick up wg0",
                                      "wg-quick down wg0", "wg show wg0", "wg-quick up wg0"}));
  EXPECT_EQ(ReadFile(Path("wg0")), "old wg0");
  EXPECT_EQ(host_.up, std::set<std::string>{"wg0"});
}

TEST_F(WireGuardManagerTest, CancelledApplyIsStillRolledBackOnItsOwnContext) {
  Existing("wg0", "old wg0", /*up=*/true);
  const base::Context ctx = base::Context::Background().WithCancel();
  // Cancelled before the call, so the very first host command fails and nothing has been changed
  // yet. The interface still counts as touched and is taken down and started on its old file.
  ctx.Cancel();
  const auto before = base::Context::Clock::now();
  auto applied = manager_.ApplyWireGuard(ctx, Set({Entry("wg0", Text("wg0"))}), {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(), "stop WireGuard interface wg0: wg-quick down " + Path("wg0") +
                                        " failed: context canceled; WireGuard transaction "
                                        "rolled back");
  EXPECT_TRUE(base::Is(applied.error(), base::kCanceled));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"wg-quick down wg0", "wg-quick down wg0",
                                                   "wg-quick up wg0"}));
  // Starts at 1 because call 0 ran on the cancelled context. The rest belong to the rollback,
  // whose deadline is two seconds from its start: later than one second after the test began, and
  // at most two seconds from now.
  for (size_t i = 1; i < host_.deadlines.size(); ++i) {
    ASSERT_TRUE(host_.deadlines[i].has_value());
    EXPECT_GT(*host_.deadlines[i], before + seconds(1));
    EXPECT_LE(*host_.deadlines[i], base::Context::Clock::now() + seconds(2));
  }
  EXPECT_EQ(ReadFile(Path("wg0")), "old wg0");
  EXPECT_EQ(host_.up, std::set<std::string>{"wg0"});
}

// The rollback goes on past its own failures: wg1 cannot be stopped and wg0 cannot be started, and
// both are reported, the last touched first, one per line.
TEST_F(WireGuardManagerTest, FailedTakeDownDuringRestoreIsReported) {
  Existing("wg0", "old wg0", /*up=*/true);
  Existing("wg1", "old wg1", /*up=*/true);
  // Answers are used up in order. The first start of wg1 fails and triggers the rollback; the
  // second take-down of wg1 and the second start of wg0 are the rollback's own and fail there.
  host_.Script("wg-quick up wg1", {"boom"});
  host_.Script("wg-quick down wg1", {"", "Permission denied"});
  host_.Script("wg-quick up wg0", {"", "Address already in use"});
  auto applied = manager_.ApplyWireGuard(
      base::Context::Background(), Set({Entry("wg0", Text("wg0")), Entry("wg1", Text("wg1"))}), {});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            "start WireGuard interface wg1: wg-quick up " + Path("wg1") +
                " failed: exit status 1: boom; WireGuard transaction rollback failed: "
                "restore WireGuard interface wg1: stop current interface: stop WireGuard "
                "interface wg1: wg-quick down " +
                Path("wg1") +
                " failed: exit status 1: Permission denied\n"
                "restore WireGuard interface wg0: restore previous interface: wg-quick up " +
                Path("wg0") + " failed: exit status 1: Address already in use");
  // wg1's take-down failed, yet its device check, file and start went on.
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"wg-quick down wg0", "wg-quick up wg0", "wg-quick down wg1",
                                      "wg-quick up wg1", "wg-quick down wg1", "wg show wg1",
                                      "wg-quick up wg1", "wg-quick down wg0", "wg-quick up wg0"}));
  // Both old files are back although both restores reported an error. Only wg1 runs at the end,
  // because its last start worked and that of wg0 did not.
  EXPECT_EQ(ReadFile(Path("wg1")), "old wg1");
  EXPECT_EQ(ReadFile(Path("wg0")), "old wg0");
  EXPECT_EQ(host_.up, std::set<std::string>{"wg1"});
}

TEST(WireGuardHostMessages, RecogniseDownAndMissingInterfaces) {
  // The two questions overlap without being the same: "No such device" answers both, while the
  // lower-case form and "Protocol not supported" mean a missing device only. Matching is
  // case-sensitive, which the row in capitals pins down.
  const struct {
    const char* output;
    bool down_already;
    bool missing;
  } cases[] = {
      {"wg-quick: `wg0' is not a WireGuard interface", true, true},
      {"Cannot find device \"wg0\"", true, true},
      {"Device \"wg0\" does not exist.", true, true},
      {"RTNETLINK answers: No such device", true, true},
      {"Unable to access interface: No such device", true, true},
      {"Unable to access interface: no such device", false, true},
      {"Unable to access interface: No such interface", false, true},
      {"Unable to access interface: Protocol not supported", false, true},
      {"wg-quick: `wg0' already exists", false, false},
      {"RTNETLINK answers: Operation not permitted", false, false},
      {"CANNOT FIND DEVICE", false, false},
  };
  const std::vector<std::string> args = {"show", "wg0"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // The output is wrapped as a failed command's error is, so the phrases must be found inside a
    // longer message and not only at its start.
    const base::Error err =
        executil::CommandError("wg", args, base::Error("exit status 1"), c.output);
    EXPECT_EQ(IsWireGuardDownAlready(err), c.down_already);
    EXPECT_EQ(IsWireGuardDeviceMissing(err), c.missing);
  }
  // Without an error the take-down worked, so the interface is down; a lookup that worked has
  // found the device, so it is not missing.
  EXPECT_TRUE(IsWireGuardDownAlready(std::nullopt));
  EXPECT_FALSE(IsWireGuardDeviceMissing(std::nullopt));
}

// Holds the one peer that the dump in the test below reports, which is why a single record comes
// out both configured and observed.
constexpr std::string_view kPeerConfig = R"({"vpn": {"wireguard": {"interfaces": [
  {"id": "road", "enabled": true, "name": "wg0", "private_key": "k", "peers": [
    {"id": "laptop", "enabled": true, "public_key": "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}]}]}}})";

TEST(WireGuardStatus, ReadsTheDumpThroughTheRunner) {
  auto cfg = config::DecodeStrict(kPeerConfig);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  testing::RecordingLog log;
  testing::FakeRunner runner;
  // Reading status needs no directory, so a path that does not exist is good enough. The time
  // limit is left at its default and checked below as 45 seconds.
  Manager manager({.config_dir = "/nonexistent"}, runner, log.logger());
  // The line of five fields describes the interface, its private key second; the line of nine
  // describes a peer, with bytes received and sent in the seventh and eighth. That makes 5
  // received and 6 sent.
  runner.QueueResult(executil::Output{.output = "wg0\tcHJpdmF0ZQ==\tcHVibGlj\t51820\toff\n"
                                                "wg0\tAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="
                                                "\t(none)\t(none)\t(none)\t0\t5\t6\toff\n"});
  auto listed = manager.ListWireGuardStatus(base::Context::Background(), *cfg);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].observed && (*listed)[0].configured);
  EXPECT_EQ((*listed)[0].transfer_tx_bytes, 6);
  const std::vector<executil::Command> calls = runner.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const executil::Command& cmd = calls[0];
  EXPECT_EQ(cmd.name, "wg");
  EXPECT_EQ(cmd.args, (std::vector<std::string>{"show", "all", "dump"}));
  EXPECT_EQ(cmd.timeout, std::chrono::seconds(45));
  EXPECT_FALSE(cmd.output_in_error) << "the dump holds private keys";
  EXPECT_TRUE(cmd.fail_at_output_limit) << "a cut dump would be read as a shorter one";
  // Logging the command must not bring its output along: the private key field of the dump is
  // searched for in every line.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("cHJpdmF0ZQ=="), std::string::npos) << line;
  }

  const base::Error failure("wg show all dump failed: exit status 1");
  runner.QueueResult(std::unexpected(failure));
  auto failed = manager.ListWireGuardStatus(base::Context::Background(), *cfg);
  ASSERT_FALSE(failed);
  // Compares by identity and not by text: callers can still recognise the runner's error in what
  // the manager returns.
  EXPECT_TRUE(base::Is(failed.error(), failure));

  // On another system the configured peer is still listed, as idle, and the count of runner calls
  // stays at the two made above.
  Manager elsewhere({.os_name = "darwin"}, runner, log.logger());
  auto configured = elsewhere.ListWireGuardStatus(base::Context::Background(), *cfg);
  ASSERT_TRUE(configured) << configured.error().Text();
  ASSERT_EQ(configured->size(), 1u);
  EXPECT_EQ((*configured)[0].state, "idle");
  EXPECT_EQ(runner.Calls().size(), 2u) << "no command elsewhere";
}

}  // namespace
}  // namespace corvane::wireguard
