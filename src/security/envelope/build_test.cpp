/*
 * Drives Build and NormalizeEnvelope with small hand-made inputs and compares the result with
 * literal ids, labels and JSON. Small helpers supply a plain event and a report with its sections
 * filled, and the tests change the members they are about. Build's output order is fixed, so tests
 * may index into the list. SHA-256 is worked out here apart from the code under test, and the last
 * test sends envelopes, then the world facts made from them, through strict JSON decoding and
 * back.
 */
#include "security/envelope/build.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/codec.h"
#include "security/envelope/sources.h"
#include "security/envelope/text.h"
#include "security/envelope/world_facts.h"
#include "world/hash.h"
#include "world/normalize.h"

namespace corvane::envelope {
namespace {

// Served as 2025-12-15T06:03:01Z, which the literal JSON in the IntegrityHash test spells out, so
// a new number here means new text there.
const base::Time kNow = base::Time::FromUnix(1765778581);

// `at` stays unset, so the event is dated by Build's reference time until a test sets it. The kind
// starts with "dns.query" and nothing in the text mentions a mesh, so EventFamily answers
// "dns.query".
logs::Event Ev(std::string id, std::map<std::string, std::string> fields = {}) {
  logs::Event e;
  e.id = std::move(id);
  e.source = "dns";
  e.kind = "dns.query.observed";
  e.severity = "info";
  e.summary = "client asked";
  e.fields = std::move(fields);
  return e;
}

// A report in which every section yields an envelope.
metrics::Report FullReport() {
  metrics::Report r;
  // The envelope id ends in a short hash of the comment, so "drop" here is tied to
  // ShortHash("drop") in EverySourceYields.
  r.firewall = {{"default_wan_policy", "drop-wan", "input", "drop", 5, 300}};
  r.nat = {{"port_forward", "web", "prerouting", "", 12, 900}};
  r.wan_privacy.findings = {{"cwmp probe", "warning", "CWMP probes seen", 7, 420}};
  r.wan = {{"wan", "eth0", "dhcp", "down", false, "", "", "down", "down", {"no carrier"}}};
  r.access.wifi.state = "available";
  // The state "absent" still yields an envelope: EverySourceYields expects secenv-access-cellular.
  r.access.cellular.state = "absent";
  metrics::GatewayMetric g;
  g.network_id = "wan";
  g.gateway = "192.0.2.1";
  g.status = "down";
  r.routing.gateway_monitors = {g};
  r.routing.policy_routes_configured = 1;
  r.conntrack.entries = 4;
  r.intrusion.enabled = true;
  r.vpn.wireguard_peers = 2;
  return r;
}

// Calls OpenSSL directly, so a mistake in the hashing under test can't hide in a shared helper.
// The result is lower-case hex, 64 characters for the 32 bytes of SHA-256, the same form as
// `integrity_hash`.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr), 1);
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xa5 becomes "a5".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

TEST(Build, EmptyInputsGiveAnEmptyList) {
  // A default report contributes nothing either, so its conntrack, intrusion, VPN and access parts
  // show up only once filled, as FullReport does.
  const auto list = Build({}, {}, {}, {}, {});
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(json::Encode(list), "[]");
}

TEST(Build, EverySourceYields) {
  alerts::Alert alert{"service-dnsmasq",         {},      "services",
                      "service.health.degraded", "error", "active",
                      "service dnsmasq is down", "",      {}};
  analyze::Report analysis;
  analysis.findings = {{"f1", "rule_shadowed", "warning", "r1", "r0", "shadowed", {}}};
  // Eleven envelopes come from the report and one each from the event, the alert and the finding,
  // fourteen in all. A new source in Build needs its id in the list below, at its sorted place.
  const auto list = Build(kNow, {Ev("e1")}, {alert}, FullReport(), analysis);
  std::vector<std::string> ids;
  for (const Envelope& e : list) ids.push_back(e.id);
  // Every envelope carries the reference time, so the list is in id order.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "secenv-access-cellular", "secenv-access-wifi", "secenv-alert-service-dnsmasq",
                     "secenv-conntrack-state", "secenv-event-e1",
                     "secenv-firewall-counter-drop-wan-input-" + ShortHash("drop"),
                     "secenv-firewall-finding-f1", "secenv-gateway-wan-192-0-2-1",
                     "secenv-intrusion-status", "secenv-nat-counter-port-forward-web",
                     "secenv-routing-policy-routes", "secenv-wan-privacy-cwmp-probe",
                     "secenv-wan-wan", "secenv-wireguard-peers"}));
  for (const Envelope& e : list) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(e.timestamp, kNow);
    EXPECT_EQ(e.labels.at("domain"), "routerworld");
    EXPECT_EQ(e.labels.at("event_family"), e.event_family);
    EXPECT_EQ(e.labels.at("envelope_version"), "vantel-router-security-envelope-v0.1");
    EXPECT_EQ(e.provenance.generated_by, "internal/security/envelope.Build");
    EXPECT_EQ(e.provenance.origin, "vantel-router");
    EXPECT_EQ(e.redaction, "training_safe");
    EXPECT_EQ(e.integrity_hash.size(), 64u);
  }
}

