// The single-object change routes and the mesh site gateway's routes against the built
// daemon in dry-run mode, over loopback: each change answered as an apply with its status
// mapping, the reviewed mesh policy apply with its token, and no PPPoE password in any
// answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/daemon_http_test.h"
#include "config/codec.h"
#include "config/default.h"
#include "config/normalize.h"
#include "router/store/config_record.h"
#include "router/store/sqlite_store.h"
#include "testing/background_context.h"
#include "testing/mesh_gateway_config.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

using ::corvane::testing::kCtx;

// Stores `cfg` as confirmed over what the running daemon stored, as another writer of the
// database file would (the daemon sees the write on its next read).
void StoreConfirmed(const std::string& db, const config::Config& cfg) {
  // A fatal assertion in a helper returns from the helper alone; the calling test is marked failed
  // but runs on.
  auto store = store::OpenSQLite(kCtx, db);
  ASSERT_TRUE(store) << store.error().Text();
  auto record = (*store)->LoadConfigRecord(kCtx);
  ASSERT_TRUE(record) << record.error().Text();
  // Stays empty when nothing is stored yet. Otherwise it carries the update time just read, so the
  // replacement takes place only if nobody wrote in between.
  std::optional<base::Time> expected;
  if (*record) expected = (*record)->updated_at;
  auto replaced = (*store)->ReplaceConfigIfUnchanged(kCtx, cfg, expected, "pre-apply",
                                                     {"test", "config.apply", "config applied"});
  // Two separate outcomes: the call ran without an error, and it really replaced the
  // configuration. A conflict is not an error, so both have to be checked.
  ASSERT_TRUE(replaced && replaced->replaced);
}

// Reads the configuration from the database file instead of asking the daemon, so a test sees what
// was stored, unredacted. Uses EXPECT because gtest's fatal assertions need a function returning
// void. When the load fails or finds nothing, the caller gets a default Config, and the recorded
// failure explains the odd values that follow.
config::Config StoredConfig(const std::string& db) {
  auto store = store::OpenSQLite(kCtx, db);
  EXPECT_TRUE(store);
  auto loaded = (*store)->LoadConfig(kCtx);
  EXPECT_TRUE(loaded && loaded->has_value());
  return loaded && *loaded ? **loaded : config::Config{};
}

// The path may carry a query, which is how a removal passes its reason, as no body is sent.
Answer Delete(const Router& r, const std::string& path) {
  return HttpCall("DELETE", r.base + path);
}

// One request and what its answer must look like. The texts in wants are looked up in the body as
// they stand, so they depend on the key order and spacing of the daemon's JSON.
struct Call {
  std::string name;
  std::string method;  // "GET", "POST" or "DELETE"
  std::string path;
  std::string body;
  long status;
  std::vector<std::string> wants;  // texts the answer holds
};

// A method other than GET or DELETE is sent as a POST, so a misspelt one would not be noticed
// here. The body is used for POST alone.
Answer Send(const Router& r, const Call& c) {
  if (c.method == "GET") return r.Get(c.path);
  if (c.method == "DELETE") return Delete(r, c.path);
  return r.Post(c.path, c.body);
}

// The validation of an answer when it has one, else its start.
std::string Excerpt(const std::string& body) {
  // Answers to changes open with the whole configuration, so their first 400 characters would
  // seldom show why a change was refused.
  const size_t at = body.find(R"("validation")");
  return body.substr(at == std::string::npos ? 0 : at, 400);
}

// Left open after the mode, so it matches whatever other fields the execution object has.
constexpr const char* kApplied = R"("execution":{"mode":"dry-run")";
// How a result begins when it is the whole answer. A change that fails validation is answered this
// way, while a conflict or a missing object puts an "error" first and the result under "result".
constexpr const char* kInvalidAnswer = R"({"config":{"version":)";

