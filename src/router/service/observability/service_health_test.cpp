// The twelve health entries in dry-run and linux modes with fake checkers, the DHCPv6-PD
// hook rules, WireGuard visibility, and the default checkers over the drivers' paths.
#include "router/service/observability/service_health.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/codec.h"
#include "router/service/core/service_fixture_test.h"
#include "testing/config_testdata.h"
#include "testing/fake_health_checkers.h"
#include "vpn/wireguard/status.h"

namespace corvane::service {
namespace {

// Runs the health judgement with scripted process checkers and compares each entry's status and
// message. A fixture holds six fakes and hands their addresses to the service through a
// ServiceRuntime; the tests then vary the executor mode, the configuration, the nftables state and
// the WireGuard peers passed in. Entries are read by position: 3 to 6 are dnsmasq, unbound, ntp
// and nat64, 7 is dhcpv6_pd, 9 is intrusion_detection and 10 is nftables, so a change in that
// order breaks the indexed checks. The last test sets no fakes and points the default checkers at
// a private root. This key must stay equal to the peer's public_key in kAllWanted, or the
// wireguard entry is no longer ok.
constexpr const char* kPeerKey = "cHVibGljLWtleS1vZi10aGUtcGVlci0wMDAwMDAwMDA=";

// Every daemon wanted: DHCP on the LAN, DNS-over-TLS, NTP, NAT64, prefix delegation,
// WireGuard with one peer and intrusion detection.
const char* kAllWanted = R"({
  "version": "router-config/v0.1",
  "networks": [
    {"id": "wan", "interface": {"name": "eth0", "role": "wan", "mode": "static",
      "address": "203.0.113.2/24", "gateway": "203.0.113.1"}, "cidr": "203.0.113.0/24"},
    {"id": "lan", "interface": {"name": "br-lan", "role": "lan", "mode": "static",
      "address": "192.168.1.1/24"}, "cidr": "192.168.1.0/24",
     "dhcp": {"enabled": true, "range_start": "192.168.1.100", "range_end": "192.168.1.200"}}
  ],
  "dns": {"privacy": {"provider": "quad9", "transport": "dot"}},
  "services": {"ntp": {"enabled": true}},
  "nat": {"nat64": {"enabled": true, "interface": "wan", "tun_interface": "nat64",
    "prefix": "64:ff9b::/96", "ipv4_address": "192.168.255.1", "ipv4_pool": "192.168.255.0/24"}},
  "ipv6": {"enabled": true, "mode": "dhcpv6-pd", "wan_interface": "wan",
    "prefix_delegation": {"enabled": true, "prefix_length": 56},
    "lan_prefixes": [{"network_id": "lan", "enabled": true, "prefix_id": 1, "slaac": true,
                      "router_advertisements": true}]},
  "vpn": {"wireguard": {"interfaces": [{"id": "wg0", "enabled": true, "name": "wg0",
    "addresses": ["10.7.0.1/24"], "listen_port": 51820,
    "peers": [{"id": "p1", "enabled": true, "name": "phone",
               "public_key": "cHVibGljLWtleS1vZi10aGUtcGVlci0wMDAwMDAwMDA=",
               "allowed_ips": ["10.7.0.2/32"]}]}]}},
  "security": {"intrusion": {"enabled": true, "engine": "suricata", "interfaces": ["eth0"]}}
})";

using corvane::testing::DecodedConfig;

struct HealthWant {
  const char* name;
  const char* status;
  std::string message;
};

// Both sizes are asserted before the loop, so indexing want and kServiceNames by the same i stays
// in range. The name is checked twice: against kServiceNames to pin the published order, and
// against want so that a misplaced row in a test's table shows up as itself. Each entry must also
// carry the time the caller passed in, not one read from the clock.
void ExpectEntries(const std::vector<metrics::ServiceHealth>& got, const std::vector<HealthWant>& want,
                   base::Time at) {
  ASSERT_EQ(got.size(), std::size(metrics::kServiceNames));
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, metrics::kServiceNames[i]);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].status, want[i].status);
    EXPECT_EQ(got[i].message, want[i].message);
    EXPECT_TRUE(got[i].checked_at.Equal(at));
  }
}

// Builds a runtime peer as the WireGuard rule needs it: the interface and key together identify
// the peer, and observed says whether it counts as visible. The other fields keep their defaults.
wireguard::PeerStatus Peer(std::string interface, std::string key, bool observed) {
  wireguard::PeerStatus p;
  p.interface = std::move(interface);
  p.public_key = std::move(key);
  p.observed = observed;
  return p;
}

