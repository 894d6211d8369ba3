// The interface views and the kernel route list: what the host reports, joined with the
// configured networks.
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "config/config.h"
#include "config/normalize.h"
#include "network/routes/routes.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/config_views.h"
#include "router/service/network/network.h"
#include "router/service/network/views.h"
#include "router/service/observability/observation.h"

namespace corvane::service {
namespace {

// The views in the order made, with a name index so that each network finds its view in
// one lookup.
class ViewTable {
 public:
  // `hint` should be an upper bound on the number of views: while the vector does not outgrow it,
  // references returned by Add and Get stay valid when further views are added.
  explicit ViewTable(size_t hint) {
    views_.reserve(hint);
    index_.reserve(hint);
  }
  InterfaceView& Add(InterfaceView view) {
    // The index entry is made first: it needs the name before the view is moved away, and the size
    // before the push is the new view's position. For a repeated name the first entry stays, so
    // Get finds the first view.
    index_.emplace(view.name, views_.size());
    views_.push_back(std::move(view));
    return views_.back();
  }
  // The view of `name`, made absent (not present) when there is none yet.
  InterfaceView& Get(const std::string& name) {
    auto it = index_.find(name);
    if (it != index_.end()) return views_[it->second];
    InterfaceView view;
    view.name = name;
    return Add(std::move(view));
  }
  // Call this last, as the index still refers to positions in the vector that has been moved out.
  std::vector<InterfaceView> Take() { return std::move(views_); }

 private:
  std::vector<InterfaceView> views_;
  std::unordered_map<std::string, size_t> index_;
};

// The device that carries a network's VLAN: a PPPoE interface's parent, else the
// interface itself; empty without a VLAN block.
std::string VLANDevice(const config::InterfaceConfig& iface) {
  if (!iface.vlan) return {};
  // For example, mode "pppoe" on ppp0 with parent eth0.100 gives eth0.100; in any other mode the
  // parent is ignored and the interface's own name is used.
  if (iface.mode == "pppoe" && iface.pppoe && !iface.pppoe->parent.empty()) {
    return iface.pppoe->parent;
  }
  return iface.name;
}

// Fills in the configured side only and leaves `present` and `observed` as they are. If two
// networks name the same interface, the later one overwrites these fields.
void ApplyDesiredInterface(InterfaceView& view, const config::NetworkConfig& network) {
  const config::InterfaceConfig& iface = network.interface;
  view.network_id = network.id;
  view.role = iface.role;
  view.mode = iface.mode;
  view.desired_address = iface.address;
  view.desired_gateway = iface.gateway;
  view.desired_mtu = iface.mtu;
  view.desired_mss_clamp = iface.mss_clamp;
  view.cidr = network.cidr;
  view.profile = network.profile;
  view.bridge = iface.bridge;
  view.bond = iface.bond;
  view.vrf = iface.vrf;
  view.pppoe = RedactedInterfacePPPoE(iface.pppoe);
  view.dhcp = network.dhcp;
  // A PPPoE link over a VLAN device shows no VLAN block: its parent's view does.
  view.vlan.reset();
  // Without a VLAN block the device is the empty text, which cannot equal the name because unnamed
  // interfaces are skipped by the caller, so the view stays without one.
  if (VLANDevice(iface) == iface.name) view.vlan = iface.vlan;
}

// Adds what a network implies beyond its own interface. A device the host already reports keeps
// its observed data and gains the role; one it does not report becomes an absent view.
void ApplyDerivedEntries(ViewTable& table, const config::NetworkConfig& network) {
  const config::InterfaceConfig& iface = network.interface;
  const std::string vlan_device = VLANDevice(iface);
  if (!vlan_device.empty() && vlan_device != iface.name) {
    InterfaceView& parent = table.Get(vlan_device);
    parent.network_id = network.id;
    parent.role = "parent";
    parent.mode = "vlan";
    parent.vlan = iface.vlan;
  }
  // A VRF with the interface's own name gets no separate entry, as Get would return the
  // interface's view and its role and mode would be overwritten.
  if (iface.vrf && !iface.vrf->name.empty() && iface.vrf->name != iface.name) {
    InterfaceView& vrf = table.Get(iface.vrf->name);
    vrf.network_id = network.id;
    vrf.role = "vrf";
    vrf.mode = "vrf";
    vrf.vrf = iface.vrf;
  }
}

}  // namespace

std::optional<config::PPPoEConfig> RedactedInterfacePPPoE(
    const std::optional<config::PPPoEConfig>& block) {
  if (!block) return std::nullopt;
  config::PPPoEConfig copy = *block;
  // A blank password is left as it is, so a reader can tell an unset password from a hidden one.
  // The work is done on a copy; the configuration keeps the real value.
  if (!base::TrimSpace(copy.password).empty()) copy.password = "[redacted]";
  return copy;
}

std::vector<InterfaceView> MergeInterfaceViews(const std::vector<interfaces::Interface>& observed,
                                               const config::Config& given) {
  return MergeNormalInterfaceViews(observed, config::Normalize(given));
}

std::vector<InterfaceView> MergeNormalInterfaceViews(
    const std::vector<interfaces::Interface>& observed, const config::Config& cfg) {
  // Each network adds at most three views.
  ViewTable table(observed.size() + 3 * cfg.networks.size());
  // Observed interfaces go in first, so they lead the list in the host's order and the configured
  // but absent ones follow in network order.
  for (const interfaces::Interface& iface : observed) {
    InterfaceView view;
    view.name = iface.name;
    view.present = true;
    view.observed = iface;
    table.Add(std::move(view));
  }
  for (const config::NetworkConfig& network : cfg.networks) {
    // A network without an interface name is skipped entirely, including its VLAN parent and VRF
    // entries.
    if (network.interface.name.empty()) continue;
    ApplyDesiredInterface(table.Get(network.interface.name), network);
    ApplyDerivedEntries(table, network);
  }
  return table.Take();
}

std::expected<std::vector<InterfaceView>, base::Error> Network::ListInterfaces(
    const base::Context& ctx) const {
  Observation observed(deps_, ctx);
  return ListInterfaces(observed);
}

std::expected<std::vector<InterfaceView>, base::Error> Network::ListInterfaces(
    Observation& observed) const {
  // A failure to read the host ends the call before the configuration is read; no view is built
  // from the configured side alone.
  const auto& listed = observed.Interfaces();
  if (!listed) return std::unexpected(listed.error());
  auto views = reads_.ConfigViewsInForce(observed.Context());
  if (!views) return std::unexpected(views.error());
  return MergeNormalInterfaceViews(*listed, (*views)->Normal());
}

// An unknown name is not an error: the flag is false and the view is empty. The name must match
// exactly, and the whole list is built for each lookup.
std::expected<std::pair<InterfaceView, bool>, base::Error> Network::GetInterface(
    const base::Context& ctx, std::string_view name) const {
  auto views = ListInterfaces(ctx);
  if (!views) return std::unexpected(views.error());
  for (InterfaceView& view : *views) {
    if (view.name == name) return std::pair{std::move(view), true};
  }
  return std::pair{InterfaceView{}, false};
}

std::expected<std::vector<routes::Route>, base::Error> Network::ListRoutes(
    const base::Context& ctx) const {
  // The reader's routes and errors are passed on unchanged, without joining them to the configured
  // networks.
  return deps_.routes->List(ctx);
}

}  // namespace corvane::service
