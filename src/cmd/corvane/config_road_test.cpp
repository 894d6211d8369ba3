// The road of a configuration change against the built daemon in dry-run mode, over
// loopback: read, validate, plan with a review token, apply, export and restore, with
// authentication off and with bootstrap Basic credentials.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json/codec.h"
#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/daemon_http_test.h"
#include "config/codec.h"
#include "config/codec_field.h"
#include "config/default.h"
#include "router/store/config_record.h"
#include "router/store/sqlite_store.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

struct GetConfigAnswer {
  config::Config config;
  bool persisted = false;
  json::RawMessage pending_confirmation;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = GetConfigAnswer;
    return std::tuple{F("config", &R::config), F("pending_confirmation", &R::pending_confirmation),
                      F("persisted", &R::persisted)};
  }
};

std::string ApplyBody(const std::string& config_json, const std::string& token,
                      const std::string& reason = "") {
  return R"({"config":)" + config_json + R"(,"reason":")" + reason + R"(","review_token":")" +
         token + "\"}";
}

const char* kStale = "config review is stale; validate current changes before applying";

TEST(ConfigRoad, ReviewTokensBindTheApply) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  auto r = std::make_unique<Router>(dir, db, std::vector<std::string>{"-init-defaults=false"});

  Answer got = r->Get("/v1/router/config");
  ASSERT_EQ(got.status, 200) << got.body;
  auto read = json::Decode<GetConfigAnswer>(got.body, json::Mode::kStrict);
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_FALSE(read->persisted);
  EXPECT_EQ(read->pending_confirmation.text, "");
  EXPECT_TRUE(Has(got.body, R"("pending_confirmation":null)"));
  EXPECT_EQ(read->config.system.hostname, "vantel-router");
  const std::string doc = config::EncodeCompact(read->config);

  // An invalid document: the validate route answers 200, the plan route 400 without a token.
  config::Config bad = read->config;
  bad.networks.push_back(bad.networks.front());
  const std::string bad_doc = config::EncodeCompact(bad);
  Answer validated = r->Post("/v1/router/config/validate", bad_doc);
  EXPECT_EQ(validated.status, 200) << validated.body;
  EXPECT_TRUE(Has(validated.body, R"("valid":false)")) << validated.body;
  Answer refused = r->Post("/v1/router/config/plan", bad_doc);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_TRUE(refused.body.starts_with(R"({"validation":{)")) << refused.body;
  EXPECT_FALSE(Has(refused.body, "review_token"));

  // Plan, then apply: stored and audited once.
  std::string token = r->Plan(doc);
  ASSERT_EQ(token.size(), 43u);
  Answer applied = r->Post("/v1/router/config/apply", ApplyBody(doc, token, "first"));
  EXPECT_EQ(applied.status, 200) << applied.body;
  Answer again = r->Post("/v1/router/config/apply", ApplyBody(doc, token));
  EXPECT_EQ(again.status, 428);
  EXPECT_TRUE(Has(again.body, kStale)) << again.body;
  Answer missing = r->Post("/v1/router/config/apply", ApplyBody(doc, "  "));
  EXPECT_EQ(missing.status, 428);
  EXPECT_TRUE(Has(missing.body, "fresh config review required")) << missing.body;

  // Another actor; a configuration that differs in one value (the token is spent too).
  token = r->Plan(doc, {"X-Vantel-Actor: alice"});
  Answer other = r->Post("/v1/router/config/apply", ApplyBody(doc, token), {"X-Vantel-Actor: bob"});
  EXPECT_EQ(other.status, 428) << other.body;
  config::Config changed = read->config;
  changed.system.hostname = "edge-2";
  token = r->Plan(doc);
  Answer differs = r->Post("/v1/router/config/apply", ApplyBody(config::EncodeCompact(changed), token));
  EXPECT_EQ(differs.status, 428) << differs.body;
  EXPECT_EQ(r->Post("/v1/router/config/apply", ApplyBody(doc, token)).status, 428);

  // Two reviews of the stored configuration; the second apply loses to the first.
  const std::string first = r->Plan(config::EncodeCompact(changed));
  const std::string second = r->Plan(doc);
  EXPECT_EQ(r->Post("/v1/router/config/apply", ApplyBody(config::EncodeCompact(changed), first)).status,
            200);
  Answer lost = r->Post("/v1/router/config/apply", ApplyBody(doc, second));
  EXPECT_EQ(lost.status, 409) << lost.body;
  EXPECT_TRUE(lost.body.starts_with(R"({"error":"router config changed during operation)")) << lost.body;
  EXPECT_TRUE(Has(lost.body, R"("result":{"config":)"));

  Answer audit = r->Get("/v1/router/audit");
  EXPECT_EQ(audit.status, 200);
  size_t applies = 0;
  for (size_t at = audit.body.find(R"("action":"config.apply")"); at != std::string::npos;
       at = audit.body.find(R"("action":"config.apply")", at + 1)) {
    ++applies;
  }
  EXPECT_EQ(applies, 2u) << audit.body;
  EXPECT_TRUE(Has(audit.body, "config applied: first")) << audit.body;

  // A restart forgets every review.
  token = r->Plan(doc);
  r.reset();
  r = std::make_unique<Router>(dir, db);
  Answer restarted = r->Post("/v1/router/config/apply", ApplyBody(doc, token));
  EXPECT_EQ(restarted.status, 428);
  EXPECT_TRUE(Has(restarted.body, kStale)) << restarted.body;
  Answer persisted = r->Get("/v1/router/config");
  EXPECT_TRUE(Has(persisted.body, R"("persisted":true)"));
  r.reset();

  auto store = store::OpenSQLite(base::Context::Background(), db);
  ASSERT_TRUE(store);
  auto record = (*store)->LoadConfigRecord(base::Context::Background());
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ((*record)->state, store::kConfigConfirmed);
  EXPECT_EQ((*record)->config.system.hostname, "edge-2");
}

