// Static analysis of a configuration's firewall rules and IPv6 posture: rules that an
// earlier rule makes unreachable, non-terminal log rules and IPv6 exposure, as a report of
// findings with stable ids. Nothing here touches the host; acting on findings (the apply
// gate, alerts, events) is left to the callers.
#pragma once

#include "config/config.h"
#include "firewall/analyze/report.h"

namespace corvane::analyze {

// The analysis of `config`, which is normalised on a copy first and never changed. Cannot
// fail: text that does not parse degrades (see rule.h). Pure: safe to call from any number
// of threads at once.
[[nodiscard]] Report Config(const config::Config& config);

}  // namespace corvane::analyze
