// The report's test fixture: a service over a store whose reads can be made to fail, with
// a scripted reader for every input of the report, all answering a rich picture of a
// router with two WAN links, DNS filtering, intrusion detection and WireGuard. Tests change
// one answer at a time; the golden report test reuses it whole.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/default.h"
#include "observability/metrics/report.h"
#include "router/service/core/seams.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/observability/observability.h"
#include "router/store/sqlite_store.h"
#include "testing/delegating_store.h"
#include "testing/fake_device_readers.h"
#include "testing/fake_health_checkers.h"
#include "testing/fake_interface_reader.h"
#include "testing/fake_observability_readers.h"
#include "testing/fake_protection_enforcer.h"
#include "testing/fake_service_readers.h"

namespace corvane::service {

// A store whose configuration record, snapshot and audit reads fail on demand; without
// the statistics capability, so that the report counts audit records itself.
class ScriptedStore : public testing::DelegatingStore {
 public:
  using DelegatingStore::DelegatingStore;

  // Shares record_error with LoadConfigRecord, so setting that one field fails both ways to the
  // record.
  [[nodiscard]] store::Result<store::WriteMark> CurrentWriteMark(
      const base::Context& ctx) override {
    // A failing record read must not be served from the service's memory.
    if (record_error) return std::unexpected(*record_error);
    return inner_.CurrentWriteMark(ctx);
  }
  [[nodiscard]] store::Result<std::optional<store::ConfigRecord>> LoadConfigRecord(
      const base::Context& ctx) override {
    if (record_error) return std::unexpected(*record_error);
    return inner_.LoadConfigRecord(ctx);
  }
  [[nodiscard]] store::Result<std::vector<store::Snapshot>> ListSnapshots(
      const base::Context& ctx) override {
    if (snapshots_error) return std::unexpected(*snapshots_error);
    return inner_.ListSnapshots(ctx);
  }
  [[nodiscard]] store::Result<std::vector<store::AuditRecord>> ListAudit(const base::Context& ctx,
                                                                         int64_t limit) override {
    // Noted before the error check, so a call that fails still leaves its limit behind.
    audit_limits.push_back(limit);
    if (audit_error) return std::unexpected(*audit_error);
    return inner_.ListAudit(ctx, limit);
  }

  // These are looked at on each call, so a test may set or clear them while the service is
  // running. They belong to the store that BuildReportService creates, so set them after it: a
  // rebuild starts with none.
  std::optional<base::Error> record_error;
  std::optional<base::Error> snapshots_error;
  std::optional<base::Error> audit_error;  // also the statistics' error
  // One entry per ListAudit call, in call order. The report's fallback count adds 500; with the
  // statistics capability the report takes its counts from AuditStats instead.
  std::vector<int64_t> audit_limits;
};

// The same with the statistics capability of the SQLite store.
class ScriptedStatStore final : public ScriptedStore, public store::AuditStatStore {
 public:
  // The same store is passed twice: the base forwards ordinary calls to it, and sqlite_ keeps its
  // concrete type, through which AuditStats is reached.
  explicit ScriptedStatStore(store::SQLiteStore& inner) : ScriptedStore(inner), sqlite_(inner) {}
  // The report finds this method by a dynamic_cast to AuditStatStore. Its failure ends the report
  // and does not fall back to ListAudit.
  [[nodiscard]] store::Result<store::AuditStats> AuditStats(const base::Context& ctx) override {
    if (audit_error) return std::unexpected(*audit_error);
    return sqlite_.AuditStats(ctx);
  }

