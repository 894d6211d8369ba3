/*
 * Renders a config and loads it with nft in the router's namespace, as one input, so that the old
 * table is replaced in one transaction.
 */
#include "firewall/nft/host_fixtures.h"

#include <gtest/gtest.h>

#include "firewall/nft/render.h"

namespace corvane::nft::testing {

void LoadRuleset(const corvane::testing::Netns& router, const config::Config& cfg) {
  auto ruleset = Render(cfg);
  ASSERT_TRUE(ruleset) << ruleset.error().Text();
  // Declaring the table first lets the delete succeed even when there was none.
  auto load = router.Run({"nft", "-f", "-"},
                         "table inet vantel {}\ndelete table inet vantel\n" + ruleset->text);
  ASSERT_TRUE(load) << load.error().Text();
}

}  // namespace corvane::nft::testing
