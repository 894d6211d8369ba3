// The score blocks of a live export bundle: fixed formulas over counts and texts of the
// exported (sanitised, sorted) facts and the observability report, no settings. Values
// said to be rounded are rounded to 2 decimals, halves away from zero. Pure; safe from
// any thread.
#pragma once

#include <string_view>
#include <vector>

#include "base/time.h"
#include "observability/metrics/report.h"
#include "router/liveexport/bundle.h"
#include "router/store/records.h"
#include "world/fact.h"

namespace corvane::liveexport {

// Age: rounded minutes from config.updated_at to created-at (0 when unset, never negative);
// freshness 0.98 up to 60 minutes, 0.92 up to a day, 0.8 up to a week, else 0.65; present
// when a configuration is stored or the snapshot carries an integrity hash; promotion
// scores 0.94 with training consent, else 0.08.
[[nodiscard]] PolicySnapshot PolicySnapshotOf(base::Time created_at, bool training_consent,
                                              const metrics::Report& report,
                                              const store::WorldSnapshot& snapshot);

// Devices: distinct subject ids of device or DHCP-lease facts and of "world.dhcp" facts,
// at least dhcp.active_leases; networks: those of network-like facts and of "world.wan"
// and "world.routing" facts, and the report's interface and WAN network ids.
[[nodiscard]] AssetSnapshot AssetSnapshotOf(const std::vector<world::Fact>& facts,
                                            const metrics::Report& report);

// One entry per (system, package, kind) of the facts (system defaulting to generated_by,
// then "router"; quality 0.96), then the report's DNS, conntrack, WAN privacy and
// intrusion counters as entries of their own where no fact named that source; sorted by
// name, package, kind. Counts beyond int64 are capped at its largest value.
[[nodiscard]] std::vector<SourceSummary> SourceSummaries(const std::vector<world::Fact>& facts,
                                                         const metrics::Report& report);

struct TelemetryScore {
  double trust = 0;        // max(0.65, 0.97 - 0.04 n), rounded
  double repair_need = 0;  // min(1, 0.1 n), rounded
};
// n is the report's warnings plus conntrack parse warnings plus intrusion source errors.
[[nodiscard]] TelemetryScore TelemetryScores(const metrics::Report& report);

// 0.82 + min(0.14, 0.035 × distinct systems of facts and report counters) - min(0.12,
// 0.03 × report warnings), within 0.65..0.98, rounded.
[[nodiscard]] double SourceConsensusScore(const std::vector<world::Fact>& facts,
                                          const metrics::Report& report);

// Counters and scores of the facts and the report; `telemetry` from TelemetryScores.
// dns_entropy_score is not rounded and keeps the floating-point residue of its sum.
[[nodiscard]] BundleMetrics BundleMetricsOf(const std::vector<world::Fact>& facts,
                                            base::Time created_at, TelemetryScore telemetry,
                                            const metrics::Report& report);

// The integrity block with an empty bundle hash; the signature, valid and chain-of-custody
// scores are 0.96, 0.98 and 0.96 when the snapshot carries an integrity hash, else 0.
[[nodiscard]] Integrity IntegrityEnvelope(std::string_view export_id, double consensus_score,
                                          const store::WorldSnapshot& snapshot);

}  // namespace corvane::liveexport