 private:
  // Borrowed, so the SQLite store must outlive this object.
  store::SQLiteStore& sqlite_;
};

// Records of the readers' vocabulary, with the fields a test cares about.
inline metrics::RuleCounter TestCounter(std::string kind, std::string id, uint64_t packets,
                                        uint64_t bytes) {
  metrics::RuleCounter c;
  c.kind = std::move(kind);
  c.id = std::move(id);
  c.packets = packets;
  c.bytes = bytes;
  return c;
}

// A TCP alert of `severity` from `src` to the router's WAN address, port 22.
inline intrusion::Alert TestAlert(base::Time at, int64_t severity, std::string src) {
  intrusion::Alert a;
  // Built from `src` before it is moved into src_ip below. Two alerts from one source therefore
  // share an id until a test changes one of them.
  a.id = "suricata-" + src;
  a.timestamp = at;
  a.engine = "suricata";
  a.signature_id = 2001;
  a.signature = "ET SCAN probe";
  a.category = "Attempted Information Leak";
  a.severity = severity;
  a.proto = "TCP";
  a.src_ip = std::move(src);
  a.src_port = 4444;
  // The same address RichReportConfig gives the "wan" network and the scripted eth0 carries.
  a.dest_ip = "203.0.113.2";
  a.dest_port = 22;
  return a;
}

inline config::WireGuardPeer TestPeer(std::string id, std::string key, bool enabled = true) {
  config::WireGuardPeer p;
  // The id doubles as the name; it is copied here because the next line moves it away.
  p.id = id;
  p.name = std::move(id);
  p.enabled = enabled;
  p.public_key = std::move(key);
  return p;
}

// Fields other than these three keep the defaults of the type.
inline leases::Lease TestLease(std::string mac, std::string ip, bool active) {
  leases::Lease l;
  l.mac = std::move(mac);
  l.ip = std::move(ip);
  l.active = active;
  return l;
}

// Two WAN links (one static with its gateway, one without a default route), a LAN with
// DHCP, DNS security and the shield with feeds, intrusion detection in block mode,
// IP reputation and one WireGuard interface with two peers.
inline config::Config RichReportConfig() {
  // The edits below find their networks by id. If the default had no "wan" or "lan", the loop
  // would change nothing and raise no error.
  config::Config cfg = config::Default();
  for (auto& n : cfg.networks) {
    if (n.id == "wan") {
      n.interface.mode = "static";
      n.interface.address = "203.0.113.2/24";
      // The scripted default route on eth0 uses this same gateway, so configuration and routing
      // table agree for this link.
      n.interface.gateway = "203.0.113.1";
    }
    if (n.id == "lan") {
      n.dhcp.enabled = true;
      // One option is on and one off, so a count of enabled options (1) differs from a count of
      // all options (2).
      n.dhcp.options = {
          {.id = "ntp", .enabled = true, .option = "domain-search", .values = {"lan.example"}},
          {.id = "off",
           .enabled = false,
           .option = "wpad",
           .values = {"http://wpad.lan/wpad.dat"}}};
      // This MAC and address are also those of the active lease in ScriptRichReaders; the inactive
      // lease there has no reservation.
      n.dhcp.static_leases = {{.id = "printer",
                               .mac = "02:00:00:00:00:01",
                               .ip = "192.168.10.10",
                               .hostname = "printer"}};
    }
  }
  config::NetworkConfig wan2;
  wan2.id = "wan2";
  wan2.interface.name = "eth2";
  wan2.interface.role = "wan";
  wan2.interface.mode = "dhcp";
  // Appended after the loop, because growing the list while iterating over it could invalidate the
  // loop's iterators.
  cfg.networks.push_back(wan2);
  cfg.dns.security.enabled = true;
  // The LAN address that the scripted eth1 carries.
  cfg.dns.security.sinkhole_address = "192.168.10.1";
  cfg.dns.security.blocked_domains = {"ads.example", "tracker.example"};
  // A name beneath the blocked ads.example, so the two lists overlap. The scripted query
  // cdn.ads.example lies under the blocked domain but not under this exception.
  cfg.dns.security.allowed_domains = {"ok.ads.example"};
  cfg.dns.shield.enabled = true;
  cfg.dns.shield.block_ads = true;
  cfg.dns.shield.feeds = {
      {.id = "feed-a", .name = "A", .enabled = true, .url = "https://a.test/l", .path = ""},
      {.id = "feed-b", .name = "B", .enabled = true, .url = "https://b.test/l", .path = ""}};
  // Only feed-a has a status, which leaves feed-b as a configured feed with no recorded result.
  cfg.dns.shield.feed_statuses = {{.feed_id = "feed-a",
                                   .source = "",
                                   .status = "ok",
                                   .error = "",
                                   .domains = 3,
                                   .updated_at = "2026-01-31T11:00:00Z"}};
  auto& ids = cfg.security.intrusion;
  ids.enabled = true;
  ids.interfaces = {"eth0"};
  // The scripted alerts have severities 2 and 3, one exactly at this limit and one beyond it.
  ids.response_policy = {.mode = "block", .minimum_severity = 2};
  auto& rep = cfg.security.ip_reputation;
  rep.enabled = true;
  // One single IPv4 address and one IPv6 prefix, so both forms reach the code under test.
  rep.blocked_sources = {"198.51.100.7", "2001:db8::/32"};
  rep.allowed_sources = {"192.0.2.10"};
  rep.feeds = {{.id = "rep-a", .enabled = true, .url = "https://r.test/l", .path = ""}};
  // A failed feed with an error text, no entries and no time, in contrast to the successful DNS
  // feed above.
  rep.feed_statuses = {{.feed_id = "rep-a",
                        .source = "",
                        .status = "error",
                        .error = "boom",
                        .entries = 0,
                        .updated_at = ""}};
  config::WireGuardInterface wg;
  wg.id = "wg0";
  wg.name = "wg0";
  wg.enabled = true;
  wg.mode = "remote_access";
  wg.private_key = "cHQojcL1ZZ4aTDvqWo5dTSJwlA9qnH71NVB3sk1sQrT=";
  wg.listen_port = 51820;
  wg.addresses = {"10.8.0.1/24"};
  // Peers are matched to live status by public key, so the phone's key must stay equal to the one
  // in ScriptRichReaders. The laptop has no status there.
  wg.peers = {TestPeer("phone", "cGhvbmUta2V5LWZvci1yZXBvcnQtdGVzdHMtMDAwMSE="),
              TestPeer("laptop", "bGFwdG9wLWtleS1mb3ItcmVwb3J0LXRlc3RzLTAwMiE=")};
  wg.peers[0].allowed_ips = {"10.8.0.2/32"};
  wg.peers[1].allowed_ips = {"10.8.0.3/32"};
  cfg.vpn.wireguard.interfaces = {wg};
  return cfg;
}

// The constructor scripts the readers; a test then changes answers, stores a configuration with
// StoreConfig and calls BuildReportService, which must come before MustReport because that uses
// service_. The service holds pointers to the fakes, so an answer changed after the build can
// still affect the next report.
class ReportFixture : public ServiceTest {
 public:
  // Safe to run in the body, since the base class with its clock and all the fakes are constructed
  // by then.
  ReportFixture() { ScriptRichReaders(); }
  // The service goes before the readers and the store it borrows.
  ~ReportFixture() override { service_.reset(); }

