/*
 * Runs the three list validators on small JSON firewall sections and compares the exact messages,
 * in order. Firewall() decodes the JSON, puts its lists into a normalised default document and
 * normalises that again, so the validators see input in its normalised form. The table tests then
 * start each case with an empty Result, while two shorter tests also compare the returned id sets.
 */
#include "router/validate/firewall/firewall_objects.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "config/default.h"
#include "config/normalize.h"

namespace corvane::validate {
namespace {

using Texts = std::vector<std::string>;

// The normalised default with `firewall_json` merged over its firewall section (keys that
// are given replace the default's), normalised again.
config::FirewallConfig Firewall(std::string_view firewall_json) {
  config::Config cfg = config::Normalize(config::Default());
  // Only the three lists copied below reach the document; other keys of the JSON would be decoded
  // and then dropped.
  auto section = json::Decode<config::FirewallConfig>(firewall_json, json::Mode::kStrict);
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and this function must
  // return one. The `if` below therefore has to guard the access to `section`.
  EXPECT_TRUE(section.has_value()) << firewall_json;
  if (section.has_value()) {
    cfg.firewall.schedules = section->schedules;
    cfg.firewall.groups = section->groups;
    cfg.firewall.profile_policies = section->profile_policies;
  }
  // The copied lists come straight from the decoder, so they need their own normalising pass.
  return config::Normalize(cfg).firewall;
}

// `warnings` has a default, so a case that expects none can end after its errors.
struct Case {
  const char* name;
  const char* firewall;
  Texts errors;
  Texts warnings = {};
};

// Covers the accepted forms first: 22:00 to 06:00 passes although it ends before it starts, and
// 08:00:30 to 08:00 passes because the two differ by 30 seconds. In the days case "mon" may appear
// again in the second window, since duplicates are counted per window. In the times case the third
// window has two bad times but expects one message, as checking stops at the start.
TEST(ValidateFirewallSchedules, IDsWindowsDaysAndTimes) {
  const Case cases[] = {
      {"weekend, overnight and seconds forms",
       R"({"schedules":[{"id":"weekend","windows":[{"days":["sat","sun"]}]},
           {"id":"night","windows":[{"days":["Mon"],"start":"22:00","end":"06:00"},
                                    {"start":"08:00:30","end":"08:00"}]}]})",
       {}},
      {"a window matching everything",
       R"({"schedules":[{"id":"always","windows":[{}]}]})",
       {},
       {"firewall.schedules[0].windows[0] matches all days and all times"}},
      {"id chain",
       R"({"schedules":[{"windows":[{"days":["mon"]}]},{"id":".s","windows":[{"days":["mon"]}]},
           {"id":"s","windows":[{"days":["mon"]}]},{"id":"s","windows":[{"days":["tue"]}]}]})",
       {"firewall.schedules[0].id is required",
        "firewall.schedules[1].id must start with an ASCII letter or digit",
        "duplicate firewall schedule id \"s\""}},
      {"no windows",
       R"({"schedules":[{"id":"s","windows":[]}]})",
       {"firewall.schedules[0].windows requires at least one schedule window"}},
      {"days",
       R"({"schedules":[{"id":"s","windows":[{"days":["mon","monday","funday","MON","tue"]},
           {"days":["mon"]}]}]})",
       {"firewall.schedules[0].windows[0].days[1] duplicates another day in this window",
        "firewall.schedules[0].windows[0].days[2] must be a day name or abbreviation",
        "firewall.schedules[0].windows[0].days[3] duplicates another day in this window"}},
      {"times",
       R"({"schedules":[{"id":"s","windows":[{"start":"08:00"},{"end":"08:00"},
           {"start":"25:00","end":"bogus"},{"start":"08:00","end":"0800"},
           {"start":"08:00","end":"08:00:00"}]}]})",
       {"firewall.schedules[0].windows[0].start and .end must be set together",
        "firewall.schedules[0].windows[1].start and .end must be set together",
        "firewall.schedules[0].windows[2].start hour must be 00 through 23",
        "firewall.schedules[0].windows[3].end must use HH:MM or HH:MM:SS",
        "firewall.schedules[0].windows[4].end must differ from .start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Messages are only appended, so each case needs its own Result. The call below discards the
    // ids explicitly because the function is [[nodiscard]].
    Result result;
    (void)ValidateFirewallSchedules(Firewall(c.firewall).schedules, result);
    // Vector equality also fixes the order and number of the messages, so an extra error fails the
    // case.
    EXPECT_EQ(result.errors, c.errors);
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

// Separates id errors from other errors: "empty" has no windows and is reported, yet its id is
// returned. "-x" fails the id rule and is left out, although its window earns only a warning.
TEST(ValidateFirewallSchedules, ReturnsIDsThatPassed) {
  Result result;
  IdSet ids = ValidateFirewallSchedules(Firewall(R"({"schedules":[{"id":"empty","windows":[]},
      {"id":"-x","windows":[{}]},{"id":"ok","windows":[{"days":["fri"]}]}]})")
                                            .schedules,
                                        result);
  EXPECT_EQ(ids, (IdSet{"empty", "ok"}));
}

