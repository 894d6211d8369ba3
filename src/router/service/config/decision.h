// Whether a live change must wait for confirmation: only a change of the intrusion-detection
// section alone is exempt. Pure functions over copies; safe from any thread.
#pragma once

#include "config/config.h"

namespace corvane::service {

// `cfg` normalised, with what never counts as a change cleared: the settings of a disabled
// DNS shield (block_ads, block_telemetry, auto_refresh, refresh_interval; its feeds,
// managed domains and statuses stay), of disabled mDNS (reflector, interfaces) and of
// disabled NTP (upstream_servers, interfaces), and everything the preparation writes into
// DNS device policies and address aliases (resolved values and MACs, TTLs, statuses,
// errors and resolve times), which is fresh on every preparation.
[[nodiscard]] config::Config CanonicalLiveApplyDecisionConfig(const config::Config& cfg);

// True when, in decision form, the two differ in the intrusion-detection section and in
// nothing else. Identical configurations are not intrusion-only: they still need
// confirmation.
[[nodiscard]] bool IsIntrusionOnlyConfigChange(const config::Config& live,
                                               const config::Config& desired);

// Equal when the compact canonical encodings are byte for byte the same.
[[nodiscard]] bool CanonicalConfigEqual(const config::Config& a, const config::Config& b);

}  // namespace corvane::service
