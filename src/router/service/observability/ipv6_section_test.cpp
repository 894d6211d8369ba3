// The IPv6 section: status and reasons from the WAN selection, the LAN prefixes and the
// prefix-delegation client; the runtime member; the routable-address test.
#include "router/service/observability/ipv6_section.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "config/codec.h"
#include "config/config.h"
#include "dhcpdns/ipv6pd/runtime_checker.h"
#include "router/service/network/views.h"
#include "testing/config_testdata.h"

namespace corvane::service {
namespace {

using corvane::testing::DecodedConfig;

// Two WAN networks and two LAN networks; `ipv6` is the document's IPv6 section.
config::Config WithIPv6(const std::string& ipv6) {
  // The argument is spliced into the document as raw text, so it must be a complete JSON object.
  // The order of the networks matters: "wan" comes before "wan2" and is the one chosen when no WAN
  // interface is named.
  return DecodedConfig(R"({"version": "router-config/v0.1",
  "networks": [
    {"id": "wan", "interface": {"name": "eth0", "role": "wan", "mode": "dhcp"}},
    {"id": "wan2", "interface": {"name": "eth1", "role": "wan", "mode": "dhcp"}},
    {"id": "lan", "interface": {"name": "br-lan", "role": "lan", "mode": "static", "address": "192.168.1.1/24"}},
    {"id": "guest", "interface": {"name": "eth2", "role": "opt", "mode": "static", "address": "192.168.2.1/24"}}
  ],
  "ipv6": )" + ipv6 + "}");
}

// Always sets an observation, even with present false, so a test can show that presence is checked
// apart from the addresses. A view without an observation has to be built by hand.
InterfaceView View(std::string name, std::vector<std::string> addresses, bool present = true) {
  InterfaceView v;
  v.name = std::move(name);
  v.present = present;
  interfaces::Interface observed;
  observed.name = v.name;
  for (std::string& a : addresses) observed.addresses.push_back({.address = std::move(a)});
  v.observed = std::move(observed);
  return v;
}

// The baseline that yields an "ok" runtime without warnings: running, managed, and a hook that
// reported one delegated prefix. Tests copy it and break one field at a time.
ipv6pd::RuntimeStatus Healthy() {
  return {.process = {.pid = 321, .running = true, .managed = true, .message = "managed dhcpcd pid 321 is running"},
          .hook = {.present = true,
                   .reason = "BOUND6",
                   .interface = "eth0",
                   .delegated_prefixes = {"2001:db8:100::/56"},
                   .dns_servers = {"2001:db8::53"}}};
}

// Three prefixes, of which two are enabled and one of those sends router advertisements, so the
// counters differ: 3 configured, 2 enabled, 1 advertising. The disabled one reuses "lan" and must
// not add a second entry for it.
constexpr const char* kTwoPrefixes = R"({"enabled": true, "mode": "dhcpv6-pd",
  "prefix_delegation": {"enabled": true, "prefix_length": 56, "dns_servers": ["2001:db8::53"]},
  "lan_prefixes": [
    {"network_id": "lan", "enabled": true, "prefix_id": 1, "slaac": true, "router_advertisements": true},
    {"network_id": "guest", "enabled": true, "prefix_id": 2, "dhcpv6": true},
    {"network_id": "lan", "enabled": false, "prefix_id": 3}
  ]})";

// Everything else is in good order here, with an enabled prefix, a routable address and a healthy
// client, so only the disabled flag can account for the empty result.
TEST(BuildIPv6Metrics, Disabled) {
  const metrics::IPv6Metrics m = BuildIPv6Metrics(
      WithIPv6(R"({"enabled": false, "mode": "dhcpv6-pd", "lan_prefixes": [{"network_id": "lan", "enabled": true}]})"),
      {View("br-lan", {"2001:db8:1::1/64"})}, Healthy(), "linux");
  // Comparing the whole structure also proves that the counters, the WAN name and the LAN list
  // stay at their defaults; only the mode is carried over from the configuration.
  metrics::IPv6Metrics want;
  want.mode = "dhcpv6-pd";
  want.status = "disabled";
  want.runtime.process_status = "disabled";
  EXPECT_EQ(m, want);
}

