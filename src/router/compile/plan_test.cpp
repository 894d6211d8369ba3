/*
 * Checks step numbering, the JSON form of plans and steps, the two forms of a plan id, and the
 * action table. A fake random source and a fake clock make ids predictable, and one test also goes
 * through the system's sources. Steps from the helper share one DHCP payload, so the tests tell
 * them apart by description and id.
 */
#include "router/compile/plan.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <variant>

#include "base/json/codec.h"
#include "base/time.h"
#include "router/compile/actions.h"
#include "router/compile/plan_id.h"
#include "testing/fake_clock.h"

namespace corvane::compile {
namespace {

class FakeRandom final : public RandomSource {
 public:
  explicit FakeRandom(bool fail) : fail_(fail) {}
  base::Status Fill(std::span<uint8_t> out) override {
    if (fail_) return std::unexpected(base::Error("no entropy"));
    // The first byte is 0x00 so that an encoder dropping leading zero digits would give a shorter
    // id and fail.
    static constexpr std::array<uint8_t, 6> kBytes = {0x00, 0x1f, 0xa0, 0xbc, 0x7e, 0xff};
    // Copies as many bytes as the caller asks for, so a request may not exceed the six in kBytes.
    std::memcpy(out.data(), kBytes.data(), out.size());
    return {};
  }

 private:
  bool fail_;
};

ApplyStep Step(std::string description) {
  return MakeStep<Action::kDHCPClientEnsure>(std::move(description),
                                             DHCPClientPayload{"wan", "eth0"});
}

TEST(StepID, PadsToThreeDigitsAtLeast) {
  const struct {
    size_t position;
    const char* want;
  } cases[] = {{1, "step-001"}, {42, "step-042"}, {999, "step-999"}, {1000, "step-1000"}};
  for (const auto& c : cases) EXPECT_EQ(StepID(c.position), c.want);
}

TEST(ApplyPlan, AddStepNumbersByPositionAndRenumberFollowsReordering) {
  ApplyPlan plan;
  for (int i = 0; i < 1000; ++i) plan.AddStep(Step("ensure"));
  EXPECT_EQ(plan.steps.front().id, "step-001");
  // Ids count from 1, so index 41 holds position 42.
  EXPECT_EQ(plan.steps[41].id, "step-042");
  EXPECT_EQ(plan.steps.back().id, "step-1000");
  EXPECT_EQ(plan.steps.back().domain, "network");
  EXPECT_EQ(plan.steps.back().action, "interface.dhcp.client.ensure");

  // Inserting straight into `steps` bypasses AddStep, so the ids are out of step until
  // RenumberSteps runs. The new front step then becomes step-001 and the last of 1001 steps
  // becomes step-1001.
  plan.steps.insert(plan.steps.begin(), Step("stop"));
  RenumberSteps(plan);
  EXPECT_EQ(plan.steps[0].id, "step-001");
  EXPECT_EQ(plan.steps[0].description, "stop");
  EXPECT_EQ(plan.steps[1].id, "step-002");
  EXPECT_EQ(plan.steps.back().id, "step-1001");
}

TEST(ApplyPlan, JSONOfEmptyPlanAndOfStepWithoutPayload) {
  ApplyPlan plan;
  plan.id = "plan-1";
  plan.created_at = base::Time::FromUnix(1781503381, 500000000);
  plan.summary = "no WAN/LAN interface changes required";
  plan.risk_level = "low";
  // Empty steps still appear as [] and a false requires_ack is written out. Half a second shows as
  // .5, without trailing zeros.
  EXPECT_EQ(json::Encode(plan), R"({"id":"plan-1","created_at":"2026-06-15T06:03:01.5Z",)"
                                R"("summary":"no WAN/LAN interface changes required","steps":[],)"
                                R"("risk_level":"low","requires_ack":false})");

  ApplyStep bare;
  bare.id = "step-001";
  bare.domain = "network";
  bare.action = "interface.link.up";
  bare.description = "bring eth0 link up";
  // An absent payload leaves its key out altogether, rather than writing null.
  EXPECT_EQ(json::Encode(bare),
            R"({"id":"step-001","domain":"network","action":"interface.link.up",)"
            R"("description":"bring eth0 link up"})");
}

TEST(ApplyPlan, DecodedPlanHoldsRawPayloadsThatShowButNeverTypeCheck) {
  ApplyPlan plan;
  plan.id = "plan-2";
  plan.risk_level = "medium";
  plan.AddStep(Step("ensure DHCP client is running on WAN interface eth0"));
  ApplyStep bare;
  bare.action = "interface.link.up";
  plan.AddStep(bare);
  const std::string text = json::Encode(plan);

  auto back = json::Decode<ApplyPlan>(text, json::Mode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // The raw payload must be written back as JSON and not as a quoted string, or the two texts
  // would differ.
  EXPECT_EQ(json::Encode(*back), text);
  const auto* raw = std::get_if<RawPayload>(&back->steps[0].payload);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->json, R"({"network_id":"wan","interface":"eth0"})");
  // The decoded payload holds another alternative of the variant than the action table names, so a
  // check by index refuses it although the JSON fits.
  EXPECT_NE(back->steps[0].payload.index(), Info(Action::kDHCPClientEnsure).payload);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(back->steps[1].payload));
}

TEST(NewPlanID, RandomFormAndNanosecondFallback) {
  const testing::FakeClock clock(base::Time::FromUnix(1781503381, 123456789));
  FakeRandom good(false);
  EXPECT_EQ(NewPlanID(good, clock), "plan-1781503381-001fa0bc7eff");
  FakeRandom bad(true);
  // 1781503381 seconds and 123456789 nanoseconds join into one number, with no second dash.
  EXPECT_EQ(NewPlanID(bad, clock), "plan-1781503381123456789");

  const std::string real = NewPlanID();
  ASSERT_EQ(real.rfind("plan-", 0), 0U);
  // In the fallback form the last dash would be the one after "plan", and the tail would not be 12
  // characters long.
  const size_t dash = real.rfind('-');
  EXPECT_EQ(real.size() - dash - 1, 12U) << real;
  EXPECT_NE(real, NewPlanID());
}

TEST(Actions, TableIsIndexedByActionAndCoversEveryPayloadType) {
  std::set<std::string_view> names;
  std::set<size_t> payloads;
  for (size_t i = 0; i < kActions.size(); ++i) {
    const ActionInfo& info = kActions[i];
    SCOPED_TRACE(info.name);
    EXPECT_EQ(static_cast<size_t>(info.action), i);
    // Comparing addresses also catches a repeated name, since one lookup result cannot be two
    // entries.
    EXPECT_EQ(FindAction(info.name), &info);
    EXPECT_FALSE(info.domain.empty());
    names.insert(info.name);
    payloads.insert(info.payload);
  }
  // There are more names than payload types because some actions share a payload type. Adding an
  // action means raising this count.
  EXPECT_EQ(names.size(), 40U);
  // Every typed payload record, and neither the absent payload nor a raw one.
  EXPECT_EQ(payloads.size(), 30U);
  EXPECT_FALSE(payloads.contains(kPayloadIndex<std::monostate>));
  EXPECT_FALSE(payloads.contains(kPayloadIndex<RawPayload>));
  EXPECT_EQ(FindAction("interface.pppoe.client.stop")->payload, kPayloadIndex<PPPoEClientPayload>);
  EXPECT_EQ(FindAction("security.intrusion.apply")->domain, "security");
  EXPECT_EQ(FindAction("Interface.link.up"), nullptr);
}

}  // namespace
}  // namespace corvane::compile
