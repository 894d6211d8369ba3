// The policy and asset snapshots, the source summaries, the source consensus and the
// integrity block.
#include "router/liveexport/scores.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

#include "base/text.h"
#include "router/liveexport/detail/formulas.h"

namespace corvane::liveexport {
namespace {

using detail::FirstNonEmpty;
using detail::Round2;

// Each limit belongs to the better step: exactly 60 minutes still scores 0.98, while 60.5 scores
// 0.92. The limits 1440 and 10080 are a day and a week in minutes.
double FreshnessScore(double age_minutes) {
  if (age_minutes <= 60) return 0.98;
  if (age_minutes <= 1440) return 0.92;
  if (age_minutes <= 10080) return 0.8;
  return 0.65;
}

// A hash of white space only counts as absent. This tests presence alone and does not compare the
// hash with the snapshot's content.
bool HashPresent(const store::WorldSnapshot& snapshot) {
  return !base::TrimSpace(snapshot.integrity_hash).empty();
}

// The minimum is taken while the value is still unsigned, so the cast cannot turn a large counter
// negative: 2^63 becomes 2^63 - 1.
int64_t Uint64ToBoundedInt(uint64_t value) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(value, kMax));
}

bool IsDeviceSubject(std::string_view type) { return type == "device" || type == "dhcp_lease"; }
bool IsNetworkSubject(std::string_view type) {
  return type == "vlan" || type == "network" || type == "interface" || type == "wan_network";
}

// Entries by (name, package, kind), which is also their order in the bundle. The views
// point into the facts and into literals, both of which outlive the map.
using SourceKey = std::tuple<std::string_view, std::string_view, std::string_view>;
struct SourceEntry {
  int64_t count = 0;
  double quality_score = 0;
  base::Time last_observed_at;
  bool observed = false;
};
using SourceMap = std::map<SourceKey, SourceEntry>;

// try_emplace leaves an existing entry as it is, so these sources have to be added after the
// facts: an entry that facts made for dns, dnsmasq, query_counter keeps its own count and quality.
// A count below 1 adds no entry.
void AddSyntheticSource(SourceMap& sources, std::string_view name, std::string_view package,
                        std::string_view kind, int64_t count, double quality_score, base::Time at) {
  if (count < 1) return;
  sources.try_emplace(SourceKey{name, package, kind}, SourceEntry{count, quality_score, at, true});
}

}  // namespace

PolicySnapshot PolicySnapshotOf(base::Time created_at, bool training_consent,
                                const metrics::Report& report,
                                const store::WorldSnapshot& snapshot) {
  const metrics::ConfigMetrics& config = report.config;
  double age = 0;
  if (config.updated_at && !config.updated_at->IsZero()) {
    // A configuration updated after created_at would give a negative age; it counts as 0 minutes
    // and so as fresh.
    age = std::max(0.0, detail::MinutesBetween(config.updated_at->UTC(), created_at));
  }
  const bool hash = HashPresent(snapshot);
  PolicySnapshot p;
  p.present = config.present || hash;
  p.match = p.present && !config.pending_expired;
  p.age_minutes = Round2(age);
  p.approval_state_present = p.present || !config.state.empty();
  p.rollback_plan_present = config.snapshot_count >= 1 || hash;
  // Scored from the unrounded age, so the two can seem to differ at a limit: 60.004 minutes is
  // reported as 60 but scores 0.92.
  p.approval_freshness_score = FreshnessScore(age);
  p.rollback_freshness_score = p.approval_freshness_score;
  p.training_promotion_score = training_consent ? 0.94 : 0.08;
  p.promotion_gate_score = p.training_promotion_score;
  return p;
}

AssetSnapshot AssetSnapshotOf(const std::vector<world::Fact>& facts,
                              const metrics::Report& report) {
  // The sets hold views into the facts and the report, so neither may change while they are in
  // use. Type and family are tested separately: a "vlan" fact of family "world.dhcp" puts its id
  // among both networks and devices.
  std::unordered_set<std::string_view> devices;
  std::unordered_set<std::string_view> networks;
  for (const world::Fact& f : facts) {
    const std::string_view id = f.subject.id;
    if (IsDeviceSubject(f.subject.type)) devices.insert(id);
    if (IsNetworkSubject(f.subject.type)) networks.insert(id);
    if (f.family == "world.dhcp") devices.insert(id);
    if (f.family == "world.wan" || f.family == "world.routing") networks.insert(id);
  }
  for (const metrics::InterfaceMetric& i : report.interfaces) {
    if (!base::TrimSpace(i.network_id).empty()) networks.insert(i.network_id);
  }
  for (const metrics::WANMetric& w : report.wan) {
    if (!base::TrimSpace(w.network_id).empty()) networks.insert(w.network_id);
  }
  AssetSnapshot a;
  // The lease count is a lower bound and is not added, which would count a lease twice when it
  // also has a fact: 3 ids and 5 leases give 5 devices, 6 ids and 5 leases give 6.
  a.device_count = std::max(static_cast<int64_t>(devices.size()), report.dhcp.active_leases);
  a.network_count = static_cast<int64_t>(networks.size());
  a.present = !facts.empty() || a.device_count > 0 || a.network_count > 0;
  a.match = a.present;
  a.critical_asset_count = 0;
  a.asset_criticality_present = a.present;
  a.match_score = a.present ? 0.94 : 0.7;
  return a;
}

