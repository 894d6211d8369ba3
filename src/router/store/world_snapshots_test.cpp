/*
 * Checks the canonical form of snapshots and the way the store keeps them. The plain tests call
 * NormalizeWorldSnapshot and recompute its id and hash from the JSON encoding. The fixture tests
 * open a store, append snapshots, read the latest back and use raw SQL to inspect or alter rows.
 * Expected values are mostly built by normalising the same input, so the exact normal form is
 * pinned by the first test.
 */
#include "router/store/world_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "router/store/store_fixture_test.h"
#include "world/normalize.h"

namespace corvane::store {
namespace {

using WorldSnapshots = StoreTest;
using std::chrono::seconds;

// The integrity hash is left blank for normalising to fill. The default redaction keeps a fact out
// of the omitted count.
world::Fact Fact(std::string id, base::Time at, std::string redaction = "training_safe") {
  world::Fact f;
  f.id = std::move(id);
  f.kind = "world.router.event";
  f.at = at;
  f.summary = "observed";
  f.redaction = std::move(redaction);
  return f;
}

envelope::Envelope Envelope(std::string id, base::Time at) {
  envelope::Envelope e;
  e.id = std::move(id);
  e.timestamp = at;
  e.summary = "seen";
  return e;
}

std::vector<std::string> FactIDs(const WorldSnapshot& s) {
  std::vector<std::string> ids;
  for (const auto& f : s.facts) ids.push_back(f.id);
  return ids;
}

// An empty string passes, so callers check the length first.
bool IsHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

TEST(NormalizeWorldSnapshot, EmptySnapshotNormalForm) {
  const WorldSnapshot s = NormalizeWorldSnapshot(WorldSnapshot{});
  ASSERT_TRUE(s.id.starts_with("world-snapshot-"));
  // The prefix "world-snapshot-" has 15 characters, and 16 hex digits follow.
  EXPECT_EQ(s.id.size(), 15u + 16u);
  EXPECT_TRUE(IsHex(s.id.substr(15)));
  ASSERT_TRUE(s.integrity_hash.starts_with("sha256:"));
  EXPECT_EQ(s.integrity_hash.size(), 7u + 64u);
  EXPECT_TRUE(IsHex(s.integrity_hash.substr(7)));
  // The whole text is compared, which fixes the field order and writes empty lists as []. A change
  // in this encoding changes the computed hashes, and rows stored earlier would then fail the
  // integrity check.
  EXPECT_EQ(json::Encode(s),
            R"({"id":")" + s.id +
                R"(","generated_at":"1970-01-01T00:00:00Z","world_version":"router-world/v0.1",)"
                R"("source_event_count":0,"source_envelope_count":0,"omitted_not_training_safe":0,)"
                R"("fact_count":0,"facts":[],"security_envelopes":[],"integrity_hash":")" +
                s.integrity_hash + R"("})");
  // The hash covers the encoding with itself blank, the id the one with both blank.
  WorldSnapshot blank = s;
  // The hash is blanked first and the id second, because the id must still be present when the
  // hash is recomputed.
  blank.integrity_hash.clear();
  EXPECT_EQ(s.integrity_hash, "sha256:" + Sha256Hex(json::Encode(blank)));
  blank.id.clear();
  EXPECT_EQ(s.id, "world-snapshot-" + Sha256Hex(json::Encode(blank)).substr(0, 16));
  // Loading normalises a stored snapshot again before comparing hashes, so it depends on this.
  EXPECT_EQ(NormalizeWorldSnapshot(s), s);
}