class ServiceHealthTest : public ServiceTest {
 protected:
  // The runtime holds plain pointers to the fixture's own fakes, so it must not be used beyond the
  // test that made it. It can be copied freely: each copy still counts its calls in the same
  // fakes.
  ServiceRuntime WithCheckers() {
    ServiceRuntime runtime;
    runtime.dnsmasq_processes = &dnsmasq_;
    runtime.unbound_processes = &unbound_;
    runtime.ntp_processes = &ntp_;
    runtime.nat64_processes = &nat64_;
    runtime.ipv6_pd_processes = &ipv6pd_;
    runtime.intrusion_processes = &intrusion_;
    return runtime;
  }
  // Sums the counters of all six fakes, so that one comparison with 0 shows that none of them was
  // asked.
  int Calls() const {
    return dnsmasq_.calls + unbound_.calls + ntp_.calls + nat64_.calls + ipv6pd_.calls +
           intrusion_.calls;
  }

  // Passed in as the time of the check and expected back unchanged in each entry.
  base::Time at_ = ServiceTestTime("2026-01-31T12:00:00Z");
  // The fakes differ on purpose, so that one linux reading covers several outcomes. This one is
  // running and managed with no message of its own, which gives ok and the default text.
  testing::FakeProcessChecker dnsmasq_{{.pid = 11, .running = true, .managed = true, .message = ""}};
  // Not running: degraded, with the default text for a stopped process.
  testing::FakeProcessChecker unbound_{{.pid = 12, .running = false, .managed = false, .message = ""}};
  // Running but not managed: a live pid is not enough, and the entry is still degraded.
  testing::FakeProcessChecker ntp_{{.pid = 13, .running = true, .managed = false, .message = ""}};
  // The newline and tab are there to be cleaned: the entry must show them as a single space.
  testing::FakeProcessChecker nat64_{
      {.pid = 14, .running = true, .managed = true, .message = "managed tayga pid 14\n\tis running"}};
  // Two delegated prefixes, which the linux test expects to see counted in the message; pid 15 is
  // what IPv6PDRuntimeStatus must hand back.
  testing::FakeRuntimeChecker ipv6pd_{
      {.process = {.pid = 15, .running = true, .managed = true, .message = ""},
       .hook = {.present = true, .delegated_prefixes = {"2001:db8:100::/56", "2001:db8:200::/56"}}}};
  // Pid 0 and a message of its own: the entry must give this reason instead of a default text.
  testing::FakeIntrusionProcessChecker intrusion_{
      {.pid = 0, .running = false, .managed = false,
       .message = "suricata executable is not installed or not in PATH"}};
};

