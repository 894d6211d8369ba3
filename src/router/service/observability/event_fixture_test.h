// What the event stream and harvest tests share: a service over a real store on the fixed
// clock with scripted readers for every source of the stream, and a stored configuration
// with DNS filtering ("blocked.example"), IP reputation and intrusion detection on.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "firewall/nft/logs.h"
#include "ids/intrusion/records.h"
#include "observability/logs/event.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/intrusion/intrusion_fixture_test.h"
#include "router/service/observability/observability.h"
#include "testing/fake_device_readers.h"
#include "testing/fake_interface_reader.h"
#include "testing/fake_observability_readers.h"
#include "testing/fake_service_readers.h"

namespace corvane::service {

// Lets tests call the harvest's mark and filter steps one at a time and look at the seen map they
// share, without running a whole harvest.
class EvidenceHarvestTestPeer {
 public:
  // Keeps a reference only, so the service must outlive the peer.
  explicit EvidenceHarvestTestPeer(Service& service) : s_(service) {}
  void Mark(const std::vector<logs::Event>& events, base::Time now) {
    s_.observability().MarkEvidenceHarvestEventsSeen(events, now);
  }
  [[nodiscard]] std::vector<logs::Event> Filter(std::vector<logs::Event> events, base::Time now) {
    return s_.observability().FilterUnseenEvidenceHarvestEvents(std::move(events), now);
  }
  // Copies the map while holding the harvest mutex, so the caller can inspect the result after the
  // lock is gone. An unset map reads as an empty one here, so a test can't tell the two apart.
  [[nodiscard]] std::map<std::string, base::Time> Seen() {
    std::lock_guard lock(s_.observability().evidence_harvest_mu_);
    return s_.observability().evidence_harvest_seen_.value_or(std::map<std::string, base::Time>{});
  }

 private:
  Service& s_;
};

// Adds one blocked domain and one blocked range to the intrusion configuration, then normalizes
// last because the event builders expect a configuration in normal form.
inline config::Config EventTestConfig() {
  config::Config cfg = IntrusionTestConfig();
  cfg.dns.security.enabled = true;
  cfg.dns.security.blocked_domains = {"blocked.example"};
  cfg.security.ip_reputation.enabled = true;
  cfg.security.ip_reputation.blocked_sources = {"203.0.113.0/24"};
  return config::Normalize(std::move(cfg));
}

class EventStreamTest : public ServiceTest {
 protected:
  // Hands the service the addresses of this fixture's own fakes, so a test steers a source by
  // changing the matching member. One fake, intrusion_, serves both the alerts and the NSM events.
  Service& BuildWithReaders() {
    ServiceRuntime runtime;
    runtime.dhcp_leases = &leases_;
    runtime.neighbors = &neighbors_;
    runtime.dns_query_logs = &queries_;
    runtime.firewall_logs = &firewall_logs_;
    runtime.intrusion_alerts = &intrusion_;
    runtime.intrusion_nsm = &intrusion_;
    runtime.routes = &routes_;
    runtime.interfaces = &interfaces_;
    return Build(apply::kModeDryRun, {}, runtime);
  }

  // A failed ASSERT_TRUE returns from this helper only; the calling test runs on unless it checks
  // for a fatal failure itself.
  void StoreConfig(const config::Config& cfg = EventTestConfig()) {
    auto stored = store_->InitializeConfig(ctx_, cfg, {"system", "config.init", "initial"});
    ASSERT_TRUE(stored) << stored.error().Text();
  }

  // Appends to the reader's answer, so repeated calls build up a list of active neighbors on br0.
  void AddNeighbor(std::string ip, std::string mac) {
    neighbors::Neighbor n;
    n.ip = std::move(ip);
    n.mac = std::move(mac);
    n.interface = "br0";
    n.state = "REACHABLE";
    n.active = true;
    neighbors_.answer.value.push_back(n);
  }

  dnsmasq::QueryLogEntry Query(std::string name, base::Time at) {
    dnsmasq::QueryLogEntry q;
    q.at = at;
    q.client = "192.168.10.20";
    q.name = std::move(name);
    q.type = "A";
    q.action = "query";
    // Reads q.name because the parameter was moved from above and no longer holds the name.
    q.raw_line = "query[A] " + q.name;
    return q;
  }

  nft::LogEntry FirewallLog(base::Time at) {
    nft::LogEntry e;
    e.at = at;
    e.rule_id = "web";
    e.source_ip = "203.0.113.5";
    e.destination_ip = "198.51.100.2";
    e.protocol = "tcp";
    return e;
  }

  // Passing an empty id makes StableIntrusionNSMID fall back to hashing the event's fields.
  intrusion::NSMEvent NSM(std::string id, std::string type, base::Time at) {
    intrusion::NSMEvent e;
    e.id = std::move(id);
    e.timestamp = at;
    e.event_type = std::move(type);
    e.src_ip = "192.168.10.20";
    e.dest_ip = "192.0.2.1";
    return e;
  }

  // Keeps order and duplicates, so a test can check the sequence of events as well as their
  // presence.
  std::vector<std::string> Kinds(const std::vector<logs::Event>& events) {
    std::vector<std::string> out;
    for (const logs::Event& e : events) out.push_back(e.kind);
    return out;
  }

  testing::FakeDiagnosticLeaseReader leases_;
  testing::FakeNeighborReader neighbors_;
  testing::FakeQueryLogReader queries_;
  testing::FakeFirewallLogReader firewall_logs_;
  testing::FakeIntrusionReaders intrusion_;
  FakeRouteReader routes_;
  testing::FakeInterfaceReader interfaces_;
};

}  // namespace corvane::service