TEST(ConfigRoad, ExportRestoreAndSecretsUnderBasicAuth) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  const std::string password_file = dir.File("pw");
  std::ofstream(password_file) << "bootstrap-pass-1";
  std::filesystem::permissions(password_file, std::filesystem::perms::owner_read);
  Router r(dir, db, {"-auth-password-file", password_file}, {"VANTEL_ROUTER_AUTH_USER=admin"});
  // "admin:bootstrap-pass-1"
  const std::vector<std::string> auth{"Authorization: Basic YWRtaW46Ym9vdHN0cmFwLXBhc3MtMQ=="};
  EXPECT_EQ(r.Get("/v1/router/config").status, 401);

  // A WireGuard interface with a private key and a peer with a preshared key.
  config::Config cfg = config::Default();
  cfg.vpn.wireguard.interfaces.resize(1);
  auto& wg = cfg.vpn.wireguard.interfaces[0];
  wg.id = "road";
  wg.enabled = true;
  wg.name = "wg0";
  wg.mode = "remote_access";
  wg.private_key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  wg.listen_port = 51820;
  wg.addresses = {"10.8.0.1/24"};
  wg.peers.resize(1);
  wg.peers[0].id = "laptop";
  wg.peers[0].enabled = true;
  wg.peers[0].public_key = "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=";
  wg.peers[0].preshared_key = "FpCyhws9cxwWoV4xELtfJvjJN+zQVRPISllRWgeopVE=";
  wg.peers[0].allowed_ips = {"10.8.0.2/32"};
  std::string token = r.Plan(config::EncodeCompact(cfg), auth);
  ASSERT_FALSE(token.empty());
  Answer applied = r.Post("/v1/router/config/apply", ApplyBody(config::EncodeCompact(cfg), token), auth);
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_FALSE(Has(applied.body, wg.private_key));
  EXPECT_FALSE(Has(applied.body, wg.peers[0].preshared_key));

  // Read back redacted, post back unchanged: the real secrets are kept.
  Answer got = r.Get("/v1/router/config", auth);
  EXPECT_FALSE(Has(got.body, wg.private_key));
  auto read = json::Decode<GetConfigAnswer>(got.body, json::Mode::kStrict);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->config.vpn.wireguard.interfaces[0].private_key, "[redacted]");
  read->config.system.hostname = "edge-wg";
  const std::string redacted_doc = config::EncodeCompact(read->config);
  token = r.Plan(redacted_doc, auth);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(r.Post("/v1/router/config/apply", ApplyBody(redacted_doc, token), auth).status, 200);

  // Export, then restore: the preview yields the token, the apply uses it.
  Answer exported = r.Get("/v1/router/config/export", auth);
  ASSERT_EQ(exported.status, 200);
  EXPECT_TRUE(exported.body.starts_with(R"({"schema":"vantel-router/config-export/v1",)"));
  EXPECT_FALSE(Has(exported.body, wg.private_key));
  std::string envelope = exported.body;
  while (!envelope.empty() && envelope.back() == '\n') envelope.pop_back();
  Answer both = r.Post("/v1/router/config/restore",
                       R"({"export":)" + envelope + R"(,"config":)" + redacted_doc + "}", auth);
  EXPECT_EQ(both.status, 400);
  EXPECT_TRUE(Has(both.body, "restore request must include export or config, not both"));
  std::string tampered = envelope;
  tampered.replace(tampered.find("edge-wg"), 7, "edge-wx");
  Answer bad = r.Post("/v1/router/config/restore", R"({"export":)" + tampered + "}", auth);
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(Has(bad.body, "config export checksum does not match")) << bad.body;
  Answer preview = r.Post("/v1/router/config/restore", R"({"export":)" + envelope + "}", auth);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_TRUE(preview.body.starts_with(R"({"config":{)"));
  token = StringField(preview.body, "review_token");
  ASSERT_EQ(token.size(), 43u);
  Answer restored = r.Post("/v1/router/config/restore",
                           R"({"export":)" + envelope + R"(,"apply":true,"review_token":")" + token +
                               "\"}",
                           auth);
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_FALSE(Has(restored.body, wg.peers[0].preshared_key));
  Answer audit = r.Get("/v1/router/audit", auth);
  EXPECT_TRUE(Has(audit.body, "config applied: restore imported router config")) << audit.body;
  EXPECT_FALSE(Has(r.daemon->Out(), wg.private_key));
  EXPECT_FALSE(Has(r.daemon->Out(), wg.peers[0].preshared_key));

  auto store = store::OpenSQLite(base::Context::Background(), db);
  ASSERT_TRUE(store);
  auto stored = (*store)->LoadConfig(base::Context::Background());
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->vpn.wireguard.interfaces[0].private_key, wg.private_key);
  EXPECT_EQ((*stored)->vpn.wireguard.interfaces[0].peers[0].preshared_key,
            wg.peers[0].preshared_key);
  EXPECT_EQ((*stored)->system.hostname, "edge-wg");
}

TEST(ConfigRoad, BodyLimitsPerRoute) {
  testing::TempDir dir;
  Router r(dir, dir.File("data/router.db"));
  // A valid document padded past 1 MiB with white space: taken by the configuration
  // routes, refused by every other body reader.
  const std::string doc = config::EncodeCompact(config::Default());
  const std::string padded = doc + std::string((size_t{1} << 20) + 16, ' ');
  Answer validated = r.Post("/v1/router/config/validate", padded);
  EXPECT_EQ(validated.status, 200) << validated.body.substr(0, 200);
  Answer snapshot = r.Post("/v1/router/snapshots", R"({"reason":"x"})" + std::string(1 << 20, ' '));
  EXPECT_EQ(snapshot.status, 400);
  EXPECT_TRUE(Has(snapshot.body, "invalid json: http: request body too large")) << snapshot.body;
  const std::string huge = doc + std::string((size_t{64} << 20) + 1, ' ');
  Answer too_large = r.Post("/v1/router/config/plan", huge);
  EXPECT_EQ(too_large.status, 400);
  EXPECT_TRUE(Has(too_large.body, "invalid json: http: request body too large")) << too_large.body;
}

}  // namespace
}  // namespace corvane::corvane
