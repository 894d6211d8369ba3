// World facts: the training-safe cut and its counts, the stored snapshot, and what is
// served when observing or storing fails; the live export over the same snapshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "observability/logs/event.h"
#include "router/liveexport/bundle.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/observability/observability.h"
#include "router/service/observability/views_records.h"
#include "router/store/records.h"
#include "router/store/world_snapshot.h"
#include "world/event_fact.h"
#include "world/hash.h"

namespace corvane::service {
namespace {

// Kind and summary are the same for each fact, so the tests tell facts apart by id, time and
// redaction.
world::Fact MakeFact(std::string id, int64_t at, std::string redaction) {
  world::Fact f;
  f.id = std::move(id);
  f.at = base::Time::FromUnix(at);
  f.kind = "world.system.observed";
  f.summary = "observed";
  f.redaction = std::move(redaction);
  return f;
}

TEST(WorldFactsResultFromSnapshot, ServesTrainingSafeFactsAndCountsTheRest) {
  store::WorldSnapshot s;
  s.generated_at = base::Time::FromUnix(1'769'860'800);
  // Facts 3, 6 and 9 are sensitive, which leaves seven safe ones, more than the cut of 5. They are
  // added oldest first, so the expected order also shows that normalising reorders them.
  for (int i = 0; i < 10; ++i) {
    s.facts.push_back(MakeFact("f" + std::to_string(i), 1'769'860'000 + i,
                               i % 3 == 0 && i > 0 ? "sensitive" : "training_safe"));
  }
  const WorldFactsResult r = WorldFactsResultFromSnapshot(5, true, false, "", s);
  EXPECT_EQ(r.limit, 5);
  EXPECT_EQ(r.fact_count, 5);
  EXPECT_EQ(r.total_fact_count, 10);
  EXPECT_EQ(r.omitted_not_training_safe, 3);
  // Newest first: f9 is sensitive, so f8, f7, f5, f4, f2.
  std::vector<std::string> ids;
  for (const world::Fact& f : r.facts) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"f8", "f7", "f5", "f4", "f2"}));
  // Normalising the same input a second time has to give the same id and hash, otherwise these
  // comparisons could not hold.
  const store::WorldSnapshot normal = store::NormalizeWorldSnapshot(s);
  EXPECT_EQ(r.snapshot_id, normal.id);
  EXPECT_EQ(r.snapshot_integrity_hash, normal.integrity_hash);

  const WorldFactsResult none = WorldFactsResultFromSnapshot(0, false, false, "", {});
  // An empty result must encode as an empty array, not as null.
  EXPECT_EQ(json::Encode(none.facts), "[]");
  EXPECT_EQ(none.limit, 0);  // answered as given; the cut used 250
}

class WorldViews : public ServiceTest {
 protected:
  WorldViews() { Build(apply::kModeDryRun); }

  // A stored configuration the store cannot decode: every observation fails on it.
  void BreakTheConfiguration() {
    // The lone brace is incomplete JSON. Writing the row with SQL puts text in the table that the
    // service would have to decode on its next read.
    Sql("INSERT INTO router_config (id, config_json, updated_at) "
        "VALUES (1, '{', '2026-01-31T11:00:00Z')");
  }
};

TEST_F(WorldViews, EachRequestStoresItsSnapshot) {
  auto first = service_->observability().WorldFacts(ctx_, 0);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->limit, 250);
  EXPECT_TRUE(first->snapshot_persisted);
  EXPECT_FALSE(first->snapshot_stale);
  EXPECT_TRUE(first->snapshot_warning.empty());
  // Reads the row back through the store, so the id and hash in the answer are shown to be those
  // of the stored snapshot.
  auto latest = store_->LatestWorldSnapshot(ctx_);
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->id, first->snapshot_id);
  EXPECT_EQ((*latest)->integrity_hash, first->snapshot_integrity_hash);
  // An empty warning is left out of the JSON altogether, key included.
  EXPECT_EQ(json::Encode(*first).find("snapshot_warning"), std::string::npos);

  // Above the range the limit is clamped to 1000 and reported that way.
  EXPECT_EQ(service_->observability().WorldFacts(ctx_, 5000)->limit, 1000);
}

TEST_F(WorldViews, FailedObservationServesTheStoredSnapshotStale) {
  auto live = service_->observability().WorldFacts(ctx_, 10);
  ASSERT_TRUE(live) << live.error().Text();
  // Moves the clock so that a new observation would carry a later time. The equal `generated_at`
  // below can then only come from the stored snapshot.
  clock_.Advance(std::chrono::minutes(5));
  BreakTheConfiguration();

  auto stale = service_->observability().WorldFacts(ctx_, 10);
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_TRUE(stale->snapshot_persisted);
  EXPECT_TRUE(stale->snapshot_stale);
  EXPECT_EQ(stale->snapshot_warning, "served persisted world snapshot after live observation failed");
  EXPECT_EQ(stale->snapshot_id, live->snapshot_id);
  EXPECT_EQ(stale->generated_at, live->generated_at);
}

