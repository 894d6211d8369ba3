// A second router on a LAN segment of the router lab, for protocols that need two: VRRP.
#include "base/format.h"
#include "testing/netns_lab.h"

namespace corvane::testing {

// Turns the LAN's namespace into a switch: its eth0 and the new peer0 link, which leads to the
// peer's own eth0, both become ports of the bridge br0. The peer then gets an address beside the
// router's. The first failing step returns its error, and the steps before it stay in place.
std::expected<const Netns*, base::Error> RouterLab::AddLanPeer(int index) {
  const Netns& lan_ns = lan(index);
  auto peer = namespaces_.Add(base::Sprintf("lan%dpeer", static_cast<int64_t>(index)));
  if (!peer) return std::unexpected(peer.error());
  lan_peers_.push_back(*peer);
  if (auto linked = namespaces_.Link(lan_ns, "peer0", **peer, "eth0"); !linked) {
    return std::unexpected(linked.error());
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"link", "add", "br0", "type", "bridge"},
                                             {"link", "set", "eth0", "master", "br0"},
                                             {"link", "set", "peer0", "master", "br0"},
                                             {"link", "set", "br0", "up"}}) {
    if (auto done = lan_ns.Ip(args); !done) return std::unexpected(done.error());
  }
  const LabLink link = LanLink(index);
  const std::string net = link.router_v4.substr(0, link.router_v4.rfind('.') + 1);
  if (auto added =
          (*peer)->AddAddress("eth0", base::Sprintf("%s2/%d", net, int64_t{link.prefix_v4}));
      !added) {
    return std::unexpected(added.error());
  }
  return *peer;
}

}  // namespace corvane::testing
