/*
 * Checks the redaction from two sides: plans built from texts that the real WireGuard and
 * keepalived renderers produce, and hand-written lines for the edges of the rules. Using the
 * renderers ties the rules to the spelling actually emitted, so a changed layout there fails here.
 * The plan tests compare secret lines with the exact marker line and the remaining lines with the
 * original, through the two helpers. They also check that the caller's plan or payload is left
 * alone.
 */
#include "router/api/plan_redaction.h"

#include <gtest/gtest.h>

#include "network/vrrp/render.h"
#include "router/compile/plan.h"
#include "testing/config_testdata.h"
#include "vpn/wireguard/render.h"

namespace corvane::api {
namespace {

// The lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(std::string_view text, std::string_view needle) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes text.size(), so the empty line after a final line feed is visited too. For
  // "a\n" start takes the values 0 and 2, and then 3 ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.find(needle) != std::string_view::npos) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// Every line of `before` except those starting (trimmed) with one of `changed` is kept.
void ExpectOtherLinesKept(std::string_view before, std::string_view after,
                          std::initializer_list<std::string_view> changed) {
  auto lines = [](std::string_view t) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
      size_t end = t.find('\n', start);
      out.emplace_back(t.substr(start, end == std::string_view::npos ? t.npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  };
  const auto a = lines(before);
  const auto b = lines(after);
  // Equal counts are needed before the loop below may index both lists. A failure returns from
  // this helper only, not from the calling test.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    bool secret = false;
    for (std::string_view prefix : changed) {
      // The text may stand anywhere in the line, so indentation does not matter.
      secret = secret || std::string_view(a[i]).find(prefix) != std::string_view::npos;
    }
    if (!secret) {
      EXPECT_EQ(a[i], b[i]);
    }
  }
}

TEST(RedactPlan, WireGuardTextsRenderedByTheDriver) {
  const config::Config cfg = testing::LoadConfig(WIREGUARD_TESTDATA, "peers");
  auto set = wireguard::Render(cfg);
  ASSERT_TRUE(set) << set.error().Text();
  // The payload holds a copy of the rendered set, so `set` stays available as the unredacted
  // original. "wg9" is there to show that the list of interfaces to disable passes through.
  compile::WireGuardPayload payload{*set, {"wg9"}};
  compile::ApplyPlan plan;
  plan.AddStep(compile::MakeStep<compile::Action::kWireGuardApply>("apply wireguard", payload));
  const compile::ApplyPlan before = plan;

  const compile::ApplyPlan redacted = RedactPlan(plan);
  // RedactPlan takes its plan by value; this comparison fails if the argument was changed after
  // all.
  EXPECT_EQ(plan, before);
  const auto& got = std::get<compile::WireGuardPayload>(redacted.steps[0].payload);
  ASSERT_EQ(got.config_set.interfaces.size(), set->interfaces.size());
  EXPECT_EQ(got.disable_interfaces, payload.disable_interfaces);
  for (size_t i = 0; i < got.config_set.interfaces.size(); ++i) {
    const std::string& text = got.config_set.interfaces[i].config;
    const std::string& original = set->interfaces[i].config;
    SCOPED_TRACE(set->interfaces[i].name);
    // Comparing the whole list checks two things at once: there is exactly one private key line,
    // and it holds nothing but the marker.
    EXPECT_EQ(LinesWith(text, "PrivateKey"), std::vector<std::string>{"PrivateKey = [redacted]"});
    for (const std::string& line : LinesWith(text, "PresharedKey")) {
      EXPECT_EQ(line, "PresharedKey = [redacted]");
    }
    // The loop above also passes when it finds no line, so the counts are compared to catch
    // preshared key lines that were dropped.
    EXPECT_EQ(LinesWith(text, "PresharedKey").size(), LinesWith(original, "PresharedKey").size());
    ExpectOtherLinesKept(original, text, {"PrivateKey", "PresharedKey"});
    EXPECT_EQ(got.config_set.interfaces[i].addresses, set->interfaces[i].addresses);
  }
  // A second pass must change nothing, since a masked line matches its rule again.
  EXPECT_EQ(RedactPlan(redacted), redacted);
}

TEST(RedactPlan, KeepalivedTextAndInstancesRenderedByTheDriver) {
  const config::Config cfg = testing::LoadConfig(VRRP_TESTDATA, "groups");
  auto artifact = vrrp::Render(cfg);
  ASSERT_TRUE(artifact) << artifact.error().Text();
  // Without an auth_pass line in the rendered text the loop below would check nothing, so the test
  // data must contain one.
  ASSERT_FALSE(LinesWith(artifact->config, "auth_pass").empty());
  compile::ApplyPlan plan;
  plan.AddStep(compile::MakeStep<compile::Action::kVRRPApply>("apply vrrp", *artifact));
  const compile::ApplyPlan redacted = RedactPlan(plan);
  const auto& got = std::get<vrrp::Artifact>(redacted.steps[0].payload);
  for (const std::string& line : LinesWith(got.config, "auth_pass")) {
    EXPECT_EQ(line, "        auth_pass [redacted]");
  }
  ExpectOtherLinesKept(artifact->config, got.config, {"auth_pass"});
  ASSERT_EQ(got.instances.size(), artifact->instances.size());
  for (size_t i = 0; i < got.instances.size(); ++i) {
    // An instance without authentication must stay empty; a marker there would suggest a password
    // that does not exist.
    const bool blank = artifact->instances[i].authentication.empty();
    EXPECT_EQ(got.instances[i].authentication, blank ? "" : "[redacted]");
  }
  EXPECT_EQ(got.config_path, artifact->config_path);
  EXPECT_EQ(std::get<vrrp::Artifact>(plan.steps[0].payload), *artifact);
}

// Three steps cover a payload with a password, one of the same type without, and a step with no
// payload set. The first may differ in its password alone, and the other two must come back equal.
TEST(RedactPlan, PPPoEPayloadsAndUntouchedSteps) {
  compile::PPPoEClientPayload ensure{.network_id = "wan",   .interface = "ppp0",
                                     .parent = "eth1",      .vrf = "",
                                     .username = "isp",     .password = "ppp-secret",
                                     .service_name = "svc", .ac_name = "ac",
                                     .mtu = 1492,           .default_route = true};
  compile::PPPoEClientPayload stop;
  stop.network_id = "wan";
  stop.interface = "ppp0";
  compile::ApplyPlan plan;
  plan.id = "plan-1";
  plan.summary = "s";
  plan.AddStep(compile::MakeStep<compile::Action::kPPPoEClientEnsure>("ensure", ensure));
  plan.AddStep(compile::MakeStep<compile::Action::kPPPoEClientStop>("stop", stop));
  compile::ApplyStep bare;
  bare.id = "step-003";
  bare.action = "x";
  // Appended directly instead of through AddStep, with its id set by hand.
  plan.steps.push_back(bare);
  const compile::ApplyPlan redacted = RedactPlan(plan);
  compile::PPPoEClientPayload want = ensure;
  want.password = "[redacted]";
  EXPECT_EQ(std::get<compile::PPPoEClientPayload>(redacted.steps[0].payload), want);
  EXPECT_EQ(std::get<compile::PPPoEClientPayload>(redacted.steps[1].payload), stop);
  EXPECT_EQ(redacted.steps[2], bare);
  EXPECT_EQ(redacted.id, plan.id);
  EXPECT_EQ(redacted.summary, plan.summary);
  EXPECT_EQ(RedactPlan(compile::ApplyPlan{}), compile::ApplyPlan{});
}

TEST(RedactTextLines, EdgesOfTheLineRules) {
  // Both line rules have the same signature, so a function pointer lets one table drive them.
  struct Case {
    const char* name;
    std::string (*redact)(std::string_view);
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"indented key keeps indentation", RedactWireGuardConfigText, "  PrivateKey = abc\n",
       "  PrivateKey = [redacted]\n"},
      {"carriage return of a key line is lost, others kept", RedactWireGuardConfigText,
       "[Peer]\r\nPresharedKey = abc\r\nPublicKey = x\r\n",
       "[Peer]\r\nPresharedKey = [redacted]\nPublicKey = x\r\n"},
      {"no space before equals is not a key line", RedactWireGuardConfigText,
       "PrivateKey= abc", "PrivateKey= abc"},
      {"comment lines kept", RedactWireGuardConfigText, "# PrivateKey = no\n",
       "# PrivateKey = no\n"},
      {"auth_pass tab indentation", RedactKeepalivedConfigText, "\t\tauth_pass pw\n}",
       "\t\tauth_pass [redacted]\n}"},
      {"auth_pass without value is kept", RedactKeepalivedConfigText, "auth_pass", "auth_pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.redact(c.text), c.want);
  }
  EXPECT_EQ(ReplaceWireGuardConfigValue("no equals"), "[redacted]");
  // The first "=" is at index 5 and the last non-blank before it at index 2, which leaves "Key";
  // everything after that "=", the second one included, is replaced.
  EXPECT_EQ(ReplaceWireGuardConfigValue("Key \t= v = w"), "Key = [redacted]");
}

}  // namespace
}  // namespace corvane::api
