// The event stream route against the built daemon in dry-run mode over loopback: the limit
// of the request with the service's default and maximum, and the ledger the listing feeds.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/daemon_http_test.h"
#include "router/store/sqlite_store.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

size_t CountEvents(const std::string& body) {
  size_t count = 0;
  for (size_t at = body.find("{\"id\":"); at != std::string::npos;
       at = body.find("{\"id\":", at + 1)) {
    ++count;
  }
  return count;
}

TEST(EventRoutes, ListingWithLimitsFeedsTheLedger) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  const base::Context ctx = base::Context::Background();
  {
    std::filesystem::create_directories(std::filesystem::path(db).parent_path());
    std::filesystem::permissions(std::filesystem::path(db).parent_path(),
                                 std::filesystem::perms::owner_all);
    auto store = store::OpenSQLite(ctx, db);
    ASSERT_TRUE(store) << store.error().Text();
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(
          (*store)->AppendAudit(ctx, "tester", "diagnostics.run", "run " + std::to_string(i)));
    }
  }
  {
    Router r(dir, db);
    struct Case {
      std::string query;
      size_t at_least, at_most;
    } cases[] = {
        {"", 100, 100},     {"?limit=0", 100, 100},     {"?limit=abc", 100, 100},
        {"?limit=1", 1, 1}, {"?limit=5000", 151, 1000},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.query);
      Answer got = r.Get("/v1/observability/events" + c.query);
      ASSERT_EQ(got.status, 200) << got.body;
      EXPECT_TRUE(got.body.starts_with(R"({"events":[{"id":)")) << got.body.substr(0, 200);
      const size_t n = CountEvents(got.body);
      EXPECT_GE(n, c.at_least);
      EXPECT_LE(n, c.at_most);
    }
  }
  auto store = store::OpenSQLite(ctx, db);
  ASSERT_TRUE(store);
  auto verified = (*store)->VerifyEvidenceLedger(ctx);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_TRUE(verified->valid);
  EXPECT_GT(verified->event_count, 150);  // the audit copies and what the harvests added
}

}  // namespace
}  // namespace corvane::corvane
