/*
 * Pins down how alerts become fingerprints and how alerts and stored states are joined into
 * notifications. MakeAlert and State build the two inputs, and a case then overrides just the
 * fields it is about. Every call to FromAlerts gets the fixed kNow instead of a clock, so ids,
 * times and orders can be written out as literals. States go in as a map keyed by fingerprint, or
 * as an empty map where state does not matter.
 */
#include "notifications/notification.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "base/text.h"

namespace corvane::notifications {
namespace {

// Later than every last sighting the cases store, so a notification stamped with it cannot be
// mistaken for one that took its times from a state.
const base::Time kNow = base::Time::FromUnix(1765778581);  // 2025-12-15T06:03:01Z

// An active alert of middle severity. Its time differs from kNow and from the times State sets, so
// a notification that took its sightings from the alert would fail the comparisons.
alerts::Alert MakeAlert(std::string source, std::string kind, std::string id,
                        std::string severity = "warning") {
  alerts::Alert a;
  a.id = std::move(id);
  a.at = base::Time::FromUnix(1765770000);
  a.source = std::move(source);
  a.kind = std::move(kind);
  a.severity = std::move(severity);
  a.status = "active";
  a.summary = "query log unreadable";
  return a;
}

// An unread, undismissed state; cases set read_at or dismissed_at afterwards. The map key is given
// separately by the case and has to be the same fingerprint, or the join finds no state.
NotificationState State(const std::string& fingerprint, int64_t last_seen, int64_t occurrence = 1) {
  NotificationState s;
  s.fingerprint = fingerprint;
  s.first_seen = base::Time::FromUnix(1765700000);
  s.last_seen = base::Time::FromUnix(last_seen);
  s.active = true;
  s.occurrence = occurrence;
  return s;
}

// Takes a piece of text rather than a char because "é" is two bytes in UTF-8, which the fill
// constructor of std::string cannot repeat.
std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(piece);
  return out;
}

TEST(Fingerprint, JoinsSourceKindAndID) {
  struct Case {
    std::string name;
    alerts::Alert alert;
    std::string want;
  } cases[] = {
      {"plain", MakeAlert("dns", "dns.query_log.visibility_degraded", "event-e1"),
       "dns|dns.query_log.visibility_degraded|event-e1"},
      {"white space collapsed", MakeAlert(" dns ", "a  b", "x\ty"), "dns|a b|x y"},
      {"one part empty", MakeAlert("", "kind", "id"), "|kind|id"},
      {"all blank", MakeAlert(" ", "", "\t"), ""},
  };
  // All rows share one expectation, so the trace is what tells which row failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fingerprint(c.alert), c.want);
  }
}

// Each part is cut to 256 code points before joining; the joined text of 267 code
// points is then cut to 247, "-" and the FNV-1a of the whole joined text.
TEST(Fingerprint, LongTextGetsHashTail) {
  // "security|k|" is 11 code points and the id is cut from 300 to 256, which gives 267. Of the 247
  // kept, 11 are the prefix and 236 are "é"; "-" and 8 digits bring it back to 256. The two-byte
  // letter makes a cut that counts bytes fail.
  const std::string fp = Fingerprint(MakeAlert("security", "k", Repeat("é", 300)));
  EXPECT_EQ(base::CountRunes(fp), 256u);
  EXPECT_EQ(fp, "security|k|" + Repeat("é", 236) + "-700842a2");

  // A client's 300-character text is normalised by the same rule.
  const auto normalized = NormalizeFingerprints({Repeat("é", 300)});
  // Asserted, not expected: the next line indexes the list and must not run on an empty one.
  ASSERT_EQ(normalized.size(), 1u);
  EXPECT_EQ(normalized[0], Repeat("é", 247) + "-2748e235");
  // At the limit nothing is cut.
  EXPECT_EQ(NormalizeFingerprints({Repeat("é", 256)}), std::vector{Repeat("é", 256)});
}

TEST(NormalizeFingerprints, DropsEmptyAndRepeatsKeepingOrder) {
  // Repeats are judged after trimming: " b|k|1 ", "b|k|1" and "b|k|1\n" are one fingerprint, kept
  // at its first place. The empty and the blank text both vanish, so six inputs leave two.
  EXPECT_EQ(NormalizeFingerprints({" b|k|1 ", "", "a|k|2", "b|k|1", "  ", "b|k|1\n"}),
            (std::vector<std::string>{"b|k|1", "a|k|2"}));
  EXPECT_TRUE(NormalizeFingerprints({}).empty());
}

TEST(Fingerprints, DistinctInAlertOrder) {
  // The alert with three empty parts yields no entry, and the second "wan|k|2" is a repeat. "wan"
  // stays before "dns", which shows that the result is not sorted.
  EXPECT_EQ(Fingerprints({MakeAlert("wan", "k", "2"), MakeAlert("", "", ""),
                          MakeAlert("dns", "k", "1"), MakeAlert("wan", "k", "2")}),
            (std::vector<std::string>{"wan|k|2", "dns|k|1"}));
}

