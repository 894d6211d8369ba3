/*
 * Turns the steps of a plan into the lists of links that the live check reads. It walks the plan
 * twice: once for steps that create devices, filing each with its members or parent, and once for
 * steps that act on a device, filing its name with a reason for the error text. The action string
 * picks the expected payload type, and a payload of another type ends the walk with an error.
 * Nothing here looks at the host.
 */
#include "router/apply/plan_links.h"

#include <string>
#include <variant>

#include "base/format.h"
#include "router/compile/plan.h"

namespace corvane::apply {
namespace {

using compile::ApplyPlan;
using compile::ApplyStep;
using linuxcmd::PlanLinks;

base::Status InvalidPayload(const ApplyStep& step) {
  return std::unexpected(base::Errorf("invalid payload for %s", step.action));
}

// The step's payload of type T handed to `add`, or the invalid-payload error.
template <typename T, typename Fn>
base::Status Take(const ApplyStep& step, Fn&& add) {
  // get_if gives null when the variant holds another type, so a mismatch becomes an error and does
  // not throw.
  const T* payload = std::get_if<T>(&step.payload);
  if (payload == nullptr) return InvalidPayload(step);
  add(*payload);
  return {};
}

base::Status CollectCreated(const ApplyPlan& plan, PlanLinks& links) {
  for (const ApplyStep& step : plan.steps) {
    const std::string& a = step.action;
    // Starts as a success, so a step whose action is not listed below, such as
    // "firewall.nftables.apply", is passed over without a look at its payload.
    base::Status filed;
    if (a == "interface.vrf.ensure") {
      filed = Take<compile::VRFPayload>(step, [&](const auto& p) {
        links.vrfs.push_back({p.interface, p.table});
      });
    } else if (a == "interface.bond.ensure") {
      filed = Take<compile::BondPayload>(step, [&](const auto& p) {
        links.bonds.push_back({p.interface, p.members});
      });
    } else if (a == "interface.vlan.ensure") {
      filed = Take<compile::VLANPayload>(step, [&](const auto& p) {
        links.vlans.push_back({p.interface, p.parent, p.id});
      });
    } else if (a == "interface.bridge.ensure") {
      filed = Take<compile::BridgePayload>(step, [&](const auto& p) {
        links.bridges.push_back({p.interface, p.members});
      });
    } else if (a == "interface.pppoe.client.ensure") {
      filed = Take<compile::PPPoEClientPayload>(step, [&](const auto& p) {
        links.pppoe.push_back({p.interface, p.parent, p.vrf});
      });
    }
    if (!filed) return filed;
  }
  return {};
}

// Duplicates are kept, in step order, and devices that the plan itself creates are filed as well;
// sorting that out is left to the reader of the list.
base::Status CollectTargets(const ApplyPlan& plan, PlanLinks& links) {
  for (const ApplyStep& step : plan.steps) {
    const std::string& a = step.action;
    auto one = [&](const char* reason) {
      // `reason` is captured by value because this inner lambda runs after the call to `one` has
      // returned.
      return [&links, reason](const auto& p) { links.targets.push_back({p.interface, reason}); };
    };
    auto members = [&](const char* reason) {
      return [&links, reason](const auto& p) {
        // One target per member, all with the same reason; a payload without members adds none.
        for (const auto& m : p.members) links.targets.push_back({m.interface, reason});
      };
    };
    base::Status done;
    if (a == "interface.link.up") {
      done = Take<compile::InterfacePayload>(step, one("link-up target"));
    } else if (a == "interface.vrf.set") {
      done = Take<compile::InterfaceVRFPayload>(step, [&](const compile::InterfaceVRFPayload& p) {
        links.targets.push_back({p.interface, "VRF member target"});
        links.targets.push_back({p.vrf, "VRF master target"});
      });
    } else if (a == "route.policy.ensure") {
      done = Take<compile::PolicyRoutePayload>(step, one("policy route target"));
    } else if (a == "route.static.ensure") {
      done = Take<compile::StaticRoutePayload>(step, one("static route target"));
    } else if (a == "interface.mtu.ensure") {
      done = Take<compile::InterfaceMTUPayload>(step, one("MTU target"));
    } else if (a == "route.default.ensure") {
      done = Take<compile::DefaultRoutePayload>(step, one("default route target"));
    } else if (a == "route.failover.ensure") {
      done = Take<compile::WANFailoverPayload>(step, members("WAN failover target"));
    } else if (a == "interface.address.ensure") {
      done = Take<compile::InterfaceAddressPayload>(step, one("address target"));
    } else if (a == "route.load_balance.ensure") {
      done = Take<compile::WANLoadBalancePayload>(step, members("WAN load-balance target"));
    } else if (a == "interface.dhcp.client.ensure") {
      done = Take<compile::DHCPClientPayload>(step, one("DHCP client target"));
    }
    if (!done) return done;
  }
  return {};
}

}  // namespace

std::expected<PlanLinks, base::Error> PlanLinksOf(const ApplyPlan& plan) {
  PlanLinks links;
  // Creating steps are read first, so a wrong payload among them is reported even when an earlier
  // step has a wrong target payload.
  if (auto s = CollectCreated(plan, links); !s) return std::unexpected(s.error());
  if (auto s = CollectTargets(plan, links); !s) return std::unexpected(s.error());
  return links;
}

}  // namespace corvane::apply
