/*
 * Checks the firewall rule functions and the firewall part of Normalize, largely with tables of
 * cases run in a loop. SCOPED_TRACE adds the case's name or text to a failure message, and ASSERT_
 * checks stand before a result is read as a value or as an error. In tables with an `error`
 * column, a null pointer there marks input that must be accepted. The Normalize tests decode JSON,
 * normalize it and compare encoded sections, so they depend on the JSON field lists as well.
 */
#include "config/firewall_rules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "config/codec.h"
#include "config/config.h"
#include "config/normalize.h"
#include "testing/config_testdata.h"

namespace corvane::config {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Policies = std::vector<FirewallProfilePolicy>;

using corvane::testing::DecodedConfig;

// Builds a policy with an empty description, which is the second field of the aggregate and has no
// parameter here. Settings left at their empty defaults are the ones the policy takes from its
// ancestors.
FirewallProfilePolicy Policy(std::string id, std::string inherits, std::string router = "",
                             std::string inter = "", std::string wan = "") {
  return {std::move(id), "", std::move(inherits), std::move(router), std::move(inter),
          std::move(wan)};
}

TEST(FirewallAliasRefreshInterval, DefaultBoundsAndMessages) {
  struct Case {
    const char* name;
    const char* text;
    std::chrono::nanoseconds want;
    const char* error;
  };
  // Both limits are probed from each side: 5m and 24h pass, while 4m59s and 24h0m1s are one second
  // outside. The last two rows expect the duration parser's own message with nothing put in front
  // of it.
  const Case cases[] = {
      {"empty is 15 minutes", "", minutes(15), nullptr},
      {"blank is 15 minutes", " \t ", minutes(15), nullptr},
      {"lower bound included", "5m", minutes(5), nullptr},
      {"upper bound included", "24h", hours(24), nullptr},
      {"trimmed", " 1h30m ", minutes(90), nullptr},
      {"just below", "4m59s", {}, "must be at least 5m0s"},
      {"negative", "-10m", {}, "must be at least 5m0s"},
      {"just above", "24h0m1s", {}, "must be no more than 24h0m0s"},
      {"no duration", "soon", {}, R"(time: invalid duration "soon")"},
      {"no unit", "10", {}, R"(time: missing unit in duration "10")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FirewallAliasRefreshInterval(c.text);
    if (c.error == nullptr) {
      // A failed ASSERT_ leaves the whole test, so the remaining cases are not run, whereas a
      // failed EXPECT_ lets the loop go on.
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(AliasSetName, LowersAndReplacesEverythingElse) {
  struct Case {
    std::string_view id, want;
  };
  // Three different ids give "office_lan", so the set name cannot be turned back into an id.
  const Case cases[] = {
      {"office-lan", "office_lan"},
      {"office_lan", "office_lan"},
      {"Office.LAN", "office_lan"},
      {"web2", "web2"},
      {"caf\xc3\xa9", "caf__"},  // each byte outside the ASCII classes
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AliasSetName(c.id), c.want) << c.id;
}

TEST(ResolveFirewallProfilePolicies, EmptyListGivesTheBuiltins) {
  auto got = ResolveFirewallProfilePolicies({});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->size(), 7u);
  for (const auto& builtin : BuiltinFirewallProfilePolicies()) {
    SCOPED_TRACE(builtin.id);
    // Compares whole policies, so id, description and the empty `inherits` must come through
    // resolution unchanged along with the settings.
    EXPECT_EQ(got->at(builtin.id), builtin);
  }
  EXPECT_EQ(got->at("quarantine").wan_access, "restricted");
  EXPECT_EQ(got->at("admin").inter_network, "allow");
  EXPECT_EQ(
      BuiltinFirewallProfilePolicyIDs(),
      (std::set<std::string>{"admin", "guest", "iot", "servers", "lab", "quarantine", "vpn"}));
}

TEST(ResolveFirewallProfilePolicies, InheritsOverridesAlongTheChain) {
  Policies configured{
      // Listed before its ancestor: resolution must not depend on list order.
      Policy("c", "b", "", "", "reject"),
      Policy("b", "lab", "limited", "", "allow"),
      {"kids", "Kids", "guest", "", "", "restricted"},
      Policy("guest", "admin", "deny", "reject", "deny"),  // a built-in id is never used
      Policy("dup", "admin", "deny"),
      Policy("dup", "admin", "reject"),  // a later duplicate replaces the earlier one
  };
  // Resolving "c" walks c, b and lab and stores "b" on the way, so the later turn of "b" finds it
  // already in the result.
  auto got = ResolveFirewallProfilePolicies(configured);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  // Seven built-ins plus b, c, kids and dup. The configured "guest" and the second "dup" share an
  // existing id and add nothing.
  EXPECT_EQ(got->size(), 11u);
  // "limited" and "deny" come from the built-in guest policy; the configured "guest" would have
  // given "deny" and "reject" instead. Only the last setting is the policy's own.
  EXPECT_EQ(got->at("kids"),
            (FirewallProfilePolicy{"kids", "Kids", "guest", "limited", "deny", "restricted"}));
  // "lab" supplies full, deny, default; "b" replaces the first and the last, which leaves "deny"
  // for the inter-network setting.
  EXPECT_EQ(got->at("b"), Policy("b", "lab", "limited", "deny", "allow"));
  // Each setting comes from a different level: "limited" from b, "deny" from lab, "reject" from c
  // itself. The nearest policy that sets a value wins, so b's "allow" does not reach c.
  EXPECT_EQ(got->at("c"), Policy("c", "b", "limited", "deny", "reject"));
  EXPECT_EQ(got->at("guest"), BuiltinFirewallProfilePolicies()[1]);
  EXPECT_EQ(got->at("dup").router_access, "reject");
}

TEST(ResolveFirewallProfilePolicies, ReportsTheFirstFault) {
  struct Case {
    const char* name;
    Policies configured;
    const char* error;
  };
  // A cycle is reported at the first id met twice, which need not be the id being resolved: from
  // "x" the walk goes x, y, z, y and stops at "y". In the last case "b" inherits itself, but "a"
  // comes first in the list and its unknown ancestor ends the resolution before "b" is tried.
  const Case cases[] = {
      {"inherits itself", {Policy("a", "a")}, R"(profile policy inheritance cycle at "a")"},
      {"two in a cycle",
       {Policy("a", "b"), Policy("b", "a")},
       R"(profile policy inheritance cycle at "a")"},
      {"cycle further up the chain",
       {Policy("x", "y"), Policy("y", "z"), Policy("z", "y")},
       R"(profile policy inheritance cycle at "y")"},
      {"no inherits",
       {Policy("a", "")},
       R"(profile policy "a" must inherit another profile policy)"},
      {"ancestor without inherits",
       {Policy("a", "b"), Policy("b", "")},
       R"(profile policy "b" must inherit another profile policy)"},
      {"unknown ancestor",
       {Policy("a", "b"), Policy("b", "missing")},
       R"(unknown profile policy "missing")"},
      {"first fault in list order",
       {Policy("a", "gone"), Policy("b", "b")},
       R"(unknown profile policy "gone")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ResolveFirewallProfilePolicies(c.configured);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

// Inheritance depth is bounded only by the document; resolution must not use the call stack.
TEST(ResolveFirewallProfilePolicies, LongChainsAndCyclesDoNotExhaustTheStack) {
  constexpr int kDepth = 100000;
  Policies chain;
  // Counts down so that the deepest policy is listed first. Its resolution has to walk the full
  // chain in one call; with p0 first, each later policy would find its ancestor already in the
  // result and the walk would stay short.
  for (int i = kDepth - 1; i >= 0; --i) {
    chain.push_back(Policy(base::Sprintf("p%d", i), i == 0 ? "iot" : base::Sprintf("p%d", i - 1)));
  }
  // A setting at the far end of the chain must travel through all the policies above it to reach
  // the last one.
  chain.back().wan_access = "deny";  // p0
  auto got = ResolveFirewallProfilePolicies(chain);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->size(), kDepth + 7u);
  // "limited" and "deny" come from "iot" at the root, and the final "deny" from p0, which
  // overrides the root's "default".
  EXPECT_EQ(got->at(base::Sprintf("p%d", kDepth - 1)),
            Policy(base::Sprintf("p%d", kDepth - 1), base::Sprintf("p%d", kDepth - 2), "limited",
                   "deny", "deny"));

  chain.back().inherits = base::Sprintf("p%d", kDepth - 1);  // close the ring
  // The walk starts at p99999, goes down to p0 and from there back to p99999, the first id seen
  // twice. No built-in or resolved policy lies on the ring, so only the path check can end the
  // loop.
  got = ResolveFirewallProfilePolicies(chain);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(),
            base::Sprintf("profile policy inheritance cycle at \"p%d\"", kDepth - 1));
}

TEST(FirewallProfilePolicyIDs, BuiltinsPlusNonEmptyConfiguredIDsAsStored) {
  Policies configured{Policy("kids", "guest"), Policy("", "guest"), Policy(" x ", "guest"),
                      Policy("guest", "admin")};
  // " x " keeps its spaces because ids are not trimmed here, the empty id is left out, and "guest"
  // appears once because the set merges it with the built-in.
  EXPECT_EQ(FirewallProfilePolicyIDs(configured),
            (std::set<std::string>{"admin", "guest", "iot", "servers", "lab", "quarantine", "vpn",
                                   "kids", " x "}));
}

TEST(FirewallScheduleDay, NamesIndexesAndFirewallNames) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: unknown
    int index;
    const char* nft;
  };
  // Covers the accepted forms with mixed case and surrounding blanks. "Tu" and "sundays" show that
  // neither a shorter prefix nor a longer word matches. The index in the unknown rows is a filler
  // and is not compared.
  const Case cases[] = {
      {"sun", "sunday", 0, "Sunday"},
      {"Sunday", "sunday", 0, "Sunday"},
      {"MON", "monday", 1, "Monday"},
      {"monday", "monday", 1, "Monday"},
      {"tue", "tuesday", 2, "Tuesday"},
      {"tues", "tuesday", 2, "Tuesday"},
      {"Tuesday", "tuesday", 2, "Tuesday"},
      {"wed", "wednesday", 3, "Wednesday"},
      {" Weds ", "wednesday", 3, "Wednesday"},
      {"wednesday", "wednesday", 3, "Wednesday"},
      {"thu", "thursday", 4, "Thursday"},
      {"thur", "thursday", 4, "Thursday"},
      {"\tThurs ", "thursday", 4, "Thursday"},
      {"THURSDAY", "thursday", 4, "Thursday"},
      {"fri", "friday", 5, "Friday"},
      {"friday", "friday", 5, "Friday"},
      {"sat", "saturday", 6, "Saturday"},
      {"saturday", "saturday", 6, "Saturday"},
      {"Tu", nullptr, 0, ""},
      {"", nullptr, 0, ""},
      {"sundays", nullptr, 0, ""},
      {"weekend", nullptr, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto canonical = NormalizeFirewallScheduleDay(c.text);
    auto index = FirewallScheduleDayIndex(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(canonical.has_value());
      EXPECT_FALSE(index.has_value());
    } else {
      // Comparing the optional view with a C string compares the text, not the pointers, and fails
      // if the optional is empty.
      EXPECT_EQ(canonical, c.canonical);
      EXPECT_EQ(index, c.index);
    }
    // Checked for unknown days too, where the name must be empty.
    EXPECT_EQ(FirewallScheduleNftDayName(c.text), c.nft);
  }
}

TEST(FirewallScheduleClock, ParsesAndReportsTheFirstBadField) {
  struct Case {
    const char* text;
    int64_t want;
    const char* error;
  };
  // The rows follow the order of the checks: blank text, number of parts, then hour, minute and
  // second. "1:2:3:4" fails on its four parts before its one-digit hour is looked at, and "12:"
  // has two parts but an empty minute. `want` is not compared in rows with an error.
  const Case cases[] = {
      {"07:30", 27000, nullptr},
      {" 23:59:59 ", 86399, nullptr},
      {"00:00:00", 0, nullptr},
      {"", 0, "is required"},
      {"  ", 0, "is required"},
      {"12", 0, "must use HH:MM or HH:MM:SS"},
      {"1:2:3:4", 0, "must use HH:MM or HH:MM:SS"},
      {"7:30", 0, "hour must be 00 through 23"},
      {"24:00", 0, "hour must be 00 through 23"},
      {"-1:00", 0, "hour must be 00 through 23"},
      {"ab:00", 0, "hour must be 00 through 23"},
      {"12:60", 0, "minute must be 00 through 59"},
      {"12:", 0, "minute must be 00 through 59"},
      {"12:00:5", 0, "second must be 00 through 59"},
      {"12:00:60", 0, "second must be 00 through 59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseFirewallScheduleClock(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(FirewallScheduleClock, FormatsClampedAndRoundTrips) {
  EXPECT_EQ(FormatFirewallScheduleClock(3661), "01:01:01");
  EXPECT_EQ(FormatFirewallScheduleClock(-1), "00:00:00");
  EXPECT_EQ(FormatFirewallScheduleClock(86400), "23:59:59");
  EXPECT_EQ(FormatFirewallScheduleClock(90000), "23:59:59");
  // 7 shares no factor with 60, so the steps reach every seconds value from 0 to 59 while passing
  // through all hours of the day. The last value tried is 86394, or 23:59:54.
  for (int64_t s = 0; s < 86400; s += 7) {
    auto back = ParseFirewallScheduleClock(FormatFirewallScheduleClock(s));
    ASSERT_TRUE(back.has_value()) << s;
    ASSERT_EQ(*back, s);
  }
}

TEST(NormalizeFirewall, TrimsAndSpellsCanonicallyWithoutDefaults) {
  // Almost every text has blanks around it. The values that need more than trimming are the MAC
  // address, the country code and the schedule days; a blank list entry, a negative TTL and the
  // unknown day "Someday" are the edge cases.
  const Config input = DecodedConfig(R"({"firewall":{
    "default_wan_in":" deny ","default_lan_out":"Allow ",
    "aliases":{
      "addresses":[{"id":" hosts ","description":" d ","values":[" 10.0.0.1 ","  "],
        "fqdns":[" Example.COM "],"device_macs":[" AA:BB:CC:DD:EE:FF "],"device_ids":[" Dev "],
        "url_tables":[{"url":" https://x/list "},{"path":" /etc/list "}],
        "geo_tables":[{"country":" de ","url":" https://geo/de "}],
        "refresh_interval":" 1h ","resolved_values":[" 10.0.0.9 "],"resolved_ttl_seconds":-5,
        "resolve_status":" resolved ","resolve_error":" e ","last_resolved_at":" t1 ",
        "last_resolve_attempt_at":" t2 "}],
      "ports":[{"id":" web ","description":" w ","ports":[" 443 "," 8000-8080 "]}]},
    "profile_policies":[{"id":" kids ","description":" K ","inherits":" guest ",
      "router_access":" Limited ","inter_network":" deny ","wan_access":" restricted "}],
    "groups":[{"id":" g ","enabled":true,"description":" G "}],
    "schedules":[{"id":" s ","description":" S ","windows":[
      {"days":[" Weds ","THURS","sun"," Someday "],"start":" 08:00 ","end":" 17:00 "}]}],
    "rules":[{"id":" r ","enabled":true,"description":" R ","direction":" IN ","interface":" lan ",
      "interfaces":[" a ",""],"protocol":" tcp ","source":" any ","destination":" 10.0.0.0/8 ",
      "ports":[" 22 "],"schedule":" s ","group":" g ","action":" Allow ","log":true}]}})");
  const Config got = Normalize(input);

  // The MAC address is lowered and the country raised, but the host name, the actions and the
  // direction keep their case. Blank list entries stay as empty strings instead of being removed,
  // so list lengths do not change. "Someday" is only trimmed, and the negative TTL must encode as
  // if it had been left out.
  const char* want = R"({"default_wan_in":"deny","default_lan_out":"Allow","aliases":{
    "addresses":[{"id":"hosts","description":"d","values":["10.0.0.1",""],
      "fqdns":["Example.COM"],"device_macs":["aa:bb:cc:dd:ee:ff"],"device_ids":["Dev"],
      "url_tables":[{"url":"https://x/list"},{"path":"/etc/list"}],
      "geo_tables":[{"country":"DE","url":"https://geo/de"}],
      "refresh_interval":"1h","resolved_values":["10.0.0.9"],
      "resolve_status":"resolved","resolve_error":"e","last_resolved_at":"t1",
      "last_resolve_attempt_at":"t2"}],
    "ports":[{"id":"web","description":"w","ports":["443","8000-8080"]}]},
  "profile_policies":[{"id":"kids","description":"K","inherits":"guest",
    "router_access":"Limited","inter_network":"deny","wan_access":"restricted"}],
  "groups":[{"id":"g","enabled":true,"description":"G"}],
  "schedules":[{"id":"s","description":"S","windows":[
    {"days":["wednesday","thursday","sunday","Someday"],"start":"08:00","end":"17:00"}]}],
  "rules":[{"id":"r","enabled":true,"description":"R","direction":"IN","interface":"lan",
    "interfaces":["a",""],"protocol":"tcp","source":"any","destination":"10.0.0.0/8",
    "ports":["22"],"schedule":"s","group":"g","action":"Allow","log":true}]})";
  // Decoding the expected text and encoding it again puts both sides through the same encoder, so
  // the layout of the literal above does not matter.
  auto want_section = json::Decode<FirewallConfig>(want, json::Mode::kStrict);
  ASSERT_TRUE(want_section.has_value()) << want_section.error().Text();
  EXPECT_EQ(json::Encode(got.firewall), json::Encode(*want_section));
  // Normalizing a second time must change nothing.
  EXPECT_EQ(Normalize(got).firewall, got.firewall);
}

TEST(NormalizeFirewall, MissingSectionStaysEmpty) {
  const Config got = Normalize(DecodedConfig(R"({"firewall":{"aliases":{"addresses":[{"id":"a",
    "values":[],"url_tables":[]}]}}})"));
  // The empty lists disappear from the output, while the two default actions are written as empty
  // strings: Normalize fills in no action of its own.
  EXPECT_EQ(json::Encode(got.firewall),
            R"({"default_wan_in":"","default_lan_out":"","aliases":{"addresses":[{"id":"a"}]}})");
  EXPECT_EQ(json::Encode(Normalize(Config{}).firewall),
            R"({"default_wan_in":"","default_lan_out":"","aliases":{}})");
}

}  // namespace
}  // namespace corvane::config