std::vector<SourceSummary> SourceSummaries(const std::vector<world::Fact>& facts,
                                           const metrics::Report& report) {
  SourceMap sources;
  for (const world::Fact& f : facts) {
    const std::string_view name =
        FirstNonEmpty({f.source.system, f.provenance.generated_by, "router"});
    auto [it, added] = sources.try_emplace(SourceKey{name, f.source.package, f.source.kind});
    SourceEntry& e = it->second;
    if (added) e.quality_score = 0.96;
    ++e.count;
    // The first fact's time is taken whatever it is, later ones only when newer, so the result
    // does not depend on the order of the facts.
    if (!e.observed || f.at.After(e.last_observed_at)) {
      e.last_observed_at = f.at.UTC();
      e.observed = true;
    }
  }
  const base::Time generated = report.generated_at.UTC();
  AddSyntheticSource(sources, "dns", "dnsmasq", "query_counter", report.dns.query_count, 0.94,
                     generated);
  AddSyntheticSource(sources, "conntrack", "kernel", "state_table", report.conntrack.entries, 0.93,
                     generated);
  if (report.wan_privacy.wan_probe_packets != 0) {
    AddSyntheticSource(sources, "wan_privacy", "nftables", "drop_counters",
                       Uint64ToBoundedInt(report.wan_privacy.wan_probe_packets), 0.95, generated);
  }
  const metrics::IntrusionMetrics& ids = report.intrusion;
  if (ids.enabled || ids.recent_alerts > 0) {
    // An enabled source without recent alerts is still listed: its count is raised to 1, because
    // AddSyntheticSource drops a count of 0.
    AddSyntheticSource(sources, "suricata", "suricata", "eve_alerts",
                       std::max<int64_t>(1, ids.recent_alerts), ids.source_errors > 0 ? 0.78 : 0.94,
                       generated);
  }
  std::vector<SourceSummary> out;
  out.reserve(sources.size());
  // The map's key order is the order of the output, so no sort is needed. The views are copied
  // into strings because the result may outlive the facts.
  for (const auto& [key, e] : sources) {
    const auto& [name, package, kind] = key;
    out.push_back(SourceSummary{std::string(name), std::string(package), std::string(kind), e.count,
                                e.quality_score, e.observed ? e.last_observed_at : generated});
  }
  return out;
}

double SourceConsensusScore(const std::vector<world::Fact>& facts, const metrics::Report& report) {
  std::unordered_set<std::string_view> systems;
  for (const world::Fact& f : facts) {
    // Unlike in SourceSummaries there is no "router" fallback, so a fact that names neither system
    // nor generator adds nothing to the consensus.
    const std::string_view system = FirstNonEmpty({f.source.system, f.provenance.generated_by});
    if (!system.empty()) systems.insert(system);
  }
  if (report.dns.query_count > 0) systems.insert("dns");
  if (report.conntrack.entries > 0) systems.insert("conntrack");
  if (report.wan_privacy.wan_probe_packets != 0) systems.insert("wan_privacy");
  // Four systems reach the cap of 0.14, and four warnings that of 0.12. Two systems and one
  // warning give 0.82 + 0.07 - 0.03 = 0.86.
  double score = 0.82 + std::min(0.14, 0.035 * static_cast<double>(systems.size()));
  const auto warnings = static_cast<double>(report.warnings.size());
  if (warnings > 0) score -= std::min(0.12, 0.03 * warnings);
  return Round2(std::clamp(score, 0.65, 0.98));
}

Integrity IntegrityEnvelope(std::string_view export_id, double consensus_score,
                            const store::WorldSnapshot& snapshot) {
  const bool hash = HashPresent(snapshot);
  // The signature, validity and custody scores follow from the presence of the snapshot's hash
  // alone. The nonce is a copy of the export id, the consensus score is passed through, and the
  // other values set here are constants.
  Integrity i;
  i.signature_present = hash;
  i.signature_score = hash ? 0.96 : 0;
  i.valid_score = hash ? 0.98 : 0;
  i.nonce = std::string(export_id);
  i.nonce_reused = false;
  i.source_consensus_score = consensus_score;
  i.chain_of_custody_score = i.signature_score;
  i.feature_contract_score = 1;
  i.unknown_feature_score = 0;
  i.time_skew_minutes = 0;
  i.clock_quality_score = 0.96;
  return i;
}

}  // namespace corvane::liveexport