// Reads the health three times in dry-run mode: with every daemon wanted, with none, and with two
// that cannot be rendered. The outcome depends on the configuration alone: wanted gives
// unavailable, not wanted gives disabled, and a configuration that cannot be rendered gives
// degraded.
TEST_F(ServiceHealthTest, DryRunJudgesTheConfigurationAndAsksNoChecker) {
  Service& svc = Build(apply::kModeDryRun, {}, WithCheckers());
  const config::Config cfg = DecodedConfig(kAllWanted);
  // The third argument is false here, which turns config_store into a warning about the default
  // configuration; the next reading passes true and gets ok. The nftables state goes from
  // unavailable to ok between the two readings, yet the nftables entry stays unavailable, since
  // dry-run installs no rules.
  ExpectEntries(
      ServiceHealth(svc.core(), svc.management(), false, "unavailable", {}, std::nullopt, cfg, at_),
      {{"corvane", "ok", "management service is running"},
       {"config_store", "warning", "serving default bootstrap config"},
       {"apply_executor", "ok", "dry-run"},
       {"dnsmasq", "unavailable", "dry-run mode does not supervise dnsmasq"},
       {"unbound", "unavailable", "dry-run mode does not supervise unbound"},
       {"ntp", "unavailable", "dry-run mode does not supervise NTP"},
       {"nat64", "unavailable", "dry-run mode does not supervise NAT64"},
       {"dhcpv6_pd", "unavailable", "dry-run mode does not supervise DHCPv6-PD"},
       {"wireguard", "unavailable", "dry-run mode does not supervise WireGuard"},
       {"intrusion_detection", "unavailable",
        "dry-run mode does not supervise intrusion detection"},
       {"nftables", "unavailable", "dry-run mode does not install nftables"},
       {"native_management_gateway", "disabled",
        "native LAN management gateway is not configured"}},
      at_);
  EXPECT_EQ(Calls(), 0);
  // No runtime status in dry-run, although this configuration wants prefix delegation.
  EXPECT_FALSE(IPv6PDRuntimeStatus(svc.core(), cfg).has_value());

  // Nothing configured: every daemon "disabled"; render failures "degraded" in dry-run too.
  ExpectEntries(ServiceHealth(svc.core(), svc.management(), true, "ok", {}, std::nullopt,
                              DecodedConfig(R"({"version": "router-config/v0.1",
                 "dns": {"privacy": {"provider": "isp", "transport": "plain"}}})"),
                              at_),
                {{"corvane", "ok", "management service is running"},
                 {"config_store", "ok", "config record is present"},
                 {"apply_executor", "ok", "dry-run"},
                 {"dnsmasq", "disabled", "DHCP/DNS service is not configured"},
                 {"unbound", "disabled", "DNS-over-TLS/DNS64 resolver is not configured"},
                 {"ntp", "disabled", "NTP time service is not configured"},
                 {"nat64", "disabled", "NAT64 translator is not configured"},
                 {"dhcpv6_pd", "disabled", "IPv6 DHCPv6-PD is not configured"},
                 {"wireguard", "disabled", "WireGuard is not configured"},
                 {"intrusion_detection", "disabled", "intrusion detection is disabled"},
                 {"nftables", "unavailable", "dry-run mode does not install nftables"},
                 {"native_management_gateway", "disabled",
                  "native LAN management gateway is not configured"}},
                at_);
  // NTP is enabled without any network to bind to, and the IPv6 mode is one the service does not
  // support. Both errors must win over the plain dry-run answer, so that a bad configuration is
  // seen before it is applied for real.
  const std::vector<metrics::ServiceHealth> broken = ServiceHealth(
      svc.core(), svc.management(), true, "ok", {}, std::nullopt,
      DecodedConfig(R"({"version": "router-config/v0.1", "services": {"ntp": {"enabled": true}},
                 "ipv6": {"enabled": true, "mode": "slaac"}})"),
      at_);
  EXPECT_EQ(broken[5].status, "degraded");
  EXPECT_EQ(broken[5].message, "NTP service requires at least one bindable LAN/OPT network");
  EXPECT_EQ(broken[7].status, "degraded");
  EXPECT_EQ(broken[7].message, "unsupported IPv6 mode \"slaac\"");
  // The counters are never reset, so this covers all three readings and the runtime status call
  // above.
  EXPECT_EQ(Calls(), 0);
}

// The same configuration as in dry-run now takes its daemon entries from the fakes, so each row
// follows from the values set in the fixture. The wireguard row comes from the peer list instead,
// as the runtime has no checker for it.
TEST_F(ServiceHealthTest, LinuxAsksEachChecker) {
  Service& svc = Build(apply::kModeLinux, {}, WithCheckers());
  const config::Config cfg = DecodedConfig(kAllWanted);
  // The one peer of kAllWanted, seen on its own interface. With an empty list the wireguard entry
  // would be degraded.
  const std::vector<wireguard::PeerStatus> peers = {Peer("wg0", kPeerKey, true)};
  ExpectEntries(
      ServiceHealth(svc.core(), svc.management(), true, "ok", peers, std::nullopt, cfg, at_),
      {{"corvane", "ok", "management service is running"},
       {"config_store", "ok", "config record is present"},
       {"apply_executor", "ok", "linux"},
       {"dnsmasq", "ok", "managed dnsmasq process is running"},
       {"unbound", "degraded", "managed unbound process is not running"},
       {"ntp", "degraded", "managed pid file points to an unmanaged process"},
       // A checker's own message replaces the default, cleaned.
       {"nat64", "ok", "managed tayga pid 14 is running"},
       {"dhcpv6_pd", "ok", "managed DHCPv6-PD process is running with 2 delegated prefix(es)"},
       {"wireguard", "ok", "1 managed WireGuard interface(s) configured"},
       {"intrusion_detection", "degraded", "suricata executable is not installed or not in PATH"},
       {"nftables", "ok", "nftables counters are readable"},
       {"native_management_gateway", "disabled",
        "native LAN management gateway is not configured"}},
      at_);
  // Only the exact text "ok" counts as readable: another case or an empty text degrades the entry
  // just as "unavailable" does.
  for (const char* status : {"unavailable", "OK", ""}) {
    const std::vector<metrics::ServiceHealth> got =
        ServiceHealth(svc.core(), svc.management(), true, status, peers, std::nullopt, cfg, at_);
    EXPECT_EQ(got[10].status, "degraded") << status;
    EXPECT_EQ(got[10].message, "nftables counters are not readable");
  }
  // This returns the checker's status itself rather than a judged entry, so the fake's pid 15
  // comes through.
  auto runtime = IPv6PDRuntimeStatus(svc.core(), cfg);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->process.pid, 15);
  // Linux mode alone is not enough: a configuration without prefix delegation gives no status at
  // all, even with a checker set.
  EXPECT_FALSE(
      IPv6PDRuntimeStatus(svc.core(), DecodedConfig(R"({"version": "router-config/v0.1"})")).has_value());
}

