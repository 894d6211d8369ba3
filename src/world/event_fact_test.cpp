/*
 * Checks the fact that FactFromLogEvent builds, from its id and kind to its replay reference and
 * integrity hash. Most tests start from the event of DNSEvent, change a few fields and compare the
 * parts of the fact that should follow. The main test rebuilds the id and the replay hash from
 * literal bytes with Sha256Hex, so a change in the hashed form shows up even if the library stays
 * consistent with itself. Others cover redaction, fallbacks for empty input, and which changes
 * move the id or the integrity hash.
 */
#include "world/event_fact.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>

#include "base/time.h"
#include "testing/sha256_hex.h"
#include "world/features.h"
#include "world/hash.h"
#include "world/normalize.h"

namespace corvane::world {
namespace {

using corvane::testing::Sha256Hex;

// The baseline event. Its four fields already are their own labels, so with the two added ones a
// fact has six labels, a count the secrets test relies on.
logs::Event DNSEvent() {
  logs::Event e;
  e.id = "evt-1";
  // 1714557600 seconds is 2024-05-01T10:00:00Z, and the 500000000 nanoseconds show as ".5" in the
  // id and JSON texts below.
  e.at = base::Time::FromUnix(1714557600, 500000000);
  e.source = "dns";
  e.kind = "dns.query.observed";
  e.severity = "info";
  // The characters <, > and & stay literal in the fact's summary but are escaped in the JSON
  // hashed for the replay reference.
  e.summary = "query <A> & answer";
  e.fields = {
      {"client", "192.0.2.10"}, {"name", "example.test"}, {"type", "A"}, {"latency_ms", "12"}};
  return e;
}

TEST(FactFromLogEvent, DNSQueryEvent) {
  const logs::Event e = DNSEvent();
  const Fact f = FactFromLogEvent(e);
  using namespace std::string_literals;
  // The four parts are joined by NUL bytes. The s suffix keeps them, where a plain C string would
  // end at the first one. Only 16 of the 64 hex digits go into the id.
  EXPECT_EQ(
      f.id,
      "world-fact-" +
          Sha256Hex("evt-1\0dns\0dns.query.observed\0"s + "2024-05-01T10:00:00.5Z").substr(0, 16));
  EXPECT_EQ(f.world_version, "router-world/v0.1");
  EXPECT_EQ(f.kind, "world.dns.query.observed");
  EXPECT_EQ(f.family, "world.dns");
  EXPECT_EQ(f.severity, "info");
  EXPECT_EQ(f.confidence, "observed");
  EXPECT_EQ(f.at, e.at);
  EXPECT_EQ(f.observed_at, e.at);
  EXPECT_EQ(f.source,
            (SourceRef{"vantel-router", "internal/observability/logs", "event", "evt-1"}));
  EXPECT_EQ(f.subject.type, "dns_query");
  EXPECT_EQ(f.subject.display, "example.test");
  EXPECT_EQ(f.summary, "query <A> & answer");
  EXPECT_EQ(f.labels, (LabelMap{{"client", "192.0.2.10"},
                                {"latency_ms", "12"},
                                {"name", "example.test"},
                                {"router_event_kind", "dns.query.observed"},
                                {"router_event_source", "dns"},
                                {"type", "A"}}));
  // Features come from the fields alone, without the two added labels, and latency_ms is the
  // integer 12 here but the text "12" among the labels.
  EXPECT_EQ(f.features, (FeatureMap{{"client", FeatureValue("192.0.2.10")},
                                    {"latency_ms", FeatureValue(int64_t{12})},
                                    {"name", FeatureValue("example.test")},
                                    {"type", FeatureValue("A")}}));
  EXPECT_EQ(f.provenance, (Provenance{"vantel-router",
                                      "internal/router/world.FactFromLogEvent",
                                      {"dns", "observability.events"},
                                      "router-world/v0.1"}));
  EXPECT_EQ(f.redaction, "training_safe");
  const std::string event_json =
      R"({"id":"evt-1","at":"2024-05-01T10:00:00.5Z","source":"dns",)"
      R"("kind":"dns.query.observed","severity":"info",)"
      R"("summary":"query \u003cA\u003e \u0026 answer","fields":{"client":"192.0.2.10",)"
      R"("latency_ms":"12","name":"example.test","type":"A"}})";
  ASSERT_TRUE(f.replay.has_value());
  EXPECT_EQ(*f.replay, (ReplayRef{"", "sha256:" + Sha256Hex(event_json), "", ""}));
  // The hash must match one computed from the finished fact, and normalising that fact again must
  // change nothing.
  EXPECT_EQ(f.integrity_hash, FactIntegrityHash(f));
  EXPECT_EQ(NormalizeFact(f), f);
}

TEST(FactFromLogEvent, SecretsBlockTheFactAndLeaveNoTrace) {
  logs::Event e = DNSEvent();
  // A secret key removes the field from labels and features, and each occurrence of its value from
  // the summary.
  e.fields["api_token"] = "s3cr3t";
  e.summary = "used s3cr3t twice: s3cr3t";
  Fact f = FactFromLogEvent(e);
  EXPECT_EQ(f.redaction, "training_blocked");
  EXPECT_EQ(f.labels.count("api_token"), 0u);
  EXPECT_EQ(f.features.count("api_token"), 0u);
  EXPECT_EQ(f.summary, "used [redacted] twice: [redacted]");

  e = DNSEvent();
  // An assignment in the summary blocks the fact without any secret field. The ": " becomes "=",
  // and the text after the value survives.
  e.summary = "login with Password: hunter2 failed";
  f = FactFromLogEvent(e);
  EXPECT_EQ(f.redaction, "training_blocked");
  EXPECT_EQ(f.summary, "login with Password=[redacted] failed");

  e = DNSEvent();
  // Here the key is harmless, so the field stays and only the assigned value inside it is
  // redacted.
  e.fields["note"] = "token=abc";
  f = FactFromLogEvent(e);
  EXPECT_EQ(f.redaction, "training_blocked");
  EXPECT_EQ(f.labels.at("note"), "token=[redacted]");
  EXPECT_EQ(f.features.at("note"), FeatureValue("token=[redacted]"));

  for (const char* key : {"api_key", "passwd", "APIKey"}) {
    SCOPED_TRACE(key);
    e = DNSEvent();
    e.fields[key] = "hunter2";
    e.summary = "key hunter2";
    f = FactFromLogEvent(e);
    EXPECT_EQ(f.redaction, "training_blocked");
    // Counting labels catches the secret field under whatever normalised name it might have kept:
    // four fields plus two added labels.
    EXPECT_EQ(f.labels.size(), 6u);
    EXPECT_EQ(f.summary, "key [redacted]");
  }
}

TEST(FactFromLogEvent, UnsafeFieldsAreBlankedButDoNotBlock) {
  logs::Event e = DNSEvent();
  e.fields["payload"] = "ok";
  // The value "ok" is replaced as a plain substring, so it also disappears from inside "looks" and
  // "broken".
  e.summary = "looks ok, broken";
  const Fact f = FactFromLogEvent(e);
  EXPECT_EQ(f.redaction, "training_safe");
  EXPECT_EQ(f.labels.count("payload"), 0u);
  EXPECT_EQ(f.features.count("payload"), 0u);
  EXPECT_EQ(f.summary, "lo[redacted]s [redacted], br[redacted]en");
}

TEST(FactFromLogEvent, UnsafeValueLongerThanTheLimitLeavesNoTail) {
  logs::Event e = DNSEvent();
  // The summary must be scrubbed before it is shortened. Cutting first would leave part of the 600
  // characters, which no longer equals the whole value and so would not be replaced.
  const std::string secret(600, 'q');
  e.fields["raw_line"] = secret;
  e.summary = "line: " + secret + " end";
  const Fact f = FactFromLogEvent(e);
  EXPECT_EQ(f.summary, "line: [redacted] end");
}

TEST(FactFromLogEvent, SeverityTimeAndEmptyKind) {
  logs::Event e = DNSEvent();
  e.severity = "WARN";
  EXPECT_EQ(FactFromLogEvent(e).severity, "warning");
  e.severity = "debug";
  EXPECT_EQ(FactFromLogEvent(e).severity, "info");

  e = DNSEvent();
  // A default time is in year 1. The fact's times move to the Unix epoch, while the id is still
  // made from the original time.
  e.at = base::Time();
  const Fact zero = FactFromLogEvent(e);
  EXPECT_EQ(base::FormatRFC3339Nano(zero.at), "1970-01-01T00:00:00Z");
  EXPECT_EQ(base::FormatRFC3339Nano(zero.observed_at), "1970-01-01T00:00:00Z");
  EXPECT_EQ(zero.id,
            StableID("world-fact", {"evt-1", "dns", "dns.query.observed", "0001-01-01T00:00:00Z"}));

  e = DNSEvent();
  e.kind = "";
  e.source = "";
  // The label made from the event's own empty kind still displaces the "spoofed" field, so neither
  // appears. The value "t" reads as true in the features.
  e.fields = {{"status", "t"}, {"router_event_kind", "spoofed"}};
  const Fact bare = FactFromLogEvent(e);
  EXPECT_EQ(bare.kind, "world.router.event");
  EXPECT_EQ(bare.subject.id, "router:local");
  EXPECT_EQ(bare.labels, (LabelMap{{"status", "t"}}));
  // The added labels replace fields of their names; features keep what the fields said.
  EXPECT_EQ(bare.features, (FeatureMap{{"router_event_kind", FeatureValue("spoofed")},
                                       {"status", FeatureValue(true)}}));
  EXPECT_EQ(bare.provenance.router_sources, (std::vector<std::string>{"observability.events"}));
}

// Fields that are their own labels take a short path; any other field alone sends them all
// through the field by field pass. Either way, labels and features are the fields' normal
// forms.
TEST(FactFromLogEvent, LabelsAndFeaturesAreTheFieldsNormalForms) {
  const struct {
    const char* name;
    LabelMap fields;
  } cases[] = {
      {"own labels", {{"cached", "false"}, {"name", "host.example.test"}, {"ttl", "300"}}},
      {"a key to normalise", {{"Cached", "false"}, {"name", "host.example.test"}}},
      {"keys that collide", {{"A-B", "first"}, {"a b", "second"}, {"a_b", "third"}}},
      {"an empty value", {{"name", "host"}, {"note", ""}}},
      {"an empty key", {{"", "x"}, {"name", "host"}}},
      {"a value to collapse", {{"name", "host"}, {"note", "two  blanks"}}},
      {"an assignment", {{"name", "host"}, {"note", "token=abc"}}},
      {"an unsafe key", {{"name", "host"}, {"payload", "x"}}},
      {"a secret key", {{"api_key", "x"}, {"name", "host"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs::Event e = DNSEvent();
    e.fields = c.fields;
    // Both paths are held to one reference, the normalised fields, with the added labels set last
    // so that they win.
    LabelMap want = NormalizeLabels(c.fields);
    want["router_event_kind"] = "dns.query.observed";
    want["router_event_source"] = "dns";
    const Fact f = FactFromLogEvent(e);
    EXPECT_EQ(f.labels, want);
    EXPECT_EQ(f.features, FeaturesFromFields(c.fields));
  }
}

TEST(FactFromLogEvent, IdFollowsIdentityAndHashFollowsContent) {
  const logs::Event e = DNSEvent();
  logs::Event other = e;
  other.summary = "another summary";
  EXPECT_EQ(FactFromLogEvent(other).id, FactFromLogEvent(e).id);
  EXPECT_NE(FactFromLogEvent(other).integrity_hash, FactFromLogEvent(e).integrity_hash);
  // The unary plus turns each lambda into a plain function pointer, giving the list one element
  // type. One nanosecond is enough to change the id.
  for (auto change :
       {+[](logs::Event& x) { x.id = "evt-2"; }, +[](logs::Event& x) { x.source = "dnsmasq"; },
        +[](logs::Event& x) { x.kind = "dns.query.other"; },
        +[](logs::Event& x) { x.at = x.at.Add(std::chrono::nanoseconds(1)); }}) {
    logs::Event changed = e;
    change(changed);
    EXPECT_NE(FactFromLogEvent(changed).id, FactFromLogEvent(e).id);
  }
}

}  // namespace
}  // namespace corvane::world