TEST_F(WorldViews, WithoutAStoredSnapshotTheObservationErrorIsReturned) {
  BreakTheConfiguration();
  auto got = service_->observability().WorldFacts(ctx_, 10);
  ASSERT_FALSE(got);
  // The text must name the configuration, which shows that the live failure is returned and not a
  // complaint about an absent snapshot.
  EXPECT_NE(got.error().Text().find("config"), std::string::npos) << got.error().Text();
}

// A stored snapshot that fails its integrity check is never served in place of a live one.
TEST_F(WorldViews, TamperedStoredSnapshotIsAnError) {
  ASSERT_TRUE(service_->observability().WorldFacts(ctx_, 10));
  // Changes a version string inside the stored document. It is still well-formed JSON, so reading
  // it gets as far as the integrity check and fails there.
  Sql("UPDATE world_snapshots SET snapshot_json = replace(snapshot_json, "
      "'router-world/v0.1', 'router-world/v9')");
  BreakTheConfiguration();
  auto got = service_->observability().WorldFacts(ctx_, 10);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text().find("integrity mismatch"), std::string::npos)
      << "the live observation's error is answered";
  // Reading the store directly confirms that the integrity check is what rejects the row; the
  // service call above hides that behind the live error.
  auto latest = store_->LatestWorldSnapshot(ctx_);
  ASSERT_FALSE(latest);
  EXPECT_NE(latest.error().Text().find("world snapshot integrity mismatch"), std::string::npos)
      << latest.error().Text();
}

TEST_F(WorldViews, FailedStoringStillAnswersFromTheLiveSnapshot) {
  // Without the table the append fails while observing still works, so the answer is live and only
  // its persisted flag and warning change.
  Sql("DROP TABLE world_snapshots");
  auto got = service_->observability().WorldFacts(ctx_, 10);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_FALSE(got->snapshot_persisted);
  EXPECT_FALSE(got->snapshot_stale);
  EXPECT_EQ(got->snapshot_warning, "world snapshot persistence failed");

  // The export carries the same outcome in its labels, where flags are the strings "true" and
  // "false".
  auto bundle = service_->observability().LiveExport(ctx_, 10, "lab", false);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_EQ(bundle->labels.at("snapshot_persisted"), "false");
  EXPECT_EQ(bundle->labels.at("snapshot_warning"), "world snapshot persistence failed");
}

TEST_F(WorldViews, LiveExportLabelsAndWindow) {
  auto bundle = service_->observability().LiveExport(ctx_, 0, "", false);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_EQ(bundle->labels.at("snapshot_persisted"), "true");
  EXPECT_EQ(bundle->labels.at("snapshot_stale"), "false");
  EXPECT_EQ(bundle->labels.at("snapshot_warning"), "");
  EXPECT_EQ(bundle->labels.at("report_available"), "true");
  // Pins the whole label set: the four read above and three more. Adding or removing a label has
  // to change this number.
  EXPECT_EQ(bundle->labels.size(), 7u);
  // The call passed an empty stage, so this is the default that replaces it.
  EXPECT_EQ(bundle->stage, "proxmox");
  EXPECT_EQ(bundle->router_id, "router-redacted");
  EXPECT_FALSE(bundle->training_consent);
  // Both times come from the fixture's clock, which is why exact equality can be asked for.
  EXPECT_EQ(bundle->window_end, clock_.Now());
  EXPECT_EQ(bundle->created_at, clock_.Now());
  // Recomputing the hash over the finished bundle, with its own hash field already filled in, must
  // give the stored value.
  EXPECT_EQ(liveexport::BundleHash(*bundle), bundle->integrity.bundle_hash);
}

// Observing fails on the broken configuration, and so does the report: the stored snapshot
// and the stand-in report are used.
TEST_F(WorldViews, LiveExportOverTheStaleSnapshotAndTheSubstituteReport) {
  // This request leaves behind the snapshot that the export falls back on once the configuration
  // is broken.
  ASSERT_TRUE(service_->observability().WorldFacts(ctx_, 10));
  BreakTheConfiguration();
  auto bundle = service_->observability().LiveExport(ctx_, 10, "lab", true);
  ASSERT_TRUE(bundle) << bundle.error().Text();
  EXPECT_EQ(bundle->labels.at("snapshot_persisted"), "true");
  EXPECT_EQ(bundle->labels.at("snapshot_stale"), "true");
  EXPECT_EQ(bundle->labels.at("snapshot_warning"),
            "served persisted world snapshot after live observation failed");
  EXPECT_EQ(bundle->labels.at("report_available"), "false");
  EXPECT_TRUE(bundle->training_consent);  // the service passes what it is given
  // The stand-in report: one warning, so trust 0.93 and repair need 0.1.
  EXPECT_EQ(bundle->metrics.telemetry_trust_score, 0.93);
  // Both scores are compared exactly, without a tolerance, so a change in how they are computed
  // can fail here through rounding alone.
  EXPECT_EQ(bundle->metrics.telemetry_repair_need_score, 0.1);
}

// A substitute exists for the report but not for the snapshot: with nothing stored, the failed
// observation fails the export too.
TEST_F(WorldViews, LiveExportWithoutAnySnapshotFails) {
  BreakTheConfiguration();
  EXPECT_FALSE(service_->observability().LiveExport(ctx_, 10, "lab", false));
}

}  // namespace
}  // namespace corvane::service