TEST(FromAlerts, JoinsAlertAndState) {
  alerts::Alert alert = MakeAlert("dns", "dns.query_log.visibility_degraded", "event-e1");
  alert.event_id = "e1";
  const std::string fp = "dns|dns.query_log.visibility_degraded|event-e1";
  // The occurrence of 3 reappears as the last part of the expected id.
  NotificationState state = State(fp, 1765778000, 3);
  // Given at an offset of one hour, yet the expected text is 05:55:00Z: read times are turned into
  // UTC like the others.
  state.read_at = base::Time::FromUnix(1765778100).In(3600);

  const auto list = FromAlerts({alert}, {{fp, state}}, kNow);
  ASSERT_EQ(list.size(), 1u);
  // Comparing the whole text also fixes the key order and shows that an empty "fields" map is left
  // out.
  EXPECT_EQ(json::Encode(list[0]),
            R"({"id":"noti-5be24f26-3","fingerprint":"dns|dns.query_log.visibility_degraded|)"
            R"(event-e1","source":"dns","kind":"dns.query_log.visibility_degraded",)"
            R"("severity":"warning","status":"active","title":"DNS alert",)"
            R"("summary":"query log unreadable","detail":"dns.query_log.visibility_degraded",)"
            R"("route":"health","tab":"alerts","alert_id":"event-e1","event_id":"e1",)"
            R"("first_seen":"2025-12-14T08:13:20Z","last_seen":"2025-12-15T05:53:20Z",)"
            R"("read_at":"2025-12-15T05:55:00Z"})");
}

TEST(FromAlerts, MissingStateIsFreshAndDismissedIsHidden) {
  const alerts::Alert fresh = MakeAlert("intrusion", "intrusion.alert", "intrusion-1");
  const alerts::Alert dismissed = MakeAlert("wan", "wan.down", "w1");
  NotificationState gone = State("wan|wan.down|w1", 1765778000);
  // The dismissal time alone hides the alert; the state is still marked active.
  gone.dismissed_at = kNow;

  const auto list = FromAlerts({fresh, dismissed}, {{"wan|wan.down|w1", gone}}, kNow);
  ASSERT_EQ(list.size(), 1u);
  // No state is stored for this alert, so the suffix is the default occurrence 1 and both
  // sightings are kNow.
  EXPECT_EQ(list[0].id, "noti-c0d2cc88-1");
  EXPECT_EQ(list[0].fingerprint, "intrusion|intrusion.alert|intrusion-1");
  EXPECT_EQ(list[0].first_seen, kNow);
  EXPECT_EQ(list[0].last_seen, kNow);
  EXPECT_FALSE(list[0].read_at.has_value());
}

TEST(FromAlerts, FirstAlertOfAFingerprintWins) {
  alerts::Alert first = MakeAlert("dns", "k", "1");
  first.summary = "first";
  alerts::Alert second = MakeAlert("dns", "k", "1");
  second.summary = "second";
  // The blank alert in the middle has no fingerprint and adds nothing; the outer two share
  // "dns|k|1".
  const auto list = FromAlerts({first, MakeAlert(" ", "", ""), second}, {}, kNow);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].summary, "first");
}

TEST(FromAlerts, TitleDetailAndRoute) {
  struct Case {
    std::string name;
    alerts::Alert alert;
    std::string title, detail, route;
  } cases[] = {
      {"dns", MakeAlert("dns", "dns.k", "1"), "DNS alert", "dns.k", "health"},
      {"routing", MakeAlert("routing", "r", "1"), "Routing issue", "r", "health"},
      {"firewall", MakeAlert("firewall", "f", "1"), "Firewall policy issue", "f", "health"},
      {"security", MakeAlert("security", "s", "1"), "Security alert", "s", "health"},
      {"services", MakeAlert("services", "", "1"), "Service health issue", "services", "health"},
      {"other source", MakeAlert("wan", "wan.failover", "1"), "Wan alert", "wan.failover",
       "health"},
      {"empty source", MakeAlert("", "", "1"), "Router alert", "", "health"},
      {"blank source", MakeAlert("  ", "", "1"), "Router alert", "", "health"},
      {"intrusion kind elsewhere", MakeAlert("ids", "intrusion.alert", "1"), "Ids alert",
       "intrusion.alert", "intrusion"},
      {"intrusion without fields", MakeAlert("intrusion", "intrusion.alert", "1"),
       "Intrusion detection alert", "", "intrusion"},
  };
  // Every row has the id "1", so even those with empty source and kind have a fingerprint ("||1")
  // and yield a notification. The detail is the kind, or the source when the kind is empty, as for
  // "services". The "ids" row takes the intrusion route from its kind but keeps the ordinary
  // detail.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto list = FromAlerts({c.alert}, {}, kNow);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].title, c.title);
    EXPECT_EQ(list[0].detail, c.detail);
    EXPECT_EQ(list[0].route, c.route);
    EXPECT_EQ(list[0].status, "active");
    EXPECT_EQ(list[0].tab, "alerts");
  }
}

