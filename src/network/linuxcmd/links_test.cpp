// The link, bridge, bond, VRF and VLAN operations through the command seam, with a small
// sysfs tree standing in for the kernel's aliases and bond state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/links.h"
#include "testing/fake_linux_command.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::linuxcmd {
namespace {

using Lines = std::vector<std::string>;
using Call = std::function<base::Status(Adapter&, const base::Context&)>;

// Joins an Adapter to fakes and a temporary sysfs tree. Members are built in the order they are
// declared, so `sysfs` must come before `settings`, which takes its path, and `adapter` after
// everything it is given.
struct LinksRig {
  // A device that `ip link show` finds, with its sysfs files ("ifalias", "bonding/mode").
  void Device(const std::string& name,
              const std::vector<std::pair<std::string, std::string>>& files) {
    // The bonding directory is made for every device, bond or not, so a test can name files such
    // as "bonding/mode" without further setup.
    std::filesystem::create_directories(sysfs.File(name + "/bonding"));
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the adapter reads it.
    for (const auto& [file, text] : files) std::ofstream(sysfs.File(name + "/" + file)) << text;
  }
  // The message uses the wording that LinkExists takes for absence; with other text the probe
  // would return an error instead of false.
  void Absent(const std::string& name) {
    command.Fail("ip link show dev " + name, "Device \"" + name + "\" does not exist.");
  }
  // The commands after the probes, which every test sees alike.
  [[nodiscard]] Lines Changes() const {
    // Leaves out the two link probes. Listings such as `bridge vlan show` stay in, so the VLAN
    // tests filter once more.
    Lines out;
    for (const std::string& line : command.Lines()) {
      if (!line.starts_with("ip link show") && !line.starts_with("ip -d -o link show")) {
        out.push_back(line);
      }
    }
    return out;
  }
  testing::TempDir sysfs;
  AdapterSettings settings{.sys_class_net_dir = sysfs.path()};
  testing::RecordingLog log;
  testing::FakeRunner runner;
  testing::FakeProcessProbe probe;
  testing::FakeLinuxCommand command;
  Adapter adapter{log.logger(), runner, probe, settings, command.Func()};
  base::Context ctx = base::Context::Background();
};

// STP and VLAN filtering keep their defaults, which the expected commands show as 0, until a test
// sets them.
BridgeOptions Bridge(std::vector<std::string> members) {
  BridgeOptions options;
  options.interface = "br0";
  options.members = std::move(members);
  return options;
}

// The defaults, an empty mode and a zero interval, are the values EnsureBond turns into
// "active-backup" and 100.
BondOptions Bond(std::string name, std::vector<std::string> members, std::string mode = "",
                 int64_t mii_monitor_ms = 0) {
  return {std::move(name), std::move(members), std::move(mode), mii_monitor_ms};
}

// The values are filled in by position, so this depends on the field order of BridgeVLANOptions:
// id, tagged, untagged, pvid.
BridgeVLANOptions VLAN(int64_t id, std::vector<std::string> tagged = {},
                       std::vector<std::string> untagged = {}, std::vector<std::string> pvid = {}) {
  return {id, std::move(tagged), std::move(untagged), std::move(pvid)};
}

// Each case runs against an existing br0 that the operation may not touch. It expects the exact
// refusal and no command that changes anything.
TEST(AdapterLinks, RefuseWhatIsNotTheirs) {
  struct Case {
    const char* name;
    std::string alias;  // of the existing device; "-" for no alias file
    Call call;
    std::string want;
  };
  const Case cases[] = {
      {"bridge without alias", "-",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureBridge(ctx, Bridge({"lan1"})); },
       "refusing to manage existing unowned bridge interface \"br0\""},
      {"bridge marked as a bond", "vantel-router:bond",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureBridge(ctx, Bridge({"lan1"})); },
       "refusing to manage existing unowned bridge interface \"br0\""},
      {"bond marked as a bridge", "vantel-router:bridge",
       [](Adapter& a, const base::Context& ctx) {
         // The mark is one of ours but of the wrong kind, so this fails if EnsureBond asks no more
         // than whether the device is owned.
         return a.EnsureBond(ctx, Bond("br0", {"lan1"}));
       },
       "refusing to manage existing unowned bond interface \"br0\""},
      {"vrf marked as a vlan", "vantel-router:vlan:lan0:20",
       [](Adapter& a, const base::Context& ctx) {
         return a.EnsureVRF(ctx, {.interface = "br0", .table = 100});
       },
       "refusing to manage existing unowned VRF interface \"br0\""},
      {"vrf of another table", "vantel-router:vrf:100",
       [](Adapter& a, const base::Context& ctx) {
         // The prefix fits and the table does not, which leads to the second refusal in EnsureVRF,
         // the one that names both marks.
         return a.EnsureVRF(ctx, {.interface = "br0", .table = 200});
       },
       "refusing to change existing managed VRF interface \"br0\" from alias "
       "\"vantel-router:vrf:100\" to \"vantel-router:vrf:200\""},
      {"delete of a physical port", "-",
       [](Adapter& a, const base::Context& ctx) { return a.DeleteInterface(ctx, "br0"); },
       "refusing to delete existing unowned interface \"br0\""},
      {"delete of another alias", "uplink to the office",
       [](Adapter& a, const base::Context& ctx) { return a.DeleteInterface(ctx, "br0"); },
       "refusing to delete existing unowned interface \"br0\""},
      {"vlan of the right shape unmarked", "-",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureVLAN(ctx, "lan0", "br0", 20); },
       "refusing to manage existing unowned interface \"br0\" as VLAN 20 on \"lan0\""},
      {"vlan name taken by another device", "-",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureVLAN(ctx, "lan0", "br0", 30); },
       "refusing to replace existing unowned interface \"br0\" while ensuring VLAN 30 on \"lan0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinksRig rig;
    // "-" leaves the alias file out altogether, which InterfaceOwned reads as unowned. Other
    // aliases get a newline at the end that the adapter must trim.
    if (c.alias == "-") {
      rig.Device("br0", {});
    } else {
      rig.Device("br0", {{"ifalias", c.alias + "\n"}});
    }
    // This line describes VLAN 20 on lan0. EnsureVLAN with id 20 therefore finds the right shape
    // and with id 30 the wrong one, which separates the last two cases.
    rig.command.On(
        "ip -d -o link show dev br0",
        "7: br0@lan0: <BROADCAST> mtu 1500\\    vlan protocol 802.1Q id 20 <REORDER_HDR>");
    auto done = c.call(rig.adapter, rig.ctx);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(), c.want);
    EXPECT_EQ(rig.Changes(), Lines{});
  }
}

