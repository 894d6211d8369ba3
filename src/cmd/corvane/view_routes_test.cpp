// The read views against the built daemon in dry-run mode, over loopback, with the host's
// own readers: interfaces, routes, connection tracking, leases, DNS hosts, WireGuard,
// devices, identities, neighbours, the intrusion views and protection blocks, and the client
// profile route.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/daemon_http_test.h"
#include "router/store/sqlite_store.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

TEST(ViewRoutes, EveryReadRouteAnswersItsRecord) {
  testing::TempDir dir;
  Router r(dir, dir.File("data/router.db"));
  struct Case {
    std::string path;
    long status;
    std::string prefix;  // the answer's start
  };
  const std::vector<Case> cases = {
      {"/v1/interfaces", 200, R"({"interfaces":[{"name":)"},
      {"/v1/interfaces/lo", 200, R"({"interface":{"name":"lo","present":true,"observed":{)"},
      // The default configuration names eth1 for its LAN, whether the host has it or not.
      {"/v1/interfaces/eth1", 200, R"({"interface":{"name":"eth1","present":)"},
      {"/v1/interfaces/LO", 404, R"({"error":"interface \"LO\" not found"})"},
      {"/v1/interfaces/no%20such", 404, R"({"error":"interface \"no such\" not found"})"},
      {"/v1/routes", 200, R"({"routes":[)"},
      {"/v1/dhcp/leases", 200, R"({"leases":[)"},
      {"/v1/dns/hosts", 200, R"({"hosts":[)"},
      {"/v1/vpn/wireguard/status", 200, R"({"peers":[])"},
      {"/v1/devices", 200, R"({"devices":[)"},
      {"/v1/devices/identities", 200, R"({"identities":[)"},
      {"/v1/devices/neighbors", 200, R"({"neighbors":[)"},
      // Intrusion detection is off in the default configuration: empty answers.
      {"/v1/intrusion/alerts", 200, R"({"alerts":[]})"},
      {"/v1/intrusion/alerts?limit=abc", 200, R"({"alerts":[]})"},
      // No enforcer in dry-run mode, so none is added; the stored ones would be listed.
      {"/v1/intrusion/protection", 200, R"({"blocks":[]})"},
      {"/v1/intrusion/nsm?limit=-1", 200,
       R"({"summary":{"total_events":0,"event_types":{},"top_dns_queries":[],"top_tls_sni":[],)"
       R"("top_destinations":[]},"events":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer got = r.Get(c.path);
    EXPECT_EQ(got.status, c.status) << got.body;
    EXPECT_TRUE(got.body.starts_with(c.prefix)) << got.body;
  }
}

// The active blocks as the store keeps them, soonest expiry first; expired ones are left out.
TEST(ViewRoutes, ProtectionBlocksFromTheStore) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  {
    const base::Context ctx = base::Context::Background();
    std::filesystem::create_directories(std::filesystem::path(db).parent_path());
    std::filesystem::permissions(std::filesystem::path(db).parent_path(),
                                 std::filesystem::perms::owner_all);
    auto store = store::OpenSQLite(ctx, db);
    ASSERT_TRUE(store) << store.error().Text();
    const base::Time t = base::Time::FromUnix(1'767'225'600);  // 2026-01-01T00:00:00Z
    ASSERT_TRUE((*store)->UpsertProtectionBlocks(
        ctx, {{"protection_block_v4", "203.0.113.9/32", "suricata-1", "ET SCAN probe", t,
               base::Time::FromUnix(4'102'444'800), t},  // 2100-01-01
              {"protection_block_v4", "203.0.113.10/32", "", "", t, t.Add(std::chrono::hours(1)),
               t}}));
  }
  Router r(dir, db);
  Answer got = r.Get("/v1/intrusion/protection");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body,
            R"({"blocks":[{"set_name":"protection_block_v4","element":"203.0.113.9/32",)"
            R"("source_ref":"suricata-1","reason":"ET SCAN probe",)"
            R"("created_at":"2026-01-01T00:00:00Z","expires_at":"2100-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-01T00:00:00Z"}]})"
            "\n");
}

// The service's default and maximum apply to whatever the parser hands on.
TEST(ViewRoutes, ConntrackLimitFromTheQuery) {
  testing::TempDir dir;
  Router r(dir, dir.File("data/router.db"));
  struct Case {
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("limit":500,)"},          {"?limit=", R"("limit":500,)"},
      {"?limit=abc", R"("limit":500,)"}, {"?limit=12x", R"("limit":500,)"},
      {"?limit=-7", R"("limit":500,)"},  {"?limit=20", R"("limit":20,)"},
      {"?limit=20&limit=30", R"("limit":20,)"},
      {"?limit=99999", R"("limit":5000,)"},
      {"?limit=99999999999999999999", R"("limit":500,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer got = r.Get("/v1/conntrack" + c.query);
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_TRUE(got.body.starts_with(R"({"entries":[)")) << got.body;
    EXPECT_TRUE(Has(got.body, c.want)) << got.body;
  }
}

TEST(ViewRoutes, ClientProfileFailuresNeverShowThePrivateKey) {
  testing::TempDir dir;
  const std::string key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  std::string daemon_out;
  {
    Router r(dir, dir.File("data/router.db"));
    struct Case {
      std::string name, body;
      long status;
      std::string error;
    };
    const std::vector<Case> cases = {
        {"unknown peer",
         R"({"interface_id":"wg0","peer_id":"phone","private_key":")" + key + R"("})", 400,
         R"({"error":"WireGuard peer \"phone\" on interface \"wg0\" not found"})"},
        {"malformed key", R"({"interface_id":"wg0","peer_id":"phone","private_key":"x)" + key +
                              R"(x"})",
         // The API's sanitiser takes "private_key:" for a secret's key word.
         400, R"({"error":"client private_key=[redacted] be a base64-encoded 32-byte WireGuard key"})"},
        {"unknown key in the body",
         R"({"interface_id":"wg0","private_key":")" + key + R"(","extra":1})", 400, ""},
        {"not JSON", R"({"private_key":")" + key, 400, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Answer got = r.Post("/v1/vpn/wireguard/client-config", c.body);
      EXPECT_EQ(got.status, c.status) << got.body;
      if (!c.error.empty()) {
        EXPECT_EQ(got.body, c.error + "\n");
      }
      EXPECT_TRUE(got.body.starts_with(R"({"error":)")) << got.body;
      EXPECT_FALSE(Has(got.body, key.substr(0, 20))) << got.body;
    }
    daemon_out = r.daemon->Out() + r.daemon->Err();
  }
  EXPECT_FALSE(Has(daemon_out, key.substr(0, 20))) << daemon_out;
  EXPECT_TRUE(Has(daemon_out, "corvane listening")) << daemon_out;
}

}  // namespace
}  // namespace corvane::corvane
