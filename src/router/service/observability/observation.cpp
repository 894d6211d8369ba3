/*
 * Caches what the host's readers answer, so that a reading asked for twice runs once. A getter
 * looks in the `Kept` block first; only when nothing is there does it call the reader in the
 * dependencies, under the observation's context, and store the answer, error included. Readings
 * that take a limit are kept per limit, and the WireGuard status and device listing are kept for
 * the latest record or views. Readings also feed each other: the access inventory lists interfaces
 * through an adapter that comes back to `Interfaces()`.
 */
#include "router/service/observability/observation.h"

#include <cassert>
#include <climits>
#include <map>
#include <optional>
#include <utility>

#include "access/inventory/inventory.h"
#include "devices/neighbors/neighbors.h"
#include "dhcpdns/dnsmasq/query_log.h"
#include "dhcpdns/leases/leases.h"
#include "firewall/nft/logs.h"
#include "ids/intrusion/interfaces.h"
#include "network/conntrack/conntrack.h"
#include "network/interfaces/interfaces.h"
#include "network/routes/routes.h"
#include "observability/metrics/rule_counter_reader.h"
#include "router/service/observability/dns_policy.h"
#include "router/store/config_record.h"
#include "vpn/wireguard/status.h"

namespace corvane::service {
namespace {

// One reading, taken by the first call.
template <typename T>
class Once {
 public:
  // `read` may return a plain value, an error or a `Reading<T>`, whatever converts to one.
  template <typename Read>
  const Reading<T>& Get(Read&& read) {
    // Tests whether the reading was taken, not whether it succeeded: a kept error counts as an
    // answer and isn't retried.
    if (!kept_) kept_.emplace(read());
    return *kept_;
  }

 private:
  // Two layers: an empty optional means not asked yet, an error inside it means asked and failed.
  std::optional<Reading<T>> kept_;
};

// One reading per key (the limit as the reader takes it), each taken by its first call.
template <typename T>
class OncePerKey {
 public:
  template <typename Read>
  const Reading<T>& Get(int64_t key, Read&& read) {
    auto it = kept_.find(key);
    // Map nodes don't move on insertion, so a reference given out for limit 10 still holds after
    // limit 50 is added. A container that relocates its elements would break callers holding one.
    if (it == kept_.end()) it = kept_.emplace(key, read()).first;
    return it->second;
  }

 private:
  std::map<int64_t, Reading<T>> kept_;
};

// The log readers take every limit outside 1..500 as 500; one beyond int keeps that
// meaning.
int LogReaderLimit(int64_t limit) {
  // The range check has to precede the cast. With a 32-bit int, 4294967306 would narrow to 10 and
  // list ten entries; it becomes 0 instead, which the readers take as 500.
  return limit < INT_MIN || limit > INT_MAX ? 0 : static_cast<int>(limit);
}
// Folds equivalent limits onto one key: 20 stays 20, while 0, -3 and 501 all become 500 and share
// a reading.
int64_t LogReadingKey(int limit) { return limit >= 1 && limit <= 500 ? limit : 500; }

// The interface listing over the observation's reading, for a reader that lists itself.
class KeptInterfaces final : public interfaces::Reader {
 public:
  explicit KeptInterfaces(Observation& observed) : observed_(observed) {}

  // The caller's context is ignored, since the reading runs under the observation's own. The
  // result is a copy of the kept listing.
  [[nodiscard]] std::expected<std::vector<interfaces::Interface>, base::Error> List(
      const base::Context& /*ctx*/) override {
    return observed_.Interfaces();
  }
  // Searches the kept listing rather than asking the host for one interface. An unknown name isn't
  // an error: it gives an empty interface with false, and only a failed listing gives an error.
  [[nodiscard]] std::expected<std::pair<interfaces::Interface, bool>, base::Error> Get(
      const base::Context& /*ctx*/, std::string_view name) override {
    const auto& listed = observed_.Interfaces();
    if (!listed) return std::unexpected(listed.error());
    for (const interfaces::Interface& iface : *listed) {
      if (iface.name == name) return std::pair{iface, true};
    }
    return std::pair{interfaces::Interface{}, false};
  }

 private:
  Observation& observed_;
};

}  // namespace

// Defined here, where the element types are complete, so the header can do with forward
// declarations.
struct Observation::Kept {
  explicit Kept(Observation& observed) : listing(observed) {}