// The second "web" is reported as a duplicate, but the id stays in the set through its first
// entry. The duplicate message names the id and carries no index, unlike the other two.
TEST(ValidateFirewallRuleGroups, IDChain) {
  Result result;
  IdSet ids = ValidateFirewallRuleGroups(
      Firewall(R"({"groups":[{"id":"web"},{"id":" "},{"id":"a/b"},{"id":"web"},{"id":"db"}]})")
          .groups,
      result);
  EXPECT_EQ(result.errors,
            (Texts{"firewall.groups[1].id is required",
                   "firewall.groups[2].id may contain only ASCII letters, digits, '-', '_' and '.'",
                   "duplicate firewall rule group id \"web\""}));
  EXPECT_EQ(ids, (IdSet{"db", "web"}));
}

// Shows which errors come from a single entry and which from the resolution of the list. In the
// cycle case "a" and "b" each name a known policy, so both entries pass and only the resolution
// fails. In the inherits chain all three entries fail, but the resolution adds just one message,
// for "a".
TEST(ValidateFirewallProfilePolicies, PerPolicyChecksAndResolution) {
  // In the id chain four of the five entries have a bad id, yet no resolution error is expected.
  // The verdict case uses "limited", which router_access accepts and inter_network does not, and
  // "Full", which fails because case matters.
  const Case cases[] = {
      {"inherits a built-in and another configured policy",
       R"({"profile_policies":[{"id":"kiosk","inherits":"guest","wan_access":"restricted"},
           {"id":"kiosk2","inherits":"kiosk","router_access":"deny","inter_network":"reject"}]})",
       {}},
      {"id chain",
       R"({"profile_policies":[{"inherits":"guest"},{"id":"guest","inherits":"iot"},
           {"id":"p q","inherits":"iot"},{"id":"p","inherits":"iot"},{"id":"p","inherits":"lab"}]})",
       {"firewall.profile_policies[0].id is required",
        "firewall.profile_policies[1].id must not duplicate a built-in profile policy",
        "firewall.profile_policies[2].id may contain only ASCII letters, digits, '-', '_' and '.'",
        "duplicate firewall profile policy id \"p\""}},
      {"inherits chain",
       R"({"profile_policies":[{"id":"a"},{"id":"b","inherits":"_x"},
           {"id":"c","inherits":"c"}]})",
       {"firewall.profile_policies[0].inherits is required",
        "firewall.profile_policies[1].inherits must start with an ASCII letter or digit",
        "firewall.profile_policies[2].inherits must not reference itself",
        "firewall.profile_policies profile policy \"a\" must inherit another profile policy"}},
      {"unknown ancestor also fails the resolution",
       R"({"profile_policies":[{"id":"p","inherits":"ghost"}]})",
       {"firewall.profile_policies[0].inherits must reference a built-in or configured firewall "
        "profile policy",
        "firewall.profile_policies unknown profile policy \"ghost\""}},
      {"cycle is reported once",
       R"({"profile_policies":[{"id":"a","inherits":"b"},{"id":"b","inherits":"a"}]})",
       {"firewall.profile_policies profile policy inheritance cycle at \"a\""}},
      {"verdict words",
       R"({"profile_policies":[{"id":"p","inherits":"iot","router_access":"Full",
           "inter_network":"limited","wan_access":"open"}]})",
       {"firewall.profile_policies[0].router_access must be one of: full, limited, deny, reject",
        "firewall.profile_policies[0].inter_network must be one of: allow, deny, reject",
        "firewall.profile_policies[0].wan_access must be one of: default, allow, deny, reject, "
        "restricted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result result;
    // The temporary configuration lives until the end of this statement, so the reference to its
    // policies is valid throughout the call.
    ValidateFirewallProfilePolicies(Firewall(c.firewall).profile_policies, result);
    EXPECT_EQ(result.errors, c.errors);
    // No case sets warnings, so this asserts that policy checks add none.
    EXPECT_EQ(result.warnings, c.warnings);
  }
}

}  // namespace
}  // namespace corvane::validate