// All rows run in order against one daemon and build on each other: the lists show what earlier
// rows stored, and the identity removed near the end was created just before. Moving or dropping a
// row can break later ones.
TEST(ChangeRoutes, EveryChangeRouteAnswersAsAnApply) {
  testing::TempDir dir;
  Router r(dir, dir.File("data/router.db"));
  const std::vector<Call> calls = {
      {"a static route",
       "POST",
       "/v1/routing/static-routes",
       R"({"destination":" 10.99.0.0/16 ","gateway":"192.168.10.254","interface":"eth1"})",
       200,
       {kApplied, R"("id":"route-10-99-0-0-16")"}},
      {"a route the validation refuses: the result alone, no error",
       "POST",
       "/v1/routing/static-routes",
       R"({"id":"r2","destination":"10.300.0.0/16","interface":"eth1"})",
       400,
       {kInvalidAnswer, R"("validation":{"valid":false)"}},
      {"an id that breaks the identifier rule",
       "POST",
       "/v1/routing/static-routes",
       R"({"id":"Bad Id!","destination":"10.98.0.0/16","interface":"eth1"})",
       400,
       {kInvalidAnswer, R"("valid":false)"}},
      {"an unknown key",
       "POST",
       "/v1/routing/static-routes",
       R"({"destination":"10.98.0.0/16","interface":"eth1","via":"x"})",
       400,
       {R"({"error":)"}},
      {"no body",
       "POST",
       "/v1/routing/static-routes",
       "",
       400,
       {R"({"error":"request body is required"})"}},
      {"the static routes",
       "GET",
       "/v1/routing/static-routes",
       "",
       200,
       {R"({"routes":[{"id":"route-10-99-0-0-16","destination":"10.99.0.0/16")"}},
      {"a policy route",
       "POST",
       "/v1/routing/policy-routes",
       R"({"enabled":true,"source":"192.168.10.0/24","interface":"eth0","gateway":"192.0.2.1","table":100,"priority":1000})",
       200,
       {kApplied}},
      {"the policy routes",
       "GET",
       "/v1/routing/policy-routes",
       "",
       200,
       {R"({"routes":[{"id":"policy-192-168-10-0-24-to-eth0","enabled":true)"}},
      {"a probe profile",
       "POST",
       "/v1/routing/probe-profiles",
       R"({"targets":["1.1.1.1"]})",
       200,
       {kApplied}},
      {"the probe profiles",
       "GET",
       "/v1/routing/probe-profiles",
       "",
       200,
       {R"({"probe_profiles":[{"id":"probe-wan-probe","mode":"icmp","targets":["1.1.1.1"],)"
        R"("failure_threshold":2,"recovery_threshold":2,"timeout_ms":4000}]})"}},
      {"a failover group",
       "POST",
       "/v1/routing/failover",
       R"({"members":[{"network_id":"wan","gateway":"192.0.2.1","metric":10}]})",
       200,
       {kApplied}},
      {"the failover groups, stored disabled",
       "GET",
       "/v1/routing/failover",
       "",
       200,
       {R"({"failover":[{"id":"failover-wan","enabled":false,)"}},
      {"a load-balance group",
       "POST",
       "/v1/routing/load-balance",
       R"({"members":[{"network_id":"wan","gateway":"192.0.2.1"}]})",
       200,
       {kApplied}},
      {"the load-balance groups",
       "GET",
       "/v1/routing/load-balance",
       "",
       200,
       {R"({"load_balance":[{"id":"load-balance-wan","enabled":false,"metric":100,)",
        R"("weight":1)"}},
      {"an interface assignment",
       "POST",
       "/v1/interfaces/assign",
       R"({"network_id":"lan","name":"eth1","mtu":1400})",
       200,
       {kApplied, R"("mtu":1400)"}},
      {"a static lease",
       "POST",
       "/v1/dhcp/static-leases",
       R"({"network_id":"lan","mac":"AA:BB:CC:00:00:10","ip":"192.168.10.50","hostname":"tv"})",
       200,
       {kApplied, R"({"id":"lease-tv","mac":"aa:bb:cc:00:00:10")"}},
      {"a lease with a malformed MAC",
       "POST",
       "/v1/dhcp/static-leases",
       R"({"network_id":"lan","mac":"aa:bb","ip":"192.168.10.51"})",
       400,
       {kInvalidAnswer}},
      {"a lease on a network that does not exist",
       "POST",
       "/v1/dhcp/static-leases",
       R"({"network_id":"dmz","mac":"aa:bb:cc:00:00:11","ip":"10.0.0.1"})",
       404,
       {R"({"error":"not found: network \"dmz\"","result":{"config":)"}},
      {"a DNS host",
       "POST",
       "/v1/dns/hosts",
       R"({"hostname":"nas.lan","address":"192.168.10.30"})",
       200,
       {kApplied}},
      {"a DNS host with a malformed address",
       "POST",
       "/v1/dns/hosts",
       R"({"hostname":"nas2.lan","address":"192.168.10.300"})",
       400,
       {kInvalidAnswer}},
      {"the DNS hosts",
       "GET",
       "/v1/dns/hosts",
       "",
       200,
       {R"({"hosts":[{"id":"host-nas-lan","hostname":"nas.lan","address":"192.168.10.30"}]})"}},
      {"a device identity",
       "POST",
       "/v1/devices/identities",
       R"({"name":"TV","bindings":[{"type":"mac","value":"aa:bb:cc:00:00:10"}]})",
       200,
       {kApplied}},
      {"its removal with a reason",
       "DELETE",
       "/v1/devices/identities/device-tv?reason=retire+the+TV",
       "",
       200,
       {kApplied}},
      {"an unknown identity",
       "DELETE",
       "/v1/devices/identities/device-tv",
       "",
       404,
       {R"({"error":"not found: device identity \"device-tv\"","result":{"config":)"}},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    Answer got = Send(r, c);
    EXPECT_EQ(got.status, c.status) << Excerpt(got.body);
    for (const std::string& want : c.wants) {
      // On a miss, the text looked for and the start of the body are both printed.
      EXPECT_TRUE(Has(got.body, want)) << want << "\n" << got.body.substr(0, 600);
    }
    // The opening text could also match inside a wrapped result, so the absence of an "error" key
    // is what tells the two forms apart. Taking front() requires that each row expecting 400 lists
    // at least one text.
    if (c.status == 400 && c.wants.front() == kInvalidAnswer) {
      EXPECT_FALSE(Has(got.body, R"("error")")) << got.body.substr(0, 300);
    }
  }
  // Read after all rows have run, so a single answer covers the whole sequence. The last text
  // shows that the reason given with the DELETE, "retire+the+TV", is decoded and becomes the
  // summary in place of a stock one.
  Answer audit = r.Get("/v1/router/audit?limit=100");
  for (
      const char* want :
      {R"("action":"routing.static_route.upsert","summary":"configure static route route-10-99-0-0-16")",
       R"("action":"interface.assign","summary":"assign interface eth1 to network lan")",
       R"("action":"dhcp.static_lease.upsert","summary":"configure static DHCP lease lease-tv on network lan")",
       R"("action":"device.identity.delete","summary":"retire the TV")"}) {
    EXPECT_TRUE(Has(audit.body, want)) << want << "\n" << audit.body.substr(0, 2000);
  }
}

// Every change route answers 409 while a live apply awaits confirmation, nothing applied.
TEST(ChangeRoutes, ConflictsAnswer409WithTheResult) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  // The daemon has to be started first: the block below builds on the record it stored at startup
  // and does not create one.
  Router r(dir, db);
  {
    // Writes the pending change straight to the database, since a daemon in dry-run mode starts no
    // live apply. The block closes this second store before the requests begin.
    auto store = store::OpenSQLite(kCtx, db);
    ASSERT_TRUE(store);
    auto record = (*store)->LoadConfigRecord(kCtx);
    ASSERT_TRUE(record && record->has_value());
    config::Config next = (*record)->config;
    // Serves as a mark: the rest of the configuration is copied unchanged, and the end of the test
    // looks for this name.
    next.system.hostname = "pending";
    // The time passed lies ten minutes ahead, far beyond the few requests below, so the change is
    // still pending when they arrive.
    auto begun = (*store)->BeginPendingConfig(kCtx, next, (*record)->updated_at,
                                              base::Time::Now().Add(std::chrono::minutes(10)),
                                              "pre-apply", {"test", "config.apply", "pending"});
    ASSERT_TRUE(begun && begun->written);
  }
  // The bodies are well formed and resemble changes accepted in the test above, so that the
  // pending apply is what stops them. The loop checks the status and the opening of the answer
  // itself, which is why no texts are listed.
  const std::vector<Call> calls = {
      {"static route",
       "POST",
       "/v1/routing/static-routes",
       R"({"destination":"10.99.0.0/16","interface":"eth1"})",
       409,
       {}},
      {"assignment",
       "POST",
       "/v1/interfaces/assign",
       R"({"network_id":"lan","mtu":1400})",
       409,
       {}},
      {"lease",
       "POST",
       "/v1/dhcp/static-leases",
       R"({"network_id":"lan","mac":"aa:bb:cc:00:00:10","ip":"192.168.10.50"})",
       409,
       {}},
      {"DNS host",
       "POST",
       "/v1/dns/hosts",
       R"({"hostname":"nas.lan","address":"192.168.10.30"})",
       409,
       {}},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    Answer got = Send(r, c);
    EXPECT_EQ(got.status, 409) << got.body.substr(0, 300);
    // Compared from the first character: a conflict carries both the error and the result, unlike
    // a failed validation, which sends the result alone.
    EXPECT_TRUE(got.body.starts_with(
        R"({"error":"pending live apply requires confirmation","result":{"config":)"))
        << got.body.substr(0, 300);
  }
  // The mark is still there, so none of the refused calls put the earlier configuration back.
  EXPECT_EQ(StoredConfig(db).system.hostname, "pending");
}

// Starts from the normalised default and turns its second network into a PPPoE link. The tests
// rely on that position: requests address the network as "wan", and the stored result is read back
// through networks.at(1). The name ppp0 is the one the interface view is asked for later, while
// eth0 is the link underneath.
config::Config PPPoEConfig(std::string user, std::string password) {
  config::Config cfg = config::Normalize(config::Default());
  config::InterfaceConfig& wan = cfg.networks.at(1).interface;
  wan.name = "ppp0";
  wan.mode = "pppoe";
  wan.pppoe = config::PPPoEConfig{.parent = "eth0",
                                  .username = std::move(user),
                                  .password = std::move(password),
                                  .service_name = "",
                                  .ac_name = ""};
  return cfg;
}

// Follows two passwords, one already stored and one sent in a request, through changes, a refusal
// and the views, and then searches everything the daemon gave out for either of them.
TEST(ChangeRoutes, APPPoEPasswordNeverLeavesTheDaemon) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  const std::string stored = "ppp-stored-secret-1";
  const std::string fresh = "ppp-fresh-secret-2";
  // Lives outside the block, so the collected text can be searched after the daemon's object is
  // gone.
  std::string bodies;
  {
    Router r(dir, db);
    StoreConfirmed(db, PPPoEConfig("alice", stored));
    // The order matters. The marker "[redacted]" stands for the stored password, so a client can
    // send back what a view showed it. That holds only while the account is unchanged: alice keeps
    // her password, but the marker with bob is refused, as the stored password belongs to alice.
    // Only then does bob arrive with a password of his own, and the views that follow must hide
    // that one too.
    const std::vector<Call> calls = {
        {"the views' marker for the same account keeps the password",
         "POST",
         "/v1/interfaces/assign",
         R"({"network_id":"wan","pppoe":{"parent":"eth0","username":"alice","password":"[redacted]"}})",
         200,
         {kApplied, R"("password":"[redacted]")"}},
        {"the marker with a changed account is refused",
         "POST",
         "/v1/interfaces/assign",
         R"({"network_id":"wan","pppoe":{"parent":"eth0","username":"bob","password":"[redacted]"}})",
         400,
         {kInvalidAnswer,
          R"("validation":{"valid":false,"errors":["pppoe password is required when the PPPoE account changes"])"}},
        {"a new account with its own password",
         "POST",
         "/v1/interfaces/assign",
         R"({"network_id":"wan","pppoe":{"parent":"eth0","username":"bob","password":")" + fresh +
             R"("}})",
         200,
         {kApplied}},
        {"the interface views",
         "GET",
         "/v1/interfaces/ppp0",
         "",
         200,
         {R"("password":"[redacted]")"}},
        {"the configuration", "GET", "/v1/router/config", "", 200, {R"("password":"[redacted]")"}},
    };
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name);
      Answer got = Send(r, c);
      EXPECT_EQ(got.status, c.status) << got.body.substr(0, 400);
      for (const std::string& want : c.wants) {
        EXPECT_TRUE(Has(got.body, want)) << want << "\n" << got.body.substr(0, 600);
      }
      // Collected for each row, the refused one included, since error texts and validation results
      // could give a password away as well.
      bodies += got.body;
    }
    // Adds the audit log and the daemon's own output, two places where a request might be echoed
    // without appearing in any answer.
    bodies += r.Get("/v1/router/audit?limit=100").body + r.daemon->Out() + r.daemon->Err();
  }
  EXPECT_FALSE(Has(bodies, stored));
  EXPECT_FALSE(Has(bodies, fresh));
  // The counterpart of the search above: the new password did reach the database as sent, so it is
  // missing from the answers because it was hidden and not because it was lost or replaced by the
  // marker.
  const config::Config after = StoredConfig(db);
  ASSERT_TRUE(after.networks.at(1).interface.pppoe.has_value());
  EXPECT_EQ(after.networks.at(1).interface.pppoe->username, "bob");
  EXPECT_EQ(after.networks.at(1).interface.pppoe->password, fresh);
}

