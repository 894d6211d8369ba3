// The admission of the requests that read the configuration's views: the first of a route
// is estimated at what building the views costs, the next ones at what their answer costs;
// one admitted so on views that went before its handler ran holds what building them again
// takes, or is turned away with the figures.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/log.h"
#include "config/default.h"
#include "host/memory/budget.h"
#include "router/api/route_fixture_test.h"
#include "router/api/server.h"
#include "router/service/core/config_reads.h"
#include "router/service/memory/large_work.h"
#include "router/service/memory/memory.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/background_context.h"
#include "testing/temp_dir.h"

namespace corvane::api {
namespace {

using corvane::testing::kCtx;

// The API over a dry-run service on the default configuration, authentication off, with a
// budget of 64 MiB.
struct ViewStack {
  ViewStack() {
    auto opened = store::OpenSQLite(kCtx, dir.File("router.db"));
    EXPECT_TRUE(opened) << opened.error().Text();
    store = std::move(*opened);
    EXPECT_TRUE(store->InitializeConfig(kCtx, config::Default(), {"test", "config.init", ""}));
    service::ServiceRuntime runtime;
    runtime.memory_budget = &budget;
    svc = service::NewWithRuntime(*store, std::move(runtime));
    server = std::make_unique<Server>(svc.get(), logger, "", "", "");
  }

  [[nodiscard]] static Request Get(std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    req.target = req.path = req.raw_path = "/v1/alerts";
    req.host = "127.0.0.1";
    req.remote_addr = "127.0.0.1:40000";
    req.headers.Set("Host", "127.0.0.1");
    return req;
  }
  [[nodiscard]] uint64_t Document() const {
    return svc->memory().StoredDocumentBytes(kCtx).value_or(0);
  }

  testing::TempDir dir;
  DropSink sink;
  base::SystemClock clock;
  base::Logger logger{sink, clock};
  memory::Budget budget{memory::BudgetSettings{
      .limit = uint64_t{64} << 20, .floor = 0, .resident = {}, .make_room = {}}};
  std::unique_ptr<store::SQLiteStore> store;
  std::unique_ptr<service::Service> svc;
  std::unique_ptr<Server> server;
};

TEST(ViewAdmission, TheNextRequestOfARouteIsAdmittedAtWhatItsAnswerCosts) {
  ViewStack s;
  const uint64_t whole =
      service::LargeWorkBytes(service::LargeWork::kDocumentView, 0, s.Document());
  const uint64_t built =
      service::LargeWorkBuiltBytes(service::LargeWork::kDocumentView, s.Document());
  ASSERT_LT(built, whole);
  Request first = ViewStack::Get();
  Response res;
  EXPECT_EQ(s.server->Admit(first, res).memory, whole);
  EXPECT_FALSE(first.counted_built_views);
  s.server->ServeHTTP(first, res);
  ASSERT_EQ(res.status, 200);

  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Request again = ViewStack::Get(method);
    Response answered;
    EXPECT_EQ(s.server->Admit(again, answered).memory, built);
    EXPECT_TRUE(again.counted_built_views);
    s.server->ServeHTTP(again, answered);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(s.budget.Held(), 0U);
  }
}

TEST(ViewAdmission, ViewsDroppedSinceTheAdmissionAreHeldForOrTurnedAway) {
  ViewStack s;
  {
    Request first = ViewStack::Get();
    Response res;
    s.server->ServeHTTP(first, res);
    ASSERT_EQ(res.status, 200);
  }
  Request admitted = ViewStack::Get();
  Response busy;
  (void)s.server->Admit(admitted, busy);
  ASSERT_TRUE(admitted.counted_built_views);
  s.svc->reads().DropConfigViews();  // room made while it waited
  auto full = s.budget.Queue(s.budget.Capacity(), nullptr);
  ASSERT_TRUE(full->Granted());
  s.server->ServeHTTP(admitted, busy);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers.Get("Retry-After"), "10");
  EXPECT_NE(BodyText(busy).find("not enough free memory for this request: it needs 1 MiB"),
            std::string::npos)
      << BodyText(busy);

  full.reset();
  {
    Request rebuilding = ViewStack::Get();
    Response res;
    (void)s.server->Admit(rebuilding, res);
    EXPECT_FALSE(rebuilding.counted_built_views) << "the views were dropped";
    s.server->ServeHTTP(rebuilding, res);
    ASSERT_EQ(res.status, 200);
  }
  Request later = ViewStack::Get();
  Response res;
  (void)s.server->Admit(later, res);
  ASSERT_TRUE(later.counted_built_views);
  s.svc->reads().DropConfigViews();
  s.server->ServeHTTP(later, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(s.budget.Held(), 0U);
  // It built the views again, and they know it.
  Request next = ViewStack::Get();
  (void)s.server->Admit(next, res);
  EXPECT_TRUE(next.counted_built_views);
}

}  // namespace
}  // namespace corvane::api