TEST(Build, ReferenceTime) {
  metrics::Report report;
  report.generated_at = base::Time::FromUnix(1765000000);
  // `now` is unset, so the report's own time dates the event; the next call leaves both unset and
  // falls back to the epoch.
  auto list = Build({}, {Ev("e1")}, {}, report, {});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].timestamp, report.generated_at);
  list = Build({}, {Ev("e1")}, {}, {}, {});
  EXPECT_EQ(list[0].timestamp, base::Time::FromUnix(0));
  // Times are served in UTC, whatever offset they came with.
  logs::Event e = Ev("e2");
  e.at = kNow.In(3600);
  list = Build(kNow.In(-7200), {e, Ev("e3")}, {}, {}, {});
  // e2 has its own time and e3 takes the reference, but both are the same instant, so they come in
  // id order and these two checks cover both ways of getting a timestamp.
  EXPECT_EQ(list[0].timestamp.OffsetSeconds(), 0);
  EXPECT_EQ(list[1].timestamp.OffsetSeconds(), 0);
  EXPECT_TRUE(list[0].timestamp.Equal(kNow));
}

TEST(Build, SuffixesRepeatedIdsInArrivalOrder) {
  // "E1" becomes "e1" in canonical form and counts as a repeat: the first keeps the plain id, "E1"
  // gets "-2" and the last "e1" gets "-3". "e1-2" is counted under its own id, so it takes no
  // suffix.
  std::vector<logs::Event> events = {Ev("e1"), Ev("E1"), Ev("e1-2"), Ev(""), Ev("e1")};
  for (size_t i = 0; i < events.size(); ++i) events[i].summary = "n" + std::to_string(i);
  // With id and kind both blank, the expected id is the bare prefix "secenv-event".
  events[3].kind = " ";
  analyze::Report analysis;
  analysis.findings = {{"f", "k", "warning", "", "", "a", {}},
                       {"f", "k", "warning", "", "", "b", {}}};
  const auto list = Build(kNow, events, {}, {}, analysis);
  // The summary tells which input an envelope came from; ids alone couldn't, as two of them are
  // equal.
  std::vector<std::pair<std::string, std::string>> got;
  for (const Envelope& e : list) got.emplace_back(e.id, e.summary);
  // The third event's own id equals the second's suffixed one; equal in time and id, the
  // two keep their order of arrival.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"secenv-event", "n3"},
                     {"secenv-event-e1", "n0"},
                     {"secenv-event-e1-2", "n1"},
                     {"secenv-event-e1-2", "n2"},
                     {"secenv-event-e1-3", "n4"},
                     {"secenv-firewall-finding-f", "a"},
                     {"secenv-firewall-finding-f-2", "b"}}));
  // Each hash covers the suffixed id.
  EXPECT_NE(list[1].integrity_hash, list[2].integrity_hash);
  // The envelopes already hold their hash when IntegrityHash runs again, so it must not take the
  // stored value into account.
  for (const Envelope& e : list) EXPECT_EQ(e.integrity_hash, IntegrityHash(e));
}

TEST(Build, OrdersNewestFirstThenById) {
  std::vector<logs::Event> events = {Ev("b"), Ev("a"), Ev("c")};
  events[0].at = kNow;
  events[1].at = kNow.In(3600);  // the same instant
  // One second later, yet its local clock reads 05:03:02 against 07:03:01 for "a". An order by
  // clock reading instead of by instant would put "a" first and fail.
  events[2].at = kNow.Add(std::chrono::seconds(1)).In(-3600);
  const auto list = Build(kNow, events, {}, {}, {});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "secenv-event-c");
  EXPECT_EQ(list[1].id, "secenv-event-a");
  EXPECT_EQ(list[2].id, "secenv-event-b");
}