TEST(BuildIPv6Metrics, HealthyDelegation) {
  // The link-local address comes first, so the search has to go on past it to the routable one.
  // The spaces around the IPv4 address check the trimming.
  const std::vector<InterfaceView> views = {
      View("br-lan", {"fe80::1/64", "2001:db8:100:1::1/64", " 192.168.1.1/24 "}),
      View("eth2", {"fd00:2::1/64"}),  // a unique local address counts
  };
  const metrics::IPv6Metrics m = BuildIPv6Metrics(WithIPv6(kTwoPrefixes), views, Healthy(), "linux");
  EXPECT_EQ(m.status, "ok");
  EXPECT_TRUE(m.reasons.empty());
  EXPECT_EQ(m.wan_interface, "eth0");  // the first WAN network
  EXPECT_EQ(m.prefix_length, 56);
  EXPECT_EQ(m.configured_prefixes, 3);
  EXPECT_EQ(m.enabled_prefixes, 2);
  EXPECT_EQ(m.observed_prefixes, 2);
  EXPECT_EQ(m.missing_prefixes, 0);
  EXPECT_EQ(m.router_advertisements, 1);
  EXPECT_EQ(m.dns_servers, 1);
  ASSERT_EQ(m.lan.size(), 2u);
  // The addresses are expected in text order, "1" before "2" before "f", not in the order the view
  // gave them.
  EXPECT_EQ(m.lan[0], (metrics::IPv6LANMetric{
                          .network_id = "lan",
                          .interface = "br-lan",
                          .prefix_id = 1,
                          .status = "ok",
                          .observed_global_ipv6 = true,
                          .router_advertisements = true,
                          .slaac = true,
                          .addresses = {"192.168.1.1/24", "2001:db8:100:1::1/64", "fe80::1/64"},
                          .reasons = {}}));
  // Fields not set here must keep their defaults, so the comparison also shows that a healthy
  // client yields no warnings and no old prefixes.
  metrics::IPv6PDRuntime runtime;
  runtime.process_status = "ok";
  runtime.pid = 321;
  runtime.running = true;
  runtime.managed = true;
  runtime.message = "managed dhcpcd pid 321 is running";
  runtime.hook_present = true;
  runtime.hook_reason = "BOUND6";
  runtime.hook_interface = "eth0";
  runtime.delegated_prefixes = {"2001:db8:100::/56"};
  runtime.dns_servers = {"2001:db8::53"};
  EXPECT_EQ(m.runtime, runtime);
}

