// The feature steps of Normalize, run last: each hands its section to the public operation
// without copying it.
#include <utility>

#include "config/config.h"
#include "config/detail/sections.h"
#include "config/feature_rules.h"

namespace corvane::config::detail {

void NormalizeAccessSection(Config& config) {
  config.access = NormalizeAccess(std::move(config.access));
}

void NormalizeQoSSection(Config& config) { config.qos = NormalizeQoS(std::move(config.qos)); }

void NormalizeHASection(Config& config) { config.ha = NormalizeHA(std::move(config.ha)); }

void NormalizeTelemetrySection(Config& config) {
  config.telemetry.flow.exporters = NormalizeTelemetry(std::move(config.telemetry.flow.exporters));
}

}  // namespace corvane::config::detail