// Builds a policy with a single resource. The arguments are pasted in without escaping, so they
// must not hold quotes, except for extra, which is raw JSON: whole fields, each ending in a comma,
// because "resources" follows directly. For example, R"("linked_peer_id":"peer-9",)" adds one
// field.
std::string MeshPolicy(int version, const std::string& port, const std::string& network = "lan",
                       const std::string& extra = "") {
  return R"({"contract_version":"site-gateway.v1","router_gateway_id":"gw-1",)"
         R"("desired_policy_version":)" +
         std::to_string(version) +
         R"(,"policy_hash_algorithm":"mesh-sha256-router-policy-resources-v1",)" + extra +
         R"("resources":[{"id":"nas","enabled":true,"network_id":")" + network +
         R"(","host":"192.168.10.20","protocol":"tcp","ports":[")" + port +
         R"("],"allowed_group_ids":["staff"],"mesh_source_cidrs":["100.64.0.0/10"]}]})";
}

// The policy goes in as a JSON object and not as a quoted string; reason and token are quoted but
// not escaped. Without a reason, an empty one is sent.
std::string PolicyApplyBody(const std::string& policy, const std::string& token,
                      const std::string& reason = "") {
  return R"({"policy":)" + policy + R"(,"reason":")" + reason + R"(","review_token":")" + token +
         "\"}";
}

