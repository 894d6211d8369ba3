// Helpers of the renderer's host tests: the rendered table loaded into a namespace.
#pragma once

#include <chrono>

#include "config/config.h"
#include "testing/netns.h"

namespace corvane::nft::testing {

// How long a probe waits for an answer that must come, and for one that must not.
inline constexpr std::chrono::milliseconds kAnswer{3000};
inline constexpr std::chrono::milliseconds kSilence{1200};

// Replaces the table in `router` with the one rendered from `cfg`; fails the test (fatally)
// when rendering or loading fails.
void LoadRuleset(const corvane::testing::Netns& router, const config::Config& cfg);

}  // namespace corvane::nft::testing
