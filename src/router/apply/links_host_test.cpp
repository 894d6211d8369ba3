// Links, addresses, a marked bridge and the live check of a plan for real, in the router lab's
// router namespace, read back with `ip` and sysfs.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "network/linuxcmd/adapter.h"
#include "router/apply/plan_links.h"
#include "router/compile/plan.h"
#include "testing/adapter_lab.h"
#include "testing/netns_lab.h"

namespace corvane::linuxcmd {
namespace {

using Adapted = testing::AdapterFn;

// With `fail_alias` every alias command fails as a kernel refusing it would.
base::Status InRouter(const testing::RouterLab& lab, const Adapted& fn, bool fail_alias = false) {
  testing::AdapterCommandWrap wrap;
  // Without `fail_alias` the wrap stays empty and the adapter's commands run untouched.
  if (fail_alias) {
    // The returned function holds `runner` by reference, so it may only be called while the runner
    // handed in here is alive.
    wrap = [](executil::Runner& runner) -> CommandFunc {
      return [&runner](
                 const base::Context& ctx, const std::string& program,
                 const std::vector<std::string>& args) -> std::expected<std::string, base::Error> {
        // `args` is const, so the alias text is swapped in a copy. Every other command goes out
        // with the arguments it came with.
        std::vector<std::string> used = args;
        // An alias longer than the kernel's limit is refused by the kernel itself.
        if (args.size() > 4 && args[4] == "alias") used[5] = std::string(300, 'x');
        // The command is still run for real, so the adapter meets a true failed command and its
        // error, not one made up in this wrapper.
        auto out = runner.Run(ctx, executil::Command{.name = program, .args = used});
        if (!out) return std::unexpected(out.error());
        return out->output;
      };
    };
  }
  return testing::RunAdapterInRouter(lab, fn, {}, {}, wrap);
}

// Runs a setup or query command and gives back its output. A failure is recorded without ending
// the test and yields an empty string. A later check that some text is absent would pass on that
// empty string, but the test is already marked failed by then.
std::string Host(const testing::Netns& ns, const std::vector<std::string>& argv) {
  auto out = ns.Run(argv);
  // The streamed message is evaluated only when the expectation fails, so error() is read only
  // when there is one.
  EXPECT_TRUE(out) << out.error().Text();
  return out ? out->output : std::string();
}

// Takes the exit status of `ip link show` as the answer. Unlike Host it records no failure,
// because a missing device is an expected result here; any other failure of the command also reads
// as "no such link".
bool HasLink(const testing::Netns& ns, const std::string& name) {
  return ns.Run({"ip", "link", "show", "dev", name}).has_value();
}

// Gives null after recording the failure, so each caller has to ASSERT on the result before using
// it. ADD_FAILURE is used because gtest's fatal assertions only work in functions returning void.
std::unique_ptr<testing::RouterLab> StartLab() {
  auto started = testing::RouterLab::Start();
  if (!started) {
    ADD_FAILURE() << started.error().Text();
    return nullptr;
  }
  return std::move(*started);
}

TEST(AdapterLinksLab, LinkMTUAndAddresses) {
  // Stands ahead of StartLab, where a lab that does not start counts as a failure and not as a
  // skip.
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = StartLab();
  ASSERT_TRUE(lab);
  const testing::Netns& router = lab->router();
  // Both ends of the pair stay in the router namespace. Only v7 is configured; v7x exists because
  // a veth cannot be made without a peer.
  Host(router, {"ip", "link", "add", "v7", "type", "veth", "peer", "name", "v7x"});
  ASSERT_TRUE(InRouter(*lab, [](Adapter& a, const base::Context& ctx) {
    if (auto s = a.SetLinkUp(ctx, "v7"); !s) return s;
    // 1400 differs from the 1500 a veth starts with, so finding it later proves the change. It
    // also stays above 1280, the least MTU IPv6 accepts, without which the IPv6 address below
    // could not be added.
    if (auto s = a.EnsureMTU(ctx, "v7", 1400); !s) return s;
    if (auto s = a.EnsureAddress(ctx, "v7", "10.9.0.1/24"); !s) return s;
    return a.EnsureAddress(ctx, "v7", "2001:db8:9::1/64");
  }));
  std::string link = Host(router, {"ip", "-o", "link", "show", "dev", "v7"});
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  // The leading comma matters: the flags may also hold LOWER_UP, which tells of the carrier and
  // does not contain ",UP".
  EXPECT_NE(link.find(",UP"), std::string::npos) << link;

  // The static address changes within its subnet: the new one is ensured, then the old
  // one, the primary, removed; the new one must stay.
  auto changed = InRouter(*lab, [](Adapter& a, const base::Context& ctx) {
    if (auto s = a.EnsureAddress(ctx, "v7", "10.9.0.2/24"); !s) return s;
    if (auto s = a.RemoveAddress(ctx, "v7", "10.9.0.1/24"); !s) return s;
    // Written otherwise than the kernel lists it, and gone twice.
    if (auto s = a.RemoveAddress(ctx, "v7", "2001:DB8:9:0::1/64"); !s) return s;
    // The same address as in the call before, in its short form. By now it is gone, and removing
    // it again must still succeed.
    if (auto s = a.RemoveAddress(ctx, "v7", "2001:db8:9::1/64"); !s) return s;
    // A missing device counts as nothing left to remove, so this must be a success as well.
    return a.RemoveAddress(ctx, "absent9", "10.9.0.2/24");
  });
  ASSERT_TRUE(changed) << changed.error().Text();
  const std::string addresses = Host(router, {"ip", "-o", "address", "show", "dev", "v7"});
  EXPECT_NE(addresses.find("inet 10.9.0.2/24"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("10.9.0.1/"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("2001:db8:9::1"), std::string::npos) << addresses;
}

TEST(AdapterLinksLab, MarkedBridgeLifeAndRefusals) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = StartLab();
  ASSERT_TRUE(lab);
  const testing::Netns& router = lab->router();
  Host(router, {"ip", "link", "add", "p1", "type", "veth", "peer", "name", "p1x"});
  Host(router, {"ip", "link", "add", "p2", "type", "veth", "peer", "name", "p2x"});
  BridgeOptions options;
  options.interface = "brlab";
  options.members = {"p1", "p2"};
  options.stp = true;
  // The first run creates the bridge; the second meets it with its mark and members in place and
  // must succeed with the same result.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(InRouter(
        *lab, [&](Adapter& a, const base::Context& ctx) { return a.EnsureBridge(ctx, options); }));
    EXPECT_NE(Host(router, {"ip", "-o", "link", "show", "dev", "p1"}).find("master brlab"),
              std::string::npos);
    EXPECT_NE(Host(router, {"ip", "-o", "link", "show", "dev", "p2"}).find("master brlab"),
              std::string::npos);
    // `-d` is needed for the bridge details, stp_state among them, and `-o` puts everything on one
    // line.
    const std::string detail = Host(router, {"ip", "-d", "-o", "link", "show", "dev", "brlab"});
    EXPECT_NE(detail.find("alias vantel-router:bridge"), std::string::npos) << detail;
    EXPECT_NE(detail.find("stp_state 1"), std::string::npos) << detail;
  }