// Walks one policy through its life: a linked gateway that is ready, a review that yields a token,
// an apply that needs this token, and the staged state afterwards. Each step uses what the one
// before it left behind.
TEST(MeshRoutes, StatusInventoryAndTheReviewedPolicyApply) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  Router r(dir, db);
  StoreConfirmed(db, testing::LinkedMeshGatewayConfig());

  Answer status = r.Get("/v1/mesh/gateway/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(status.body.starts_with(
      R"({"status":{"contract_version":"site-gateway.v1","enabled":true,"status":"ready",)"
      R"("enforcement":"fail_closed","fail_closed":true,)"))
      << status.body;
  Answer inventory = r.Get("/v1/mesh/gateway/inventory");
  EXPECT_EQ(inventory.status, 200);
  EXPECT_TRUE(inventory.body.starts_with(
      R"({"inventory":{"contract_version":"site-gateway.v1","router_gateway_id":"gw-1",)"))
      << inventory.body;
  // The lan network is exported, which is what lets the policies below pass validation; one aimed
  // at a network that is not exported is refused in the next test.
  EXPECT_TRUE(
      Has(inventory.body,
          R"("networks":[{"id":"lan","role":"lan","interface":"eth1","cidr":"192.168.10.0/24",)"
          R"("exported":true,)"))
      << inventory.body;
  EXPECT_TRUE(Has(inventory.body, R"("devices":[)")) << inventory.body;

  // A review's token is bound to the candidate: another policy cannot use it.
  Answer review =
      r.Post("/v1/mesh/gateway/policy/review", R"({"policy":)" + MeshPolicy(7, "445") + "}");
  ASSERT_EQ(review.status, 200) << review.body.substr(0, 400);
  EXPECT_TRUE(review.body.starts_with(R"({"config":{"version":)")) << review.body.substr(0, 100);
  EXPECT_TRUE(Has(review.body, R"("policy_hash":")"));
  std::string token = StringField(review.body, "review_token");
  // Fatal, because without a proper token the 428 answers below would prove nothing.
  ASSERT_EQ(token.size(), 43U);
  // Only the port differs from the reviewed policy, 139 instead of 445, and that is enough for the
  // token to be refused.
  Answer changed = r.Post("/v1/mesh/gateway/policy/apply", PolicyApplyBody(MeshPolicy(7, "139"), token));
  EXPECT_EQ(changed.status, 428) << changed.body;
  EXPECT_TRUE(Has(changed.body, "config review is stale")) << changed.body;

  // Reviews the same policy again, so the apply that should succeed uses a token no earlier
  // request has tried.
  review = r.Post("/v1/mesh/gateway/policy/review", R"({"policy":)" + MeshPolicy(7, "445") + "}");
  token = StringField(review.body, "review_token");
  // The reason is a single blank. It counts as no reason, so the audit entry checked below ends in
  // the stock wording.
  Answer applied =
      r.Post("/v1/mesh/gateway/policy/apply", PolicyApplyBody(MeshPolicy(7, "445"), token, " "));
  EXPECT_EQ(applied.status, 200) << applied.body.substr(0, 400);
  EXPECT_TRUE(Has(applied.body, kApplied));
  // Repeats the policy and token that have just worked: once the apply has gone through, the token
  // is stale, so a request sent twice is not applied twice.
  EXPECT_EQ(r.Post("/v1/mesh/gateway/policy/apply", PolicyApplyBody(MeshPolicy(7, "445"), token)).status,
            428);
  // In dry-run mode the policy is not enforced on the system, so the status reports it as staged,
  // still failing closed, where it said "ready" before.
  status = r.Get("/v1/mesh/gateway/status");
  EXPECT_TRUE(Has(status.body, R"("status":"staged","enforcement":"staged_fail_closed")"))
      << status.body;
  EXPECT_TRUE(Has(status.body, R"("staged_policy_version":7)")) << status.body;
  Answer audit = r.Get("/v1/router/audit?limit=100");
  // One apply leaves several entries: the policy received, the plan made for it, and the change
  // applied.
  for (
      const char* want :
      {R"("action":"mesh.gateway.policy.applied","summary":"config applied: apply Vantel Mesh Site Gateway policy")",
       R"("action":"mesh.gateway.policy.planned","summary":"mesh gateway policy version 7")",
       R"("action":"mesh.gateway.policy.received","summary":"mesh gateway policy version 7")"}) {
    EXPECT_TRUE(Has(audit.body, want)) << want << "\n" << audit.body.substr(0, 2000);
  }
  const config::Config stored = StoredConfig(db);
  EXPECT_EQ(stored.mesh.site_gateway.policy.desired_policy_version, 7);
  // The request carried no hash, so the daemon worked it out itself; 64 characters is the length
  // of a SHA-256 digest in hexadecimal.
  EXPECT_EQ(stored.mesh.site_gateway.policy.policy_hash.size(), 64U);
}

