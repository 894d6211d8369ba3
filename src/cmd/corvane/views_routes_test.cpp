// The observability views and probes against the built daemon in dry-run mode, over
// loopback: alerts, notifications, envelopes, world facts and the live export with their
// limit and consent refusals, the diagnostics download, and the diagnostic and integrity
// runs with the integrity history.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/daemon_http_test.h"
#include "testing/temp_dir.h"
#include "world/hash.h"

namespace corvane::corvane {
namespace {

// Each test builds one of these, and with it a daemon and database of its own. `dir` must stay
// declared before `r`: members are initialised in order and destroyed in reverse, so the directory
// exists when the database path is formed and outlives the router using it.
struct ViewsRouter {
  testing::TempDir dir;
  Router r{dir, dir.File("data/router.db")};

  Answer Delete(const std::string& path) const { return HttpCall("DELETE", r.base + path); }
  // The newest audit entry's action, "" with none.
  std::string LatestAuditAction() const {
    // With `limit=1` the answer holds at most one entry, so the action found is that entry's and
    // not an older one's.
    return StringField(r.Get("/v1/router/audit?limit=1").body, "action");
  }
};

TEST(ViewsRoutes, EveryViewAnswersItsRecord) {
  ViewsRouter v;
  struct Case {
    std::string path;
    long status;
    std::string prefix;
  } cases[] = {
      {"/v1/alerts", 200, R"({"alerts":[)"},
      {"/v1/alerts?limit=-1", 200, R"({"alerts":[)"},
      {"/v1/notifications", 200, R"({"notifications":[)"},
      {"/v1/security/envelopes?limit=1001", 200, R"({"envelopes":[)"},
      {"/v1/world/facts", 200, R"({"generated_at":")"},
      {"/v1/world/facts?limit=1000", 200, R"({"generated_at":")"},
      {"/v1/world/facts?limit=0", 400, R"({"error":"world facts limit must be a positive integer"})"},
      {"/v1/world/facts?limit=-1", 400, R"({"error":"world facts limit must be a positive integer"})"},
      {"/v1/world/facts?limit=ten", 400, R"({"error":"world facts limit must be a positive integer"})"},
      {"/v1/world/facts?limit=1001", 400, R"({"error":"world facts limit must be \u003c= 1000"})"},
      {"/v1/world/live-export?limit=1001", 400, R"({"error":"world facts limit must be \u003c= 1000"})"},
      {"/v1/world/live-export?training_consent=TRUE", 400,
       R"({"error":"training_consent cannot be enabled from the live export API"})"},
      {"/v1/world/live-export?training_consent=%20true%20", 400,
       R"({"error":"training_consent cannot be enabled from the live export API"})"},
      {"/v1/network-integrity/results", 200, R"({"results":[]})"},
  };
  // Only the start of a body is compared, since what follows, such as the time after
  // `generated_at`, changes from run to run. The cases only read, so they can share one daemon.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer got = v.r.Get(c.path);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_TRUE(got.body.starts_with(c.prefix)) << got.body;
  }
  // Without a limit in the query the facts report the default of 250.
  Answer facts = v.r.Get("/v1/world/facts");
  EXPECT_TRUE(Has(facts.body, R"("limit":250,)")) << facts.body;
  EXPECT_TRUE(Has(facts.body, R"("snapshot_persisted":true,"snapshot_stale":false,)")) << facts.body;
}

// The served bytes, with the hash written "", hash to the bundle's hash.
TEST(ViewsRoutes, LiveExportHashIsOverTheServedBytes) {
  ViewsRouter v;
  // `yes` does not enable consent but is not refused either: the export answers 200 with `false`,
  // where the table above has `TRUE` and a padded `true` answered with 400. The stage arrives as "
  // lab " and comes back trimmed.
  Answer got = v.r.Get("/v1/world/live-export?training_consent=yes&stage=%20lab%20&limit=5");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(Has(got.body, R"("stage":"lab",)")) << got.body;
  EXPECT_TRUE(Has(got.body, R"("training_consent":false,)")) << got.body;
  EXPECT_TRUE(Has(got.body, R"("report_available":"true")")) << got.body;
  std::string served = got.body;
  ASSERT_TRUE(served.ends_with("\n"));
  // The newline that ends the answer is not part of the hashed text, so it goes before hashing.
  served.pop_back();
  const std::string hash = StringField(served, "bundle_hash");
  // 71 is the 7 characters of "sha256:" and 64 hexadecimal digits.
  ASSERT_EQ(hash.size(), 71u) << served;
  // Only the value is blanked and the member stays in its place, because the hash covers the exact
  // bytes, member order included. Were the member spelled otherwise, `find` would give npos and
  // `replace` would throw, failing the test.
  const std::string member = R"("bundle_hash":")" + hash + "\"";
  served.replace(served.find(member), member.size(), R"("bundle_hash":"")");
  EXPECT_EQ("sha256:" + world::HexSHA256(served), hash);
}