  // Not ours: a bridge made by hand, and a veth.
  Host(router, {"ip", "link", "add", "name", "brhand", "type", "bridge"});
  auto refused = InRouter(*lab, [](Adapter& a, const base::Context& ctx) -> base::Status {
    BridgeOptions hand;
    hand.interface = "brhand";
    hand.members = {"p1x"};
    // Success is the wrong outcome here. Testing `s` first also keeps error() from being read on a
    // status that holds none.
    if (auto s = a.EnsureBridge(ctx, hand);
        s ||
        s.error().Text().find("refusing to manage existing unowned bridge interface \"brhand\"") ==
            std::string::npos) {
      return std::unexpected(
          base::Error("bridge: " + (s ? std::string("accepted") : s.error().Text())));
    }
    // One unmarked bridge and one unmarked veth, so the refusal is shown to depend on the mark and
    // not on the kind of device.
    for (const char* name : {"brhand", "p1x"}) {
      auto s = a.DeleteInterface(ctx, name);
      if (s || s.error().Text() !=
                   std::string("refusing to delete existing unowned interface \"") + name + "\"") {
        return std::unexpected(
            base::Error(std::string(name) + ": " + (s ? "deleted" : s.error().Text())));
      }
    }
    return {};
  });
  EXPECT_TRUE(refused) << refused.error().Text();
  // The error texts alone would not show that the devices were left in place, so the host is asked
  // too.
  EXPECT_TRUE(HasLink(router, "brhand"));
  EXPECT_TRUE(HasLink(router, "p1x"));
  // p1x was the member named for the refused bridge. Having no master shows that the refusal did
  // not leave it attached.
  EXPECT_EQ(Host(router, {"ip", "-o", "link", "show", "dev", "p1x"}).find("master"),
            std::string::npos);

  // The counterpart of the refusals: brlab carries the mark from EnsureBridge, so the same call
  // deletes it.
  ASSERT_TRUE(InRouter(
      *lab, [](Adapter& a, const base::Context& ctx) { return a.DeleteInterface(ctx, "brlab"); }));
  EXPECT_FALSE(HasLink(router, "brlab"));
}

TEST(AdapterLinksLab, DeviceWhoseMarkFailsIsRemoved) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = StartLab();
  ASSERT_TRUE(lab);
  const testing::Netns& router = lab->router();
  Host(router, {"ip", "link", "add", "q1", "type", "veth", "peer", "name", "q1x"});
  auto done = InRouter(
      *lab,
      [](Adapter& a, const base::Context& ctx) -> base::Status {
        BridgeOptions options;
        options.interface = "brfail";
        options.members = {"q1"};
        // Success is again the wrong outcome: with the alias refused, the bridge cannot carry its
        // mark and must not be reported as ensured.
        if (auto bridge = a.EnsureBridge(ctx, options); bridge) {
          return std::unexpected(base::Error("bridge ensured without its mark"));
        }
        if (auto vlan = a.EnsureVLAN(ctx, "q1", "q1.30", 30); vlan) {
          return std::unexpected(base::Error("vlan ensured without its mark"));
        }
        return {};
      },
      /*fail_alias=*/true);
  EXPECT_TRUE(done) << done.error().Text();
  // A device left behind without its mark would be turned away as unowned by the next run, as
  // brhand is in the test above. So a failed mark has to take the new device with it.
  EXPECT_FALSE(HasLink(router, "brfail"));
  EXPECT_FALSE(HasLink(router, "q1.30"));
}

