// Helpers of the renderer's host tests: the rendered table loaded into a namespace.
#pragma once

#include "config/config.h"
#include "testing/netns.h"

namespace corvane::nft::testing {

// Replaces the table in `router` with the one rendered from `cfg`; fails the test (fatally)
// when rendering or loading fails.
void LoadRuleset(const corvane::testing::Netns& router, const config::Config& cfg);

}  // namespace corvane::nft::testing
