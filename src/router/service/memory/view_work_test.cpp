// The estimates of the requests that read the views of the record in force: a route costs
// what building the views costs until the kept views have answered it, then what its answer
// costs; once the views are dropped or the record is replaced it costs the whole again, and
// a request admitted on views that went since holds the difference or is refused.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/memory/budget.h"
#include "router/service/core/config_reads.h"
#include "router/service/core/config_views.h"
#include "router/service/core/service_fixture_test.h"
#include "router/service/memory/large_work.h"
#include "router/service/memory/memory.h"

namespace corvane::service {
namespace {

constexpr std::string_view kAlerts = "GET /v1/alerts";

class ViewWork : public ServiceTest {
 protected:
  // A stored configuration, read once so that its record and views are kept.
  void StoreAndRead(std::string_view hostname) {
    config::Config cfg = config::Default();
    cfg.system.hostname = std::string(hostname);
    ASSERT_TRUE(store_->ReplaceConfig(ctx_, cfg, "", {"test", "config.apply", "stored"}));
    ASSERT_TRUE(service_->reads().ConfigViewsInForce(ctx_));
  }
  [[nodiscard]] uint64_t Document() {
    auto bytes = service_->memory().StoredDocumentBytes(ctx_);
    EXPECT_TRUE(bytes) << bytes.error().Text();
    return bytes.value_or(0);
  }
  [[nodiscard]] ViewWorkEstimate Estimate(LargeWork work, std::string_view route) {
    auto got = service_->memory().EstimateViewWork(ctx_, work, 0, route);
    EXPECT_TRUE(got) << got.error().Text();
    return got.value_or(ViewWorkEstimate{});
  }
  // A request of `route` answered 200, as the API serves one.
  void Serve(std::string_view route, LargeWork work = LargeWork::kDocumentView) {
    auto run = service_->memory().BeginViewWork(ctx_, work, route, false);
    ASSERT_TRUE(run);
    ASSERT_NE(run->views, nullptr);
    service_->memory().NoteViewWorkServed(ctx_, *run, route);
  }
};

TEST_F(ViewWork, ARouteTheKeptViewsServedCostsWhatItsAnswerCosts) {
  Build(apply::kModeDryRun);
  StoreAndRead("first");
  const uint64_t doc = Document();
  const uint64_t whole = LargeWorkBytes(LargeWork::kDocumentView, 0, doc);
  const uint64_t built = LargeWorkBuiltBytes(LargeWork::kDocumentView, doc);
  ASSERT_LT(built, whole);
  EXPECT_FALSE(Estimate(LargeWork::kDocumentView, kAlerts).built);
  EXPECT_EQ(Estimate(LargeWork::kDocumentView, kAlerts).bytes, whole);

  Serve(kAlerts);
  const ViewWorkEstimate again = Estimate(LargeWork::kDocumentView, kAlerts);
  EXPECT_TRUE(again.built);
  EXPECT_EQ(again.bytes, built);
  EXPECT_FALSE(Estimate(LargeWork::kDocumentView, "GET /v1/notifications").built)
      << "another route builds other views";
  // Work that builds what nothing keeps costs the whole, served or not.
  Serve("GET /v1/router/snapshots", LargeWork::kSnapshotList);
  EXPECT_FALSE(Estimate(LargeWork::kSnapshotList, "GET /v1/router/snapshots").built);

  // Room made: the views go, and the next request builds them again.
  service_->reads().DropConfigViews();
  EXPECT_FALSE(Estimate(LargeWork::kDocumentView, kAlerts).built);
  Serve(kAlerts);
  EXPECT_TRUE(Estimate(LargeWork::kDocumentView, kAlerts).built);
  // A new record: nothing of it is kept until it is read, which the first request does.
  StoreAndRead("second");
  EXPECT_FALSE(Estimate(LargeWork::kDocumentView, kAlerts).built);
  config::Config third = config::Default();
  third.system.hostname = "third";
  ASSERT_TRUE(store_->ReplaceConfig(ctx_, third, "", {"test", "config.apply", "stored"}));
  ASSERT_EQ(service_->memory().KeptConfigViews(ctx_), nullptr);
  Serve(kAlerts);
  EXPECT_TRUE(Estimate(LargeWork::kDocumentView, kAlerts).built);

  // Views dropped while a request read them: what is kept now was not built by it.
  service_->reads().DropConfigViews();
  auto run = service_->memory().BeginViewWork(ctx_, LargeWork::kDocumentView, kAlerts, false);
  ASSERT_TRUE(run);
  service_->reads().DropConfigViews();
  service_->memory().NoteViewWorkServed(ctx_, *run, kAlerts);
  EXPECT_FALSE(Estimate(LargeWork::kDocumentView, kAlerts).built);
}

TEST_F(ViewWork, ViewsGoneSinceTheAdmissionAreHeldForAtOnceOrRefused) {
  memory::Budget budget(memory::BudgetSettings{
      .limit = uint64_t{64} << 20, .floor = 0, .resident = {}, .make_room = {}});
  ServiceRuntime runtime;
  runtime.memory_budget = &budget;
  Build(apply::kModeDryRun, {}, runtime);
  StoreAndRead("first");
  const uint64_t doc = Document();
  const uint64_t rest = LargeWorkBytes(LargeWork::kDocumentView, 0, doc) -
                        LargeWorkBuiltBytes(LargeWork::kDocumentView, doc);
  Serve(kAlerts);

  // Still built, or counted whole: nothing more is held, and the kept views are handed on.
  for (bool counted_built : {true, false}) {
    auto run =
        service_->memory().BeginViewWork(ctx_, LargeWork::kDocumentView, kAlerts, counted_built);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->rebuild, nullptr);
    EXPECT_EQ(run->views, service_->memory().KeptConfigViews(ctx_));
  }
  service_->reads().DropConfigViews();
  {
    auto run = service_->memory().BeginViewWork(ctx_, LargeWork::kDocumentView, kAlerts, true);
    ASSERT_TRUE(run);
    ASSERT_NE(run->rebuild, nullptr);
    EXPECT_EQ(budget.Held(), rest);
  }
  EXPECT_EQ(budget.Held(), 0U);
  // Other work fills the budget: the difference does not fit now, and it is not waited for.
  auto full = budget.Queue(budget.Capacity(), nullptr);
  ASSERT_TRUE(full->Granted());
  auto refused = service_->memory().BeginViewWork(ctx_, LargeWork::kDocumentView, kAlerts, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().need, rest);
  EXPECT_EQ(budget.Held(), budget.Capacity());
}

}  // namespace
}  // namespace corvane::service
