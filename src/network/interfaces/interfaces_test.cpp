/*
 * Checks the interface and counter readers mostly against invented hosts: a temporary directory
 * stands in for sysfs, and replaceable hooks supply the interface list, addresses and
 * NetworkManager states. Each test writes its files first, builds a reader on that directory, then
 * compares the derived records, down to exact JSON and error texts. Other tests feed nmcli text
 * straight to the parser, put a scripted nmcli in place of the real one, or leave every hook unset
 * and read the machine running the tests.
 */
#include "network/interfaces/interfaces.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json/codec.h"
#include "testing/background_context.h"
#include "testing/path_scripts.h"

namespace corvane::interfaces {
namespace {

namespace fs = std::filesystem;
using corvane::testing::kCtx;

// A fake /sys/class/net: one directory per interface with the files a test writes.
class Sysfs {
 public:
  // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
  // literal. The directory lives as long as this object, which therefore has to outlast the calls
  // of a reader pointed at it.
  Sysfs() {
    char tmpl[] = "/tmp/corvane-sysfs-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~Sysfs() { fs::remove_all(root_); }
  [[nodiscard]] const std::string& Root() const { return root_; }
  void File(const std::string& iface, const std::string& name, const std::string& text) const {
    const fs::path p = fs::path(root_) / iface / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // The target doesn't have to exist: a dangling link is enough for tests that look only at the
  // last part of its path, such as e1000e or br0.
  void Link(const std::string& iface, const std::string& name, const std::string& target) const {
    const fs::path p = fs::path(root_) / iface / name;
    fs::create_directories(p.parent_path());
    fs::create_symlink(target, p);
  }

 private:
  std::string root_;
};

// Builds a reader that never asks the host for interfaces, addresses or NetworkManager states. The
// list is captured by value, so it survives the argument. eth2 fails its address lookup, eth0 has
// two addresses and every other name has none; only eth0 is known to NetworkManager. A test may
// still replace a hook afterwards.
OSReader FakeReader(const Sysfs& sysfs, std::vector<HostInterface> listed) {
  OSReader r;
  r.sysfs_root = sysfs.Root();
  r.list_interfaces = [listed] { return std::expected<std::vector<HostInterface>, base::Error>(listed); };
  r.addrs = [](const HostInterface& h) -> std::expected<std::vector<std::string>, base::Error> {
    if (h.name == "eth2") return std::unexpected(base::Error("netlink: permission denied"));
    if (h.name == "eth0") return std::vector<std::string>{"192.0.2.1/24", "fe80::1/64"};
    return std::vector<std::string>{};
  };
  r.network_manager = [](const base::Context&) -> std::expected<NetworkManagerDevices, base::Error> {
    return NetworkManagerDevices{{"eth0", {"ethernet", "100 (connected)", "", "yes"}}};
  };
  return r;
}

TEST(List, DerivesEveryFieldFromFlagsAndSysfs) {
  Sysfs sysfs;
  sysfs.File("eth0", "operstate", "up\n");
  sysfs.File("eth0", "carrier", "1\n");
  sysfs.File("eth0", "type", "1\n");
  // eth0 has index 2, so this link points to itself and must yield no parent. The same value under
  // eth0.10, whose index is 3, makes eth0 its parent.
  sysfs.File("eth0", "iflink", "2\n");
  sysfs.File("eth0", "addr_assign_type", "0\n");
  sysfs.File("eth0", "ifalias", " uplink \n");
  sysfs.Link("eth0", "device/driver", "../../../bus/pci/drivers/e1000e");
  sysfs.Link("eth0", "master", "../br0");
  sysfs.File("eth0.10", "iflink", "2\n");
  sysfs.File("eth0.10", "operstate", "unknown\n");
  // Unparsable on purpose: carrier must end up without a value, not false.
  sysfs.File("eth0.10", "carrier", "x\n");
  sysfs.File("eth0.10", "addr_assign_type", "3\n");
  sysfs.File("wg0", "type", "65534\n");
  sysfs.File("tun0", "type", "65534\n");
  sysfs.File("tun0", "iflink", "9\n");
  sysfs.File("eth2", "type", "801\n");
  sysfs.File("eth2", "operstate", "down\n");
  sysfs.File("eth2", "addr_assign_type", "7\n");
  sysfs.File("lo", "operstate", "unknown\n");
  OSReader r = FakeReader(sysfs, {
      {.index = 1, .mtu = 65536, .name = "lo", .flags = kFlagUp | kFlagLoopback},
      {.index = 2, .mtu = 1500, .name = "eth0", .hardware_addr = {0x02, 0, 0x5e, 0x10, 0, 1},
       .flags = kFlagUp | kFlagBroadcast | kFlagMulticast},
      {.index = 3, .mtu = 1500, .name = "eth0.10", .flags = kFlagUp},
      {.index = 4, .mtu = 1420, .name = "wg0", .flags = kFlagPointToPoint},
      {.index = 5, .name = "tun0"},
      {.index = 6, .name = "eth2"},
  });
  auto list = r.List(kCtx);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& i : *list) names.push_back(i.name);
  // The hook lists by index, with lo first, but the result is sorted by name. The numeric
  // positions used below depend on that order.
  EXPECT_EQ(names, (std::vector<std::string>{"eth0", "eth0.10", "eth2", "lo", "tun0", "wg0"}));

  const Interface& eth0 = (*list)[0];
  // Comparing the whole text also proves what is left out: parent, address_error and the empty
  // NetworkManager connection. The alias loses its surrounding blanks, and the driver and master
  // keep only the last part of their link targets.
  EXPECT_EQ(json::Encode(eth0),
            R"j({"name":"eth0","index":2,"mtu":1500,"hardware_addr":"02:00:5e:10:00:01",)j"
            R"j("flags":["up","broadcast","multicast"],"link_state":"up","admin_state":"up",)j"
            R"j("oper_state":"up","carrier":true,"type":"ethernet","driver":"e1000e","alias":"uplink",)j"
            R"j("master":"br0","address_source":"permanent","network_manager":{"type":"ethernet",)j"
            R"j("state":"100 (connected)","managed":"yes"},"addresses":[{"address":"192.0.2.1/24"},)j"
            R"j({"address":"fe80::1/64"}]})j");
  const Interface& vlan = (*list)[1];
  EXPECT_EQ(vlan.parent, "eth0");
  EXPECT_EQ(vlan.oper_state, "unknown");
  // With operstate unknown, the up flag decides the link state.
  EXPECT_EQ(vlan.link_state, "up");
  EXPECT_FALSE(vlan.carrier.has_value());
  EXPECT_EQ(vlan.address_source, "set");
  EXPECT_EQ(vlan.type, "");
  const Interface& eth2 = (*list)[2];
  // An interface with no flag set reports the single word "none" instead of an empty list.
  EXPECT_EQ(eth2.flags, std::vector<std::string>{"none"});
  EXPECT_EQ(eth2.admin_state, "down");
  EXPECT_EQ(eth2.link_state, "down");
  EXPECT_EQ(eth2.type, "type-801");
  EXPECT_EQ(eth2.address_source, "type-7");
  EXPECT_TRUE(eth2.addresses.empty());
  // The failed address lookup stays within this record; List still succeeds and the other
  // interfaces are complete.
  EXPECT_EQ(eth2.address_error, "list addresses for eth2: netlink: permission denied");
  const Interface& lo = (*list)[3];
  // The loopback flag wins over sysfs, where operstate says unknown and no type or carrier file
  // exists.
  EXPECT_EQ(lo.admin_state, "loopback");
  EXPECT_EQ(lo.oper_state, "loopback");
  EXPECT_EQ(lo.link_state, "loopback");
  EXPECT_EQ(lo.type, "loopback");
  EXPECT_EQ(lo.carrier, true);
  EXPECT_EQ((*list)[4].type, "none");
  EXPECT_EQ((*list)[4].parent, "");  // iflink names no listed index
  // wg0 and tun0 both have type 65534 in sysfs, yet only wg0 is reported as wireguard.
  EXPECT_EQ((*list)[5].type, "wireguard");
  // Without addresses the key is still written, as an empty array.
  EXPECT_EQ(json::Encode((*list)[4]).find("\"addresses\":[]") != std::string::npos, true);

  // Names match case-sensitively, and a miss is reported through the second member, not as an
  // error.
  auto got = r.Get(kCtx, "ETH0").value();
  EXPECT_FALSE(got.second);
  EXPECT_TRUE(r.Get(kCtx, "eth0").value().second);
}

// When the interface list itself can't be read there is nothing to degrade, so the call fails. Get
// reports the same prefix as List, while the counters have their own.
TEST(List, FailuresThatEndTheCall) {
  OSReader r;
  r.list_interfaces = [] {
    return std::expected<std::vector<HostInterface>, base::Error>(std::unexpected(base::Error("no netlink")));
  };
  EXPECT_EQ(r.List(kCtx).error().Text(), "list system interfaces: no netlink");
  EXPECT_EQ(r.ListCounters(kCtx).error().Text(), "list system interfaces for counters: no netlink");
  EXPECT_EQ(r.Get(kCtx, "x").error().Text(), "list system interfaces: no netlink");
  r.list_interfaces = [] { return std::expected<std::vector<HostInterface>, base::Error>(std::vector<HostInterface>{}); };
  r.network_manager = [](const base::Context&) -> std::expected<NetworkManagerDevices, base::Error> {
    return std::unexpected(base::Error("nm hook failed"));
  };
  // An error from the NetworkManager hook also ends the call, even with no interfaces listed, and
  // passes through without a prefix.
  EXPECT_EQ(r.List(kCtx).error().Text(), "nm hook failed");
}

// A type before the first device line is dropped, and an empty device name closes the record, so
// "orphan" doesn't overwrite lo's type. A connection of "--" means none, and the managed value is
// lowercased.
TEST(ParseNetworkManagerDevices, ReadsRecordsAndUnescapes) {
  auto devices = ParseNetworkManagerDevices(
      "GENERAL.TYPE:ignored\n"
      "GENERAL.DEVICE:eth0\n"
      "GENERAL.TYPE:ethernet\n"
      "GENERAL.STATE:100 (connected)\n"
      "GENERAL.CONNECTION:Wired\\: office \\\\ A\n"
      "GENERAL.NM-MANAGED:YES\n"
      "\n"
      "GENERAL.DEVICE:lo\n"
      "GENERAL.CONNECTION:--\n"
      "GENERAL.NM-MANAGED:no\n"
      "no colon line\n"
      "GENERAL.DEVICE:\n"
      "GENERAL.TYPE:orphan\n");
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices["eth0"], (linkstate::NetworkManagerState{"ethernet", "100 (connected)", "Wired: office \\ A", "yes"}));
  EXPECT_EQ(devices["lo"].connection, "");
  EXPECT_EQ(NmcliUnescape("a\\"), "a\\");
  // The escaped byte 0xff isn't valid UTF-8 and comes out as the replacement character U+FFFD.
  EXPECT_EQ(NmcliUnescape("\\\xff"), "\xef\xbf\xbd");
}

// Output cut at the capture bound could end inside a record and still parse.
TEST(List, DropsNetworkManagerOutputThatReachesTheCaptureBound) {
  Sysfs sysfs;
  testing::PathScripts scripts;
  scripts.Install("nmcli",
                  "printf 'GENERAL.DEVICE:eth0\\nGENERAL.TYPE:ethernet\\n'\n"
                  "yes 'GENERAL.STATE:100 (connected)' | head -c \"$FAKE_NMCLI_BYTES\"\n");
  OSReader r = FakeReader(sysfs, {{.index = 2, .name = "eth0"}});
  r.network_manager = nullptr;  // the nmcli query itself

  ::setenv("FAKE_NMCLI_BYTES", "100", 1);
  // Each STATE line is 30 bytes, so 100 bytes give three whole lines and the fragment
  // "GENERAL.ST", which has no colon and is ignored.
  auto small = r.List(kCtx);
  ASSERT_TRUE(small.has_value()) << small.error().Text();
  ASSERT_TRUE(small->at(0).network_manager.has_value());
  EXPECT_EQ(*small->at(0).network_manager,
            (linkstate::NetworkManagerState{"ethernet", "100 (connected)", "", ""}));

  ::setenv("FAKE_NMCLI_BYTES", std::to_string(4 << 20).c_str(), 1);
  auto cut = r.List(kCtx);
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  // After 4 MiB of output the state is dropped entirely, though the start of the text would parse;
  // the list itself still succeeds.
  EXPECT_FALSE(cut->at(0).network_manager.has_value());
  ::unsetenv("FAKE_NMCLI_BYTES");
}

TEST(ListCounters, ReadsEightCountersAndStopsAtTheFirstBadOne) {
  Sysfs sysfs;
  const char* names[] = {"rx_bytes", "tx_bytes", "rx_packets", "tx_packets",
                         "rx_errors", "tx_errors", "rx_dropped", "tx_dropped"};
  for (int i = 0; i < 8; ++i) sysfs.File("eth0", std::string("statistics/") + names[i], std::to_string(i + 1) + "\n");
  for (int i = 0; i < 8; ++i) {
    // Index 5 is tx_errors, the one file eth1 lacks.
    if (i != 5) sysfs.File("eth1", std::string("statistics/") + names[i], "7\n");
  }
  sysfs.File("eth3", "statistics/rx_bytes", "-1\n");
  OSReader r = FakeReader(sysfs, {{.index = 3, .name = "eth3"}, {.index = 2, .name = "eth1"}, {.index = 1, .name = "eth0"}});
  auto all = r.ListCounters(kCtx).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].available);
  EXPECT_EQ(all[0].counters.tx_dropped, 8u);
  EXPECT_FALSE(all[1].available);
  EXPECT_EQ(all[1].error, "read " + sysfs.Root() + "/eth1/statistics/tx_errors: missing counter");
  EXPECT_EQ(all[1].counters.tx_packets, 7u);
  EXPECT_EQ(all[1].counters.rx_errors, 7u);
  // Reading stops at the missing tx_errors, so the counters before it keep their 7 while this one
  // stays 0, although its file holds 7.
  EXPECT_EQ(all[1].counters.rx_dropped, 0u);
  EXPECT_EQ(all[2].error, "parse " + sysfs.Root() + "/eth3/statistics/rx_bytes: strconv.ParseUint: parsing \"-1\": invalid syntax");
  // Found means the interface is listed, even when its counters are unavailable.
  EXPECT_TRUE(r.GetCounters(kCtx, "eth1").value().second);
}

// With no hook set, the reader uses the real host, which must have a loopback interface with at
// least one address.
TEST(List, ReadsTheHost) {
  OSReader r;
  auto list = r.List(kCtx);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  bool saw_lo = false;
  for (const auto& i : *list) {
    if (i.name == "lo") {
      saw_lo = true;
      EXPECT_EQ(i.type, "loopback");
      EXPECT_GT(i.mtu, 0);
      EXPECT_FALSE(i.addresses.empty());
    }
  }
  EXPECT_TRUE(saw_lo);
  auto counters = r.ListCounters(kCtx);
  ASSERT_TRUE(counters.has_value());
  EXPECT_FALSE(counters->empty());
}

}  // namespace
}  // namespace corvane::interfaces