// Each case pairs a section with views, a client status and a mode, and expects the full list of
// reasons in order. Several cases have more than one problem, to show which check wins.
TEST(BuildIPv6Metrics, StatusRules) {
  ipv6pd::RuntimeStatus unmanaged = Healthy();
  unmanaged.process.managed = false;
  // The line break must come out as a space in the reason, which shows that the message is
  // normalised before it is reported.
  unmanaged.process.message = "managed pid file\npoints to dhcpcd pid 9";
  // Copied from the unmanaged status so that only the message differs; the fixed fallback text
  // must then take its place.
  ipv6pd::RuntimeStatus quiet_unmanaged = unmanaged;
  quiet_unmanaged.process.message.clear();
  ipv6pd::RuntimeStatus no_prefix = Healthy();
  // The hook stays present, so this reaches the warning about a missing prefix and not the one
  // about a silent hook.
  no_prefix.hook.delegated_prefixes.clear();
  const std::vector<InterfaceView> routable = {View("br-lan", {"2001:db8:100:1::1/64"}),
                                               View("eth2", {"2001:db8:100:2::1/64"})};
  // Only br-lan lacks a routable address; eth2 has one. A single missing prefix out of two is
  // enough for the warning.
  const std::vector<InterfaceView> link_local = {View("br-lan", {"fe80::1/64"}),
                                                 View("eth2", {"2001:db8:100:2::1/64"})};
  struct Case {
    const char* name;
    std::string ipv6;
    std::vector<InterfaceView> views;
    std::optional<ipv6pd::RuntimeStatus> runtime;
    const char* mode;
    const char* want_status;
    std::vector<std::string> want_reasons;
  };
  // A case with two problems often lists one reason, because "warning" is set only from "ok". With
  // no hook prefix and a link-local address, the hook check runs first and the missing-prefix
  // reason is left out. With the unknown WAN name "nope", the section is degraded before either of
  // them is reached. The two cases without a client status give an "unavailable" runtime, which
  // leaves the section "ok".
  const std::vector<Case> cases = {
      {"dry-run leaves the status alone", kTwoPrefixes, routable, std::nullopt, "dry-run", "ok", {}},
      {"no runtime status in linux mode", kTwoPrefixes, routable, std::nullopt, "linux", "ok", {}},
      {"unmanaged client", kTwoPrefixes, routable, unmanaged, "linux", "degraded",
       {"managed pid file points to dhcpcd pid 9"}},
      {"unmanaged client without message", kTwoPrefixes, routable, quiet_unmanaged, "linux",
       "degraded", {"managed DHCPv6-PD runtime is degraded"}},
      {"hook without prefix", kTwoPrefixes, routable, no_prefix, "linux", "warning",
       {"DHCPv6-PD hook has not observed a delegated prefix yet"}},
      {"hook warning after a missing prefix", kTwoPrefixes, link_local, no_prefix, "linux",
       "warning", {"DHCPv6-PD hook has not observed a delegated prefix yet"}},
      {"link-local only", kTwoPrefixes, link_local, Healthy(), "linux", "warning",
       {"one or more delegated prefixes are not observed on their target interface"}},
      {"interfaces not listed", kTwoPrefixes, {}, Healthy(), "linux", "warning",
       {"one or more delegated prefixes are not observed on their target interface"}},
      {"WAN names a LAN network", R"({"enabled": true, "mode": "dhcpv6-pd", "wan_interface": "lan",
         "lan_prefixes": [{"network_id": "lan", "enabled": true}]})",
       routable, Healthy(), "linux", "degraded",
       {"selected DHCPv6-PD WAN interface is not a configured WAN network"}},
      {"degraded stays degraded", R"({"enabled": true, "mode": "dhcpv6-pd", "wan_interface": "nope",
         "lan_prefixes": [{"network_id": "lan", "enabled": true}]})",
       link_local, no_prefix, "linux", "degraded",
       {"selected DHCPv6-PD WAN interface is not a configured WAN network"}},
      {"no enabled prefix", R"({"enabled": true, "mode": "dhcpv6-pd",
         "lan_prefixes": [{"network_id": "lan", "enabled": false}]})",
       routable, Healthy(), "linux", "degraded",
       {"IPv6 is enabled without any enabled LAN/OPT prefix assignments"}},
      {"missing network", R"({"enabled": true, "mode": "dhcpv6-pd",
         "lan_prefixes": [{"network_id": "gone", "enabled": true}]})",
       routable, unmanaged, "linux", "degraded", {"managed pid file points to dhcpcd pid 9"}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message; the expectations below do not stop the loop, so the
    // remaining cases still run.
    SCOPED_TRACE(c.name);
    const metrics::IPv6Metrics m = BuildIPv6Metrics(WithIPv6(c.ipv6), c.views, c.runtime, c.mode);
    EXPECT_EQ(m.status, c.want_status);
    EXPECT_EQ(m.reasons, c.want_reasons);
  }
}