// The rules apply in order: the process must run, then be managed, and only then does the hook's
// report matter. A process problem is degraded; a healthy process still without a prefix is only a
// warning, since the delegation may yet arrive.
TEST_F(ServiceHealthTest, PrefixDelegationRules) {
  struct Case {
    const char* name;
    ipv6pd::RuntimeStatus status;
    const char* want_status;
    const char* want_message;
  };
  // Which message is shown depends on the rule that decided. A stopped process may replace the
  // default text with its own, while a running managed one has its text ignored. The hook's text
  // is used only when the hook is not present, and then it is cleaned: the newline becomes a space
  // and the value after "token=" is redacted.
  const Case cases[] = {
      {"not running", {.process = {.running = false, .message = ""}}, "degraded",
       "managed DHCPv6-PD process is not running"},
      {"not running, own message",
       {.process = {.running = false, .message = "managed pid file is missing or invalid"}},
       "degraded", "managed pid file is missing or invalid"},
      {"not managed", {.process = {.running = true, .managed = false, .message = ""}}, "degraded",
       "managed DHCPv6-PD pid file points to an unmanaged process"},
      {"one prefix",
       {.process = {.running = true, .managed = true, .message = "ignored"},
        .hook = {.present = true, .delegated_prefixes = {"2001:db8:1::/56"}}},
       "ok", "managed DHCPv6-PD process is running with 1 delegated prefix(es)"},
      {"no prefix yet",
       {.process = {.running = true, .managed = true, .message = ""},
        .hook = {.present = true, .message = "the hook's own text is not used"}},
       "warning", "managed DHCPv6-PD process is running but no delegated prefix has been observed yet"},
      {"hook silent", {.process = {.running = true, .managed = true, .message = ""}}, "warning",
       "managed DHCPv6-PD process is running but the status hook has not reported yet"},
      {"hook unreadable",
       {.process = {.running = true, .managed = true, .message = ""},
        .hook = {.present = false, .message = "status file\nhas token=abc"}},
       "warning", "status file has token=[redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime points at this local checker, so the service built below may be used only within
    // the same turn of the loop.
    testing::FakeRuntimeChecker checker(c.status);
    ServiceRuntime runtime;
    runtime.ipv6_pd_processes = &checker;
    Service& svc = Build(apply::kModeLinux, {}, runtime);
    const std::vector<metrics::ServiceHealth> got = ServiceHealth(
        svc.core(), svc.management(), true, "ok", {}, std::nullopt, DecodedConfig(kAllWanted), at_);
    EXPECT_EQ(got[7].status, c.want_status);
    EXPECT_EQ(got[7].message, c.want_message);
  }
}

// Calls the WireGuard rule directly, with mode, configuration, peers and read error as arguments,
// so no service or fake is needed. It checks that enabled peers on enabled interfaces are the ones
// that must be visible.
TEST(WireGuardHealth, ManagedPeersMustBeVisible) {
  const base::Time at = base::Time::FromUnix(1'780'000'000);
  // Two peers are required here, key-a and key-b on wg0: key-c is disabled, and key-d sits on a
  // disabled interface. The interface count is separate from that: wg0 and wg1 are enabled, so the
  // ok message says 2 although wg1 has no peers.
  const std::string two_peers = R"({"version": "router-config/v0.1",
    "vpn": {"wireguard": {"interfaces": [
      {"id": "wg0", "enabled": true, "name": "wg0", "addresses": ["10.7.0.1/24"],
       "peers": [{"id": "a", "enabled": true, "public_key": "key-a"},
                 {"id": "b", "enabled": true, "public_key": "key-b"},
                 {"id": "c", "enabled": false, "public_key": "key-c"}]},
      {"id": "wg1", "enabled": true, "name": "wg1", "addresses": ["10.8.0.1/24"]},
      {"id": "wg2", "enabled": false, "name": "wg2", "addresses": ["10.9.0.1/24"],
       "peers": [{"id": "d", "enabled": true, "public_key": "key-d"}]}
    ]}}})";
  // With no peer to look for, an empty runtime list is still ok, and the message counts the one
  // enabled interface.
  const std::string no_peers = R"({"version": "router-config/v0.1",
    "vpn": {"wireguard": {"interfaces": [
      {"id": "wg1", "enabled": true, "name": "wg1", "addresses": ["10.8.0.1/24"]}]}}})";
  struct Case {
    const char* name;
    std::string cfg;
    const char* mode;
    std::vector<wireguard::PeerStatus> peers;
    // Set when the status could not be read. It then decides the entry, and its text is cleaned
    // and redacted before it is shown.
    std::optional<base::Error> error;
    const char* want_status;
    const char* want_message;
  };
  // The peers in "none visible" are near misses: key-a is listed but not observed, key-a is seen
  // on the wrong interface, and key-d belongs to an interface that is off. In "some visible" key-a
  // counts, but the disabled key-c does not stand in for the missing key-b. "All visible" lists
  // the peers in reverse, so order must not matter.
  const std::vector<Case> cases = {
      {"not configured", R"({"version": "router-config/v0.1"})", "linux", {}, std::nullopt,
       "disabled", "WireGuard is not configured"},
      {"dry-run", two_peers, "dry-run", {}, std::nullopt, "unavailable",
       "dry-run mode does not supervise WireGuard"},
      {"unreadable", two_peers, "linux", {}, base::Error("wg show\nfailed: private_key=abc"),
       "degraded", "WireGuard status is not readable: wg show failed: private_key=[redacted]"},
      {"none visible", two_peers, "linux",
       {Peer("wg0", "key-a", false), Peer("wg1", "key-a", true), Peer("wg2", "key-d", true)},
       std::nullopt, "degraded", "managed WireGuard peers are not visible in runtime status"},
      {"some visible", two_peers, "linux",
       {Peer("wg0", "key-a", true), Peer("wg0", "key-c", true)}, std::nullopt, "degraded",
       "some managed WireGuard peers are not visible in runtime status"},
      {"all visible", two_peers, "linux",
       {Peer("wg0", "key-b", true), Peer("wg0", "key-a", true)}, std::nullopt, "ok",
       "2 managed WireGuard interface(s) configured"},
      {"no enabled peers", no_peers, "linux", {}, std::nullopt, "ok",
       "1 managed WireGuard interface(s) configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const metrics::ServiceHealth got = WireGuardHealth(c.mode, DecodedConfig(c.cfg), c.peers, c.error, at);
    EXPECT_EQ(got.name, "wireguard");
    EXPECT_EQ(got.status, c.want_status);
    EXPECT_EQ(got.message, c.want_message);
  }
}

