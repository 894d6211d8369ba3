// The live check of a plan through the command seam, with a small sysfs tree for aliases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "network/linuxcmd/adapter.h"
#include "router/apply/plan_links.h"
#include "router/compile/plan.h"
#include "testing/fake_linux_command.h"
#include "testing/fake_process_probe.h"
#include "testing/fake_runner.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::linuxcmd {
namespace {

// Accepts any pairing of action and payload, which lets some cases hand a step the wrong type.
compile::ApplyStep Step(std::string action, compile::Payload payload) {
  compile::ApplyStep step;
  step.action = std::move(action);
  step.payload = std::move(payload);
  return step;
}

compile::Payload VRF(std::string name, int64_t table) {
  compile::VRFPayload p;
  p.interface = std::move(name);
  p.table = table;
  return p;
}

// The caller names T, so the same helper can build a bond payload for a bridge step and provoke
// the invalid-payload error.
template <typename T>
compile::Payload Membered(std::string name, std::vector<std::string> members) {
  T p;
  p.interface = std::move(name);
  p.members = std::move(members);
  return p;
}

// The parent comes first, then the VLAN's own name. Both are strings, so swapping them compiles.
compile::Payload VLAN(std::string parent, std::string name, int64_t id) {
  compile::VLANPayload p;
  p.parent = std::move(parent);
  p.interface = std::move(name);
  p.id = id;
  return p;
}

// Fields other than the interface keep their defaults. That is enough for the target steps used
// here, of which PlanLinksOf reads nothing else.
template <typename T>
compile::Payload Named(std::string name) {
  T p;
  p.interface = std::move(name);
  return p;
}

compile::Payload PPPoE(std::string name, std::string parent, std::string vrf) {
  compile::PPPoEClientPayload p;
  p.interface = std::move(name);
  p.parent = std::move(parent);
  p.vrf = std::move(vrf);
  return p;
}

// The pretended state of the host. A device missing from `present` is not found; one that is
// present but has no entry in `aliases` gets no ifalias file and so counts as unmarked. The empty
// defaults let a case name only what it needs.
struct Host {
  std::set<std::string> present = {};                             // devices `ip link show` finds
  std::vector<std::pair<std::string, std::string>> aliases = {};  // device, alias
  std::string vlan_detail = {};  // `ip -d -o link show` of any device
};

struct Case {
  const char* name;
  std::vector<compile::ApplyStep> steps;
  Host host;
  std::string want;  // empty: passes
};

// Plays each case against a fresh adapter: the host state becomes canned command answers and
// ifalias files, then the plan goes through PlanLinksOf and PreflightPlan as in real use.
// Everything is built anew inside the loop, so no answer or alias leaks into the next case.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir sysfs;
    testing::RecordingLog log;
    testing::FakeRunner runner;
    testing::FakeProcessProbe probe;
    testing::FakeLinuxCommand command;
    // The general answer is that a device does not exist; the next loop overrides it for the names
    // in `present`.
    command.Fail("ip link show dev", "Cannot find device");
    for (const std::string& name : c.host.present) command.On("ip link show dev " + name + "", "");
    for (const auto& [device, alias] : c.host.aliases) {
      std::filesystem::create_directories(sysfs.File(device));
      // The newline is there because the kernel ends the real file with one. The temporary stream
      // is closed at the end of this statement, so the text is on disk before the adapter reads
      // it.
      std::ofstream(sysfs.File(device + "/ifalias")) << alias << "\n";
    }
    command.On("ip -d -o link show dev", c.host.vlan_detail);
    // Pointing the adapter at the temporary directory keeps it from reading the aliases of the
    // machine that runs the test.
    Adapter adapter(log.logger(), runner, probe, {.sys_class_net_dir = sysfs.path()},
                    command.Func());
    compile::ApplyPlan plan;
    plan.steps = c.steps;
    auto links = apply::PlanLinksOf(plan);
    // An error from PlanLinksOf becomes the status itself and PreflightPlan is not called, so a
    // case can expect either kind of error in the same way.
    auto done = links ? adapter.PreflightPlan(base::Context::Background(), *links)
                      : base::Status(std::unexpected(links.error()));
    if (c.want.empty()) {
      EXPECT_TRUE(done) << done.error().Text();
    } else {
      // Has to be fatal, since the next line reads an error that a success does not hold. It
      // leaves RunCases, so the remaining cases of the list are not run.
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().Text(), c.want);
    }
  }
}

