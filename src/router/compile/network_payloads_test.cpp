// The JSON of the interface and route payloads, once with typical values and once empty.
#include "router/compile/network_payloads.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "router/compile/payload.h"
#include "router/compile/plan_fixture_test.h"
#include "router/compile/route_payloads.h"

namespace corvane::compile {
namespace {

// Pins key order as well as key presence, so reordering a field list fails here even though the
// values stay the same. The empty rows show which keys survive without a value: a DHCP client
// keeps both of its keys, while an empty bond keeps network_id, interface and role and drops
// members, mode and miimon_ms.
TEST(PayloadJSON, InterfacePayloads) {
  // untagged is left empty on purpose: the bridge row then expects
  // {"id":20,"tagged":["eth1"],"pvid":["eth2"]}, which shows that omission also works inside the
  // nested list.
  config::BridgeVLANConfig vlan{.id = 20, .tagged = {"eth1"}, .untagged = {}, .pvid = {"eth2"}};
  // Each row gives a label, a payload filled by position and the exact JSON text. Adjacent raw
  // strings join without a separator, so a long text has to carry its comma at the end of one
  // piece. The "vrf clear" and "pppoe client stop" rows are the short forms used for removal: the
  // first loses vrf and table, the second keeps parent, username and default_route because those
  // have no omit mark.
  ExpectJSON({
      {"dhcp client", DHCPClientPayload{"wan", "eth0"},
       R"({"network_id":"wan","interface":"eth0"})"},
      {"dhcp client empty", DHCPClientPayload{}, R"({"network_id":"","interface":""})"},
      {"default route", DefaultRoutePayload{"wan", "eth0", "192.0.2.1"},
       R"({"network_id":"wan","interface":"eth0","gateway":"192.0.2.1"})"},
      {"default route empty", DefaultRoutePayload{},
       R"({"network_id":"","interface":"","gateway":""})"},
      {"interface", InterfacePayload{"wan", "eth0", "parent"},
       R"({"network_id":"wan","interface":"eth0","role":"parent"})"},
      {"interface empty", InterfacePayload{}, R"({"network_id":"","interface":"","role":""})"},
      {"vrf", VRFPayload{"lan", "blue", 100},
       R"({"network_id":"lan","interface":"blue","table":100})"},
      {"vrf empty", VRFPayload{}, R"({"interface":"","table":0})"},
      {"address", InterfaceAddressPayload{"lan", "br0", "lan", "192.168.1.1/24"},
       R"({"network_id":"lan","interface":"br0","role":"lan","address":"192.168.1.1/24"})"},
      {"address empty", InterfaceAddressPayload{},
       R"({"network_id":"","interface":"","role":"","address":""})"},
      {"mtu", InterfaceMTUPayload{"wan", "eth0", "wan", 1492},
       R"({"network_id":"wan","interface":"eth0","role":"wan","mtu":1492})"},
      {"mtu empty", InterfaceMTUPayload{}, R"({"network_id":"","interface":"","role":"","mtu":0})"},
      {"vrf set", InterfaceVRFPayload{"lan", "br0", "blue", 100},
       R"({"network_id":"lan","interface":"br0","vrf":"blue","table":100})"},
      {"vrf clear", InterfaceVRFPayload{"lan", "br0", "", 0},
       R"({"network_id":"lan","interface":"br0"})"},
      {"vlan", VLANPayload{"wan", "eth0.7", "eth0", 7},
       R"({"network_id":"wan","interface":"eth0.7","parent":"eth0","id":7})"},
      {"vlan empty", VLANPayload{}, R"({"network_id":"","interface":"","parent":"","id":0})"},
      {"network manager", NetworkManagerPayload{"wan", "eth0", "wan", "dhcp", false},
       R"({"network_id":"wan","interface":"eth0","role":"wan","mode":"dhcp","managed":false})"},
      {"network manager empty", NetworkManagerPayload{},
       R"({"network_id":"","interface":"","role":"","mode":"","managed":false})"},
      {"bond", BondPayload{"lan", "bond0", "lan", {"eth1", "eth2"}, "active-backup", 100},
       R"({"network_id":"lan","interface":"bond0","role":"lan","members":["eth1","eth2"],)"
       R"("mode":"active-backup","miimon_ms":100})"},
      {"bond empty", BondPayload{}, R"({"network_id":"","interface":"","role":""})"},
      {"bridge", BridgePayload{"lan", "br0", "lan", {"eth1", "eth2"}, true, true, {vlan}},
       R"({"network_id":"lan","interface":"br0","role":"lan","members":["eth1","eth2"],)"
       R"("stp":true,"vlan_filtering":true,"vlans":[{"id":20,"tagged":["eth1"],"pvid":["eth2"]}]})"},
      {"bridge empty", BridgePayload{}, R"({"network_id":"","interface":"","role":""})"},
      {"pppoe client",
       PPPoEClientPayload{"wan", "ppp0", "eth0.7", "blue", "user", "secret", "isp", "ac1", 1492,
                          true},
       R"({"network_id":"wan","interface":"ppp0","parent":"eth0.7","vrf":"blue",)"
       R"("username":"user","password":"secret","service_name":"isp","ac_name":"ac1",)"
       R"("mtu":1492,"default_route":true})"},
      {"pppoe client stop", PPPoEClientPayload{"wan", "ppp0", "", "", "", "", "", "", 0, false},
       R"({"network_id":"wan","interface":"ppp0","parent":"","username":"",)"
       R"("default_route":false})"},
  });
}

// The route payloads differ in what they omit, and the empty rows hold those differences in place.
// A static route drops its gateway and metric, whereas a policy route drops its destination but
// keeps an empty gateway and a zero table and priority. Both group payloads keep "members":[] when
// there are none, unlike a bond or a bridge, which lose the key.
TEST(PayloadJSON, RoutePayloads) {
  // The last number in a group member means different things: 100 in the failover row is that
  // member's own metric, while 2 in the load-balance row is the member's weight and the metric 100
  // belongs to the whole group. An empty load-balance group still writes its metric as 0 but loses
  // probe_profile and probe_targets.
  ExpectJSON({
      {"static route", StaticRoutePayload{"r1", "10.0.0.0/8", "192.168.1.254", "lan", "br0", 20},
       R"({"id":"r1","destination":"10.0.0.0/8","gateway":"192.168.1.254",)"
       R"("interface_selector":"lan","interface":"br0","metric":20})"},
      {"static route empty", StaticRoutePayload{},
       R"({"id":"","destination":"","interface_selector":"","interface":""})"},
      {"policy route",
       PolicyRoutePayload{"p1", "192.168.10.0/24", "10.0.0.0/8", "wan2", "eth2", "198.51.100.1",
                          200, 1000},
       R"({"id":"p1","source":"192.168.10.0/24","destination":"10.0.0.0/8",)"
       R"("interface_selector":"wan2","interface":"eth2","gateway":"198.51.100.1",)"
       R"("table":200,"priority":1000})"},
      {"policy route empty", PolicyRoutePayload{},
       R"({"id":"","source":"","interface_selector":"","interface":"","gateway":"",)"
       R"("table":0,"priority":0})"},
      {"failover",
       WANFailoverPayload{"f1", "icmp", {{"wan", "eth0", "192.0.2.1", 100}}, {"1.1.1.1"}},
       R"({"id":"f1","probe_profile":"icmp","members":[{"network_id":"wan",)"
       R"("interface":"eth0","gateway":"192.0.2.1","metric":100}],"probe_targets":["1.1.1.1"]})"},
      {"failover empty", WANFailoverPayload{}, R"({"id":"","members":[]})"},
      {"load balance",
       WANLoadBalancePayload{"lb", 100, "icmp", {{"wan", "eth0", "192.0.2.1", 2}}, {"9.9.9.9"}},
       R"({"id":"lb","metric":100,"probe_profile":"icmp","members":[{"network_id":"wan",)"
       R"("interface":"eth0","gateway":"192.0.2.1","weight":2}],"probe_targets":["9.9.9.9"]})"},
      {"load balance empty", WANLoadBalancePayload{}, R"({"id":"","metric":0,"members":[]})"},
  });
}

}  // namespace
}  // namespace corvane::compile