// Nothing here ties the payload's type to the action; PlanLinksOf rejects a pair that does not
// match.
compile::ApplyStep Step(std::string action, compile::Payload payload) {
  compile::ApplyStep step;
  step.action = std::move(action);
  step.payload = std::move(payload);
  return step;
}

TEST(AdapterPreflightLab, ReadsTheLiveDevicesAndTheirMarks) {
  CORVANE_SKIP_WITHOUT_LAB();
  auto lab = StartLab();
  ASSERT_TRUE(lab);
  const testing::Netns& router = lab->router();
  // Veths with hand-set marks stand in for a VRF and a bond this kernel cannot make.
  for (const char* veth : {"pv1", "pv2", "pv3"}) {
    Host(router,
         {"ip", "link", "add", veth, "type", "veth", "peer", "name", std::string(veth) + "x"});
  }
  // The VRF mark ends in its table number. With 100 here, vrf100 fits the device and vrf200 does
  // not, although both name pv1.
  Host(router, {"ip", "link", "set", "dev", "pv1", "alias", "vantel-router:vrf:100"});
  Host(router, {"ip", "link", "set", "dev", "pv2", "alias", "vantel-router:bond"});
  Host(router, {"ip", "link", "add", "name", "brhand", "type", "bridge"});

  compile::VRFPayload vrf100;
  vrf100.interface = "pv1";
  vrf100.table = 100;
  compile::VRFPayload vrf200 = vrf100;
  vrf200.table = 200;
  compile::BondPayload bond;
  bond.interface = "pv2";
  bond.members = {"pv2x"};
  compile::BridgePayload fresh;
  fresh.interface = "brnew";
  fresh.members = {"pv3", "pv3x"};
  // Keeps the live members pv3 and pv3x, so this plan can only be refused because of brhand
  // itself.
  compile::BridgePayload hand = fresh;
  hand.interface = "brhand";
  compile::InterfaceAddressPayload address;
  // lan0 is not made in this test: it has to come with the lab. eth9 and wan9, below, must not
  // exist there.
  address.interface = "lan0";
  compile::InterfaceAddressPayload eth9 = address;
  eth9.interface = "eth9";
  compile::DHCPClientPayload dhcp;
  dhcp.interface = "wan9";
  struct Case {
    const char* name;
    std::vector<compile::ApplyStep> steps;
    // The whole error text, or empty where the plan must pass.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"owned devices, new bridge over live members",
       {Step("interface.vrf.ensure", vrf100), Step("interface.bond.ensure", bond),
        Step("interface.bridge.ensure", fresh), Step("interface.address.ensure", address)},
       ""},
      {"vrf of another table",
       {Step("interface.vrf.ensure", vrf200)},
       "refusing live apply because existing VRF interface \"pv1\" has alias "
       "\"vantel-router:vrf:100\", want \"vantel-router:vrf:200\""},
      {"unmarked bridge",
       {Step("interface.bridge.ensure", hand)},
       "refusing live apply because existing bridge interface \"brhand\" is not owned by "
       "vantel-router"},
      {"missing targets",
       {Step("interface.dhcp.client.ensure", dhcp), Step("interface.address.ensure", eth9)},
       "required live interface(s) missing before apply: eth9 (address target), wan9 (DHCP "
       "client target)"},
  };
  // Mismatches are gathered over all cases and returned as one error, so a wrong case does not
  // hide the ones after it.
  auto done = InRouter(*lab, [&](Adapter& a, const base::Context& ctx) -> base::Status {
    std::string wrong;
    for (const Case& c : cases) {
      compile::ApplyPlan plan;
      plan.steps = c.steps;
      auto links = apply::PlanLinksOf(plan);
      if (!links) return std::unexpected(links.error());
      auto checked = a.PreflightPlan(ctx, *links);
      const std::string got = checked ? "" : checked.error().Text();
      if (got != c.want) wrong += std::string(c.name) + ": got \"" + got + "\"\n";
    }
    if (!wrong.empty()) return std::unexpected(base::Error(wrong));
    return {};
  });
  EXPECT_TRUE(done) << done.error().Text();
  // Only read: nothing was made or changed.
  EXPECT_FALSE(HasLink(router, "brnew"));
  // pv3 was a member of the planned brnew, so a master here would mean the check had started to
  // build the bridge.
  EXPECT_EQ(Host(router, {"ip", "-o", "link", "show", "dev", "pv3"}).find("master"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::linuxcmd