// Most values sit just outside a limit: 9 and 60001 for the bond interval, 0 for the VRF table,
// 4095 for the VLAN id and 575 for the MTU. A limit moved by one would let such a case through.
TEST(AdapterLinks, RefuseBadArgumentsBeforeAnyCommand) {
  struct Case {
    const char* name;
    Call call;
    std::string want;
  };
  const Case cases[] = {
      {"no bridge members",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureBridge(ctx, Bridge({})); },
       "bridge members are required"},
      {"bad bridge member",
       [](Adapter& a, const base::Context& ctx) {
         // The first member is valid and the second has 21 characters, so the check has to go
         // through the whole list before the bridge is touched.
         return a.EnsureBridge(ctx, Bridge({"lan1", "a-very-long-port-name"}));
       },
       "bridge member must be 15 characters or fewer"},
      {"no bond members",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureBond(ctx, Bond("bond0", {})); },
       "bond members are required"},
      {"bond interval too short",
       [](Adapter& a, const base::Context& ctx) {
         return a.EnsureBond(ctx, Bond("bond0", {"a"}, "", 9));
       },
       "bond miimon_ms must be between 10 and 60000"},
      {"bond interval too long",
       [](Adapter& a, const base::Context& ctx) {
         return a.EnsureBond(ctx, Bond("bond0", {"a"}, "", 60001));
       },
       "bond miimon_ms must be between 10 and 60000"},
      {"vrf table zero",
       [](Adapter& a, const base::Context& ctx) {
         return a.EnsureVRF(ctx, {"vrf1", 0});
       },
       "vrf table must be between 1 and 2147483647"},
      {"vlan id 4095",
       [](Adapter& a, const base::Context& ctx) {
         // The names are valid here, so the id is the one thing left to refuse.
         return a.EnsureVLAN(ctx, "lan0", "lan0.9", 4095);
       },
       "vlan id must be between 1 and 4094"},
      {"bad parent",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureVLAN(ctx, "", "lan0.9", 9); },
       "parent interface is required"},
      {"bad vrf name",
       [](Adapter& a, const base::Context& ctx) { return a.SetInterfaceVRF(ctx, "lan0", "a b"); },
       "vrf interface may contain only ASCII letters, digits, '-', '_' and '.'"},
      {"mtu below 576",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureMTU(ctx, "lan0", 575); },
       "mtu must be between 576 and 9000"},
      {"address without prefix",
       [](Adapter& a, const base::Context& ctx) {
         return a.EnsureAddress(ctx, "lan0", "10.0.0.1");
       },
       "address must be a valid CIDR prefix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinksRig rig;
    auto done = c.call(rig.adapter, rig.ctx);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().Text(), c.want);
    // Looks at all recorded lines and not at Changes(), because not even a probe may run on bad
    // arguments.
    EXPECT_EQ(rig.command.Lines(), Lines{});
  }
}