// Policies are refused at two levels. Breaking the contract gives a bare error, while a policy
// that keeps the contract but fails validation gives a full result with an empty token.
TEST(MeshRoutes, RefusedPolicies) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  Router r(dir, db);
  StoreConfirmed(db, testing::LinkedMeshGatewayConfig());
  // The order of the checks shows in the statuses. A foreign peer answers 400 although its token
  // "x" is worthless too, so the contract is checked before the token. The hash of 64 times 'a'
  // has the right length, so it fails by its value and not by its form. The policy for wan gets no
  // token at its review, and so the apply after it cannot present a valid one and ends in 428.
  const std::vector<Call> calls = {
      {"another contract",
       "POST",
       "/v1/mesh/gateway/policy/review",
       R"({"policy":{"contract_version":"site-gateway.v2"}})",
       400,
       {R"({"error":"invalid router config: unsupported mesh gateway policy contract \"site-gateway.v2\""})"}},
      {"a hash that does not match",
       "POST",
       "/v1/mesh/gateway/policy/review",
       R"({"policy":)" +
           MeshPolicy(7, "445", "lan", R"("policy_hash":")" + std::string(64, 'a') + R"(",)") + "}",
       400,
       {R"({"error":"invalid router config: mesh gateway policy hash mismatch"})"}},
      {"another peer on apply",
       "POST",
       "/v1/mesh/gateway/policy/apply",
       PolicyApplyBody(MeshPolicy(7, "445", "lan", R"("linked_peer_id":"peer-9",)"), "x"),
       400,
       {R"({"error":"invalid router config: policy linked_peer_id does not match linked Router Gateway"})"}},
      {"a contract-valid policy on a network not exported: no token",
       "POST",
       "/v1/mesh/gateway/policy/review",
       R"({"policy":)" + MeshPolicy(7, "445", "wan") + "}",
       400,
       {R"("review_token":"","validation":{"valid":false)"}},
      {"so any token answers 428",
       "POST",
       "/v1/mesh/gateway/policy/apply",
       PolicyApplyBody(MeshPolicy(7, "445", "wan"), "made-up"),
       428,
       {R"({"error":"config review is stale)"}},
      {"an unknown key",
       "POST",
       "/v1/mesh/gateway/policy/review",
       R"({"policy":{},"extra":1})",
       400,
       {R"({"error":)"}},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.name);
    Answer got = Send(r, c);
    EXPECT_EQ(got.status, c.status) << got.body.substr(0, 400);
    for (const std::string& want : c.wants) {
      EXPECT_TRUE(Has(got.body, want)) << want << "\n" << got.body.substr(0, 600);
    }
  }
  // Version 0 means that no policy is stored: none of the refused requests, which carried version
  // 7 where they gave one, left a trace in the configuration.
  EXPECT_EQ(StoredConfig(db).mesh.site_gateway.policy.desired_policy_version, 0);
}

}  // namespace
}  // namespace corvane::corvane
