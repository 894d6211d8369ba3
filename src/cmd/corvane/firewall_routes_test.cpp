// The firewall alias refresh route against the built daemon in dry-run mode, over loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/daemon_http_test.h"
#include "config/codec.h"
#include "config/default.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

constexpr const char* kRefresh = "/v1/firewall/aliases/refresh";

// One daemon goes through four states in order: no aliases, an applied alias whose table has a bad
// line, the same alias with the table mended, and then what the last refresh left behind. Each
// step builds on the database left by the one before, so they cannot be reordered.
TEST(FirewallRoutes, RefreshAnswersTheStoredAliasesRedactedAndResolvedAgain) {
  testing::TempDir dir;
  Router r(dir, dir.File("data/router.db"));

  // The default configuration is only initialized: nothing is resolved or applied.
  Answer initial = r.Post(kRefresh, "");
  EXPECT_EQ(initial.status, 200) << initial.body;
  EXPECT_TRUE(initial.body.starts_with(R"({"config":{)")) << initial.body;
  EXPECT_TRUE(Has(initial.body, R"("aliases":[])")) << initial.body;
  EXPECT_FALSE(Has(initial.body, R"("plan":)")) << initial.body;

  // A table that only root may read, with a line that must not be shown anywhere.
  const std::string table = dir.File("blocklist.txt");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before its mode is changed and before the daemon reads it.
  std::ofstream(table) << "198.51.100.0/24\nsecret-token-line\n";
  ASSERT_EQ(::chmod(table.c_str(), 0600), 0);
  config::Config cfg = config::Default();
  cfg.system.hostname = "edge";
  config::AddressAlias alias;
  alias.id = "blocklist";
  alias.values = {"192.0.2.200"};
  alias.url_tables = {{.url = "", .path = table}};
  cfg.firewall.aliases.addresses = {alias};
  config::DynamicDNSProvider provider;
  provider.id = "home";
  provider.provider = "duckdns";
  provider.hostname = "home.duckdns.org";
  provider.token = "dyn-secret-123";
  cfg.dns.dynamic.providers = {provider};
  const std::string doc = config::EncodeCompact(cfg);
  // The token is obtained for exactly this text, and the apply below sends the same `doc` with it,
  // so both must come from one encoding.
  const std::string token = r.Plan(doc);
  ASSERT_FALSE(token.empty());
  Answer applied = r.Post("/v1/router/config/apply",
                          R"({"config":)" + doc + R"(,"reason":"aliases","review_token":")" +
                              token + "\"}");
  ASSERT_EQ(applied.status, 200) << applied.body;

  // The message places the fault by position, first table and second line, and leaves out the text
  // found there; the absence of that text is checked separately below.
  const std::string unquoted =
      "url table 1: line 2: value is not a usable unicast IP address or CIDR prefix";
  Answer degraded = r.Post(kRefresh, "");
  EXPECT_EQ(degraded.status, 200) << degraded.body;
  EXPECT_TRUE(Has(degraded.body, R"("resolve_status":"unresolved")")) << degraded.body;
  EXPECT_TRUE(Has(degraded.body, unquoted)) << degraded.body;
  EXPECT_FALSE(Has(degraded.body, "secret-token-line")) << degraded.body;
  EXPECT_FALSE(Has(degraded.body, "dyn-secret-123")) << degraded.body;
  EXPECT_TRUE(Has(degraded.body, R"("token":"[redacted]")")) << degraded.body;
  EXPECT_TRUE(Has(degraded.body, R"("execution":{"mode":"dry-run")")) << degraded.body;

  // Opening for output truncates the file, so the bad second line is gone while the stored
  // configuration stays as applied. Only the refresh can account for the new result.
  std::ofstream(table) << "198.51.100.0/24\n";
  Answer resolved = r.Post(kRefresh, "");
  EXPECT_EQ(resolved.status, 200) << resolved.body;
  EXPECT_TRUE(Has(resolved.body, R"("aliases":[{"id":"blocklist")")) << resolved.body;
  EXPECT_TRUE(Has(resolved.body, R"("resolved_values":["198.51.100.0/24"])")) << resolved.body;
  EXPECT_TRUE(Has(resolved.body, R"("resolve_status":"resolved")")) << resolved.body;

  // Committed as runtime state: audited, no snapshot beyond the apply's.
  Answer audit = r.Get("/v1/router/audit?limit=10");
  EXPECT_TRUE(Has(audit.body, R"("action":"firewall.aliases.refresh")")) << audit.body;
  Answer snapshots = r.Get("/v1/router/snapshots");
  // The first and the last occurrence coincide, so the listing does not hold the text twice, as it
  // would if a refresh had added a "pre-apply" snapshot of its own.
  EXPECT_EQ(snapshots.body.find("pre-apply"), snapshots.body.rfind("pre-apply")) << snapshots.body;
  Answer stored = r.Get("/v1/router/config");
  EXPECT_TRUE(Has(stored.body, R"("resolved_values":["198.51.100.0/24"])")) << stored.body;
}

}  // namespace
}  // namespace corvane::corvane
