// The time limit of the applier's nft runs against the real nft in a namespace of the
// test's own, under a runner that makes every run with input slow, as nft is with a large
// table on a busy router.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "config/config.h"
#include "config/default.h"
#include "firewall/nft/apply.h"
#include "firewall/nft/render.h"
#include "host/executil/command_error.h"
#include "testing/netns.h"
#include "testing/recording_log.h"

namespace corvane::nft {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits `delay` before each check run (`nft -c -f -`), then runs it; a run whose context
// ends while it waits fails as a runner reports a time-out.
class SlowRunner final : public executil::Runner {
 public:
  SlowRunner(executil::Runner& inner, std::chrono::nanoseconds delay)
      : inner_(inner), delay_(delay) {}

  std::expected<executil::Output, base::Error> Run(const base::Context& ctx,
                                                   const executil::Command& cmd) override {
    const bool check = cmd.args == std::vector<std::string>{"-c", "-f", "-"};
    if (check && ctx.WaitFor(delay_)) {
      return std::unexpected(
          executil::CommandContextError(cmd.name, cmd.args, &ctx, *ctx.Err(), ""));
    }
    return inner_.Run(ctx, cmd);
  }

 private:
  executil::Runner& inner_;
  std::chrono::nanoseconds delay_;
};

// The default table with `rules` user rules: about 100 bytes each.
std::string LargeRuleset(int rules) {
  config::Config cfg = config::Default();
  for (int i = 0; i < rules; ++i) {
    config::FirewallRule rule;
    rule.id = base::Sprintf("rule-%d", i);
    rule.enabled = true;
    rule.direction = "in";
    rule.protocol = "tcp";
    rule.ports = {std::to_string(10000 + i)};
    rule.action = "allow";
    cfg.firewall.rules.push_back(rule);
  }
  auto ruleset = Render(cfg);
  EXPECT_TRUE(ruleset) << ruleset.error().Text();
  return ruleset ? ruleset->text : "";
}

class ApplierLimitsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_SKIP_WITHOUT_NETNS();
    auto ns = lab_.Add("limits");
    ASSERT_TRUE(ns) << ns.error().Text();
    ns_ = *ns;
    runner_.emplace(*ns_);
  }

  [[nodiscard]] bool HasTable() const {
    auto out = ns_->Run({"nft", "list", "table", "inet", "vantel"});
    return out.has_value();
  }

  corvane::testing::NetnsLab lab_;
  corvane::testing::Netns* ns_ = nullptr;
  std::optional<corvane::testing::NetnsRunner> runner_;
  corvane::testing::RecordingLog log_{base::LogLevel::kInfo};
};

// 11 s per check: more than the old fixed 10 s, within the limit of this ruleset's length.
TEST_F(ApplierLimitsHostTest, LargeRulesetGetsMoreThanTheFloor) {
  const std::string ruleset = LargeRuleset(2000);
  const std::chrono::nanoseconds limit = RunLimit(kRunLimits, ruleset.size());
  ASSERT_GT(limit, seconds(12)) << ruleset.size() << " bytes";
  SlowRunner slow(*runner_, milliseconds(11000));
  Applier applier(log_.logger(), slow);
  auto applied = applier.ApplyRuleset(base::Context::Background(), ruleset);
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_TRUE(HasTable());
  EXPECT_TRUE(log_.Matching("timed out").empty());
}

TEST_F(ApplierLimitsHostTest, RunPastTheCeilingFailsWithTheLoggedLimit) {
  const std::string ruleset = LargeRuleset(2000);
  // The floor leaves the listing time enough on a busy machine.
  const RunLimits limits{
      .floor = seconds(1), .per_mebibyte = seconds(60), .ceiling = milliseconds(1500)};
  ASSERT_EQ(RunLimit(limits, ruleset.size()), milliseconds(1500));
  SlowRunner slow(*runner_, seconds(4));
  Applier applier(log_.logger(), slow, limits);
  auto applied = applier.ApplyRuleset(base::Context::Background(), ruleset);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().Text(),
            "check nftables ruleset: nft -c -f - timed out: context deadline exceeded");
  EXPECT_TRUE(base::Is(applied.error(), base::kDeadlineExceeded));
  EXPECT_FALSE(HasTable()) << "nothing was applied";
  const auto logged = log_.Matching("nft command timed out");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find(base::Sprintf(R"(args="nft -c -f -" input_bytes=%d limit=1.5s)",
                                         static_cast<int64_t>(ruleset.size()))),
            std::string::npos)
      << logged[0];
}

}  // namespace
}  // namespace corvane::nft
