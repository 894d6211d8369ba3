/*
 * Feeds hand-made events, firewall findings and metrics reports to Build and checks which alerts
 * come out, with what ids, texts, times and order. Small builders supply default inputs, and each
 * test changes the part it is about. Most inputs are stamped either with kNow or with a fixed
 * earlier time, so the expected order follows from newest first, then id. The sanitising functions
 * are also tested directly, since their limits decide when two ids or two field keys collide.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerts/alert.h"
#include "base/format.h"
#include "base/json/codec.h"
#include "base/text.h"

namespace corvane::alerts {
namespace {

const base::Time kNow = base::Time::FromUnix(1765778581);  // 2025-12-15T06:03:01Z

// The event time lies 8581 seconds before kNow, so unless a test moves it, an event alert sorts
// after those stamped with kNow.
logs::Event Ev(std::string id, std::string severity, std::string source = "dns",
               std::map<std::string, std::string> fields = {}) {
  logs::Event e;
  e.id = std::move(id);
  e.at = base::Time::FromUnix(1765770000);
  e.source = std::move(source);
  e.kind = "dns.query_log.visibility_degraded";
  e.severity = std::move(severity);
  e.summary = "query log unreadable";
  e.fields = std::move(fields);
  return e;
}

// Sets no time, so the resulting alert is stamped with the `now` given to Build.
analyze::Finding Finding(std::string id, std::string severity) {
  analyze::Finding f;
  f.id = std::move(id);
  f.kind = "shadowed_rule";
  f.severity = std::move(severity);
  f.rule_id = "r2";
  f.summary = "rule r2 is shadowed by r1";
  f.fields = {{"rule_id", "r2"}};
  return f;
}

// Keeps the order of the alerts, so that comparing ids checks selection and sorting at once.
std::vector<std::string> Ids(const std::vector<Alert>& alerts) {
  std::vector<std::string> out;
  for (const Alert& a : alerts) out.push_back(a.id);
  return out;
}

// "unknown" for a WAN runtime is as quiet as "ok", and an empty list has to encode as an array.
TEST(Build, EmptyInputsGiveEmptyArray) {
  metrics::Report report;
  report.routing.failover_status = "ok";
  report.routing.load_balance_status = "unknown";
  const auto alerts = Build({}, kNow, {}, report);
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(json::Encode(alerts), "[]");
}

// Event severities are compared without trimming or case folding: " warning" and "Warning" raise
// nothing, and "critical" is not promoted to an error.
TEST(Build, EventSeverityIsExact) {
  struct Case {
    std::string severity;
    bool alert;
  } cases[] = {{"info", false},     {"critical", false}, {"Warning", false},
               {" warning", false}, {"warning", true},   {"error", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity);
    const auto alerts =
        Build({Ev("e1", c.severity, "dns", {{"client", "192.0.2.1"}})}, kNow, {}, {});
    ASSERT_EQ(alerts.size(), c.alert ? 1u : 0u);
    if (!c.alert) continue;
    const Alert& a = alerts[0];
    EXPECT_EQ(a.id, "event-e1");
    EXPECT_EQ(a.event_id, "e1");
    EXPECT_EQ(a.source, "dns");
    EXPECT_EQ(a.kind, "dns.query_log.visibility_degraded");
    EXPECT_EQ(a.severity, c.severity);
    EXPECT_EQ(a.status, "active");
    EXPECT_EQ(a.summary, "query log unreadable");
    EXPECT_EQ(a.at, base::Time::FromUnix(1765770000));
    EXPECT_EQ(a.fields, (std::map<std::string, std::string>{{"client", "192.0.2.1"}}));
  }
}

// f1 is dropped because the firewall event e1 names it, and f3 because it is only informational.
// f4 and f5 stay: the events naming them have the wrong severity or the wrong source.
TEST(Build, FirewallEventStandsForItsFinding) {
  analyze::Report analysis;
  analysis.findings = {Finding("f1", "error"), Finding("f2", "warning"), Finding("f3", "info"),
                       Finding("f4", "warning"), Finding("f5", "warning")};
  const std::vector<logs::Event> events = {
      Ev("e1", "warning", "firewall", {{"finding_id", "f1"}}),
      // An info event stands for nothing, and a non-firewall source neither.
      Ev("e2", "info", "firewall", {{"finding_id", "f4"}}),
      Ev("e3", "error", "dns", {{"finding_id", "f5"}}),
  };
  const auto alerts = Build(events, kNow, analysis, {});
  // Findings carry kNow and the events an earlier time, hence the findings first; e2 gives no
  // alert of its own.
  EXPECT_EQ(Ids(alerts), (std::vector<std::string>{"firewall-f2", "firewall-f4", "firewall-f5",
                                                   "event-e1", "event-e3"}));
  const Alert& f2 = alerts[0];
  EXPECT_EQ(f2.at, kNow);
  EXPECT_EQ(f2.source, "firewall");
  EXPECT_EQ(f2.kind, "shadowed_rule");
  EXPECT_EQ(f2.severity, "warning");
  EXPECT_EQ(f2.summary, "rule r2 is shadowed by r1");
  EXPECT_TRUE(f2.event_id.empty());
  EXPECT_EQ(f2.fields.at("rule_id"), "r2");
}

// A service status that is not recognised counts as a warning, including the empty one and the
// miscased "OK" and "Down". Errors need the exact lower-case words.
TEST(Build, ServiceHealth) {
  struct Case {
    std::string status;
    std::string severity;  // empty: no alert
  } cases[] = {{"ok", ""},          {"disabled", ""},      {"OK", "warning"},
               {"Down", "warning"}, {"", "warning"},       {"warning", "warning"},
               {"down", "error"},   {"degraded", "error"}, {"unavailable", "error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    metrics::Report report;
    report.services = {{"intrusion_detection", c.status, "", base::Time::FromUnix(1765770000)}};
    const auto alerts = Build({}, kNow, {}, report);
    ASSERT_EQ(alerts.size(), c.severity.empty() ? 0u : 1u);
    if (c.severity.empty()) continue;
    EXPECT_EQ(alerts[0].id, "service-intrusion-detection");
    EXPECT_EQ(alerts[0].kind, "service.health.degraded");
    EXPECT_EQ(alerts[0].source, "services");
    EXPECT_EQ(alerts[0].severity, c.severity);
    // Sanitising the expected text matters for the empty status, where the sentence would
    // otherwise end in a blank.
    EXPECT_EQ(alerts[0].summary,
              SanitizeAlertText("service intrusion_detection is " + c.status, 512));
    // The status is kept as a field even when empty, while an empty service message adds no
    // "message" field.
    EXPECT_EQ(alerts[0].fields, (std::map<std::string, std::string>{{"status", c.status}}));
  }
}

// 946684800 is 2000-01-01T00:00:00Z, the earliest time accepted as it is. The zero time and the
// second just before that limit are both replaced by kNow.
TEST(Build, ServiceMessageAndImplausibleTimes) {
  metrics::Report report;
  report.services = {
      {"DNS Mask/v2.x", "down", "exited with 1", base::Time()},
      {"unbound", "warning", "", base::Time::FromUnix(946684799)},  // just before 2000
      {"ntp", "warning", "", base::Time::FromUnix(946684800)},
  };
  const auto alerts = Build({}, kNow, {}, report);
  ASSERT_EQ(alerts.size(), 3u);
  // The blank, the slash and the dot each become a hyphen, after lower-casing.
  EXPECT_EQ(alerts[0].id, "service-dns-mask-v2-x");
  EXPECT_EQ(alerts[0].at, kNow);
  EXPECT_EQ(alerts[0].fields.at("message"), "exited with 1");
  EXPECT_EQ(alerts[1].id, "service-unbound");
  EXPECT_EQ(alerts[1].at, kNow);
  // Last despite its id, because its accepted time is far older than kNow.
  EXPECT_EQ(alerts[2].id, "service-ntp");
  EXPECT_EQ(alerts[2].at, base::Time::FromUnix(946684800));
}

// A drift counter raises an alert when it is above zero; the 0 and the -2 here stay silent, which
// leaves three of the five.
TEST(Build, RoutingDrift) {
  metrics::Report report;
  report.routing.static_routes_missing = 3;
  report.routing.policy_routes_missing = 0;
  report.routing.policy_rules_missing = -2;
  report.routing.unexpected_policy_rules = 1;
  report.routing.unexpected_default_routes = 2;
  const auto alerts = Build({}, kNow, {}, report);
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].id, "routing-policy-rules-unexpected");
  EXPECT_EQ(alerts[0].kind, "routing.policy_rules.unexpected");
  EXPECT_EQ(alerts[0].summary, "unexpected managed policy rules are present");
  EXPECT_EQ(alerts[0].fields, (std::map<std::string, std::string>{{"unexpected", "1"}}));
  EXPECT_EQ(alerts[1].id, "routing-static-routes-missing");
  EXPECT_EQ(alerts[1].kind, "routing.static_routes.missing");
  EXPECT_EQ(alerts[1].summary, "configured static routes are missing from the runtime table");
  EXPECT_EQ(alerts[1].fields, (std::map<std::string, std::string>{{"missing", "3"}}));
  // Here the id has "unexpected" before the noun while the kind has it at the end, so one cannot
  // be derived from the other by swapping separators.
  EXPECT_EQ(alerts[2].id, "routing-unexpected-default-routes");
  EXPECT_EQ(alerts[2].kind, "routing.default_routes.unexpected");
  for (const Alert& a : alerts) {
    EXPECT_EQ(a.source, "routing");
    EXPECT_EQ(a.severity, "warning");
    EXPECT_EQ(a.at, kNow);
  }
}

// Unlike a service, a WAN runtime with an unrecognised status raises nothing: "Degraded" and the
// empty status are as quiet as "ok".
TEST(Build, WANRuntimes) {
  struct Case {
    std::string status;
    std::string severity;  // empty: no alert
  } cases[] = {{"ok", ""},       {"unknown", ""},        {"", ""},
               {"Degraded", ""}, {"warning", "warning"}, {"degraded", "error"},
               {"down", "error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    metrics::Report report;
    report.routing.failover_status = c.status;
    // Both members are "ok", so "affected" is 0 while the overall status still raises the alert:
    // severity follows the overall status, not the members.
    report.routing.failover_runtime.resize(2);
    report.routing.failover_runtime[0].status = "ok";
    report.routing.failover_runtime[1].status = "ok";
    report.routing.load_balance_status = c.status;
    const auto alerts = Build({}, kNow, {}, report);
    ASSERT_EQ(alerts.size(), c.severity.empty() ? 0u : 2u);
    if (c.severity.empty()) continue;
    EXPECT_EQ(alerts[0].id, "routing-failover-runtime");
    EXPECT_EQ(alerts[0].kind, "routing.failover.runtime.degraded");
    EXPECT_EQ(alerts[0].severity, c.severity);
    EXPECT_EQ(alerts[0].summary, "active WAN failover runtime is " + c.status);
    EXPECT_EQ(alerts[0].fields,
              (std::map<std::string, std::string>{{"affected", "0"}, {"status", c.status}}));
    EXPECT_EQ(alerts[1].id, "routing-load-balance-runtime");
    EXPECT_EQ(alerts[1].kind, "routing.load_balance.runtime.degraded");
    EXPECT_EQ(alerts[1].summary, "active WAN load-balance runtime is " + c.status);
  }
}

// Affected members are those whose status is not exactly "ok": the two "down" ones and "OK", so 3.
// Pruned are the inactive ones among them, 2; the inactive member that is "ok" counts in neither.
TEST(Build, LoadBalanceCountsAffectedAndPruned) {
  metrics::Report report;
  report.routing.load_balance_status = "degraded";
  auto member = [](std::string status, bool active) {
    metrics::LoadBalanceMemberMetric m;
    m.status = std::move(status);
    m.active = active;
    return m;
  };
  report.routing.load_balance_runtime = {member("ok", true), member("ok", false),
                                         member("down", false), member("down", true),
                                         member("OK", false)};
  const auto alerts = Build({}, kNow, {}, report);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].severity, "error");
  EXPECT_EQ(alerts[0].fields, (std::map<std::string, std::string>{
                                  {"affected", "3"}, {"pruned", "2"}, {"status", "degraded"}}));
}

TEST(Build, FirstCandidateWinsAfterTheIdCut) {
  // Both alert ids are 161 code points and differ only in the last, which the cut removes.
  const std::string stem = std::string(150, 'x') + "\u00e9\u00e9\u00e9\u00e9";
  std::vector<logs::Event> events = {Ev(stem + "A", "warning"), Ev(stem + "B", "error")};
  events[1].summary = "second";
  // Empty ids: the first gives "event-", the second is a duplicate of it.
  events.push_back(Ev("", "warning"));
  events.push_back(Ev("", "error"));
  // "event- " loses its trailing blank and collides with "event-" too.
  events.push_back(Ev(" ", "error"));
  const auto alerts = Build(events, kNow, {}, {});
  ASSERT_EQ(alerts.size(), 2u);
  // All alerts here share one instant, so the shorter id, a prefix of the other, sorts first.
  EXPECT_EQ(alerts[0].id, "event-");
  EXPECT_EQ(alerts[0].severity, "warning");
  // "event-" is 6 code points, the x's 150 and the accented letters 4, together 160. In bytes the
  // id is 164 long, so a cut counted in bytes would fail here.
  EXPECT_EQ(base::CountRunes(alerts[1].id), 160u);
  EXPECT_EQ(alerts[1].id, "event-" + stem);
  // The summary shows that the first event was kept, although the later duplicate has the higher
  // severity.
  EXPECT_EQ(alerts[1].summary, "query log unreadable");
}

// Times are compared as instants, whatever offset they are written in. Six alerts share the
// instant of kNow and fall back to id order, which mixes the sources; the events an hour either
// side frame them.
TEST(Build, SortsByInstantThenId) {
  analyze::Report analysis;
  analysis.findings = {Finding("zz", "warning"), Finding("aa", "warning")};
  metrics::Report report;
  report.routing.failover_status = "down";
  report.services = {{"wireguard", "down", "", kNow}, {"corvane", "warning", "", kNow}};
  // The same instant as kNow written at +02:00, one hour later at -05:00 (an earlier wall
  // clock), and one hour earlier.
  std::vector<logs::Event> events = {Ev("same", "warning"), Ev("later", "warning"),
                                     Ev("earlier", "warning")};
  events[0].at = kNow.In(2 * 3600);
  events[1].at = kNow.Add(std::chrono::hours(1)).In(-5 * 3600);
  events[2].at = kNow.Add(-std::chrono::hours(1));
  const auto alerts = Build(events, kNow, analysis, report);
  EXPECT_EQ(Ids(alerts),
            (std::vector<std::string>{"event-later", "event-same", "firewall-aa", "firewall-zz",
                                      "routing-failover-runtime", "service-corvane",
                                      "service-wireguard", "event-earlier"}));
  // Sorting must not normalise the times: each alert keeps the offset its event came with.
  EXPECT_EQ(alerts[0].at.OffsetSeconds(), -5 * 3600);
  EXPECT_EQ(alerts[1].at.OffsetSeconds(), 2 * 3600);
}

TEST(SanitizeAlertFields, BoundsAndCollapsesKeys) {
  std::map<std::string, std::string> fields;
  // GCC 12 -O3 reports a false -Wrestrict inside std::string for the formatted keys.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  for (int i = 0; i < 40; ++i) fields[base::Sprintf("k%d", 10 + i)] = "v";
#pragma GCC diagnostic pop
  auto out = SanitizeAlertFields(fields);
  // Forty keys go in, k10 to k49, and the first 32 in byte order stay, so the last is k41.
  // Starting at 10 gives every key two digits, which makes byte order agree with numeric order.
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out.begin()->first, "k10");
  EXPECT_EQ(out.rbegin()->first, "k41");

  // "a  b" sorts before "a b", so the value of "a b" is the one kept.
  out = SanitizeAlertFields({{" \t ", "gone"},
                             {"a  b", "first"},
                             {"a b", "second"},
                             {" c ", "  spaced   value "},
                             {std::string(70, 'k'), "long"}});
  EXPECT_EQ(out, (std::map<std::string, std::string>{
                     {"a b", "second"}, {"c", "spaced value"}, {std::string(64, 'k'), "long"}}));
  // A map whose only key is blank comes out empty, without an entry under an empty key.
  EXPECT_TRUE(SanitizeAlertFields({{" ", "x"}}).empty());
}

// The no-break space U+00A0 and the em space U+2003 collapse like ASCII blanks. Invalid bytes pass
// untouched while the text fits its limit; once it is cut, each bad byte counts as one code point,
// so a limit of 3 leaves two replacements and "a".
TEST(SanitizeAlertText, CollapsesAndCutsCodePoints) {
  struct Case {
    std::string name, text;
    int limit;
    std::string want;
  } cases[] = {
      {"collapsed", "  a \t b\u00a0c\n", 10, "a b c"},
      {"zero limit", "abc", 0, ""},
      {"negative limit", "abc", -1, ""},
      {"only space", " \u2003 ", 5, ""},
      {"cut by code points", "\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
      {"uncut keeps invalid bytes", "a\xff", 5, "a\xff"},
      {"cut replaces invalid bytes",
       "\xff\xfe"
       "abc",
       3,
       "\ufffd\ufffd"
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SanitizeAlertText(c.text, c.limit), c.want);
  }
}

// A blank summary does not suppress the alert, it just comes out empty. The long one has 600
// two-byte letters and is cut to 512 code points, not bytes.
TEST(Build, LongAndBlankSummaries) {
  std::vector<logs::Event> events = {Ev("long", "warning"), Ev("blank", "warning")};
  std::string summary;
  for (int i = 0; i < 600; ++i) summary += "\u00fc";
  events[0].summary = summary;
  events[1].summary = " \n\t ";
  const auto alerts = Build(events, kNow, {}, {});
  ASSERT_EQ(alerts.size(), 2u);
  EXPECT_EQ(alerts[0].id, "event-blank");
  EXPECT_EQ(alerts[0].summary, "");
  EXPECT_EQ(base::CountRunes(alerts[1].summary), 512u);
}

// 1765770000 is 03:40:00 UTC, written here as 04:40:00.5 at +01:00. The empty `fields` is left out
// of the JSON, while `event_id` appears because this alert came from an event.
TEST(Alert, JsonKeepsTheTimesOffset) {
  logs::Event e = Ev("e1", "error");
  e.at = base::Time::FromUnix(1765770000, 500000000).In(3600);
  e.fields.clear();
  const auto alerts = Build({e}, kNow, {}, {});
  EXPECT_EQ(json::Encode(alerts),
            R"([{"id":"event-e1","at":"2025-12-15T04:40:00.5+01:00","source":"dns",)"
            R"("kind":"dns.query_log.visibility_degraded","severity":"error","status":"active",)"
            R"("summary":"query log unreadable","event_id":"e1"}])");
}

}  // namespace
}  // namespace corvane::alerts