// Covers which devices have to exist. A target that the plan creates is exempt, as with the
// address on bond0, but a VLAN parent is not: bond0.20 on a bond made by the same plan is refused.
// A missing bridge member or VLAN parent is reported alone, ahead of the list of missing targets.
TEST(PreflightPlan, PlanShapeAndRequiredInterfaces) {
  // In the case with several missing devices, eth9 is filed twice, first as an address target and
  // then for link-up, and eth2 after it. The text sorts by name, so eth2 comes first, and eth9
  // appears once with its first reason. eth1 is present and left out.
  const std::vector<Case> cases = {
      {"nothing to check", {Step("firewall.nftables.apply", {})}, {}, ""},
      {"wrong payload of a created kind",
       {Step("interface.bridge.ensure", Membered<compile::BondPayload>("br0", {"a"}))},
       {},
       "invalid payload for interface.bridge.ensure"},
      {"wrong payload of a target",
       {Step("interface.address.ensure", Named<compile::InterfacePayload>("eth9"))},
       {},
       "invalid payload for interface.address.ensure"},
      {"created bond needs not exist",
       {Step("interface.bond.ensure", Membered<compile::BondPayload>("bond0", {"eth1"})),
        Step("interface.address.ensure", Named<compile::InterfaceAddressPayload>("bond0"))},
       {.present = {"eth1"}},
       ""},
      {"missing ones together in name order, first reason kept",
       {Step("interface.address.ensure", Named<compile::InterfaceAddressPayload>("eth9")),
        Step("interface.link.up", Named<compile::InterfacePayload>("eth9")),
        Step("interface.dhcp.client.ensure", Named<compile::DHCPClientPayload>("eth2")),
        Step("interface.mtu.ensure", Named<compile::InterfaceMTUPayload>("eth1"))},
       {.present = {"eth1"}},
       "required live interface(s) missing before apply: eth2 (DHCP client target), eth9 "
       "(address target)"},
      {"removals need nothing live: what they take away may be gone",
       {Step("interface.vrf.clear", Named<compile::InterfaceVRFPayload>("eth0.7")),
        Step("interface.address.remove", Named<compile::InterfaceAddressPayload>("eth0.7")),
        Step("interface.delete", Named<compile::InterfacePayload>("eth0.7")),
        Step("interface.dhcp.client.stop", Named<compile::DHCPClientPayload>("eth8"))},
       {},
       ""},
      {"pppoe parent and vrf, member reason before target reason",
       {Step("interface.pppoe.client.ensure", PPPoE("ppp0", "eth5", "vrf5")),
        Step("interface.link.up", Named<compile::InterfacePayload>("eth5"))},
       {},
       "required live interface(s) missing before apply: eth5 (PPPoE parent for ppp0), vrf5 "
       "(PPPoE VRF for ppp0)"},
      {"bridge member missing fails the bridge check first",
       {Step("interface.bridge.ensure", Membered<compile::BridgePayload>("br0", {"lan1", "lan2"})),
        Step("interface.address.ensure", Named<compile::InterfaceAddressPayload>("eth9"))},
       {.present = {"lan1"}},
       "required live interface \"lan2\" is missing before apply (bridge member for br0)"},
      {"vlan parent created by the plan must exist now",
       {Step("interface.bond.ensure", Membered<compile::BondPayload>("bond0", {"eth1"})),
        Step("interface.vlan.ensure", VLAN("bond0", "bond0.20", 20))},
       {.present = {"eth1"}},
       "required live interface \"bond0\" is missing before apply (VLAN parent for bond0.20)"},
  };
  RunCases(cases);
}