TEST(NormalizeWorldSnapshot, OrdersCountsAndIdentity) {
  const base::Time t = TestTime("2024-05-01T12:00:00Z");
  WorldSnapshot in;
  // 14:00 at +02:00 is 12:00 UTC, the value expected below.
  in.generated_at = TestTime("2024-05-01T14:00:00+02:00");
  in.world_version = " custom ";
  in.source_event_count = 9;
  // In time order c is at 12:00:01, z at 12:00:00.5, and a and b share 12:00:00, where the id
  // decides: c, z, a, b. The redactions of a and c make the omitted count 2.
  in.facts = {Fact("b", t), Fact("a", t, "operator"), Fact("c", t.Add(seconds(1)), "secret"),
              Fact("z", TestTime("2024-05-01T12:00:00.5Z"))};
  // Here x and y tie on time and sort by id, and w is a second earlier, so it comes last.
  in.envelopes = {Envelope("y", t), Envelope("x", t), Envelope("w", t.Add(seconds(-1)))};
  const WorldSnapshot s = NormalizeWorldSnapshot(in);
  EXPECT_EQ(FactIDs(s), (std::vector<std::string>{"c", "z", "a", "b"}));
  EXPECT_EQ(s.envelopes[0].id, "x");
  EXPECT_EQ(s.envelopes[1].id, "y");
  EXPECT_EQ(s.envelopes[2].id, "w");
  EXPECT_EQ(s.fact_count, 4);
  EXPECT_EQ(s.omitted_not_training_safe, 2);
  EXPECT_EQ(s.source_envelope_count, 3);
  EXPECT_EQ(s.source_event_count, 9);
  EXPECT_EQ(s.world_version, " custom ");
  EXPECT_EQ(s.generated_at, TestTime("2024-05-01T12:00:00Z"));
  EXPECT_EQ(s.facts[0], world::NormalizeFact(Fact("c", t.Add(seconds(1)), "secret")));
  EXPECT_EQ(in.facts[0].integrity_hash, "");  // the argument is not changed
  EXPECT_EQ(NormalizeWorldSnapshot(s), s);

  WorldSnapshot counted = in;
  // Three envelopes are present, but a count other than zero is kept as given.
  counted.source_envelope_count = 5;
  EXPECT_EQ(NormalizeWorldSnapshot(counted).source_envelope_count, 5);

  // Equal content, equal id; an id given changes the hash, not the derived id.
  EXPECT_EQ(NormalizeWorldSnapshot(in).id, s.id);
  WorldSnapshot named = in;
  named.id = "mine";
  const WorldSnapshot n = NormalizeWorldSnapshot(named);
  EXPECT_EQ(n.id, "mine");
  EXPECT_NE(n.integrity_hash, s.integrity_hash);
  named.id.clear();
  EXPECT_EQ(NormalizeWorldSnapshot(named).id, s.id);
}

// Time and id tie here, so only the integrity hash, which differs through the summary, can order
// the facts. Swapping the input must give an equal snapshot, id and hash included.
TEST(NormalizeWorldSnapshot, FactsOfOneInstantAndIdByIntegrityHash) {
  const base::Time t = TestTime("2024-05-01T12:00:00Z");
  world::Fact one = Fact("same", t);
  world::Fact two = Fact("same", t);
  two.summary = "another";
  WorldSnapshot in;
  in.facts = {one, two};
  const WorldSnapshot s = NormalizeWorldSnapshot(in);
  ASSERT_EQ(s.facts.size(), 2u);
  EXPECT_LT(s.facts[0].integrity_hash, s.facts[1].integrity_hash);
  std::swap(in.facts[0], in.facts[1]);
  EXPECT_EQ(NormalizeWorldSnapshot(in), s);
}

TEST_F(WorldSnapshots, AppendAndLatestRoundTrip) {
  Open();
  // Before the first append the call succeeds and holds no snapshot.
  auto none = store().LatestWorldSnapshot(ctx_);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  // A summary cut at its byte limit inside a multi-byte character, with a secret
  // assignment just before the cut.
  world::Fact tricky = Fact("tricky", TestTime("2024-05-01T12:00:00.123Z"));
  // The text before the two-byte character is 480 + 18 + 40 = 538 bytes long, so the three-byte
  // one starts at offset 540.
  tricky.summary = std::string(480, 'a') + " password=hunter2 " + std::string(40, 'a') +
                   "\xc3\xa9" + "\xe2\x82\xac<&>";
  tricky.labels = {{"note", "token: abc"}};
  WorldSnapshot in;
  in.generated_at = TestTime("2024-05-01T12:00:00Z");
  in.facts = {tricky, Fact("plain", TestTime("2024-05-01T11:00:00Z"))};
  in.envelopes = {Envelope("env-1", TestTime("2024-05-01T13:00:00+01:00"))};
  ASSERT_TRUE(store().AppendWorldSnapshot(ctx_, in).has_value());

  auto latest = store().LatestWorldSnapshot(ctx_);
  ASSERT_TRUE(latest.has_value()) << latest.error().Text();
  ASSERT_TRUE(latest->has_value());
  // The store returns the canonical form, so the input has to be normalised before comparing.
  EXPECT_EQ(**latest, NormalizeWorldSnapshot(in));
  // The tricky fact is an hour later than the plain one, so it sorts to index 0.
  EXPECT_EQ((*latest)->facts[0].summary.find("hunter2"), std::string::npos);
  // SQLite gives 1 for a true comparison, so the output reads as two facts, one envelope and a
  // matching hash column.
  EXPECT_EQ(Sql("SELECT fact_count, source_envelope_count, integrity_hash = '" +
                (*latest)->integrity_hash + "' FROM world_snapshots"),
            "2|1|1\n");
}

