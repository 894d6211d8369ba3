// The observability report, the firewall analysis and the DNS query log against the built
// daemon in dry-run mode, over loopback, with the host's own readers.
#include <gtest/gtest.h>

#include <string>

#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/daemon_http_test.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

TEST(ReportRoutes, ReportAnalysisAndQueriesAnswer) {
  testing::TempDir dir;
  Router r(dir, dir.File("data/router.db"));

  Answer report = r.Get("/v1/observability");
  EXPECT_EQ(report.status, 200) << report.body;
  EXPECT_TRUE(report.body.starts_with(R"({"generated_at":")")) << report.body;
  // The stored default configuration, in dry-run mode, with every section present.
  for (const char* part :
       {R"("router_status":"ok","executor_mode":"dry-run","config":{"present":true,)",
        R"("state":"initialized")", R"("wan":[{"network_id":"wan")", R"("dhcp":{)", R"("dns":{)",
        R"("security":{"ip_reputation":{)", R"("intrusion":{"enabled":false)",
        R"("wan_privacy":{"status":"ok","score":100)", R"("conntrack":{)", R"("vpn":{)",
        R"("applies":{)"}) {
    EXPECT_TRUE(Has(report.body, part)) << part << "\n" << report.body;
  }
  // No counter reader in dry-run mode: both lists are written empty.
  EXPECT_TRUE(Has(report.body, R"("firewall":[],"nat":[])")) << report.body;

  Answer analysis = r.Get("/v1/firewall/analysis");
  EXPECT_EQ(analysis.status, 200) << analysis.body;
  EXPECT_TRUE(analysis.body.starts_with(R"({"generated_from":"router_config","rule_count":)"))
      << analysis.body;

  // dnsmasq has written no query log here: an empty list, with or without a limit.
  for (const char* path :
       {"/v1/dns/queries", "/v1/dns/queries?limit=5", "/v1/dns/queries?limit=x"}) {
    Answer queries = r.Get(path);
    EXPECT_EQ(queries.status, 200) << path << ": " << queries.body;
    EXPECT_EQ(queries.body, "{\"queries\":[]}\n") << path;
  }
}

}  // namespace
}  // namespace corvane::corvane
