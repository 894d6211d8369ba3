/*
 * Exercises Build end to end: each test fills a BundleInput, builds a bundle and compares selected
 * fields, encoded text or hashes with expected values. Facts and inputs come from small helpers
 * with fixed times, so results do not depend on the clock. Where an expectation depends on the
 * snapshot's id, hash or fact order, the test runs NormalizeWorldSnapshot itself on the same input
 * and compares with that. The tests cover fact selection, defaults, the derived id, the time
 * window, the hash over the encoded text and the rewriting of facts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/codec.h"
#include "router/liveexport/bundle.h"
#include "router/liveexport/export_fixture_test.h"
#include "router/liveexport/sanitize.h"
#include "router/store/world_snapshot.h"
#include "world/hash.h"

namespace corvane::liveexport {
namespace {

const base::Time kGenerated = base::Time::FromUnix(1765778000);

// Facts from here differ only in id, time and redaction, so a test that picks among them turns on
// those three alone. The default redaction makes a fact eligible for export.
world::Fact MakeFact(std::string id, int64_t at, std::string redaction = "training_safe") {
  world::Fact f;
  f.id = std::move(id);
  f.kind = "world.dns.query.observed";
  f.at = base::Time::FromUnix(at);
  f.source.system = "dnsmasq";
  f.subject.type = "device";
  f.subject.id = "lan-client";
  f.summary = "client asked for host.example.test";
  f.redaction = std::move(redaction);
  return f;
}

// Export id, router id, version and stage stay empty and the limit stays 0, so a test that sets
// none of them gets the defaults. Setting created_at keeps Build from reading the clock.
BundleInput Input(std::vector<world::Fact> facts) {
  BundleInput in;
  in.created_at = kCreated;
  in.world.generated_at = kGenerated;
  in.world.facts = std::move(facts);
  in.report.generated_at = kGenerated;
  return in;
}

// Keeps the bundle's order, so comparing the result checks the sorting as well as the selection.
std::vector<std::string> IDs(const Bundle& b) {
  std::vector<std::string> out;
  for (const world::Fact& f : b.facts) out.push_back(f.id);
  return out;
}

TEST(Build, KeepsTheNewestTrainingSafeFacts) {
  // The times are deliberately out of order: the five training-safe facts end in 1, 5, 3, 4 and 2,
  // so a limit of 2 must leave f2 (5) and then f4 (4). "secret" is the newest of all and must not
  // take up a place within the limit.
  BundleInput in = Input({MakeFact("f1", 1765770001), MakeFact("f2", 1765770005),
                          MakeFact("secret", 1765770009, "secret"), MakeFact("f3", 1765770003),
                          MakeFact("f4", 1765770004), MakeFact("f5", 1765770002),
                          MakeFact("op", 1765770000, "operator")});
  in.limit = 2;
  const Bundle b = Build(in);
  EXPECT_EQ(IDs(b), (std::vector<std::string>{"f2", "f4"}));
  // Every fact of another class counts; training-safe facts past the limit do not.
  EXPECT_EQ(b.labels.at("omitted_not_training_safe"), "2");
  // The window spans the facts kept, not all those given: f1, at second 1, is eligible but past
  // the limit and does not pull the start back.
  EXPECT_EQ(b.window_start, base::Time::FromUnix(1765770004));
  EXPECT_EQ(b.window_end, base::Time::FromUnix(1765770005));
  for (const world::Fact& f : b.facts) EXPECT_EQ(f.redaction, "training_safe");
}

TEST(Build, NoTrainingSafeFacts) {
  BundleInput in = Input(
      {MakeFact("a", 1765770000, "sensitive"), MakeFact("b", 1765770001, "training_blocked")});
  // A nonzero query count is enough for the report to contribute a source named "dns", although no
  // fact is exported.
  in.report.dns.query_count = 7;
  const Bundle b = Build(in);
  const std::string text = EncodeBundle(b);
  EXPECT_NE(text.find(R"("facts":[],)"), std::string::npos);
  EXPECT_EQ(b.labels.at("omitted_not_training_safe"), "2");
  ASSERT_EQ(b.sources.size(), 1u);  // from the report alone
  EXPECT_EQ(b.sources[0].name, "dns");
  // No fact time: the snapshot's generation time on both ends.
  EXPECT_EQ(b.window_start, kGenerated);
  EXPECT_EQ(b.window_end, kGenerated);
}

TEST(Build, ConstantsDefaultsAndLabels) {
  BundleInput in = Input({MakeFact("a", 1765770000)});
  // The same instant in another zone; the bundle must hold it in UTC.
  in.created_at = kCreated.In(3600);
  in.router_id = "  ";
  in.stage = " lab ";
  // The two labels meet different fates: Build writes its own source_snapshot_id over the input's
  // value, while snapshot_stale is not one of its labels and passes through.
  in.labels = {{"source_snapshot_id", "forged"}, {"snapshot_stale", "false"}};
  // The snapshot labels carry the id and hash of the normalised snapshot, so the expected values
  // have to be taken after normalisation, not from in.world.
  const store::WorldSnapshot normalized = store::NormalizeWorldSnapshot(in.world);
  // Taken after the last change to the input, so that the comparison below sees only what Build
  // does.
  const BundleInput copy = in;

  const Bundle b = Build(in);
  EXPECT_EQ(in, copy);  // the input is never changed
  EXPECT_EQ(b.schema_version, "vantel-router-live-export-v1");
  EXPECT_EQ(b.router_id, "router-redacted");
  EXPECT_EQ(b.router_version, "unknown");
  EXPECT_EQ(b.stage, "lab");
  EXPECT_EQ(b.world_version, "router-world/v0.1");
  EXPECT_EQ(b.created_at, kCreated);  // in UTC
  EXPECT_TRUE(b.sanitized);
  EXPECT_FALSE(b.training_consent);
  EXPECT_EQ(b.labels, (std::map<std::string, std::string>{
                          {"omitted_not_training_safe", "0"},
                          {"snapshot_stale", "false"},
                          {"source_snapshot_id", normalized.id},
                          {"source_snapshot_integrity_hash", normalized.integrity_hash}}));
  // Comparing encoded text pins the member order and the number format (1, not 1.0) along with the
  // values; both feed the bundle hash.
  EXPECT_EQ(json::Encode(b.redaction),
            R"({"status":"passed","applied":["wireguard_keys","public_ips","hostnames",)"
            R"("operator_names","packet_payloads"],"blocked_fields":[],"score":1,)"
            R"("anonymization_score":1,"secret_marker_score":1,"payload_score":1,)"
            R"("identifier_leak_score":1,"privacy_leak_score":1})");
  EXPECT_TRUE(b.integrity.signature_present);
  EXPECT_EQ(b.integrity.nonce, b.export_id);
  EXPECT_FALSE(b.integrity.nonce_reused);
  EXPECT_EQ(b.integrity.feature_contract_score, 1);
  EXPECT_EQ(b.integrity.clock_quality_score, 0.96);
  EXPECT_TRUE(b.policy_snapshot.present);
  EXPECT_EQ(b.policy_snapshot.training_promotion_score, 0.08);

  in.stage = "";
  in.router_version = "1.2.3";
  EXPECT_EQ(Build(in).stage, "proxmox");
  EXPECT_EQ(Build(in).router_version, "1.2.3");
}

TEST(Build, DerivedExportIDIsDeterministic) {
  BundleInput in = Input({MakeFact("a", 1765770000)});
  // Blank but not empty: the id is trimmed first, so this too leads to a derived one.
  in.export_id = " \t";
  const Bundle first = Build(in);
  const store::WorldSnapshot s = store::NormalizeWorldSnapshot(in.world);
  // The hashed text is snapshot id, integrity hash, creation time and stage, separated by NUL
  // bytes. The separator is built as std::string(1, '\0') because appending the literal "\0" would
  // add nothing: a C string ends at its first NUL.
  const std::string parts = s.id + std::string(1, '\0') + s.integrity_hash + std::string(1, '\0') +
                            "2025-12-15T06:03:01Z" + std::string(1, '\0') + "proxmox";
  EXPECT_EQ(first.export_id, "live-export-" + world::HexSHA256(parts).substr(0, 12));
  EXPECT_EQ(Build(in).export_id, first.export_id);

  // The stage is part of the hashed text, so the same snapshot and time exported for another stage
  // get another id.
  in.stage = "lab";
  EXPECT_NE(Build(in).export_id, first.export_id);
  in.export_id = " given ";
  EXPECT_EQ(Build(in).export_id, "given");
}

TEST(Build, Window) {
  BundleInput in = Input({MakeFact("a", 1765770000), MakeFact("b", 1765770100)});
  // kCreated is 1765778581, later than the newest fact at 1765770100, so the given start lies
  // beyond the derived end and the window shrinks to that single instant.
  in.window_start = kCreated.In(-3600);
  const Bundle given_start = Build(in);
  // A start after the end moves to the end.
  EXPECT_EQ(given_start.window_start, base::Time::FromUnix(1765770100));
  EXPECT_EQ(given_start.window_end, base::Time::FromUnix(1765770100));

  in.window_start = {};
  // Only the end is given here; the start still comes from the oldest exported fact.
  in.window_end = kCreated;
  const Bundle given_end = Build(in);
  EXPECT_EQ(given_end.window_start, base::Time::FromUnix(1765770000));
  EXPECT_EQ(given_end.window_end, kCreated);
}

TEST(Build, BundleHashIsOverTheServedBytes) {
  BundleInput in = Input({MakeFact("a", 1765770000), MakeFact("b", 1765770100)});
  // Quotes and angle brackets need care in JSON text, so this label makes the hash and the round
  // trip below depend on consistent escaping.
  in.labels = {{"snapshot_warning", "say \"hi\" <now>"}};
  const Bundle b = Build(in);
  ASSERT_EQ(b.integrity.bundle_hash.size(), 7u + 64u);
  EXPECT_EQ(b.integrity.bundle_hash.substr(0, 7), "sha256:");

  // The served text with its hash written "" hashes to that hash.
  std::string served = EncodeBundle(b);
  // The whole member is matched, not just the hash value, so the replacement leaves valid JSON
  // with an empty string in that place.
  const std::string member = R"("bundle_hash":")" + b.integrity.bundle_hash + "\"";
  const size_t at = served.find(member);
  ASSERT_NE(at, std::string::npos);
  served.replace(at, member.size(), R"("bundle_hash":"")");
  EXPECT_EQ("sha256:" + world::HexSHA256(served), b.integrity.bundle_hash);
  EXPECT_EQ(BundleHash(b), b.integrity.bundle_hash);
  // A reader may also decode the document strictly and encode it again: the bytes come out the
  // same, so the hash can be checked that way too.
  EXPECT_EQ(served, json::Encode(json::Decode<Bundle>(served, json::Mode::kStrict).value()));

  Bundle changed = b;
  changed.labels["snapshot_warning"] = "other";
  EXPECT_NE(BundleHash(changed), b.integrity.bundle_hash);
}

TEST(Build, FactsAreSanitised) {
  world::Fact f = MakeFact("probe", 1765770000);
  // One public and one private address: only the public one is replaced, by a token made from the
  // first 12 hex digits of its own hash. Equal addresses therefore get equal tokens and can still
  // be correlated.
  f.summary = "probe from 203.0.113.7 to 192.168.1.1";
  f.labels = {{"Hostname", "laptop"}};
  // The number 3 becomes the text "[redacted]", as the key decides and not the value's type; the
  // list is rewritten element by element.
  f.features = {{"peer_username", 3}, {"peers", world::FeatureValue::List{"198.51.100.1"}}};
  const Bundle b = Build(Input({f}));
  ASSERT_EQ(b.facts.size(), 1u);
  const world::Fact& out = b.facts[0];
  const std::string ip = "ip-redacted-" + world::HexSHA256("203.0.113.7").substr(0, 12);
  EXPECT_EQ(out.summary, "probe from " + ip + " to 192.168.1.1");
  EXPECT_EQ(out.labels.at("hostname"), "[redacted]");
  EXPECT_EQ(out.features.at("peer_username"), world::FeatureValue("[redacted]"));
  EXPECT_EQ(out.features.at("peers"),
            world::FeatureValue(world::FeatureValue::List{
                "ip-redacted-" + world::HexSHA256("198.51.100.1").substr(0, 12)}));
  // The hash must describe the fact as exported, so it has to be computed after the rewriting.
  EXPECT_EQ(out.integrity_hash, world::FactIntegrityHash(out));
}

// What the four patterns leave alone: IPv6 addresses and host names in free text; a
// secret assignment other than the markers is left to the fact normalisation, which
// redacts it.
TEST(Build, WhatTheBundleLetsOut) {
  world::Fact f = MakeFact("f", 1765770000);
  f.summary = "2001:db8::7 asked for laptop.example.test with password=hunter2";
  const Bundle b = Build(Input({f}));
  ASSERT_EQ(b.facts.size(), 1u);
  EXPECT_EQ(b.facts[0].summary,
            "2001:db8::7 asked for laptop.example.test with password=[redacted]");
}

// Facts that the rewriting leaves alone are not normalised a second time; either way a
// bundle fact is SanitizeFact of its snapshot fact.
TEST(Build, FactsEqualSanitizeFactOfTheSnapshot) {
  world::Fact changed = MakeFact("changed", 1765770001);
  changed.summary = "from 198.51.100.4";
  // Given oldest first, while both the snapshot and the bundle come out newest first: index 0 is
  // "changed" and index 1 is "plain".
  BundleInput in = Input({MakeFact("plain", 1765770000), changed});
  const Bundle b = Build(in);
  const store::WorldSnapshot s = store::NormalizeWorldSnapshot(in.world);
  ASSERT_EQ(b.facts.size(), 2u);
  ASSERT_EQ(s.facts.size(), 2u);
  EXPECT_EQ(b.facts[0], SanitizeFact(s.facts[0]));
  EXPECT_EQ(b.facts[1], SanitizeFact(s.facts[1]));
  EXPECT_EQ(b.facts[1], s.facts[1]);  // "plain"
}

}  // namespace
}  // namespace corvane::liveexport