// Three edits are made to the same row in turn, each building on the one before.
TEST_F(WorldSnapshots, IntegrityCheckOfTheStoredRow) {
  Open();
  WorldSnapshot in;
  in.generated_at = clock_.Now();
  in.facts = {Fact("f", clock_.Now())};
  ASSERT_TRUE(store().AppendWorldSnapshot(ctx_, in).has_value());
  const WorldSnapshot s = NormalizeWorldSnapshot(in);

  // Only the JSON changes while the hash column keeps its old value. The replacement matches
  // because the encoding has no spaces.
  Sql("UPDATE world_snapshots SET snapshot_json = replace(snapshot_json, "
      "'\"source_event_count\":0', "
      "'\"source_event_count\":7')");
  auto edited = store().LatestWorldSnapshot(ctx_);
  ASSERT_FALSE(edited.has_value());
  // The copy still carries the old hash, which WorldSnapshotIntegrityHash blanks before hashing.
  // The id stays as stored, since normalising derives one only when it is blank.
  WorldSnapshot changed = s;
  changed.source_event_count = 7;
  EXPECT_EQ(edited.error().Text(),
            base::Sprintf("world snapshot integrity mismatch: stored %q computed %q",
                          s.integrity_hash, WorldSnapshotIntegrityHash(changed)));

  // With a blank hash column the comparison is skipped, so the edited count of 7 comes through.
  Sql("UPDATE world_snapshots SET integrity_hash = ''");
  auto unchecked = store().LatestWorldSnapshot(ctx_);
  ASSERT_TRUE(unchecked.has_value() && unchecked->has_value()) << unchecked.error().Text();
  EXPECT_EQ((*unchecked)->source_event_count, 7);

  // A number where a list belongs fails in decoding, before any hash is compared.
  Sql("UPDATE world_snapshots SET snapshot_json = '{\"facts\": 1}'");
  auto broken = store().LatestWorldSnapshot(ctx_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().Text().starts_with("decode world snapshot: json: "));
}

TEST_F(WorldSnapshots, ReplacesByIdAndKeepsTheNewest256) {
  Open();
  WorldSnapshot first;
  first.id = "fixed";
  first.generated_at = TestTime("2024-05-01T10:00:00Z");
  ASSERT_TRUE(store().AppendWorldSnapshot(ctx_, first).has_value());
  // The second append has the same id and replaces all other columns, so one row remains.
  first.source_event_count = 3;
  first.facts = {Fact("f", clock_.Now())};
  ASSERT_TRUE(store().AppendWorldSnapshot(ctx_, first).has_value());
  EXPECT_EQ(Sql("SELECT id, source_event_count, fact_count FROM world_snapshots"), "fixed|3|1\n");

  // 258 rows: one generated at the zero time, stored as the epoch, goes first; then of two
  // at one instant the smaller id.
  WorldSnapshot zero;
  zero.id = "zero";
  ASSERT_TRUE(store().AppendWorldSnapshot(ctx_, zero).has_value());
  EXPECT_EQ(Sql("SELECT generated_at FROM world_snapshots WHERE id = 'zero'"),
            "1970-01-01T00:00:00Z\n");
  const base::Time t0 = TestTime("2024-05-02T00:00:00Z");
  // With "fixed" and "zero" already there, i = 253 fills the table to 256 rows. Then i = 254
  // pushes out "zero" and i = 255 pushes out s000, which shares its time with s001 but has the
  // smaller id.
  for (int i = 0; i < 256; ++i) {
    WorldSnapshot s;
    char id[16];
    std::snprintf(id, sizeof id, "s%03d", i);
    s.id = id;
    s.generated_at = i < 2 ? TestTime("2024-05-01T09:00:00Z") : t0.Add(seconds(i));
    ASSERT_TRUE(store().AppendWorldSnapshot(ctx_, s).has_value());
  }
  EXPECT_EQ(Sql("SELECT COUNT(*) FROM world_snapshots"), "256\n");
  EXPECT_EQ(Sql("SELECT id FROM world_snapshots WHERE id IN ('zero', 's000', 's001')"), "s001\n");
  auto latest = store().LatestWorldSnapshot(ctx_);
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->id, "s255");

  auto listed = store().ListWorldSnapshots(ctx_, 10);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
}

TEST_F(WorldSnapshots, TimesJSONCannotHoldAreNotStored) {
  OpenMemory();
  WorldSnapshot far;
  // 23:00 at -05:00 is 04:00 UTC on 1 January 10000, so the year is in range as written but not
  // once normalised.
  far.facts = {Fact("f", TestTime("9999-12-31T23:00:00-05:00"))};
  auto stored = store().AppendWorldSnapshot(ctx_, far);
  ASSERT_FALSE(stored.has_value());
  EXPECT_TRUE(stored.error().Text().starts_with("encode world snapshot: "));
  // Normalising still succeeds for such a snapshot and hashes the prefixed dump form; only storing
  // it is refused.
  const WorldSnapshot s = NormalizeWorldSnapshot(far);
  WorldSnapshot blank = s;
  blank.integrity_hash.clear();
  EXPECT_EQ(s.integrity_hash, "sha256:" + Sha256Hex("world-dump/v1 " + json::Encode(blank)));
}

}  // namespace
}  // namespace corvane::store