// Without checkers the health check builds the drivers' managers over their fixed paths,
// here under an empty directory: no pid file anywhere.
TEST_F(ServiceHealthTest, DefaultCheckersReadTheFixedPaths) {
  // No checker pointer is set, which is what makes the service fall back to its default ones. The
  // executor must report linux mode, or the entries would stop at the dry-run answer.
  ServiceRuntime runtime;
  testing::FakeExecutor executor(apply::kModeLinux);
  runtime.executor = &executor;
  runtime.host_resolver = &no_lookups_;
  auto svc = NewWithRuntime(*store_, runtime);
  const std::string root = dir_.File("root");
  const config::Config cfg = DecodedConfig(kAllWanted);
  // The root as last argument is put before the fixed paths, which keeps the test off the host's
  // real pid files.
  const std::vector<metrics::ServiceHealth> got =
      ServiceHealth(svc->core(), svc->management(), true, "ok", {Peer("wg0", kPeerKey, true)},
                    std::nullopt, cfg, at_, root);
  // dnsmasq, unbound, ntp and nat64 give the same text for a missing pid file; dhcpv6_pd words its
  // own and is checked apart.
  for (size_t i : {3, 4, 5, 6}) {
    SCOPED_TRACE(got[i].name);
    EXPECT_EQ(got[i].status, "degraded");
    EXPECT_EQ(got[i].message, "managed pid file is missing or invalid");
  }
  EXPECT_EQ(got[7].status, "degraded");
  EXPECT_EQ(got[7].message, "managed DHCPv6-PD pid file is missing or invalid");
  EXPECT_EQ(got[9].status, "degraded");  // no pid file, whether suricata is installed or not
  auto pd = IPv6PDRuntimeStatus(svc->core(), cfg, root);
  // Wanted but not running still yields a status, with running false; an empty optional is kept
  // for delegation that is not wanted or not supervised.
  ASSERT_TRUE(pd.has_value());
  EXPECT_FALSE(pd->process.running);
  EXPECT_FALSE(pd->hook.present);
  // The path is filled in even though the hook has reported nothing, and it lies under the given
  // root.
  EXPECT_EQ(pd->hook.path, root + "/run/vantel-router/ipv6pd/dhcpcd-ipv6pd-status.env");
}

}  // namespace
}  // namespace corvane::service