TEST(FromAlerts, IntrusionDetailIsTheFlow) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> fields;
    std::string want;
  } cases[] = {
      {"both ends with ports",
       {{"proto", "tcp"},
        {"src_ip", "10.0.0.5"},
        {"src_port", "5000"},
        {"dest_ip", "192.0.2.1"},
        {"dest_port", "443"}},
       "tcp 10.0.0.5:5000 -> 192.0.2.1:443"},
      {"origin only", {{"src_ip", "10.0.0.5"}, {"dest_port", "443"}}, "10.0.0.5"},
      {"target only", {{"proto", " udp "}, {"dest_ip", "192.0.2.1"}}, "udp 192.0.2.1"},
      {"no addresses", {{"proto", "icmp"}, {"src_port", "1"}}, "icmp"},
  };
  // A port counts only beside its address: "origin only" has a dest_port but no dest_ip, so the
  // port is dropped, and the arrow needs both ends.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    alerts::Alert a = MakeAlert("intrusion", "intrusion.alert", "1");
    a.fields = c.fields;
    const auto list = FromAlerts({a}, {}, kNow);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].detail, c.want);
  }
}

TEST(FromAlerts, FieldsAreTheSmallest32Keys) {
  alerts::Alert a = MakeAlert("dns", "k", "1");
  for (int i = 0; i < 40; ++i) {
    // Keys go in from k39 down to k00, zero-padded so that text order equals number order. k00 is
    // added last, with i = 39, hence the value "v 39" once its two spaces are collapsed.
    const int k = 39 - i;
    const std::string key{'k', static_cast<char>('0' + k / 10), static_cast<char>('0' + k % 10)};
    a.fields[key] = "v  " + std::to_string(i);
  }
  // A space sorts before "k", so this key would come first and push out k31 if blank keys were not
  // dropped before the cap.
  a.fields["   "] = "blank key";
  const auto list = FromAlerts({a}, {}, kNow);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0].fields.size(), 32u);
  EXPECT_EQ(list[0].fields.begin()->first, "k00");
  EXPECT_EQ(list[0].fields.begin()->second, "v 39");
  EXPECT_EQ(list[0].fields.rbegin()->first, "k31");
}

TEST(FromAlerts, SortsUnreadThenSeverityThenLastSeenThenID) {
  // Each alert guards one rule: the critical one is read and so comes last, info has the latest
  // sighting but the lowest rank, and " Degraded " must rank as a warning despite its spaces and
  // capital.
  const alerts::Alert read_critical = MakeAlert("a", "k", "read-critical", "critical");
  const alerts::Alert info = MakeAlert("a", "k", "info", "info");
  const alerts::Alert degraded = MakeAlert("a", "k", "degraded", " Degraded ");
  const alerts::Alert warn_old = MakeAlert("a", "k", "warn-old", "warn");
  const alerts::Alert warn_new = MakeAlert("a", "k", "warn-new", "warning");
  const alerts::Alert error_x = MakeAlert("a", "k", "error-x", "error");
  const alerts::Alert failed_y = MakeAlert("a", "k", "failed-y", "failed");
  States states;
  states["a|k|read-critical"] = State("a|k|read-critical", 1765778000);
  states["a|k|read-critical"].read_at = kNow;
  states["a|k|info"] = State("a|k|info", 1765778500);
  states["a|k|degraded"] = State("a|k|degraded", 1765778200);
  states["a|k|warn-old"] = State("a|k|warn-old", 1765777000);
  states["a|k|warn-new"] = State("a|k|warn-new", 1765778000);
  states["a|k|error-x"] = State("a|k|error-x", 1765778000);
  states["a|k|failed-y"] = State("a|k|failed-y", 1765778000);

  // error_x is passed before failed_y but expected after it, so keeping the input order on a tie
  // would fail.
  const auto list = FromAlerts(
      {read_critical, info, degraded, warn_old, warn_new, error_x, failed_y}, states, kNow);
  std::vector<std::string> order;
  for (const Notification& n : list) order.push_back(n.alert_id);
  // failed-y and error-x tie on rank and time: their ids decide (noti-4345babc-1 before
  // noti-bfd87682-1).
  EXPECT_EQ(order, (std::vector<std::string>{"failed-y", "error-x", "degraded", "warn-new",
                                             "warn-old", "info", "read-critical"}));
}

// No alerts must give an empty JSON array, not null.
TEST(FromAlerts, NoAlertsEncodeAsEmptyList) {
  EXPECT_EQ(json::Encode(FromAlerts({}, {}, kNow)), "[]");
}

}  // namespace
}  // namespace corvane::notifications