  // The service over the scripted store (with the statistics capability unless
  // `audit_stats` is false), in `mode`, with every fake reader wired.
  Service& BuildReportService(std::string_view mode = apply::kModeLinux, bool audit_stats = true) {
    // The old service goes first: it refers to the store and executor that are replaced below.
    service_.reset();
    if (audit_stats) {
      // This choice decides how the report counts audits: through AuditStats here, through
      // ListAudit in the other branch.
      scripted_ = std::make_unique<ScriptedStatStore>(*store_);
    } else {
      scripted_ = std::make_unique<ScriptedStore>(*store_);
    }
    // The mode given here is what the report shows as executor_mode.
    executor_ = std::make_unique<testing::FakeExecutor>(mode);
    ServiceRuntime runtime;
    runtime.executor = executor_.get();
    runtime.host_resolver = &no_lookups_;
    runtime.interfaces = &interfaces_;
    runtime.access_inventory = &inventory_;
    runtime.interface_counters = &counters_;
    runtime.dhcp_leases = &leases_;
    // One fake answers both the routes and the policy rules, but each has its own value and error,
    // so a test can fail one alone.
    runtime.routes = &routes_;
    runtime.policy_rules = &routes_;
    runtime.conntrack = &conntrack_;
    runtime.firewall_counters = &rule_counters_;
    runtime.firewall_logs = &firewall_logs_;
    runtime.dns_query_logs = &queries_;
    runtime.wire_guard_status = &wireguard_;
    runtime.intrusion_alerts = &intrusion_;
    runtime.intrusion_nsm = &intrusion_;
    runtime.protection_enforcer = &enforcer_;
    runtime.dnsmasq_processes = &dnsmasq_checker_;
    runtime.unbound_processes = &unbound_checker_;
    runtime.ntp_processes = &ntp_checker_;
    runtime.nat64_processes = &nat64_checker_;
    runtime.ipv6_pd_processes = &ipv6pd_checker_;
    runtime.intrusion_processes = &intrusion_checker_;
    // A test must set management_listen_ before this call for it to reach the service.
    runtime.management_listen = management_listen_;
    // The service reads through the scripted store, whereas StoreConfig writes to the store
    // beneath it.
    service_ = NewWithRuntimeAndSeams(*scripted_, std::move(runtime), ReportSeams());
    // The reference is good until the next call, which destroys this service.
    return *service_;
  }