  KeptInterfaces listing;
  Once<std::vector<interfaces::Interface>> interfaces;
  Once<std::vector<interfaces::CounterSnapshot>> counters;
  Once<inventory::Snapshot> access;
  Once<std::vector<routes::Route>> routes;
  Once<std::vector<routes::Rule>> rules;
  Once<std::vector<neighbors::Neighbor>> neighbors;
  Once<DHCPLeaseReport> leases;
  // Keyed by the limit as asked, before clamping, so two limits that clamp to the same value are
  // still read separately.
  OncePerKey<conntrack::Report> conntrack_reports;
  OncePerKey<std::vector<conntrack::Entry>> conntrack_entries;
  OncePerKey<std::vector<dnsmasq::QueryLogEntry>> dns_queries;
  OncePerKey<std::vector<nft::LogEntry>> firewall_logs;
  Once<std::vector<metrics::RuleCounter>> firewall_counters;
  OncePerKey<std::vector<intrusion::Alert>> intrusion_alerts;
  OncePerKey<intrusion::NSMReport> intrusion_nsm;
  // Holding the pointer keeps the record alive, so a new record can't turn up at the same address
  // and pass for the old one.
  std::shared_ptr<const std::optional<store::ConfigRecord>> wireguard_record;
  // Not a `Once`, because another record replaces it. Asking for record A, then B, then A again
  // reads three times.
  std::optional<Reading<std::vector<wireguard::PeerStatus>>> wireguard;
  std::shared_ptr<const ConfigViews> device_views;
  std::optional<Reading<std::shared_ptr<const DeviceListing>>> devices;
};

// `Kept` receives `*this` before construction has finished. That works because the adapter only
// stores the reference; reading through it here would use an unset `kept_`.
Observation::Observation(const ServiceDependencies& deps, const base::Context& ctx)
    : deps_(deps), ctx_(ctx), kept_(std::make_unique<Kept>(*this)) {}

// Has to stay in this file: `unique_ptr` needs the complete `Kept` to delete it.
Observation::~Observation() = default;

const Reading<std::vector<interfaces::Interface>>& Observation::Interfaces() {
  return kept_->interfaces.Get([&] { return deps_.interfaces->List(ctx_); });
}

interfaces::Reader& Observation::InterfaceListing() { return kept_->listing; }

const Reading<std::vector<interfaces::CounterSnapshot>>& Observation::InterfaceCounters() {
  // A precondition on the caller, tested only in builds with asserts; there is no fallback answer
  // for a service without this reader.
  assert(deps_.interface_counters != nullptr);
  return kept_->counters.Get([&] { return deps_.interface_counters->ListCounters(ctx_); });
}

const Reading<inventory::Snapshot>& Observation::AccessInventory() {
  assert(deps_.access_inventory != nullptr);
  // The inventory reader may call `Interfaces()` while this reading is being taken. The two fill
  // separate slots, so the nesting is harmless, and a listing already kept is reused.
  return kept_->access.Get(
      [&] { return deps_.access_inventory->Snapshot(ctx_, InterfaceListing()); });
}

const Reading<std::vector<routes::Route>>& Observation::Routes() {
  return kept_->routes.Get([&] { return deps_.routes->List(ctx_); });
}

const Reading<std::vector<routes::Rule>>& Observation::PolicyRules() {
  return kept_->rules.Get([&] { return deps_.policy_rules->ListRules(ctx_); });
}

const Reading<std::vector<neighbors::Neighbor>>& Observation::Neighbors() {
  // Never unset: construction puts the empty reader in when the runtime had none.
  return kept_->neighbors.Get([&] { return deps_.neighbors->ListNeighbors(ctx_); });
}

const Reading<DHCPLeaseReport>& Observation::Leases() {
  // The return type is spelled out because the branches return different types, which deduction
  // would reject.
  return kept_->leases.Get([&]() -> Reading<DHCPLeaseReport> {
    // Asks at run time whether the reader also offers diagnostics. A plain reader takes the path
    // below, where just the leases are filled in.
    if (const auto* diagnostic = dynamic_cast<const leases::DiagnosticReader*>(deps_.dhcp_leases)) {
      return diagnostic->ListWithDiagnostics(ctx_);
    }
    auto listed = deps_.dhcp_leases->List(ctx_);
    if (!listed) return std::unexpected(listed.error());
    DHCPLeaseReport report;
    report.leases = std::move(*listed);
    return report;
  });
}

const Reading<conntrack::Report>& Observation::ConntrackReport(int64_t limit) {
  return kept_->conntrack_reports.Get(limit, [&]() -> Reading<conntrack::Report> {
    if (auto* reporter = dynamic_cast<conntrack::ReportReader*>(deps_.conntrack)) {
      // A reader with its own report gets the limit unclamped and decides itself what to do with
      // it.
      return reporter->ListReport(ctx_, limit);
    }
    // The clamped limit, not the caller's: a huge request must not make the reader
    // collect that many entries.
    const int64_t effective = conntrack::EffectiveLimit(limit);
    // The clamped value goes both to the reader and into `report.limit`, so the report states the
    // limit that was applied.
    auto entries = deps_.conntrack->List(ctx_, effective);
    if (!entries) return std::unexpected(entries.error());
    conntrack::Report report;
    report.entries = std::move(*entries);
    report.limit = effective;
    report.status = "ok";
    return report;
  });
}

const Reading<std::vector<conntrack::Entry>>& Observation::ConntrackEntries(int64_t limit) {
  // Kept apart from the reports: asking for entries after a report of the same limit reads
  // connection tracking again.
  return kept_->conntrack_entries.Get(limit, [&] { return deps_.conntrack->List(ctx_, limit); });
}

const Reading<std::vector<dnsmasq::QueryLogEntry>>& Observation::DNSQueries(int64_t limit) {
  assert(deps_.dns_query_logs != nullptr);
  // The key is folded but the reader gets the caller's limit. After a call with 0, a call with
  // 9999 finds key 500 and returns the first answer.
  return kept_->dns_queries.Get(LogReadingKey(LogReaderLimit(limit)),
                                [&] { return ReadDNSQueries(*deps_.dns_query_logs, ctx_, limit); });
}

const Reading<std::vector<nft::LogEntry>>& Observation::FirewallLogs(int64_t limit) {
  assert(deps_.firewall_logs != nullptr);
  const int bounded = LogReaderLimit(limit);
  return kept_->firewall_logs.Get(LogReadingKey(bounded),
                                  [&] { return deps_.firewall_logs->ListLogs(ctx_, bounded); });
}

const Reading<std::vector<metrics::RuleCounter>>& Observation::FirewallCounters() {
  assert(deps_.firewall_counters != nullptr);
  return kept_->firewall_counters.Get([&] { return deps_.firewall_counters->ListCounters(ctx_); });
}

const Reading<std::vector<intrusion::Alert>>& Observation::IntrusionAlerts(int limit) {
  assert(deps_.intrusion_alerts != nullptr);
  // The limit is the key as it stands, with no folding: 0 and 500 are two readings here, unlike in
  // the two logs above.
  return kept_->intrusion_alerts.Get(
      limit, [&] { return deps_.intrusion_alerts->ListIntrusionAlerts(ctx_, limit); });
}

const Reading<intrusion::NSMReport>& Observation::IntrusionNSM(int limit) {
  assert(deps_.intrusion_nsm != nullptr);
  return kept_->intrusion_nsm.Get(
      limit, [&] { return deps_.intrusion_nsm->ListIntrusionNSM(ctx_, limit); });
}

const Reading<std::vector<wireguard::PeerStatus>>& Observation::WireGuardStatus(
    const std::shared_ptr<const std::optional<store::ConfigRecord>>& record,
    const config::Config& cfg) {
  assert(deps_.wire_guard_status != nullptr);
  // Compares pointers, not contents, so an equal record loaded anew is read again. The first test
  // is needed because the kept pointer starts null and would match a null `record`.
  if (!kept_->wireguard || kept_->wireguard_record != record) {
    kept_->wireguard_record = record;
    // `cfg` is not part of the key: a second call with the same record gets the kept answer
    // whatever `cfg` it passes.
    kept_->wireguard.emplace(deps_.wire_guard_status->ListWireGuardStatus(ctx_, cfg));
  }
  return *kept_->wireguard;
}

const Reading<std::shared_ptr<const DeviceListing>>& Observation::DeviceListingOf(
    const std::shared_ptr<const ConfigViews>& views,
    const std::function<Reading<std::shared_ptr<const DeviceListing>>()>& list) {
  // Same scheme as the WireGuard status, with the views' pointer as identity; `list` isn't called
  // on a match.
  if (!kept_->devices || kept_->device_views != views) {
    kept_->device_views = views;
    // `list()` finishes before the slot is touched, so it can use this observation's other getters
    // while it builds the listing.
    kept_->devices.emplace(list());
  }
  return *kept_->devices;
}

}  // namespace corvane::service
