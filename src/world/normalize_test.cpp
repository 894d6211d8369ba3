/*
 * Pins the canonical form of facts, subjects and ids to literal values, then checks integrity
 * hashes and the JSON round trip of features. Expected ids and hashes are recomputed from
 * spelled-out bytes, so a changed default, field order or separator fails here. Where a result is
 * normalised again and must compare equal, the test guards stored facts: a second pass that
 * altered a field would also alter the derived hash.
 */
#include "world/normalize.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/json/codec.h"
#include "base/time.h"
#include "testing/sha256_hex.h"
#include "world/hash.h"

namespace corvane::world {
namespace {

using corvane::testing::Sha256Hex;

TEST(NormalizeFact, EmptyFactGetsEveryDefault) {
  const Fact f = NormalizeFact(Fact{});
  using namespace std::string_literals;
  // The id hashes kind, subject type, subject id and time, joined by NUL, and keeps 16 hex digits.
  // The s suffix matters: a plain literal made into a string would end at the first NUL.
  const std::string id = "world-fact-" + Sha256Hex("world.router.event\0router\0router:local\0"s +
                                                   "1970-01-01T00:00:00Z")
                                             .substr(0, 16);
  // The seal covers the encoding with integrity_hash present but empty. Empty display, package,
  // labels and features are left out of the text, while an empty summary is still written.
  const std::string unsealed =
      R"({"id":")" + id +
      R"(","world_version":"router-world/v0.1","family":"world.router",)"
      R"("kind":"world.router.event","severity":"info","confidence":"observed",)"
      R"("at":"1970-01-01T00:00:00Z","observed_at":"1970-01-01T00:00:00Z",)"
      R"("source":{"system":"vantel-router","kind":"observation"},)"
      R"("subject":{"type":"router","id":"router:local","version":"router-world/v0.1"},)"
      R"("summary":"","provenance":{"origin":"vantel-router","generated_by":"unknown",)"
      R"("world_version":"router-world/v0.1"},"redaction":"training_safe","integrity_hash":""})";
  EXPECT_EQ(f.id, id);
  EXPECT_EQ(f.integrity_hash, "sha256:" + Sha256Hex(unsealed));
  Fact blank = f;
  blank.integrity_hash.clear();
  EXPECT_EQ(EncodeFact(blank), unsealed);
  EXPECT_EQ(FactIntegrityHash(f), f.integrity_hash);
  EXPECT_EQ(NormalizeFact(f), f);
}

TEST(StableID, HashesSanitisedPartsJoinedByNul) {
  // These digits open the SHA-256 of zero bytes, which is what an empty list of parts hashes. A
  // blank prefix becomes "id".
  EXPECT_EQ(StableID("", {}), "id-e3b0c44298fc1c14");
  EXPECT_EQ(StableID(" ", {}), "id-e3b0c44298fc1c14");
  using namespace std::string_literals;
  EXPECT_EQ(StableID("World Fact", {" a  b ", "c"}),
            "world-fact-" + Sha256Hex("a b\0c"s).substr(0, 16));
  EXPECT_EQ(StableID("x", {"a b", "c"}), StableID("x", {"  a\t b", "c "}));
  // Without the NUL between parts both lists would hash the same bytes, "abc".
  EXPECT_NE(StableID("x", {"ab", "c"}), StableID("x", {"a", "bc"}));
  // The prefix default covers blank text only: "!!!" is not blank, yet its identifier form is
  // empty, so the id starts with the dash.
  EXPECT_EQ(StableID("!!!", {}), "-e3b0c44298fc1c14");
  EXPECT_EQ(StableID("p", {""}), "p-e3b0c44298fc1c14");
}

TEST(NormalizeFact, GivenIdKeepsItsIdentifierForm) {
  Fact f;
  f.id = "World Fact 1";
  EXPECT_EQ(NormalizeFact(f).id, "world-fact-1");
  EXPECT_EQ(NormalizeFact(NormalizeFact(f)).id, "world-fact-1");

  // An id with no identifier form is derived, as a blank one is, and stays so.
  f.id = "!!!";
  // The derived id depends on kind, subject and time alone, and these are the defaults here, so it
  // equals the id of an empty fact.
  const Fact derived = NormalizeFact(f);
  EXPECT_EQ(derived.id, NormalizeFact(Fact{}).id);
  EXPECT_EQ(NormalizeFact(derived), derived);
}