  ServiceSeams ReportSeams() {
    ServiceSeams seams;
    // Reads the clock on each call, so a test that moves clock_ moves the report's time without a
    // rebuild.
    seams.now = [this] { return clock_.Now(); };
    return seams;
  }

  // Writes straight to store_, past the scripted errors, so a configuration can be stored even
  // while reads are set to fail. The assertion returns from this helper alone; the calling test
  // runs on.
  void StoreConfig(const config::Config& cfg) {
    auto stored = store_->InitializeConfig(ctx_, cfg, {"system", "config.init", ""});
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // A failed report marks the test as failed but does not stop it: the caller gets a default
  // report, so checks that follow may fail as well.
  [[nodiscard]] metrics::Report MustReport() {
    auto report = service_->observability().ObservabilityReport(ctx_);
    EXPECT_TRUE(report) << report.error().Text();
    return report.value_or(metrics::Report{});
  }

  // Every reader answering the rich picture.
  void ScriptRichReaders() {
    // Clearing the errors lets a second call bring back the rich answers after a test has broken a
    // reader. The process checkers and the enforcer are not touched.
    interfaces_.error.reset();
    counters_.answer.error.reset();
    inventory_.answer.error.reset();
    routes_.routes.error.reset();
    routes_.rules.error.reset();
    conntrack_.report.error.reset();
    leases_.answer.error.reset();
    rule_counters_.answer.error.reset();
    firewall_logs_.answer.error.reset();
    queries_.answer.error.reset();
    wireguard_.answer.error.reset();
    intrusion_.alerts.error.reset();
    interfaces::Interface eth0{.name = "eth0",
                               .index = 2,
                               .mtu = 1500,
                               .hardware_addr = "02:00:00:00:00:10",
                               .link_state = "up",
                               .admin_state = "up",
                               .oper_state = "up",
                               .carrier = true,
                               .addresses = {{.address = "203.0.113.2/24"}}};
    // The LAN side: the address matches the sinkhole, and no hardware address is given.
    interfaces::Interface eth1{.name = "eth1",
                               .index = 3,
                               .mtu = 1500,
                               .link_state = "up",
                               .admin_state = "up",
                               .oper_state = "up",
                               .carrier = true,
                               .addresses = {{.address = "192.168.10.1/24"}}};
    // The second WAN link, with unknown states and no addresses.
    interfaces::Interface eth2{
        .name = "eth2", .index = 4, .link_state = "unknown", .oper_state = "unknown"};
    interfaces_.interfaces = {eth0, eth1, eth2};
    // Three cases for the join by name: eth0 has counters, eth1 has a snapshot that reports
    // failure, and eth2 has no snapshot. The error text holds a tab and a double space, so any
    // tidying of whitespace shows.
    counters_.answer.value = {
        {.name = "eth0",
         .available = true,
         .counters = {.rx_bytes = 1000, .tx_bytes = 2000, .rx_packets = 10, .tx_packets = 20}},
        {.name = "eth1", .available = false, .error = "read\tstatistics:  no such file"}};
    inventory::Snapshot inv;
    inv.wifi.capability = {.state = "available",
                           .reason = "",
                           .backend = "nl80211",
                           .observed_at = "2026-01-31T11:59:00Z"};
    // Two radios with ids out of order, of which only the first names an interface, so a list of
    // interface names has one entry.
    inv.wifi.radios.resize(2);
    inv.wifi.radios[0].id = "phy1";
    inv.wifi.radios[0].interface = "wlan1";
    inv.wifi.radios[1].id = "phy0";
    // The state is a single space, neither empty nor a real state, and comes with a reason.
    inv.cellular.capability = {
        .state = " ", .reason = "no modem", .backend = "", .observed_at = ""};
    inventory_.answer.value = inv;
    // Two default routes: one on the configured eth0, and one in table 100 on eth9, which is
    // neither a scripted interface nor a configured one. The second WAN link, eth2, has none.
    routes_.routes.value = {
        {.destination = "0.0.0.0/0", .gateway = "203.0.113.1", .interface = "eth0", .metric = 0},
        {.destination = "192.168.1.0/24", .interface = "eth1", .scope = "link"},
        {.destination = "0.0.0.0/0", .gateway = "10.9.9.9", .interface = "eth9", .table = "100"}};
    routes_.rules.value = {{.priority = 0, .table = "local", .action = "lookup"}};
    conntrack::Report ct;
    // Both directions count for each entry: the first has 3 + 2 = 5 packets and 300 + 200 = 500
    // bytes, the second 1 and 60, together 6 packets and 560 bytes. Protocol names differ in
    // letter case, and the second entry has no state.
    ct.entries = {{.id = "a",
                   .protocol = "TCP",
                   .state = "ESTABLISHED",
                   .original = {.packets = 3, .bytes = 300},
                   .reply = {.packets = 2, .bytes = 200},
                   .assured = true,
                   .seen_reply = true},
                  {.id = "b", .protocol = "udp", .original = {.packets = 1, .bytes = 60}}};
    ct.source = "proc";
    ct.limit = 500;
    ct.status = "ok";
    conntrack_.report.value = ct;
    // The read succeeds and still carries a warning about one line, which is a different case from
    // the reader's error. One of the two leases is active.
    leases_.answer.value = {.leases = {TestLease("02:00:00:00:00:01", "192.168.10.10", true),
                                       TestLease("02:00:00:00:00:02", "192.168.10.11", false)},
                            .warnings = {{.line = 3, .message = "bad line"}}};
    // Both queries have the action "reply", so only the name sets them apart: this one falls under
    // a blocked domain, example.org does not.
    dnsmasq::QueryLogEntry q1;
    q1.name = "cdn.ads.example";
    q1.action = "reply";
    dnsmasq::QueryLogEntry q2;
    q2.name = "example.org";
    q2.action = "reply";
    queries_.answer.value = {q1, q2};
    // Stamped with the clock at the time of scripting; if a test moves clock_ on, the alerts grow
    // older relative to the report.
    intrusion::Alert scan = TestAlert(clock_.Now(), 2, "198.51.100.20");
    intrusion::Alert low = scan;
    // The copy would otherwise keep the id of the first alert.
    low.id = "suricata-2";
    low.severity = 3;
    intrusion_.alerts.value = {scan, low};
    // Status for one of the two configured peers, under the interface name and key the
    // configuration uses.
    wireguard::PeerStatus phone;
    phone.interface = "wg0";
    phone.public_key = "cGhvbmUta2V5LWZvci1yZXBvcnQtdGVzdHMtMDAwMSE=";
    phone.configured = phone.observed = phone.active = true;
    wireguard_.answer.value = {phone};
    // Each counter has its own packet and byte numbers, so one put in the wrong section can be
    // recognised. "Port_Forward" differs from "port_forward" in letter case alone and probes how
    // kinds are compared.
    rule_counters_.answer.value = {TestCounter("firewall_rule", "allow-ssh", 5, 500),
                                   TestCounter("port_forward", "web", 7, 700),
                                   TestCounter("Port_Forward", "odd", 1, 1),
                                   TestCounter("outbound_nat", "nat-lan-to-wan", 9, 900),
                                   TestCounter("default_wan_policy", "drop", 4, 400)};
  }

  // Members of this class are destroyed before the inherited service_, which is why the destructor
  // resets the service by hand.
  std::unique_ptr<ScriptedStore> scripted_;
  testing::FakeInterfaceReader interfaces_;
  testing::FakeCounterReader counters_;
  testing::FakeInventoryReader inventory_;
  testing::FakeRouteRuleReader routes_;
  testing::FakeConntrackReportReader conntrack_;
  testing::FakeDiagnosticLeaseReader leases_;
  testing::FakeRuleCounterReader rule_counters_;
  testing::FakeFirewallLogReader firewall_logs_;
  testing::FakeQueryLogReader queries_;
  testing::FakeWireGuardStatus wireguard_;
  testing::FakeIntrusionReaders intrusion_;
  // Wiring this makes has_enforcer true for the intrusion section.
  testing::FakeProtectionEnforcer enforcer_;
  // The daemon's own API address, which BuildReportService gives the service.
  std::string management_listen_;
  // The daemons' checkers: dnsmasq running as the system's own, unbound stopped, the
  // prefix-delegation client with one delegated prefix, the intrusion engine running.
  testing::FakeProcessChecker dnsmasq_checker_{{.pid = 101,
                                                .running = true,
                                                .managed = true,
                                                .message = "managed dnsmasq pid 101 is running"}};
  testing::FakeProcessChecker unbound_checker_{
      {.pid = 0, .running = false, .managed = false, .message = ""}};
  // Running but not managed, unlike dnsmasq, so the two kinds of running process are both present.
  testing::FakeProcessChecker ntp_checker_{
      {.pid = 103, .running = true, .managed = false, .message = ""}};
  testing::FakeProcessChecker nat64_checker_{
      {.pid = 0, .running = false, .managed = false, .message = ""}};
  // The hook names eth0, the interface of the "wan" network, and has no update time.
  testing::FakeRuntimeChecker ipv6pd_checker_{
      {.process = {.pid = 105, .running = true, .managed = true, .message = ""},
       .hook = {.present = true,
                .path = "/run/vantel-router/ipv6pd/dhcpcd-ipv6pd-status.env",
                .updated_at = std::nullopt,
                .reason = "BOUND6",
                .interface = "eth0",
                .delegated_prefixes = {"2001:db8:100::/56"},
                .old_delegated_prefixes = {},
                .dns_servers = {"2001:db8::53"},
                .search_domains = {},
                .message = ""}}};
  testing::FakeIntrusionProcessChecker intrusion_checker_{
      {.pid = 106, .running = true, .managed = true, .message = ""}};
};

}  // namespace corvane::service
