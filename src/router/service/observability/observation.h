// One request's observation of the host: each reading the request needs (interfaces and
// their counters, the radio and modem inventory, routes and policy rules, neighbours,
// leases, connection tracking, the DNS query log, the firewall log and counters, the
// intrusion logs) is taken on its first use and kept, answer or error, for everything else
// the request derives from it. So one answer starts no host program twice, and a reading
// that failed shows the same error wherever it shows. The service operation a request
// enters makes one and drops it at its end: no two requests share a reading.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "router/service/core/runtime.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config
namespace corvane::store {
struct ConfigRecord;
}  // namespace corvane::store
namespace corvane::interfaces {
class Reader;
struct Interface;
struct CounterSnapshot;
}  // namespace corvane::interfaces
namespace corvane::inventory {
struct Snapshot;
}  // namespace corvane::inventory
namespace corvane::routes {
struct Route;
struct Rule;
}  // namespace corvane::routes
namespace corvane::neighbors {
struct Neighbor;
}  // namespace corvane::neighbors
namespace corvane::leases {
struct ListResult;
}  // namespace corvane::leases
namespace corvane::conntrack {
struct Entry;
struct Report;
}  // namespace corvane::conntrack
namespace corvane::dnsmasq {
struct QueryLogEntry;
}  // namespace corvane::dnsmasq
namespace corvane::nft {
struct LogEntry;
}  // namespace corvane::nft
namespace corvane::metrics {
struct RuleCounter;
}  // namespace corvane::metrics
namespace corvane::intrusion {
struct Alert;
struct NSMReport;
}  // namespace corvane::intrusion
namespace corvane::wireguard {
struct PeerStatus;
}  // namespace corvane::wireguard

namespace corvane::service {

class ConfigViews;
class DeviceListing;
using DHCPLeaseReport = leases::ListResult;

template <typename T>
using Reading = std::expected<T, base::Error>;

// Not thread-safe: a request's derivations run one after another on its task. Borrows the
// dependencies and the context (the request's, under which every reading runs), which
// must outlive it. A reading is its reader's answer as it is; the references stay valid
// for the observation's lifetime. The readers a service may lack (interface counters,
// query log, firewall log and counters, intrusion logs, WireGuard status) must be set when
// asked for.
class Observation {
 public:
  Observation(const ServiceDependencies& deps, const base::Context& ctx);
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;
  ~Observation();

  [[nodiscard]] const base::Context& Context() const { return ctx_; }

  [[nodiscard]] const Reading<std::vector<interfaces::Interface>>& Interfaces();
  // An interface reader that answers from Interfaces(), for a reader that lists the
  // interfaces itself.
  [[nodiscard]] interfaces::Reader& InterfaceListing();
  [[nodiscard]] const Reading<std::vector<interfaces::CounterSnapshot>>& InterfaceCounters();
  // The inventory over InterfaceListing().
  [[nodiscard]] const Reading<inventory::Snapshot>& AccessInventory();
  [[nodiscard]] const Reading<std::vector<routes::Route>>& Routes();
  [[nodiscard]] const Reading<std::vector<routes::Rule>>& PolicyRules();
  [[nodiscard]] const Reading<std::vector<neighbors::Neighbor>>& Neighbors();
  // The leases, with the reader's line warnings when it offers them.
  [[nodiscard]] const Reading<DHCPLeaseReport>& Leases();
  // The reader's own report when it offers one; else its list, read with the limit
  // clamped (conntrack::EffectiveLimit), with that limit and status "ok".
  [[nodiscard]] const Reading<conntrack::Report>& ConntrackReport(int64_t limit);
  [[nodiscard]] const Reading<std::vector<conntrack::Entry>>& ConntrackEntries(int64_t limit);
  // ReadDNSQueries: a log not written yet lists nothing. The reader takes every limit
  // outside 1..500 as 500, so such limits share one reading; so for the firewall log.
  [[nodiscard]] const Reading<std::vector<dnsmasq::QueryLogEntry>>& DNSQueries(int64_t limit);
  [[nodiscard]] const Reading<std::vector<nft::LogEntry>>& FirewallLogs(int64_t limit);
  [[nodiscard]] const Reading<std::vector<metrics::RuleCounter>>& FirewallCounters();
  [[nodiscard]] const Reading<std::vector<intrusion::Alert>>& IntrusionAlerts(int limit);
  [[nodiscard]] const Reading<intrusion::NSMReport>& IntrusionNSM(int limit);
  // The status reader's peers of `cfg`, the configuration of `record` (a record
  // LoadConfigInForce gave); read again only for another record.
  [[nodiscard]] const Reading<std::vector<wireguard::PeerStatus>>& WireGuardStatus(
      const std::shared_ptr<const std::optional<store::ConfigRecord>>& record,
      const config::Config& cfg);
  // The device listing without recording over `views` (those of the record in force), as
  // `list` makes it from this observation's readings: made by the first call for those
  // views and kept, so that a request resolves the device identities once.
  [[nodiscard]] const Reading<std::shared_ptr<const DeviceListing>>& DeviceListingOf(
      const std::shared_ptr<const ConfigViews>& views,
      const std::function<Reading<std::shared_ptr<const DeviceListing>>()>& list);

 private:
  struct Kept;

  const ServiceDependencies& deps_;
  const base::Context& ctx_;
  std::unique_ptr<Kept> kept_;
};

}  // namespace corvane::service