TEST(ViewsRoutes, DiagnosticsBundleIsADownload) {
  ViewsRouter v;
  Answer got = v.r.Get("/v1/observability/diagnostics");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(Has(got.headers, "Content-Disposition: attachment; "
                               "filename=\"vantel-router-diagnostics.json\"")) << got.headers;
  EXPECT_TRUE(got.body.starts_with(R"({"generated_at":")")) << got.body;
  EXPECT_TRUE(Has(got.body, R"("config_persisted":true,)")) << got.body;
}

// The table checks bodies by their start, so the rows ending in "invalid json: " leave the
// decoder's own wording open. Its last two rows send bad bodies to the probe routes, which must
// refuse them in the same words.
TEST(ViewsRoutes, NotificationActions) {
  ViewsRouter v;
  const std::string before = v.LatestAuditAction();
  struct Case {
    std::string path, body;
    long status;
    std::string want;
  } cases[] = {
      {"/v1/notifications/read", R"({"all":true})", 200, R"({"ok":true})"},
      {"/v1/notifications/read", R"({"fingerprints":["a|b|c"]})", 200, R"({"ok":true})"},
      {"/v1/notifications/clear", R"({"fingerprints":[" ",""]})", 200, R"({"ok":true})"},
      // A body that does not decode is refused and changes nothing.
      {"/v1/notifications/read", "", 400, R"({"error":"request body is required"})"},
      {"/v1/notifications/read", R"({"fingerprints":"a"})", 400, R"({"error":"invalid json: )"},
      {"/v1/notifications/clear", R"({"bogus":1})", 400, R"({"error":"invalid json: )"},
      {"/v1/diagnostics/run", "[", 400, R"({"error":"invalid json: )"},
      {"/v1/network-integrity/run", "", 400, R"({"error":"request body is required"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    Answer got = v.r.Post(c.path, c.body);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_TRUE(got.body.starts_with(c.want)) << got.body;
  }
  // Neither a read mark nor a clear that names nothing is audited.
  EXPECT_EQ(v.LatestAuditAction(), before);
}

// The order matters, as each step is judged by the newest audit entry: the refusals come first and
// must leave it as it was, then the ping and the clear must each replace it.
TEST(ViewsRoutes, ProbesAndTheIntegrityHistory) {
  ViewsRouter v;
  const std::string before = v.LatestAuditAction();
  Answer refused = v.r.Post("/v1/diagnostics/run", R"({"tool":"nmap","target":"127.0.0.1"})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body, "{\"error\":\"unsupported diagnostic tool \\\"nmap\\\"\"}\n");
  Answer bad_url =
      v.r.Post("/v1/network-integrity/run", R"({"target":"ftp://user:pw@127.0.0.1/"})");
  EXPECT_EQ(bad_url.status, 400) << bad_url.body;
  EXPECT_EQ(v.LatestAuditAction(), before);  // refusals leave no audit entry

  // One packet to loopback keeps the probe short and independent of any outside network.
  Answer ping = v.r.Post("/v1/diagnostics/run", R"({"tool":"ping","target":"127.0.0.1","count":1})");
  ASSERT_EQ(ping.status, 200) << ping.body;
  EXPECT_TRUE(ping.body.starts_with(R"({"result":{"id":"diagnostic-ping-)")) << ping.body;
  EXPECT_TRUE(Has(ping.body, R"("status":"ok")")) << ping.body;
  // The audited action carries the tool's name, here `ping`.
  EXPECT_EQ(v.LatestAuditAction(), "diagnostics.ping.run");

  // No integrity run has succeeded in this test, so clearing is answered with ok and audited even
  // when there is nothing to remove.
  Answer cleared = v.Delete("/v1/network-integrity/results");
  EXPECT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(cleared.body, "{\"ok\":true}\n");
  EXPECT_EQ(v.LatestAuditAction(), "integrity.results.clear");
}

}  // namespace
}  // namespace corvane::corvane