// Each device is absent at first. The mark must follow the creation directly, before settings or
// members, so that a failure further on leaves a device that is known as ours.
TEST(AdapterLinks, CreateAndMarkNewDevices) {
  struct Case {
    const char* name;
    std::string device;
    Call call;
    Lines want;
  };
  const Case cases[] = {
      {"bridge with stp",
       "br0",
       [](Adapter& a, const base::Context& ctx) {
         // STP is on and filtering keeps its default, yet both settings are sent: the adapter
         // states an "off" explicitly.
         BridgeOptions options = Bridge({"lan1", "lan2"});
         options.stp = true;
         return a.EnsureBridge(ctx, options);
       },
       {"ip link add name br0 type bridge", "ip link set dev br0 alias vantel-router:bridge",
        "ip link set dev br0 type bridge stp_state 1",
        "ip link set dev br0 type bridge vlan_filtering 0", "ip link set dev lan1 up",
        "ip link set dev lan1 master br0", "ip link set dev lan2 up",
        "ip link set dev lan2 master br0"}},
      {"bond with defaults",
       "bond0",
       [](Adapter& a, const base::Context& ctx) {
         // The mode " " is trimmed to nothing and becomes active-backup, and the interval 0
         // becomes 100. The options appear twice in the expected lines because a new bond also
         // passes through the step that sets them.
         return a.EnsureBond(ctx, Bond("bond0", {"eth1"}, " "));
       },
       {"ip link add bond0 type bond mode active-backup miimon 100",
        "ip link set dev bond0 alias vantel-router:bond",
        "ip link set dev bond0 type bond mode active-backup miimon 100",
        "ip link set dev eth1 down", "ip link set dev eth1 master bond0",
        "ip link set dev eth1 up"}},
      {"vrf",
       "vrf1",
       [](Adapter& a, const base::Context& ctx) {
         // The table number turns up twice, as an argument of the creation and at the end of the
         // mark.
         return a.EnsureVRF(ctx, {.interface = "vrf1", .table = 1001});
       },
       {"ip link add vrf1 type vrf table 1001", "ip link set dev vrf1 alias vantel-router:vrf:1001",
        "ip link set dev vrf1 up",
        "sh -c printf 0 > /proc/sys/net/ipv4/conf/$1/rp_filter vantel-rpf vrf1"}},
      {"vlan",
       "lan0.20",
       [](Adapter& a, const base::Context& ctx) {
         return a.EnsureVLAN(ctx, "lan0", "lan0.20", 20);
       },
       {"ip link add link lan0 name lan0.20 type vlan id 20",
        "ip link set dev lan0.20 alias vantel-router:vlan:lan0:20"}},
      {"delete of an absent device",
       "gone0",
       [](Adapter& a, const base::Context& ctx) { return a.DeleteInterface(ctx, "gone0"); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinksRig rig;
    // Makes the existence probe answer "does not exist". For the Ensure cases that leads to
    // creation, for the deletion it means there is nothing to do.
    rig.Absent(c.device);
    auto done = c.call(rig.adapter, rig.ctx);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(rig.Changes(), c.want);
  }
}

// Goes through each of the four operations that use CreateMarked and expects the new device to be
// taken away again when the alias cannot be set.
TEST(AdapterLinks, DeleteADeviceWhoseMarkFails) {
  for (const std::string device : {"br0", "bond0", "vrf1", "lan0.20"}) {
    SCOPED_TRACE(device);
    LinksRig rig;
    rig.Absent(device);
    // The text stops before the mark itself, so one rule serves all four devices although their
    // marks differ.
    rig.command.Fail("ip link set dev " + device + " alias",
                     "RTNETLINK answers: Operation not permitted");
    // Starts out as a success, so a device name that matched none of the branches below would fail
    // the assertion after them.
    base::Status done;
    if (device == "br0") done = rig.adapter.EnsureBridge(rig.ctx, Bridge({"lan1"}));
    if (device == "bond0") done = rig.adapter.EnsureBond(rig.ctx, Bond("bond0", {"a"}));
    if (device == "vrf1") done = rig.adapter.EnsureVRF(rig.ctx, {.interface = "vrf1", .table = 5});
    if (device == "lan0.20") done = rig.adapter.EnsureVLAN(rig.ctx, "lan0", "lan0.20", 20);
    ASSERT_FALSE(done);
    // The caller must see why the marking failed. The deletion succeeds here and must not hide
    // that.
    EXPECT_NE(done.error().Text().find("Operation not permitted"), std::string::npos);
    const Lines lines = rig.Changes();
    // Creation, marking and deletion, and nothing else: no settings or members follow a failed
    // mark.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "ip link delete dev " + device);
  }
}

// The devices exist and carry marks of ours, so nothing is created unless the shape is wrong.
// Settings and memberships are applied again.
TEST(AdapterLinks, ReuseOwnedDevices) {
  struct Case {
    const char* name;
    std::string alias;
    Call call;
    Lines want;
  };
  // The VLAN cases differ in two ways. With id 20 the shape fits, so an outdated mark is rewritten
  // and a current one needs no command. With id 30 the shape does not fit, so the owned device is
  // deleted, created and marked again.
  const Case cases[] = {
      {"bridge again, alias with blanks",
       "  vantel-router:bridge \n",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureBridge(ctx, Bridge({"lan1"})); },
       {"ip link set dev br0 type bridge stp_state 0",
        "ip link set dev br0 type bridge vlan_filtering 0", "ip link set dev lan1 up",
        "ip link set dev lan1 master br0"}},
      {"vlan of the right shape with an outdated mark",
       "vantel-router:vlan:old0:20",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureVLAN(ctx, "lan0", "br0", 20); },
       {"ip link set dev br0 alias vantel-router:vlan:lan0:20"}},
      {"vlan of the right shape and mark",
       "vantel-router:vlan:lan0:20",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureVLAN(ctx, "lan0", "br0", 20); },
       {}},
      {"owned vlan of another id replaced",
       "vantel-router:vlan:lan0:20",
       [](Adapter& a, const base::Context& ctx) { return a.EnsureVLAN(ctx, "lan0", "br0", 30); },
       {"ip link delete dev br0", "ip link add link lan0 name br0 type vlan id 30",
        "ip link set dev br0 alias vantel-router:vlan:lan0:30"}},
      {"vrf of the same table",
       "vantel-router:vrf:7",
       [](Adapter& a, const base::Context& ctx) {
         // The mark for table 7 matches exactly, so what remains is to bring the device up and
         // turn the filter off.
         return a.EnsureVRF(ctx, {.interface = "br0", .table = 7});
       },
       {"ip link set dev br0 up",
        "sh -c printf 0 > /proc/sys/net/ipv4/conf/$1/rp_filter vantel-rpf br0"}},
      {"delete of an owned device",
       "vantel-router:vrf:7",
       [](Adapter& a, const base::Context& ctx) { return a.DeleteInterface(ctx, "br0"); },
       {"ip link delete dev br0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinksRig rig;
    // The alias is written as it stands, so the first case can bring its own blanks and newline
    // around the mark.
    rig.Device("br0", {{"ifalias", c.alias}});
    // The same VLAN 20 on lan0 as in the refusal test. Here the alias is ours, and that alone
    // turns the refusals into a reuse or a replacement.
    rig.command.On(
        "ip -d -o link show dev br0",
        "7: br0@lan0: <BROADCAST> mtu 1500\\    vlan protocol 802.1Q id 20 <REORDER_HDR>");
    auto done = c.call(rig.adapter, rig.ctx);
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(rig.Changes(), c.want);
  }
}

// Only a VRF's port is released: the port of a bridge or bond, a device in nothing and a
// device that is gone are left alone.
TEST(AdapterLinks, ClearVRFReleasesOnlyAVRFsPort) {
  struct Case {
    const char* name;
    std::string details;  // of `ip -d -o link show dev lan0`; "-" when the device is gone
    Lines want;
  };
  // The first three lines all have a master, so the presence of "master" cannot decide; the word
  // for the kind of port does.
  const Case cases[] = {
      {"port of a VRF",
       "5: lan0: <BROADCAST,UP> mtu 1500 master vrf-red state UP\\    link/ether "
       "02:00:00:00:00:01 \\    vrf_slave table 10 addrgenmode eui64",
       {"ip link set dev lan0 nomaster"}},
      {"port of a bridge",
       "5: lan0: <BROADCAST,UP> mtu 1500 master br0 state UP\\    link/ether "
       "02:00:00:00:00:01 \\    bridge_slave state forwarding priority 32",
       {}},
      {"port of a bond",
       "5: lan0: <BROADCAST,SLAVE,UP> mtu 1500 master bond0 state UP\\    bond_slave state "
       "ACTIVE",
       {}},
      {"in nothing", "5: lan0: <BROADCAST,UP> mtu 1500 state UP\\    link/ether", {}},
      {"gone", "-", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinksRig rig;
    // A device that is gone must give success without a command, just like one that is in no VRF.
    if (c.details == "-") {
      rig.command.Fail("ip -d -o link show dev lan0", "Device \"lan0\" does not exist.");
    } else {
      rig.command.On("ip -d -o link show dev lan0", c.details);
    }
    auto done = rig.adapter.ClearInterfaceVRF(rig.ctx, "lan0");
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(rig.Changes(), c.want);
  }

  // This failure does not say that the device is missing, so its state is unknown. The error must
  // come back, and no "nomaster" may be sent on a guess.
  LinksRig unreadable;
  unreadable.command.Fail("ip -d -o link show dev lan0",
                          "RTNETLINK answers: Operation not permitted");
  auto done = unreadable.adapter.ClearInterfaceVRF(unreadable.ctx, "lan0");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().Text().find("Operation not permitted"), std::string::npos);
  EXPECT_TRUE(unreadable.Changes().empty());
}

// In the first case the settings match: eth9 leaves, eth1 is merely brought up and eth2 joins. In
// the second the file says 200 while 100 is wanted, so both slaves leave before the options are
// set. There eth1 stays down after its release, because it joins again, and eth9 comes up.
TEST(AdapterLinks, BondReleasesAndRefillsInOrder) {
  struct Case {
    const char* name;
    std::string mode_file;
    std::string miimon_file;
    Lines want;
  };
  // Slaves eth1 (wanted) and eth9 (not), members eth1 and eth2.
  const Case cases[] = {
      {"matching settings keep the wanted slaves",
       "802.3ad 4\n",
       "100\n",
       {"ip link set dev eth9 down", "ip link set dev eth9 nomaster", "ip link set dev eth9 up",
        "ip link set dev eth1 up", "ip link set dev eth2 down", "ip link set dev eth2 master bond0",
        "ip link set dev eth2 up"}},
      {"another interval releases every slave first",
       "802.3ad 4\n",
       "200\n",
       {"ip link set dev eth1 down", "ip link set dev eth1 nomaster", "ip link set dev eth9 down",
        "ip link set dev eth9 nomaster", "ip link set dev eth9 up",
        "ip link set dev bond0 type bond mode 802.3ad miimon 100", "ip link set dev eth1 down",
        "ip link set dev eth1 master bond0", "ip link set dev eth1 up", "ip link set dev eth2 down",
        "ip link set dev eth2 master bond0", "ip link set dev eth2 up"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinksRig rig;
    // The files have the form the adapter reads: slave names parted by blanks, the mode as name
    // and number, and newlines at the end.
    rig.Device("bond0", {{"ifalias", "vantel-router:bond"},
                         {"bonding/slaves", "eth1 eth9\n"},
                         {"bonding/mode", c.mode_file},
                         {"bonding/miimon", c.miimon_file}});
    // The blanks around the mode must be trimmed or the comparison with the mode file would fail.
    // The interval is left out and so becomes 100.
    auto done = rig.adapter.EnsureBond(rig.ctx, Bond("bond0", {"eth1", "eth2"}, " 802.3ad "));
    ASSERT_TRUE(done) << done.error().Text();
    // The whole sequence is compared, since the order matters: release before the options, and
    // down before joining.
    EXPECT_EQ(rig.Changes(), c.want);
  }
}

// A bond whose state cannot be read must stay untouched, and the message must say which bond and
// which value failed.
TEST(AdapterLinks, BondStateErrorsNameTheBond) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;
  };
  // An empty slaves file is valid and means no slaves, so the last two cases get past it to the
  // mode and the interval. The first case has no such file at all, which is an error.
  const Case cases[] = {
      {"no slaves file",
       {{"bonding/mode", "balance-rr 0"}, {"bonding/miimon", "100"}},
       "read bond slaves for bond0: "},
      {"empty mode",
       {{"bonding/slaves", ""}, {"bonding/mode", " \n"}, {"bonding/miimon", "100"}},
       "read bond mode for bond0: empty mode"},
      {"bad miimon",
       {{"bonding/slaves", ""}, {"bonding/mode", "balance-rr 0"}, {"bonding/miimon", "x"}},
       "parse bond miimon for bond0: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinksRig rig;
    auto files = c.files;
    // The mark gets EnsureBond past the ownership check, so the failure comes from the bond files.
    files.emplace_back("ifalias", "vantel-router:bond");
    rig.Device("bond0", files);
    auto done = rig.adapter.EnsureBond(rig.ctx, Bond("bond0", {"eth1"}));
    ASSERT_FALSE(done);
    // The beginning is compared because the text of the underlying error may follow it.
    EXPECT_TRUE(done.error().Text().starts_with(c.want)) << done.error().Text();
    EXPECT_EQ(rig.Changes(), Lines{});
  }
}

// Follows a whole EnsureBridge call with filtering on, from two different listing formats to the
// final memberships, and includes two command failures that must count as success.
TEST(AdapterLinks, BridgeVLANMembershipsBecomeTheWantedOnes) {
  LinksRig rig;
  rig.Device("br0", {{"ifalias", "vantel-router:bridge"}});
  // lan1 answers in JSON with a range, lan2 only in text.
  rig.command.On(
      "bridge -j vlan show dev lan1",
      R"([{"ifname":"lan1","vlans":[{"vlan":1,"flags":["PVID"]},{"vlan":10,"vlanEnd":11}]}])");
  // A `bridge` that does not know "-j" makes the adapter ask again for the text listing of this
  // port.
  rig.command.Fail("bridge -j vlan show dev lan2", "Option \"-j\" is unknown");
  // The second line of the listing starts with a tab and no port name, and its id 30 must still
  // count for lan2. The words after an id, such as "PVID", are no ids.
  rig.command.On("bridge vlan show dev lan2",
                 "port\tvlan-id\nlan2\t 1 PVID Egress Untagged\n\t 30\n");
  // Deleting an entry that is already gone must not stop the work.
  rig.command.Fail("bridge vlan del dev lan2 vid 30",
                   "RTNETLINK answers: No such file or directory");
  // Adding an entry that is already there must not stop it either.
  rig.command.Fail("bridge vlan add dev lan1 vid 10", "RTNETLINK answers: File exists");
  BridgeOptions options = Bridge({"lan1", "lan2"});
  options.vlan_filtering = true;
  // In VLAN 10 lan2 is both untagged and pvid, which makes one membership. In VLAN 20 it stands in
  // all three lists, so the tagged pass has the last word.
  options.vlans = {VLAN(10, {"lan1"}, {"lan2"}, {"lan2"}), VLAN(20, {"lan2"}, {"lan2"}, {"lan2"})};
  auto done = rig.adapter.EnsureBridge(rig.ctx, options);
  ASSERT_TRUE(done) << done.error().Text();
  Lines vlan_lines;
  // Drops the link settings and the listings, so what is left is the order of the membership
  // changes.
  for (const std::string& line : rig.Changes()) {
    if (line.starts_with("bridge vlan add") || line.starts_with("bridge vlan del")) {
      vlan_lines.push_back(line);
    }
  }
  // For VLAN 20, lan2 is first added as pvid and untagged. The tagged pass then deletes that entry
  // and adds it without flags, so the port ends up tagged.
  const Lines want = {
      // Stale ones first, ascending: lan1 keeps 10, loses 1 and 11; lan2 loses 1 and 30.
      "bridge vlan del dev lan1 vid 1", "bridge vlan del dev lan1 vid 11",
      "bridge vlan del dev lan2 vid 1", "bridge vlan del dev lan2 vid 30",
      // PVID and untagged at once make one membership; tagged runs last.
      "bridge vlan del dev lan2 vid 10", "bridge vlan add dev lan2 vid 10 pvid untagged",
      "bridge vlan del dev lan1 vid 10", "bridge vlan add dev lan1 vid 10",
      "bridge vlan del dev lan2 vid 20", "bridge vlan add dev lan2 vid 20 pvid untagged",
      "bridge vlan del dev lan2 vid 20", "bridge vlan add dev lan2 vid 20"};
  EXPECT_EQ(vlan_lines, want);
}

// Checks how far the work gets before each failure. The expected error alone would not show
// whether memberships had already been changed.
TEST(AdapterLinks, BridgeVLANFailures) {
  struct Case {
    const char* name;
    bool filtering;
    std::vector<BridgeVLANOptions> vlans;
    bool listing_fails;
    std::string want;  // empty: success
    // Whether a membership may have been added or deleted by the time the call returns; listings
    // do not count.
    bool vlan_commands;
  };
  // The valid id 1 before 4095 shows that all ids are checked before the first removal. The bad
  // port name is found later, when its membership is set, so the stale id 1 has already left lan1
  // by then.
  const Case cases[] = {
      {"id out of range before any vlan command",
       true,
       {VLAN(1), VLAN(4095)},
       false,
       "bridge vlan id must be between 1 and 4094",
       false},
      {"both listings fail",
       true,
       {VLAN(5, {"lan1"})},
       true,
       "show bridge VLANs for lan1: bridge vlan show dev lan1 failed: exit status 2: "
       "Cannot find device \"lan1\"",
       false},
      {"bad port name after stale removal",
       true,
       {VLAN(5, {"bad name"})},
       false,
       "bridge vlan member may contain only ASCII letters, digits, '-', '_' and '.'",
       true},
      {"filtering off leaves vlans alone", false, {VLAN(4095, {"lan1"})}, false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinksRig rig;
    rig.Device("br0", {{"ifalias", "vantel-router:bridge"}});
    // lan1 holds id 1, which no case asks for on that port. The removal pass thus has something to
    // delete whenever it is reached.
    rig.command.On("bridge -j vlan show dev lan1", R"([{"ifname":"lan1","vlans":[{"vlan":1}]}])");
    // Both forms of the listing must fail, or the adapter would get its answer from the other one.
    // The JSON failure has to take the place of the answer set just above.
    if (c.listing_fails) {
      rig.command.Fail("bridge -j vlan show dev lan1", "Cannot find device \"lan1\"");
      rig.command.Fail("bridge vlan show dev lan1", "Cannot find device \"lan1\"");
    }
    BridgeOptions options = Bridge({"lan1"});
    options.vlan_filtering = c.filtering;
    options.vlans = c.vlans;
    auto done = rig.adapter.EnsureBridge(rig.ctx, options);
    // An empty text means success. That is the case with filtering off, where the id 4095 is not
    // looked at.
    if (c.want.empty()) {
      EXPECT_TRUE(done) << done.error().Text();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Text(), c.want);
    }
    bool vlan_commands = false;
    for (const std::string& line : rig.Changes()) {
      vlan_commands = vlan_commands || line.starts_with("bridge vlan add") ||
                      line.starts_with("bridge vlan del");
    }
    EXPECT_EQ(vlan_commands, c.vlan_commands);
  }
}

// The same kernel answer is harmless when filtering is not wanted and an error when it is.
TEST(AdapterLinks, BridgeWithoutKernelVLANFiltering) {
  for (const bool filtering : {false, true}) {
    SCOPED_TRACE(filtering);
    LinksRig rig;
    rig.Absent("br0");
    // The text ends before the value, so it covers both "vlan_filtering 0" and "vlan_filtering 1".
    rig.command.Fail("ip link set dev br0 type bridge vlan_filtering",
                     "RTNETLINK answers: Operation not supported");
    BridgeOptions options = Bridge({"lan1"});
    options.vlan_filtering = filtering;
    auto done = rig.adapter.EnsureBridge(rig.ctx, options);
    // Off is what such a kernel has; on it cannot give.
    EXPECT_EQ(done.has_value(), !filtering);
    // The last change shows where the call stopped: with filtering off it goes on to the member,
    // with filtering on it ends at the refused setting.
    EXPECT_EQ(rig.Changes().back(), filtering ? "ip link set dev br0 type bridge vlan_filtering 1"
                                              : "ip link set dev lan1 master br0");
  }
}

// A token adds the ids it stands for or nothing at all, so a parser may hand in words that are not
// ids.
TEST(BridgeVLANListing, Tokens) {
  struct Case {
    const char* token;
    detail::VLANSet want;
  };
  // An end of 0 counts as no end, so "7-0" gives 7. A reversed range, an end that is missing after
  // the dash and a range that passes 4094 add nothing; "4090-4095" is not cut down to 4094.
  const Case cases[] = {
      {"1-5", {1, 2, 3, 4, 5}},
      {"10-3", {}},
      {"7-0", {7}},
      {"0", {}},
      {"4095", {}},
      {"PVID", {}},
      {"4094", {4094}},
      {"3-", {}},
      {"4090-4095", {}},
      {"lan1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    detail::VLANSet set;
    detail::AddBridgeVLANIDToken(set, c.token);
    EXPECT_EQ(set, c.want);
  }
}

// The JSON form follows the same limits as the tokens, with the range given as "vlan" and
// "vlanEnd".
TEST(BridgeVLANListing, JSONRecords) {
  struct Case {
    const char* name;
    std::string text;
    detail::VLANSet want;
  };
  // A range from 10 to 5000 is dropped as a whole. Entries of different interfaces are merged,
  // because the name in "ifname" does not filter them.
  const Case cases[] = {
      {"range", R"([{"ifname":"a","vlans":[{"vlan":10,"vlanEnd":13}]}])", {10, 11, 12, 13}},
      {"range beyond 4094", R"([{"ifname":"a","vlans":[{"vlan":10,"vlanEnd":5000}]}])", {}},
      {"every entry counts",
       R"([{"ifname":"a","vlans":[{"vlan":1,"flags":["PVID"]}]},{"ifname":"b","vlans":[{"vlan":4094}]}])",
       {1, 4094}},
      {"out of range id", R"([{"ifname":"a","vlans":[{"vlan":0},{"vlan":4095}]}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = detail::ParseBridgeVLANJSON(c.text);
    ASSERT_TRUE(set) << set.error().Text();
    EXPECT_EQ(*set, c.want);
  }
  // Text that is not JSON must be an error and not an empty set. CurrentBridgeVLANIDs turns to the
  // text listing on that error, while an empty set would tell it that the port has no VLANs.
  EXPECT_FALSE(detail::ParseBridgeVLANJSON("port vlan-id\nlan1 1 PVID"));
  // This is valid JSON, but an object where a list is expected.
  EXPECT_FALSE(detail::ParseBridgeVLANJSON(R"({"ifname":"a"})"));
}

TEST(AdapterAddresses, RemoveComparesWholePrefixes) {
  struct Case {
    const char* name;
    std::string address;
    std::string listing;
    Lines want;
  };
  const std::string listing =
      "2: lan0    inet 110.0.0.1/24 brd 110.0.0.255 scope global lan0\\       valid_lft forever\n"
      "2: lan0    inet 10.0.0.1/24 brd 10.0.0.255 scope global secondary lan0\n"
      "2: lan0    inet6 2001:db8:0:0::1/64 scope global\\       valid_lft forever\n";
  // Removing a primary IPv4 address makes Linux drop its secondaries too unless
  // promote_secondaries is set, so that setting must come first. The IPv6 case expects no such
  // step. The deletion uses the caller's own spelling of the address.
  const Case cases[] = {
      {"a longer address holding the text is not it",
       "10.0.0.1/24",
       "2: lan0    inet 110.0.0.1/24 brd 110.0.0.255 scope global lan0\n",
       {}},
      {"ipv4 goes after promote_secondaries",
       "10.0.0.1/24",
       listing,
       {"sysctl -w net.ipv4.conf.lan0.promote_secondaries=1",
        "ip address del 10.0.0.1/24 dev lan0"}},
      {"ipv6 written otherwise",
       "2001:DB8::1/64",
       listing,
       {"ip address del 2001:DB8::1/64 dev lan0"}},
      {"another prefix length", "10.0.0.1/16", listing, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinksRig rig;
    rig.command.On("ip -o address show dev lan0", c.listing);
    auto done = rig.adapter.RemoveAddress(rig.ctx, "lan0", c.address);
    ASSERT_TRUE(done) << done.error().Text();
    Lines lines = rig.command.Lines();
    // The first line is the address listing itself; what follows it are the changes.
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.want);
  }
}

// In a sysctl key a dot parts the levels, so the dot in "lan0.20" would be read as one. Written
// with slashes, the key keeps the name whole.
TEST(AdapterAddresses, RemoveFromAVLANUsesTheSlashKey) {
  LinksRig rig;
  rig.command.On("ip -o address show dev lan0.20", "5: lan0.20    inet 10.0.0.1/24 scope global\n");
  ASSERT_TRUE(rig.adapter.RemoveAddress(rig.ctx, "lan0.20", "10.0.0.1/24"));
  EXPECT_EQ(rig.command.Lines()[1], "sysctl -w net/ipv4/conf/lan0.20/promote_secondaries=1");
}

// A device that is gone holds no address, so the wanted state is already reached. Another failure
// proves nothing about the address and must come back as an error.
TEST(AdapterAddresses, RemoveFromAMissingDeviceSucceeds) {
  LinksRig rig;
  rig.command.Fail("ip -o address show", "Device \"lan9\" does not exist.");
  EXPECT_TRUE(rig.adapter.RemoveAddress(rig.ctx, "lan9", "10.0.0.1/24"));
  // Takes the place of the answer given before, so the same call on the same rig now meets a
  // failure that is not absence.
  rig.command.Fail("ip -o address show", "RTNETLINK answers: Operation not permitted");
  auto done = rig.adapter.RemoveAddress(rig.ctx, "lan9", "10.0.0.1/24");
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().Text().find("Operation not permitted"), std::string::npos);
}

}  // namespace
}  // namespace corvane::linuxcmd