TEST(Build, RedactsBlockedValuesEverywhere) {
  struct Case {
    std::string key;
  } cases[] = {{"token"}, {"api_key"}, {"passwd"}, {"APIKey"}, {"db_password"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The secret sits under its own key, twice in another field and in the summary. The keyed
    // label must vanish, while the other texts keep their wording around "[redacted]".
    logs::Event e = Ev(
        "e1", {{c.key, "s3cr3t"}, {"note", "saw s3cr3t twice: s3cr3t"}, {"client", "192.0.2.1"}});
    e.summary = "login with s3cr3t ok";
    const auto list = Build(kNow, {e}, {}, {}, {});
    ASSERT_EQ(list.size(), 1u);
    const Envelope& env = list[0];
    EXPECT_EQ(env.redaction, "training_blocked");
    EXPECT_EQ(env.summary, "login with [redacted] ok");
    EXPECT_EQ(env.labels.at("note"), "saw [redacted] twice: [redacted]");
    EXPECT_EQ(env.labels.at("client"), "192.0.2.1");
    // Label keys are served in normalized form, so looking for the raw "APIKey" could pass without
    // proving anything.
    for (const auto& [key, value] : env.labels) {
      EXPECT_EQ(value.find("s3cr3t"), std::string::npos) << key;
      EXPECT_NE(key, NormalizeFamily(c.key));
    }
  }
}

TEST(NormalizeEnvelope, CanonicalForm) {
  Envelope raw;
  raw.id = " secenv-event-Evt 42 ";
  raw.subject_type = "  ";
  // Nothing of "!!!" survives the family form, so the default "router.event" takes its place, and
  // the default subject id is then built from that family and the canonical id.
  raw.event_family = "!!!";
  raw.summary = "password: hunter2 and more";
  // This text alone causes the blocked verdict: with the summary "fine" further down, the same
  // envelope is "training_safe".
  raw.features = {{"Packet Count", 3},
                  {"nan", std::numeric_limits<double>::quiet_NaN()},
                  {"inf", std::numeric_limits<double>::infinity()},
                  {"!!!", 1}};
  // "Mode" and "mode" fold to one key. Upper case sorts first in the map, so "mode" is handled
  // later and its "second" wins. "domain" is overwritten by the fixed label, and the 300
  // characters of "long" are cut to 256.
  raw.labels = {{"raw_line", "<13>Dec 15 x"},
                {"Client IP", "192.0.2.1"},
                {"blank", " \t "},
                {"domain", "elsewhere"},
                {"long", std::string(300, 'x')},
                {"Mode", "first"},
                {"mode", "second"}};
  // Trimmed, the first two are the same source; the first appearance sets the order, and the empty
  // one is dropped.
  raw.provenance.router_sources = {" routing", "routing", "", "dns"};
  // `raw` is passed by value and stays unnormalized, so the calls below can reuse it with single
  // members changed.
  const Envelope e = NormalizeEnvelope(raw, kNow.In(3600));
  EXPECT_EQ(e.id, "secenv-event-evt-42");
  EXPECT_EQ(e.domain, "routerworld");
  EXPECT_EQ(e.subject_type, "router_event");
  EXPECT_EQ(e.event_family, "router.event");
  EXPECT_EQ(e.subject_id, "router.event:secenv-event-evt-42");
  EXPECT_EQ(e.timestamp, kNow);
  EXPECT_EQ(e.redaction, "training_blocked");
  EXPECT_EQ(e.summary, "password=[redacted] and more");
  EXPECT_EQ(e.features, (std::map<std::string, double>{{"packet_count", 3}}));
  EXPECT_EQ(e.labels, (std::map<std::string, std::string>{
                          {"client_ip", "192.0.2.1"},
                          {"domain", "routerworld"},
                          {"envelope_version", "vantel-router-security-envelope-v0.1"},
                          {"event_family", "router.event"},
                          {"long", std::string(256, 'x')},
                          {"mode", "second"}}));
  EXPECT_EQ(e.source_reference,
            (SourceReference{"vantel-router", "internal/security/envelope", "derived", ""}));
  EXPECT_EQ(e.provenance.router_sources, (std::vector<std::string>{"routing", "dns"}));
  // An empty source id is left out of the served form.
  EXPECT_NE(EncodeEnvelope(e).find(R"("kind":"derived"},"summary")"), std::string::npos);

  // A raw_line label alone does not block; an earlier verdict of blocked stays.
  raw.summary = "fine";
  EXPECT_EQ(NormalizeEnvelope(raw, kNow).redaction, "training_safe");
  raw.redaction = " Training_Blocked ";
  EXPECT_EQ(NormalizeEnvelope(raw, kNow).redaction, "training_blocked");
  // "public" is not kept as a verdict; the content decides again.
  raw.redaction = "public";
  EXPECT_EQ(NormalizeEnvelope(raw, kNow).redaction, "training_safe");
}

TEST(IntegrityHash, IsSha256OfTheServedJson) {
  // Some JSON encoders escape angle brackets, so this label fails the test if hashing and serving
  // encode differently.
  logs::Event e = Ev("e1", {{"packets", "12"}, {"client", "<192.0.2.1>"}});
  e.summary = std::string(300, 'a');
  const auto list = Build(kNow, {e}, {}, FullReport(), {});
  for (const Envelope& env : list) {
    SCOPED_TRACE(env.id);
    const std::string served = EncodeEnvelope(env);
    const std::string member = "\"integrity_hash\":\"" + env.integrity_hash + "\"";
    const size_t at = served.find(member);
    ASSERT_NE(at, std::string::npos);
    // The hash is taken with its own member present but empty, so the served text is put back in
    // that state before hashing; removing the member would give another digest.
    std::string blank = served;
    blank.replace(at, member.size(), "\"integrity_hash\":\"\"");
    EXPECT_EQ(env.integrity_hash, Sha256Hex(blank));
  }
  // All envelopes share one instant here, so the greatest id, secenv-wireguard-peers, comes last.
  const Envelope& vpn = list.back();
  // Pins the member order and the number form, as both feed the hash: whole values are written as
  // 2, not 2.0, and features of zero are kept.
  EXPECT_EQ(EncodeEnvelope(vpn),
            R"({"id":"secenv-wireguard-peers","domain":"routerworld","subject_id":"vpn:wireguard",)"
            R"("subject_type":"vpn_service","timestamp":"2025-12-15T06:03:01Z",)"
            R"("event_family":"vpn.wireguard_peer","source_reference":{"system":"vantel-router",)"
            R"("package":"internal/observability/metrics","kind":"vpn_metrics","id":"wireguard"},)"
            R"("summary":"WireGuard peer state observed","features":{"active_wireguard_peers":0,)"
            R"("wireguard_interfaces":0,"wireguard_peers":2},"labels":{"domain":"routerworld",)"
            R"("envelope_version":"vantel-router-security-envelope-v0.1",)"
            R"("event_family":"vpn.wireguard_peer","source":"vpn"},"provenance":{)"
            R"("origin":"vantel-router","generated_by":"internal/security/envelope.Build",)"
            R"("envelope_version":"vantel-router-security-envelope-v0.1",)"
            R"("router_sources":["metrics.vpn","wireguard"]},"redaction":"training_safe",)"
            R"("integrity_hash":")" +
                vpn.integrity_hash + R"("})");
}

