// The JSON of the service payloads and of the drivers' artifacts that travel as payloads,
// once with typical values and once empty.
#include "router/compile/plan_fixture_test.h"
#include "router/compile/service_payloads.h"

#include <gtest/gtest.h>

#include "base/json/codec.h"
#include "dhcpdns/dnsmasq/render.h"
#include "router/compile/payload.h"

namespace corvane::compile {
namespace {

// Each row holds a label, a value and the exact text expected for it, so a renamed key, a changed
// key order or a changed omit policy shows up as a failing row. Filled rows fix names and order;
// empty rows fix which keys survive without a value. Inside the raw strings \n is a backslash and
// an n, the JSON escape, while in the ordinary literals that build the values it is a real
// newline.
TEST(PayloadJSON, ServicePayloads) {
  // Filled by position, so the values must follow the member order: the enabled flag, the
  // directory, then one interface with id "wg", name "wg0", mode "site", path, text, listen port
  // 51820, endpoint, addresses and peer count 2. Id and name differ on purpose of the check: were
  // they swapped, the expected "id":"wg","name":"wg0" would no longer match.
  wireguard::ConfigSet set{true,
                           "/run/vantel-router/wireguard",
                           {{"wg",
                             "wg0",
                             "site",
                             "/run/vantel-router/wireguard/wg0.conf",
                             "[Interface]\n",
                             51820,
                             "vpn.example.net:51820",
                             {"10.8.0.1/24"},
                             2}}};
  // Also filled by position; the last four values are the log path, the interface list, the VRF
  // name and the VRF table 100. Its interface is br1 while the surrounding artifact in the dnsmasq
  // row uses br0, so the nested list cannot be mistaken for the outer one.
  dnsmasq::Instance instance{
      "blue",  true,   "port=0\n", "/run/d.conf", "/run/d.pid", "/run/d.leases", "/var/log/d.log",
      {"br1"}, "blue", 100};
  // Assigned by name, unlike the other values. The mesh row expects exactly these four keys inside
  // "resources", so a member left at its default must stay out of the text.
  config::MeshGatewayLANResource resource;
  resource.id = "nas";
  resource.enabled = true;
  resource.network_id = "lan";
  resource.protocol = "tcp";
  // Zero is not treated alike everywhere. The default WireGuard interface keeps "listen_port":0
  // and "peer_count":0 but loses its endpoint and addresses, whereas the empty unbound payload
  // loses its port of 0. In the same WireGuard row the empty disable list drops its key. The
  // dnsmasq row with a default instance keeps "instances", because the list has one element, and
  // that element shrinks to {"id":"","enabled":false}, without even its VRF table.
  ExpectJSON({
      {"sysctl", SysctlPayload{"net.ipv4.ip_forward", "1"},
       R"({"key":"net.ipv4.ip_forward","value":"1"})"},
      {"sysctl empty", SysctlPayload{}, R"({"key":"","value":""})"},
      {"wireguard", WireGuardPayload{set, {"wg9"}},
       R"({"config_set":{"enabled":true,"config_dir":"/run/vantel-router/wireguard",)"
       R"("interfaces":[{"id":"wg","name":"wg0","mode":"site",)"
       R"("config_path":"/run/vantel-router/wireguard/wg0.conf","config":"[Interface]\n",)"
       R"("listen_port":51820,"endpoint":"vpn.example.net:51820","addresses":["10.8.0.1/24"],)"
       R"("peer_count":2}]},"disable_interfaces":["wg9"]})"},
      {"wireguard empty listen port kept",
       WireGuardPayload{wireguard::ConfigSet{false, "", {wireguard::InterfaceConfig{}}}, {}},
       R"({"config_set":{"enabled":false,"config_dir":"","interfaces":[{"id":"","name":"",)"
       R"("mode":"","config_path":"","config":"","listen_port":0,"peer_count":0}]}})"},
      {"nftables", NFTablesPayload{"inet", "vantel", "table inet vantel {}\n"},
       R"({"family":"inet","table":"vantel","ruleset":"table inet vantel {}\n"})"},
      {"nftables empty", NFTablesPayload{}, R"({"family":"","table":"","ruleset":""})"},
      {"mdns", MDNSPayload{true, "[server]\n", "/etc/avahi/avahi-daemon.conf", {"br0", "br1"}},
       R"({"enabled":true,"config":"[server]\n","config_path":"/etc/avahi/avahi-daemon.conf",)"
       R"("interfaces":["br0","br1"]})"},
      {"mdns empty", MDNSPayload{}, R"({"enabled":false})"},
      {"ntp", NTPPayload{true, "pool x\n", "/run/c.conf", "/run/c.pid", {"br0"}, {"lan"}},
       R"({"enabled":true,"config":"pool x\n","config_path":"/run/c.conf",)"
       R"("pid_path":"/run/c.pid","interfaces":["br0"],"networks":["lan"]})"},
      {"ntp empty", NTPPayload{}, R"({"enabled":false})"},
      {"unbound", UnboundPayload{true, "server:\n", "/run/u.conf", "/run/u.pid", "127.0.0.1", 5335},
       R"({"enabled":true,"config":"server:\n","config_path":"/run/u.conf",)"
       R"("pid_path":"/run/u.pid","listen_address":"127.0.0.1","listen_port":5335})"},
      {"unbound empty", UnboundPayload{}, R"({"enabled":false})"},
      {"dnsmasq",
       dnsmasq::Artifact{
           true, "port=0\n", "/run/d.conf", "/run/d.pid", "/run/d.leases", {"br0"}, {instance}},
       R"({"enabled":true,"config":"port=0\n","config_path":"/run/d.conf",)"
       R"("pid_path":"/run/d.pid","lease_path":"/run/d.leases","interfaces":["br0"],)"
       R"("instances":[{"id":"blue","enabled":true,"config":"port=0\n",)"
       R"("config_path":"/run/d.conf","pid_path":"/run/d.pid","lease_path":"/run/d.leases",)"
       R"("log_path":"/var/log/d.log","interfaces":["br1"],"vrf_name":"blue","vrf_table":100}]})"},
      {"dnsmasq empty instance", dnsmasq::Artifact{false, "", "", "", "", {}, {dnsmasq::Instance{}}},
       R"({"enabled":false,"instances":[{"id":"","enabled":false}]})"},
      {"mesh",
       MeshGatewayPolicyPayload{true,
                                true,
                                "gw1",
                                "peer1",
                                "wg0",
                                "site-gateway.v1",
                                7,
                                "abc",
                                "sha256",
                                {"lan"},
                                {resource},
                                true},
       R"({"enabled":true,"emergency_disabled":true,"router_gateway_id":"gw1",)"
       R"("linked_peer_id":"peer1","mesh_interface":"wg0","contract_version":"site-gateway.v1",)"
       R"("desired_policy_version":7,"policy_hash":"abc","policy_hash_algorithm":"sha256",)"
       R"("exported_networks":["lan"],"resources":[{"id":"nas","enabled":true,)"
       R"("network_id":"lan","protocol":"tcp"}],"fail_closed":true})"},
      {"mesh empty", MeshGatewayPolicyPayload{}, R"({"enabled":false,"fail_closed":false})"},
  });
}

// These artifacts bring their own field lists, so a change in a driver's types can break this test
// without any edit to the plan's payloads. Where an artifact holds a list of records, the empty
// row puts one default record into it, because only an encoded record shows which of its keys are
// kept.
TEST(PayloadJSON, DriverArtifacts) {
  // In the expected text the last three values are slaac true, dhcpv6 false and
  // router_advertisements true. The single false in the middle would move if dhcpv6 changed places
  // with either neighbour.
  ipv6pd::LANPrefix lan{"lan", "br0", 1, 64, true, false, true};
  // The rows with default records show how the policies differ. An ipv6pd prefix keeps all seven
  // keys, false and 0 included. An sqm policy keeps its blank id, interface, algorithm and link
  // layer and both rates of 0, but drops the network, the IFB name, the overhead and the four
  // flags. A vrrp instance writes "virtual_ips":[] for an empty list, where other lists here
  // vanish, and drops preempt when it is false. A flowexport process drops its source interface,
  // sampling rate and both timeouts. Intrusion keeps a blank engine next to enabled.
  ExpectJSON({
      {"ipv6pd",
       ipv6pd::Artifact{true,
                        "ipv6only\n",
                        "/run/p.conf",
                        "/run/p.pid",
                        "/run/p.sh",
                        "/run/p.env",
                        "eth0",
                        56,
                        "::/56",
                        {lan},
                        {"2001:db8::53"},
                        "dnsmasq"},
       R"({"enabled":true,"config":"ipv6only\n","config_path":"/run/p.conf",)"
       R"("pid_path":"/run/p.pid","hook_path":"/run/p.sh","status_path":"/run/p.env",)"
       R"("wan_interface":"eth0","prefix_length":56,"prefix_hint":"::/56","lan_prefixes":[)"
       R"({"network_id":"lan","interface":"br0","prefix_id":1,"prefix_length":64,)"
       R"("slaac":true,"dhcpv6":false,"router_advertisements":true}],)"
       R"("dns_servers":["2001:db8::53"],"router_advertiser":"dnsmasq"})"},
      {"ipv6pd empty prefix keeps its keys",
       ipv6pd::Artifact{false, "", "", "", "", "", "", 0, "", {ipv6pd::LANPrefix{}}, {}, ""},
       R"({"enabled":false,"lan_prefixes":[{"network_id":"","interface":"","prefix_id":0,)"
       R"("prefix_length":0,"slaac":false,"dhcpv6":false,"router_advertisements":false}]})"},
      {"nat64",
       nat64::Artifact{true, "tun-device nat64\n", "/run/t.conf", "/run/t.pid", "/run/state",
                       "nat64", "wan", "eth0", "64:ff9b::/96", "192.0.2.1", "192.0.2.0/24", true,
                       true},
       R"({"enabled":true,"config":"tun-device nat64\n","config_path":"/run/t.conf",)"
       R"("pid_path":"/run/t.pid","data_dir":"/run/state","tun_interface":"nat64",)"
       R"("wan_network":"wan","wan_interface":"eth0","prefix":"64:ff9b::/96",)"
       R"("ipv4_address":"192.0.2.1","ipv4_pool":"192.0.2.0/24","dns64":true,)"
       R"("allow_private_wkp_targets":true})"},
      {"nat64 empty", nat64::Artifact{}, R"({"enabled":false})"},
      {"intrusion",
       intrusion::Artifact{"suricata",
                           true,
                           "%YAML 1.1\n",
                           "/run/s.yaml",
                           "/run/s.pid",
                           "/var/log/eve-%Y.json",
                           "/var/lib/rules",
                           "alert ip any any\n",
                           "/var/lib/rules/c.rules",
                           "suppress gen_id 1\n",
                           "/run/th.config",
                           {"eth0"},
                           {"emerging.rules"}},
       R"({"engine":"suricata","enabled":true,"config":"%YAML 1.1\n",)"
       R"("config_path":"/run/s.yaml","pid_path":"/run/s.pid",)"
       R"("event_log_path":"/var/log/eve-%Y.json","rule_dir":"/var/lib/rules",)"
       R"("custom_rules":"alert ip any any\n","custom_rules_path":"/var/lib/rules/c.rules",)"
       R"("suppression_config":"suppress gen_id 1\n","suppression_path":"/run/th.config",)"
       R"("interfaces":["eth0"],"rule_files":["emerging.rules"]})"},
      {"intrusion empty", intrusion::Artifact{}, R"({"engine":"","enabled":false})"},
      {"sqm",
       sqm::Artifact{true,
                     {{"q1", "wan", "eth0", "vtsqm1a2b", "cake", 100000, 20000, "ethernet", 18,
                       true, true, true, true}},
                     {"eth9"}},
       R"({"enabled":true,"policies":[{"id":"q1","network_id":"wan","interface":"eth0",)"
       R"("ifb_interface":"vtsqm1a2b","algorithm":"cake","download_kbps":100000,)"
       R"("upload_kbps":20000,"link_layer":"ethernet","overhead_bytes":18,"ecn":true,)"
       R"("nat_awareness":true,"ack_filter":true,"control_protect":true}],)"
       R"("cleanup_interfaces":["eth9"]})"},
      {"sqm empty policy", sqm::Artifact{false, {sqm::Policy{}}, {}},
       R"({"enabled":false,"policies":[{"id":"","interface":"","algorithm":"",)"
       R"("download_kbps":0,"upload_kbps":0,"link_layer":""}]})"},
      {"vrrp",
       vrrp::Artifact{
           true,
           "global_defs {\n",
           "/run/k.conf",
           "/run/k.pid",
           "/run/kv.pid",
           {{"lan", "lan", "br0", 51, 100, {"192.168.1.254/24 dev br0"}, 1000, true, "pw"}}},
       R"({"enabled":true,"config":"global_defs {\n","config_path":"/run/k.conf",)"
       R"("pid_path":"/run/k.pid","vrrp_pid_path":"/run/kv.pid","instances":[{"id":"lan",)"
       R"("network_id":"lan","interface":"br0","vrid":51,"priority":100,)"
       R"("virtual_ips":["192.168.1.254/24 dev br0"],"advert_interval_ms":1000,)"
       R"("preempt":true,"authentication":"pw"}]})"},
      {"vrrp empty instance", vrrp::Artifact{false, "", "", "", "", {vrrp::Instance{}}},
       R"({"enabled":false,"instances":[{"id":"","interface":"","vrid":0,"priority":0,)"
       R"("virtual_ips":[],"advert_interval_ms":0}]})"},
      {"flowexport",
       flowexport::Artifact{true,
                            {{"Edge-eth1", "Edge", "ipfix", "10", "eth1", "192.0.2.9:4739", "eth0",
                              100, "60s", "15s", "/run/f/edge-eth1.pid", "/run/f/edge-eth1.ctl"}}},
       R"({"enabled":true,"processes":[{"id":"Edge-eth1","exporter_id":"Edge",)"
       R"("protocol":"ipfix","version":"10","interface":"eth1","collector":"192.0.2.9:4739",)"
       R"("source_interface":"eth0","sampling_rate":100,"active_timeout":"60s",)"
       R"("inactive_timeout":"15s","pid_path":"/run/f/edge-eth1.pid",)"
       R"("control_socket_path":"/run/f/edge-eth1.ctl"}]})"},
      {"flowexport empty process", flowexport::Artifact{false, {flowexport::Process{}}},
       R"({"enabled":false,"processes":[{"id":"","exporter_id":"","protocol":"","version":"",)"
       R"("interface":"","collector":"","pid_path":"","control_socket_path":""}]})"},
  });
}

}  // namespace
}  // namespace corvane::compile