// One prefix for each way the LAN check can end early, and a last one that passes.
TEST(BuildIPv6Metrics, PerPrefixReasons) {
  const config::Config cfg = DecodedConfig(R"({"version": "router-config/v0.1",
  "networks": [
    {"id": "wan", "interface": {"name": "eth0", "role": "wan", "mode": "dhcp"}},
    {"id": "lan", "interface": {"name": "br-lan", "role": "lan", "mode": "static", "address": "192.168.1.1/24"}},
    {"id": "noname", "interface": {"name": "", "role": "lan", "mode": "static", "address": "192.168.3.1/24"}},
    {"id": "absent", "interface": {"name": "eth5", "role": "lan", "mode": "static", "address": "192.168.4.1/24"}},
    {"id": "unobserved", "interface": {"name": "eth6", "role": "lan", "mode": "static", "address": "192.168.5.1/24"}}
  ],
  "ipv6": {"enabled": true, "mode": "dhcpv6-pd", "lan_prefixes": [
    {"network_id": "gone", "enabled": true}, {"network_id": "noname", "enabled": true},
    {"network_id": "absent", "enabled": true}, {"network_id": "unobserved", "enabled": true},
    {"network_id": "lan", "enabled": true}
  ]}})");
  // Present but without an observation, which View cannot produce. It must be reported in the same
  // words as an absent interface.
  InterfaceView unobserved;
  unobserved.name = "eth6";
  unobserved.present = true;
  // The view of eth5 has a routable address but is not present, so presence must win. On br-lan
  // the entries before the last are mapped link-local, loopback, multicast, unspecified and
  // unparsable; none may count, nor may they stop the search before the last one.
  const std::vector<InterfaceView> views = {
      View("eth5", {"2001:db8:5::1/64"}, false), unobserved,
      View("br-lan", {"::ffff:169.254.1.1", "::1", "ff02::1", "::", "junk", "::ffff:8.8.8.8/128"})};
  // Dry-run without a client status keeps the runtime from adding anything, so the section's
  // status comes from the prefixes alone.
  const metrics::IPv6Metrics m = BuildIPv6Metrics(cfg, views, std::nullopt, "dry-run");
  std::vector<std::string> got;
  for (const metrics::IPv6LANMetric& l : m.lan) {
    // An "ok" prefix has no reason, which leaves a trailing space in its text, as in "lan ok ".
    got.push_back(l.network_id + " " + l.status + " " + (l.reasons.empty() ? "" : l.reasons[0]));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "gone degraded configured prefix references a missing network",
                     "noname degraded network has no interface name",
                     "absent degraded interface is not present",
                     "unobserved degraded interface is not present",
                     "lan ok "}));  // the mapped public IPv4 address counts
  // Four of the five prefixes are not "ok", all of them "degraded"; the fifth is the observed one.
  EXPECT_EQ(m.missing_prefixes, 4);
  EXPECT_EQ(m.observed_prefixes, 1);
  // Degraded prefixes lower the section to "warning" only.
  EXPECT_EQ(m.status, "warning");
}

TEST(BuildIPv6RuntimeMetrics, HookWarnings) {
  ipv6pd::RuntimeStatus silent = Healthy();
  // Replacing the whole hook also empties its prefix list, yet only one warning is expected, since
  // the absent hook is tested first.
  silent.hook = {.present = false, .message = ""};
  EXPECT_EQ(BuildIPv6RuntimeMetrics(true, "linux", silent).warnings,
            (std::vector<std::string>{"DHCPv6-PD status hook has not reported yet"}));
  // Covers two effects of normalising the hook's message: the line break with its following space
  // becomes a single space, and the value after "secret=" is masked.
  silent.hook.message = "status file unreadable:\n secret=xyz";
  const metrics::IPv6PDRuntime r = BuildIPv6RuntimeMetrics(true, "linux", silent);
  // The process is still running and managed, so the silent hook alone lowers the status from
  // "ok".
  EXPECT_EQ(r.process_status, "warning");
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"status file unreadable: secret=[redacted]"}));
  // With the process stopped the hook warning remains, but the status must be "degraded", not
  // "warning".
  silent.process.running = false;
  EXPECT_EQ(BuildIPv6RuntimeMetrics(true, "linux", silent).process_status, "degraded");
  // The capital letter is the point: the mode is compared exactly, and any other spelling gets the
  // dry-run message even though a status is at hand.
  EXPECT_EQ(BuildIPv6RuntimeMetrics(true, "Linux", silent).message,
            "dry-run mode does not supervise DHCPv6-PD");
  EXPECT_EQ(BuildIPv6RuntimeMetrics(true, "linux", std::nullopt).message,
            "DHCPv6-PD runtime status is not available");
}

}  // namespace
}  // namespace corvane::service
