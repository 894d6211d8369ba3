// Building the list of security envelopes from the current observations. Pure: no state
// between calls, no clock, no failure; safe from any thread.
#pragma once

#include <vector>

#include "alerts/alert.h"
#include "base/time.h"
#include "firewall/analyze/report.h"
#include "observability/logs/event.h"
#include "observability/metrics/report.h"
#include "security/envelope/envelope.h"

namespace corvane::envelope {

// The envelopes of the events, alerts and analysis findings (in input order), then of the
// report's firewall and NAT counters, WAN privacy findings, WAN metrics, access
// capabilities, gateway monitors and the policy-route, conntrack, intrusion and VPN
// summaries; each brought to canonical form, a repeated id suffixed "-2", "-3", ... and
// hashed. Ordered newest first, equal instants by id, ties in arrival order. The reference
// time is `now`, else the report's `generated_at`, else the Unix epoch. Callers that keep
// part of the list keep a prefix.
[[nodiscard]] std::vector<Envelope> Build(base::Time now, const std::vector<logs::Event>& events,
                                          const std::vector<alerts::Alert>& alerts,
                                          const metrics::Report& report,
                                          const analyze::Report& analysis);

// The canonical form of one raw envelope: defaults, family and id forms, redaction decided
// and applied to the summary and labels, unsafe and empty labels removed, non-finite
// features removed, the fixed labels set, the timestamp (`reference` when unset) in UTC.
// `integrity_hash` is left as it is.
[[nodiscard]] Envelope NormalizeEnvelope(Envelope envelope, base::Time reference);

}  // namespace corvane::envelope