TEST(RoundTrip, EnvelopesAndFactsReencodeByteForByte) {
  // Numbers that are hard to write back exactly: a small exponent and 24 digits, more than a
  // double can hold, so the rounded value has to survive the trip. The token also makes this
  // envelope a redacted one.
  logs::Event e = Ev("e1", {{"packets", "1.25e-7"},
                            {"bytes", "123456789012345678901234"},
                            {"name", "caf\u00e9.test"},
                            {"token", "t0k"}});
  // Two-byte characters after 254 single bytes put a character boundary at 256 and the next at
  // 258, and \xff is never valid UTF-8. Decoding must still give back an equal envelope.
  e.summary = std::string(254, 'a') + "\u00e9\u00e9 t0k \xff";
  e.at = base::Time::FromUnix(1765778581, 123456789).In(3600);
  alerts::Alert alert{"event-e1", kNow, "dns", "dns.query", "warning", "active", "slow", "e1", {}};
  const auto list = Build(kNow, {e, Ev("e1")}, {alert}, FullReport(), {});
  // Keeps the loop below from passing on a nearly empty list.
  ASSERT_GT(list.size(), 10u);
  for (const Envelope& env : list) {
    SCOPED_TRACE(env.id);
    const std::string text = EncodeEnvelope(env);
    auto back = json::Decode<Envelope>(text, json::Mode::kStrict);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, env);
    EXPECT_EQ(EncodeEnvelope(*back), text);
    EXPECT_EQ(IntegrityHash(*back), env.integrity_hash);
  }
  const auto facts = WorldFactsFromEnvelopes(list);
  ASSERT_EQ(facts.size(), list.size());
  for (const world::Fact& f : facts) {
    SCOPED_TRACE(f.id);
    const std::string text = world::EncodeFact(f);
    auto back = json::Decode<world::Fact>(text, json::Mode::kStrict);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(world::EncodeFact(*back), text);
    EXPECT_EQ(world::FactIntegrityHash(*back), f.integrity_hash);
    // Facts come out already normalized, so normalizing again must change nothing.
    EXPECT_EQ(world::NormalizeFact(f), f);
  }
}

}  // namespace
}  // namespace corvane::envelope
