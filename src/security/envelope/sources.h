// The per-source envelope builders that Build runs: one raw envelope from an event, an
// alert or an analysis finding, and zero or one from each section of the observability
// report. A raw envelope holds the builder's template and what it derived; redaction,
// uniqueness, defaults and the hash are Build's. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alert.h"
#include "base/time.h"
#include "firewall/analyze/report.h"
#include "observability/logs/event.h"
#include "observability/metrics/report.h"
#include "security/envelope/envelope.h"

namespace corvane::envelope {

// `reference` stamps envelopes without a time of their own.
[[nodiscard]] Envelope EventEnvelope(base::Time reference, const logs::Event& event);
[[nodiscard]] Envelope AlertEnvelope(base::Time reference, const alerts::Alert& alert);
[[nodiscard]] Envelope FirewallFindingEnvelope(base::Time reference,
                                               const analyze::Finding& finding);

// Counters with traffic and a family.
[[nodiscard]] std::optional<Envelope> FirewallCounterEnvelope(base::Time reference,
                                                              const metrics::RuleCounter& counter);
[[nodiscard]] std::optional<Envelope> NatCounterEnvelope(base::Time reference,
                                                         const metrics::RuleCounter& counter);
[[nodiscard]] Envelope WanPrivacyEnvelope(base::Time reference,
                                          const metrics::WANPrivacyFinding& finding);
// A WAN or gateway whose status is neither empty nor "ok".
[[nodiscard]] std::optional<Envelope> WanEnvelope(base::Time reference,
                                                  const metrics::WANMetric& wan);
[[nodiscard]] std::optional<Envelope> GatewayEnvelope(base::Time reference,
                                                      const metrics::GatewayMetric& gateway);
// Wi-Fi, then cellular, each when its state is not blank.
[[nodiscard]] std::vector<Envelope> AccessCapabilityEnvelopes(base::Time reference,
                                                              const metrics::AccessMetrics& access);
// The summaries, when their section has something to say.
[[nodiscard]] std::optional<Envelope> PolicyRouteEnvelope(base::Time reference,
                                                          const metrics::RoutingMetrics& routing);
[[nodiscard]] std::optional<Envelope> ConntrackEnvelope(base::Time reference,
                                                        const metrics::ConntrackMetrics& conntrack);
[[nodiscard]] std::optional<Envelope> IntrusionEnvelope(base::Time reference,
                                                        const metrics::IntrusionMetrics& intrusion);
[[nodiscard]] std::optional<Envelope> VpnEnvelope(base::Time reference,
                                                  const metrics::VPNMetrics& vpn);

// 32-bit FNV-1a of the bytes, as 8 lower-case hex digits: "" -> "811c9dc5".
[[nodiscard]] std::string ShortHash(std::string_view text);

}  // namespace corvane::envelope