// Covers devices that already exist under a planned name. The mark must fit the kind, and for a
// VRF the table as well; having some mark of the router is not enough, as the bond with the bridge
// mark shows.
TEST(PreflightPlan, ExistingDevicesMustBeOurs) {
  // Copies the form of `ip -d -o link show`: the name and parent stand in "lan0.20@lan0", the tag
  // in "id 20", and the backslash is what `-o` prints in place of a line break.
  const std::string vlan20 =
      "9: lan0.20@lan0: <BROADCAST> mtu 1500\\    vlan protocol 802.1Q id 20 <REORDER_HDR>";
  // The VLAN cases turn on this text. Asking for id 20 matches the live device, so only its mark
  // is in question. Asking for 30 means replacing it, which is allowed when its alias is a VLAN
  // mark such as "vantel-router:vlan:lan0:20" and refused when it has no alias or the bridge mark,
  // each with its own message.
  const std::vector<Case> cases = {
      {"vrf of the same table",
       {Step("interface.vrf.ensure", VRF("vrf1", 100))},
       {.present = {"vrf1"}, .aliases = {{"vrf1", "vantel-router:vrf:100"}}},
       ""},
      {"vrf of another table",
       {Step("interface.vrf.ensure", VRF("vrf1", 200))},
       {.present = {"vrf1"}, .aliases = {{"vrf1", "vantel-router:vrf:100"}}},
       "refusing live apply because existing VRF interface \"vrf1\" has alias "
       "\"vantel-router:vrf:100\", want \"vantel-router:vrf:200\""},
      {"unmarked vrf",
       {Step("interface.vrf.ensure", VRF("vrf1", 200))},
       {.present = {"vrf1"}},
       "refusing live apply because existing VRF interface \"vrf1\" is not owned by vantel-router"},
      {"bond carrying the bridge mark",
       {Step("interface.bond.ensure", Membered<compile::BondPayload>("bond0", {"eth1"}))},
       {.present = {"bond0", "eth1"}, .aliases = {{"bond0", "vantel-router:bridge"}}},
       "refusing live apply because existing bond interface \"bond0\" is not owned by "
       "vantel-router"},
      {"bridge carrying the bond mark",
       {Step("interface.bridge.ensure", Membered<compile::BridgePayload>("br0", {"eth1"}))},
       {.present = {"br0", "eth1"}, .aliases = {{"br0", "vantel-router:bond"}}},
       "refusing live apply because existing bridge interface \"br0\" is not owned by "
       "vantel-router"},
      {"owned bridge",
       {Step("interface.bridge.ensure", Membered<compile::BridgePayload>("br0", {"eth1"}))},
       {.present = {"br0", "eth1"}, .aliases = {{"br0", "vantel-router:bridge"}}},
       ""},
      {"wanted vlan unmarked",
       {Step("interface.vlan.ensure", VLAN("lan0", "lan0.20", 20))},
       {.present = {"lan0", "lan0.20"}, .vlan_detail = vlan20},
       "refusing live apply because existing VLAN interface \"lan0.20\" is not owned by "
       "vantel-router"},
      {"another owned vlan is replaced later",
       {Step("interface.vlan.ensure", VLAN("lan0", "lan0.20", 30))},
       {.present = {"lan0", "lan0.20"},
        .aliases = {{"lan0.20", "vantel-router:vlan:lan0:20"}},
        .vlan_detail = vlan20},
       ""},
      {"other shape carrying the bridge mark",
       {Step("interface.vlan.ensure", VLAN("lan0", "lan0.20", 30))},
       {.present = {"lan0", "lan0.20"},
        .aliases = {{"lan0.20", "vantel-router:bridge"}},
        .vlan_detail = vlan20},
       "refusing live apply because existing interface \"lan0.20\" has unexpected alias "
       "\"vantel-router:bridge\""},
      {"unmarked other shape",
       {Step("interface.vlan.ensure", VLAN("lan0", "lan0.20", 30))},
       {.present = {"lan0", "lan0.20"}, .vlan_detail = vlan20},
       "refusing live apply because existing interface \"lan0.20\" would be replaced by managed "
       "VLAN 30 on \"lan0\""},
  };
  RunCases(cases);
}

}  // namespace
}  // namespace corvane::linuxcmd