TEST(NormalizeFact, FieldsInCanonicalForm) {
  Fact f;
  f.world_version = " custom ";
  f.kind = "DNS Query..Observed";
  f.family = "Net.Wide.Family";
  f.severity = "WARN";
  f.confidence = "Inferred";
  // An offset of one hour changes only how the instant is shown; normalising brings it back to
  // UTC. observed_at stays unset and so must take the value of at.
  f.at = base::Time::FromUnix(1714557600, 500000000).In(3600);
  // The path goes from "\internal\x y" to "/internal/x y", then "/internal/x-y", and last loses
  // its leading slash.
  f.source = SourceRef{" ", "\\internal\\x y", "Log Event", "Evt 1"};
  // A subject id keeps its colons, whereas a plain identifier turns them into dashes, as
  // "mac-AA:BB" shows further down.
  f.subject = Subject{"Device", "Device:AA:BB", "  AA:BB  ", ""};
  f.summary = "  line one\n line\ttwo  ";
  f.provenance = Provenance{"", "", {" b ", "a", "b"}, ""};
  f.redaction = "Training-Blocked";
  // Replay texts are neither trimmed nor collapsed, so " keep " must come back with its blanks.
  f.replay = ReplayRef{"fx", " keep ", "", "n"};
  const Fact n = NormalizeFact(f);
  EXPECT_EQ(n.world_version, " custom ");
  EXPECT_EQ(n.kind, "world.dns_query.observed");
  EXPECT_EQ(n.family, "world.net.wide.family");
  EXPECT_EQ(n.severity, "warning");
  EXPECT_EQ(n.confidence, "inferred");
  EXPECT_EQ(base::FormatRFC3339Nano(n.at), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(n.observed_at, n.at);
  EXPECT_EQ(n.source, (SourceRef{"vantel-router", "internal/x-y", "log_event", "evt-1"}));
  EXPECT_EQ(n.subject, (Subject{"device", "device:aa:bb", "AA:BB", "router-world/v0.1"}));
  EXPECT_EQ(n.summary, "line one line two");
  EXPECT_EQ(n.provenance,
            (Provenance{"vantel-router", "unknown", {"a", "b"}, "router-world/v0.1"}));
  EXPECT_EQ(n.redaction, "training_blocked");
  EXPECT_EQ(n.replay, f.replay);
  EXPECT_EQ(NormalizeFact(n), n);
}

TEST(NormalizeFact, DefaultsReplaceValuesWhoseFormIsEmpty) {
  Fact f;
  f.source = SourceRef{"!!!", "", "***", ""};
  // In an id "-" is the separator, so "---" holds nothing to keep and the id is rebuilt from the
  // type already defaulted: "router" gives "router:local".
  f.subject = Subject{"???", "---", "", ""};
  f.provenance = Provenance{"@@", "%%", {}, ""};
  const Fact n = NormalizeFact(f);
  EXPECT_EQ(n.source, (SourceRef{"vantel-router", "", "observation", ""}));
  EXPECT_EQ(n.subject.type, "router");
  EXPECT_EQ(n.subject.id, "router:local");
  EXPECT_EQ(n.provenance.origin, "vantel-router");
  EXPECT_EQ(n.provenance.generated_by, "unknown");
  EXPECT_EQ(NormalizeFact(n), n);
}

TEST(NormalizeFact, RedactsSecretAssignmentsInSummaryAndDisplay) {
  Fact f;
  f.summary = "login ok password: hunter2";
  f.subject = Subject{"device", "device:x", "token=abc", ""};
  const Fact n = NormalizeFact(f);
  EXPECT_EQ(n.summary, "login ok password=[redacted]");
  EXPECT_EQ(n.subject.display, "token=[redacted]");
  // Public subject helpers only sanitise.
  EXPECT_EQ(NewSubject("device", "x", "token=abc").display, "token=abc");
}

TEST(NormalizeFact, CutsALongSummaryAfterCollapsingWhiteSpace) {
  Fact f;
  // Collapsing leaves "a " and 600 letters, and the 512-byte limit then keeps 2 + 510. Cutting
  // first would spend 4 bytes on the opening and leave only 508 letters.
  f.summary = "a   " + std::string(600, 'b');
  EXPECT_EQ(NormalizeFact(f).summary, "a " + std::string(510, 'b'));
}

TEST(Subjects, NewSubjectAndSubjectID) {
  EXPECT_EQ(NewSubject("device", "mac-AA:BB", "AA:BB"),
            (Subject{"device", "device:mac-aa-bb", "AA:BB", "router-world/v0.1"}));
  EXPECT_EQ(NewSubject("", "", ""), (Subject{"router", "router:local", "", "router-world/v0.1"}));
  EXPECT_EQ(SubjectID("DNS Query", "Foo Bar"), "dns_query:foo-bar");
  EXPECT_EQ(SubjectID(" ", "!!"), "router:local");
  // The fallback id uses the normalised type, "feed" and not "Feed", and a version that is not
  // blank is kept.
  EXPECT_EQ(NormalizeSubject(Subject{"Feed", "", "", "v9"}),
            (Subject{"feed", "feed:local", "", "v9"}));
}

TEST(FactIntegrityHash, IgnoresTheStoredHashAndSeesEveryField) {
  const Fact n = NormalizeFact(Fact{});
  Fact tampered = n;
  tampered.integrity_hash = "sha256:0";
  EXPECT_EQ(FactIntegrityHash(tampered), n.integrity_hash);
  // The stored hash was just shown not to count, so the difference below comes from the summary
  // alone.
  tampered.summary = "x";
  EXPECT_NE(FactIntegrityHash(tampered), n.integrity_hash);
}

TEST(IntegrityHash, YearsJSONCannotHoldAreHashedOverADump) {
  Fact f = NormalizeFact(Fact{});
  // RFC 3339 has four-digit years, so year 10000 is the first past its range. The hash input then
  // gets a "world-dump/v1 " prefix, which is gone again once the time is back in range.
  auto far = base::Time::FromCivil(10000, 1, 1, 0, 0, 0, 0, 0);
  ASSERT_TRUE(far.has_value());
  f.at = *far;
  f.integrity_hash.clear();
  EXPECT_EQ(IntegrityHash(f), "sha256:" + Sha256Hex("world-dump/v1 " + EncodeFact(f)));
  f.at = base::Time::FromUnix(0);
  EXPECT_EQ(IntegrityHash(f), "sha256:" + Sha256Hex(EncodeFact(f)));
}

TEST(FactJSON, FeatureNumbersReadBackAsTheTypeThatWritesTheSameText) {
  const std::string text =
      R"({"id":"x","world_version":"v","family":"world.a","kind":"world.a.b","severity":"info",)"
      R"("confidence":"observed","at":"1970-01-01T00:00:00Z","observed_at":"1970-01-01T00:00:00Z",)"
      R"("source":{"system":"s"},"subject":{"type":"t","id":"t:x"},"summary":"",)"
      R"("features":{"big":18446744073709551615,"bool":true,"exp":1e-7,"float":1.5,)"
      R"("int":-3,"list":["a","b"],"text":"\u003ctag\u003e"},"labels":{"k":"v"},)"
      R"("provenance":{"origin":"o","generated_by":"g","world_version":"v"},)"
      R"("redaction":"training_safe","integrity_hash":"","replay":{"input_hash":"h"}})";
  auto f = json::Decode<Fact>(text, json::Mode::kStrict);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  // This is 2^64 - 1, which only the unsigned type holds; as a double it would round to 2^64 and
  // be written differently.
  EXPECT_EQ(f->features.at("big"), FeatureValue(uint64_t{18446744073709551615u}));
  EXPECT_EQ(f->features.at("int"), FeatureValue(int64_t{-3}));
  EXPECT_EQ(f->features.at("float"), FeatureValue(1.5));
  EXPECT_EQ(f->features.at("exp"), FeatureValue(1e-7));
  EXPECT_EQ(f->features.at("bool"), FeatureValue(true));
  EXPECT_EQ(f->features.at("list"), FeatureValue(FeatureValue::List{"a", "b"}));
  EXPECT_EQ(f->features.at("text"), FeatureValue("<tag>"));
  EXPECT_EQ(EncodeFact(*f), text);
}

TEST(FactJSON, OtherValuesReadAsTheirJSONText) {
  auto f = json::Decode<Fact>(R"({"features":{"obj":{"b":1},"mixed":[1,"a"],"none":null}})",
                              json::Mode::kStrict);
  ASSERT_TRUE(f.has_value()) << f.error().Text();
  EXPECT_EQ(f->features.at("obj"), FeatureValue(R"({"b":1})"));
  EXPECT_EQ(f->features.at("mixed"), FeatureValue(R"([1,"a"])"));
  // A null feature has no value to keep, so normalising drops its key.
  EXPECT_EQ(NormalizeFact(*f).features.count("none"), 0u);
}

TEST(FactJSON, IntegralFloatsBeyondSixtyFourBitsReadBack) {
  Fact f;
  // 1e20 is a whole number beyond 2^64 - 1, about 1.8e19, so it must be read back as a double that
  // writes the same text, or the hash would no longer match.
  f.features = {{"n", FeatureValue(1e20)}};
  const Fact n = NormalizeFact(f);
  const std::string text = EncodeFact(n);
  auto back = json::Decode<Fact>(text, json::Mode::kStrict);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(EncodeFact(*back), text);
  EXPECT_EQ(FactIntegrityHash(*back), n.integrity_hash);
}

}  // namespace
}  // namespace corvane::world
