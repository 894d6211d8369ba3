// The configuration, snapshot and audit routes behind an in-process server over a real
// store and the test executor in mode "linux", on a settable clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/format.h"
#include "base/json/codec.h"
#include "config/codec.h"
#include "config/default.h"
#include "dhcpdns/dnsmasq/render.h"
#include "router/api/detail/config_answers.h"
#include "router/api/route_fixture_test.h"
#include "router/api/secrets_fixture_test.h"
#include "router/api/server.h"
#include "router/apply/executor.h"
#include "router/compile/plan.h"
#include "router/service/core/seams.h"
#include "router/service/errors.h"
#include "router/service/lifecycle/lifecycle.h"
#include "router/service/lifecycle/results.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_clock.h"
#include "testing/fake_executor.h"
#include "testing/recording_log.h"
#include "testing/sqlite_cli.h"
#include "testing/temp_dir.h"

namespace corvane::api {
namespace {

// Cuts out the characters between the key's opening quote and the next quote, with no unescaping.
// An answer without the key, such as a refused plan, gives an empty string, so the request built
// from it still goes out and its status shows the failure.
std::string TokenOf(const std::string& body) {
  const std::string open = R"("review_token":")";
  const size_t at = body.find(open);
  if (at == std::string::npos) return "";
  const size_t start = at + open.size();
  return body.substr(start, body.find('"', start) - start);
}

// The members stand in the order they depend on each other: the server holds a bare pointer to the
// service, which works on the store and the executor. Destruction runs backwards, so each user
// goes before what it uses, and the directory outlives the open database.
class ConfigRoutesTest : public ::testing::Test {
 protected:
  // Failures here are reported with EXPECT because gtest's ASSERT macros return from the function,
  // which a constructor does not allow.
  ConfigRoutesTest() {
    store::OpenOptions options;
    // The store, the service and the server all read this one clock, so a single Advance moves
    // stored times, confirmation deadlines and answer times together.
    options.clock = &clock_;
    auto opened = store::OpenSQLite(ctx_, dir_.File("router.db"), options);
    EXPECT_TRUE(opened) << opened.error().Text();
    store_ = std::move(*opened);
    service::ServiceRuntime runtime;
    // A bare pointer: the fixture keeps the executor, which therefore has to be declared before
    // the service.
    runtime.executor = &executor_;
    runtime.allow_unsafe_firewall_apply = true;  // the safety gate has its own tests
    service_ = service::NewWithRuntimeAndSeams(
        *store_, std::move(runtime),
        service::ServiceSeams{
            .now = [this] { return clock_.Now(); }, .planner = {}, .verify_password = {}});
    server_ = std::make_unique<Server>(service_.get(), logger_, "", "", "",
                                       [this] { return clock_.Now(); });
  }

  // Builds the request by hand and calls the server directly, without a socket. Every answer a
  // test reads should come through here, since this is also where bodies are gathered for the
  // secret search.
  Response Serve(const std::string& method, const std::string& target,
                 const std::string& body = "") {
    Request req;
    req.method = method;
    req.target = target;
    // For "/v1/router/audit?limit=2" the path becomes "/v1/router/audit" and the query "limit=2".
    // Without a question mark the position is npos, and substr then takes the whole target.
    // Nothing is percent-decoded here, so "%20" is passed on as written.
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    req.raw_path = req.path;
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.host = "127.0.0.1:8088";
    req.remote_addr = "127.0.0.1:40000";
    req.body = body;
    // An empty string stands for a request with no body at all, which is how the tests reach the
    // routes whose body is optional.
    req.has_body = !body.empty();
    Response res;
    server_->ServeHTTP(req, res);
    // An answer may lie in shared_body with body left empty, as a kept configuration read does.
    // The text has to be joined before shared_body is cleared, or such an answer would look empty
    // to the tests and to the secret search.
    res.body = BodyText(res);  // as the client reads it
    res.shared_body.clear();
    bodies_ += res.body;
    return res;
  }

  // Plan and apply `cfg`; the apply's answer.
  Response PlanAndApply(const config::Config& cfg) {
    // The same text is posted twice, bare to the plan and under "config" to the apply. The token
    // is bound to the actor and to the configuration that was planned, so a document changed
    // between the two requests would not match it.
    const std::string doc = config::EncodeCompact(cfg);
    Response plan = Serve("POST", "/v1/router/config/plan", doc);
    EXPECT_EQ(plan.status, 200) << plan.body;
    return Serve(
        "POST", "/v1/router/config/apply",
        R"({"config":)" + doc + R"(,"reason":"","review_token":")" + TokenOf(plan.body) + "\"}");
  }

  base::Context ctx_ = base::Context::Background();
  testing::TempDir dir_;
  testing::FakeClock clock_{base::Time::FromUnix(1'780'000'000)};
  // Records from debug level up, as does the logger below, so that the secret search also covers
  // the most detailed lines.
  testing::RecordingLog log_{base::LogLevel::kDebug};
  // Log lines take the system's time, so moving the fake clock does not affect them.
  base::SystemClock log_clock_;
  base::Logger logger_{log_, log_clock_, base::LogLevel::kDebug};
  testing::FakeExecutor executor_{apply::kModeLinux};
  std::unique_ptr<store::SQLiteStore> store_;
  std::unique_ptr<service::Service> service_;
  std::unique_ptr<Server> server_;
  std::string bodies_;  // every answer body, for the no-secret test
};

TEST_F(ConfigRoutesTest, PendingLiveApplyConfirmAndRollback) {
  // Nothing is pending yet, and both routes say 404, but in different forms: confirm answers with
  // the error alone, while the rollback wraps the error together with a result.
  EXPECT_EQ(Serve("POST", "/v1/router/config/confirm").status, 404);
  Response none = Serve("POST", "/v1/router/config/pending/rollback");
  EXPECT_EQ(none.status, 404) << none.body;
  EXPECT_TRUE(none.body.starts_with(R"({"error":"not found)")) << none.body;
  EXPECT_TRUE(Has(none.body, R"("result":{)"));

  config::Config cfg = config::Default();
  ASSERT_EQ(PlanAndApply(cfg).status, 200);  // the first configuration is live at once
  // With a configuration already live, a changed hostname is enough to make the next apply wait
  // for confirmation.
  cfg.system.hostname = "edge-1";
  Response applied = PlanAndApply(cfg);
  ASSERT_EQ(applied.status, 200) << applied.body.substr(0, 300);
  EXPECT_TRUE(Has(applied.body, R"("pending_confirmation":{"active":true)")) << applied.body;
  // The window is 120 seconds: 20 of them pass here, which leaves the 100 expected below. The
  // later step of 121 seconds goes one past the deadline.
  clock_.Advance(std::chrono::seconds(20));
  Response pending = Serve("GET", "/v1/router/config/pending");
  EXPECT_EQ(pending.status, 200);
  EXPECT_TRUE(pending.body.starts_with(R"({"pending":true,"pending_confirmation":{"active":true)"))
      << pending.body;
  EXPECT_TRUE(Has(pending.body, R"("seconds_remaining":100})")) << pending.body;
  // The configuration read must report the pending apply too. Its handler keeps an answer in
  // memory only while nothing is pending, so this one is built afresh.
  Response got = Serve("GET", "/v1/router/config");
  EXPECT_TRUE(Has(got.body, R"("pending_confirmation":{"active":true)")) << got.body.substr(0, 100);

  // Snapshots and rollbacks wait for the confirmation.
  EXPECT_EQ(Serve("POST", "/v1/router/snapshots").status, 409);
  Response confirmed = Serve("POST", "/v1/router/config/confirm");
  EXPECT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_TRUE(confirmed.body.starts_with(R"({"pending_confirmation":{"active":false)"))
      << confirmed.body;
  // After the confirmation the state is gone rather than merely inactive: the confirm answer still
  // describes it with active false, the next read gives null.
  EXPECT_EQ(Serve("GET", "/v1/router/config/pending").body,
            "{\"pending\":false,\"pending_confirmation\":null}\n");

  // Past the deadline the confirmation is refused.
  cfg.system.hostname = "edge-2";
  ASSERT_EQ(PlanAndApply(cfg).status, 200);
  clock_.Advance(std::chrono::seconds(121));
  Response late = Serve("POST", "/v1/router/config/confirm");
  // The expired deadline comes back as a pending live apply error, which IsApplyConflict counts
  // among the conflicts, hence 409 and not 500.
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body,
            "{\"error\":\"pending live apply requires confirmation: confirmation deadline "
            "expired\"}\n");

  // An expired apply can no longer be confirmed but can still be rolled back. No body is sent, so
  // the handler fills in its default reason, which the audit search below looks for.
  Response rolled = Serve("POST", "/v1/router/config/pending/rollback");
  EXPECT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_TRUE(rolled.body.starts_with(R"({"recovered":true,"rollback":{"config":)")) << rolled.body;
  auto audit = service_->lifecycle().ListAudit(ctx_, 100);
  ASSERT_TRUE(audit);
  bool reason_seen = false;
  for (const auto& record : *audit) {
    reason_seen = reason_seen || Has(record.summary, "dashboard pending live apply rollback");
  }
  EXPECT_TRUE(reason_seen);
  // The first rollback used up the pending apply, so a second finds nothing. The unknown key in
  // the next request gives 400 instead of 404 because the body is decoded before the pending state
  // is looked up.
  EXPECT_EQ(Serve("POST", "/v1/router/config/pending/rollback", R"({"reason":"x"})").status, 404);
  EXPECT_EQ(Serve("POST", "/v1/router/config/pending/rollback", R"({"why":"x"})").status, 400);
}

TEST_F(ConfigRoutesTest, SnapshotRoutesAndTheirStatuses) {
  // No configuration has been stored yet, so there is nothing to take a snapshot of, and the
  // request is refused with 400.
  Response empty_store = Serve("POST", "/v1/router/snapshots");
  EXPECT_EQ(empty_store.status, 400) << empty_store.body;
  ASSERT_EQ(PlanAndApply(config::Default()).status, 200);

  Response created = Serve("POST", "/v1/router/snapshots", R"({"reason":"before change"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_TRUE(created.body.starts_with(R"({"snapshot":{"id":"snap-)")) << created.body;
  // An id is 37 characters long: the five of "snap-" and 32 more. The search cannot stop at the
  // key "snapshot", which has no dash after "snap".
  const std::string id = created.body.substr(created.body.find("snap-"), 37);
  // While a live apply awaits confirmation.
  config::Config changed = config::Default();
  // Leaves a second apply unconfirmed, so that rolling back to the snapshot and deleting it both
  // meet a conflict although the snapshot exists.
  changed.system.hostname = "edge-9";
  ASSERT_EQ(PlanAndApply(changed).status, 200);
  EXPECT_EQ(Serve("POST", "/v1/router/snapshots/" + id + "/rollback").status, 409);
  EXPECT_EQ(Serve("DELETE", "/v1/router/snapshots/" + id).status, 409);
  ASSERT_EQ(Serve("POST", "/v1/router/config/confirm").status, 200);
  // The body breaks off in the middle of the object. Nothing is pending any more, so the 400 can
  // only come from the decoding.
  EXPECT_EQ(Serve("POST", "/v1/router/snapshots", R"({"reason":)").status, 400);
  Response listed = Serve("GET", "/v1/router/snapshots");
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.body.starts_with(R"({"snapshots":[{"id":")")) << listed.body;
  EXPECT_TRUE(Has(listed.body, id));

  // An unknown id still gets a result beside the error, unlike the unreadable snapshots of the
  // next test, which answer with the error alone.
  Response unknown = Serve("POST", "/v1/router/snapshots/snap-nope/rollback");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_TRUE(Has(unknown.body, R"("result":)")) << unknown.body;
  // The id is a real one here, so the status is owed to the malformed body.
  Response bad_body = Serve("POST", "/v1/router/snapshots/" + id + "/rollback", "[");
  EXPECT_EQ(bad_body.status, 400);
  Response rolled =
      Serve("POST", "/v1/router/snapshots/" + id + "/rollback", R"({"reason":"undo"})");
  EXPECT_EQ(rolled.status, 200) << rolled.body;
  EXPECT_TRUE(rolled.body.starts_with(R"({"config":{)")) << rolled.body.substr(0, 80);

  // The id is one encoded space, which counts as blank: it is refused as a missing id, not looked
  // up and reported as unknown.
  Response blank = Serve("DELETE", "/v1/router/snapshots/%20");
  EXPECT_EQ(blank.status, 400) << blank.body;
  EXPECT_EQ(blank.body, "{\"error\":\"snapshot id is required\"}\n");
  EXPECT_EQ(Serve("DELETE", "/v1/router/snapshots/snap-nope").status, 404);
  // Answered with 200 and not with the conflict seen earlier, so the rollback just made left
  // nothing awaiting confirmation.
  Response deleted = Serve("DELETE", "/v1/router/snapshots/" + id);
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, "{\"ok\":true}\n");
}

// A rollback to a snapshot that the store cannot give back is the server's fault, named by
// the snapshot's id; the store's own reason follows.
TEST_F(ConfigRoutesTest, ARollbackToADamagedSnapshotIsTheServersFault) {
  ASSERT_EQ(PlanAndApply(config::Default()).status, 200);
  // Each case spoils one row in a different way and names the start of the reason expected for it.
  // In the first, Sprintf turns "%%064d" into "%064d", from which SQLite's printf makes 64 zeros:
  // a checksum of the right shape that does not match.
  const struct {
    const char* name;
    const char* damage;  // SQL on the row, "%s" its id
    const char* reason;
  } cases[] = {
      {"its checksum changed",
       "UPDATE router_snapshots SET config_checksum = 'sha256:' || printf('%%064d', 0) "
       "WHERE id = '%s';",
       "snapshot config checksum mismatch for "},
      {"its piece list cut", "UPDATE router_snapshots SET config_chunks = x'00' WHERE id = '%s';",
       "read snapshot config: snapshot piece list is malformed"},
      {"a plain text that does not decode",
       "UPDATE router_snapshots SET config_chunks = NULL, config_json = '{' WHERE id = '%s';",
       "decode snapshot config: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case takes a snapshot of its own, so the damage done by one does not carry over into
    // the next.
    Response created = Serve("POST", "/v1/router/snapshots", R"({"reason":"keep"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string id = created.body.substr(created.body.find("snap-"), 37);
    // The row is changed in the database file from outside, while the server has it open. The exit
    // status is checked first, since a statement that failed would leave the snapshot readable and
    // the rollback would succeed.
    const auto damaged = testing::RunSqlite(dir_.File("router.db"), base::Sprintf(c.damage, id));
    ASSERT_EQ(damaged.status, 0) << damaged.err;
    Response rolled = Serve("POST", "/v1/router/snapshots/" + id + "/rollback");
    EXPECT_EQ(rolled.status, 500) << rolled.body;
    // The message puts the id in quotes, which appear escaped in the JSON text. Only the beginning
    // is compared, because a reason may go on with an id or a decoder's own words.
    EXPECT_TRUE(rolled.body.starts_with(R"({"error":"snapshot \")" + id + R"(\" cannot be read: )" +
                                        c.reason))
        << rolled.body;
    EXPECT_FALSE(Has(rolled.body, R"("result")")) << rolled.body;
  }
}

TEST_F(ConfigRoutesTest, AuditListAndExport) {
  // The entries are a second apart, which gives them distinct times to be ordered by. Only the
  // last holds a comma and quotes, the characters that CSV has to quote.
  for (int i = 0; i < 5; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    const std::string summary = "entry " + std::to_string(i) + (i == 4 ? ", \"quoted\"" : "");
    ASSERT_TRUE(store_->AppendAudit(ctx_, "admin", "test.action", summary));
  }
  // The list runs from the newest entry back, so a limit of 2 leaves entries 4 and 3, in that
  // order.
  Response listed = Serve("GET", "/v1/router/audit?limit=2");
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(Has(listed.body, "entry 4"));
  EXPECT_TRUE(Has(listed.body, "entry 3"));
  EXPECT_FALSE(Has(listed.body, "entry 2"));
  EXPECT_LT(listed.body.find("entry 4"), listed.body.find("entry 3"));

  // The format is accepted with a leading space and in capitals. The limit again picks the newest,
  // entries 2 to 4, but the export writes them oldest first.
  Response csv = Serve("GET", "/v1/router/audit/export?format=%20CSV&limit=3");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.headers.Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.headers.Get("Content-Disposition"),
            R"(attachment; filename="vantel-router-audit-export.csv")");
  EXPECT_TRUE(csv.body.starts_with("id,created_at,actor,action,summary\n")) << csv.body;
  EXPECT_FALSE(Has(csv.body, "entry 1"));
  EXPECT_LT(csv.body.find("entry 2"), csv.body.find("entry 3"));
  // CSV encloses the field in quotes because of its comma and doubles each quote inside it, so the
  // text ends in three: two for the inner quote and one that closes the field.
  EXPECT_TRUE(Has(csv.body, R"(,"entry 4, ""quoted""")")) << csv.body;

  // A limit that is not a number is not refused: the export falls back to one large enough for all
  // five entries, and JSON is the format when none is named.
  Response json = Serve("GET", "/v1/router/audit/export?limit=abc");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.headers.Get("Content-Disposition"),
            R"(attachment; filename="vantel-router-audit-export.json")");
  EXPECT_TRUE(json.body.starts_with(R"({"exported_at":")")) << json.body;
  EXPECT_TRUE(Has(json.body, R"("schema":"vantel-router/audit-export/v1"})"));
  EXPECT_LT(json.body.find("entry 0"), json.body.find("entry 4"));
  Response xml = Serve("GET", "/v1/router/audit/export?format=xml");
  EXPECT_EQ(xml.status, 400);
  EXPECT_EQ(xml.body, "{\"error\":\"audit export format must be json or csv\"}\n");
}

// Distinctive values in all eighteen secret fields reach no answer, export file or log line,
// along a road on which every route answers as it should: a route that failed early would
// show no secret either, so each status is checked, and the snapshot and its rollback
// always run.
TEST_F(ConfigRoutesTest, NoSecretLeavesTheAPI) {
  const config::Config secrets = testfixture::ConfigWithSecrets();
  // The secrets are written straight into the store, so no request ever carries them, and whatever
  // appears in an answer or a log line must have come from the stored document.
  auto seeded = store_->InitializeConfig(ctx_, secrets, {"system", "config.init", "seeded"});
  ASSERT_TRUE(seeded) << seeded.error().Text();

  Response got = Serve("GET", "/v1/router/config");
  ASSERT_EQ(got.status, 200) << got.body;
  // The 9 is the length of the key with its quotes and colon. The document runs from there to the
  // comma before "pending_confirmation", the key the handler writes next.
  const size_t start = got.body.find(R"("config":)") + 9;
  const std::string redacted_doc =
      got.body.substr(start, got.body.find(R"(,"pending_confirmation")") - start);
  // This document holds markers where the secrets were. The requests that post it make the server
  // put the stored values back, which is where a secret could slip into an answer.
  Response validated = Serve("POST", "/v1/router/config/validate", redacted_doc);
  EXPECT_EQ(validated.status, 200) << validated.body;
  Response planned = Serve("POST", "/v1/router/config/plan", redacted_doc);
  EXPECT_EQ(planned.status, 200) << planned.body.substr(0, 300);
  Response exported = Serve("GET", "/v1/router/config/export");
  ASSERT_EQ(exported.status, 200);
  std::string envelope = exported.body;
  // Drops the newline that ends the answer before the export is placed inside another object.
  envelope.pop_back();
  Response preview = Serve("POST", "/v1/router/config/restore", R"({"export":)" + envelope + "}");
  ASSERT_EQ(preview.status, 200) << preview.body.substr(0, 300);
  EXPECT_TRUE(Has(preview.body, R"("config":{)")) << preview.body.substr(0, 300);
  // The preview was given the export and the apply gets the bare document, yet the token fits:
  // with the markers resolved, both come to the same configuration.
  Response restored = Serve("POST", "/v1/router/config/restore",
                            R"({"config":)" + redacted_doc + R"(,"apply":true,"review_token":")" +
                                TokenOf(preview.body) + "\"}");
  EXPECT_EQ(restored.status, 200) << restored.body.substr(0, 300);

  Response snap = Serve("POST", "/v1/router/snapshots", R"({"reason":"before the secrets test"})");
  ASSERT_EQ(snap.status, 201) << snap.body;
  const std::string id = snap.body.substr(snap.body.find("snap-"), 37);
  struct Call {
    std::string method;
    std::string target;
    int want;
  };
  // A wrong status is reported without stopping the list, so the remaining routes still add their
  // bodies to the search.
  const auto serve_all = [this](const std::vector<Call>& calls) {
    for (const Call& c : calls) {
      Response res = Serve(c.method, c.target);
      EXPECT_EQ(res.status, c.want)
          << c.method << " " << c.target << ": " << res.body.substr(0, 300);
    }
  };
  // The last call expects 404 because a rollback to a snapshot takes effect at once and leaves no
  // pending apply to undo.
  serve_all({{"GET", "/v1/router/snapshots", 200},
             {"POST", "/v1/router/snapshots/" + id + "/rollback", 200},
             {"POST", "/v1/router/config/pending/rollback", 404}});
  // A change of the live configuration waits for its confirmation; its rollback answers
  // with the configuration put back.
  auto changed = config::DecodeStrict(redacted_doc);
  ASSERT_TRUE(changed) << changed.error().Text();
  changed->system.hostname = "edge-secrets";
  Response applied = PlanAndApply(*changed);
  ASSERT_EQ(applied.status, 200) << applied.body.substr(0, 300);
  EXPECT_TRUE(Has(applied.body, R"("pending_confirmation":{"active":true)"));
  // The order matters: the pending state is read before the rollback ends it, and the audit routes
  // come last so that their answers include the entries of everything done before.
  serve_all({{"GET", "/v1/router/config/pending", 200},
             {"POST", "/v1/router/config/pending/rollback", 200},
             {"GET", "/v1/router/audit", 200},
             {"GET", "/v1/router/audit/export?format=csv", 200},
             {"GET", "/v1/router/audit/export", 200}});

  std::string logged;
  for (const std::string& line : log_.Lines()) logged += line + "\n";
  // The failure message gives the field's name and not its value, so it tells which field leaked.
  for (size_t i = 0; i < testfixture::SecretFields().size(); ++i) {
    const std::string value = testfixture::SecretValue(i);
    EXPECT_FALSE(Has(bodies_, value)) << testfixture::SecretFields()[i].name;
    EXPECT_FALSE(Has(logged, value)) << testfixture::SecretFields()[i].name;
  }
  // The stored secrets are intact.
  auto stored = store_->LoadConfig(ctx_);
  // Restores and applies were posted with markers in place of secrets. Comparing a stored key with
  // the original shows that the real value was kept and no marker was saved over it.
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->vpn.ipsec.tunnels[0].pre_shared_key,
            secrets.vpn.ipsec.tunnels[0].pre_shared_key);
}

// The pieces of an apply's answer join into the text of the whole result, bare and wrapped
// with its error, every field of the result set or none, and with a long dnsmasq text that
// its plan holds twice (written as two quoted pieces of the plan's own text, no escaped copy).
TEST(ApplyAnswerPieces, JoinIntoTheResultsText) {
  // Sets every optional field, because an empty one is omitted from the answer and a mistake in
  // its name or place would go unseen.
  service::ApplyResult full;
  full.config = config::Default();
  full.validation.AddErrorMessage("hostname is required");
  full.validation.AddWarningMessage("no DNS upstream");
  compile::ApplyPlan plan;
  compile::PPPoEClientPayload pppoe;
  pppoe.parent = "eth0";
  plan.AddStep(compile::MakeStep<compile::Action::kPPPoEClientEnsure>("ensure", pppoe));
  apply::Result execution;
  execution.steps = std::vector<apply::StepResult>{apply::StepResult{}};
  (*execution.steps)[0].message = "failed";
  full.plan = plan;
  full.rollback_plan = plan;
  full.execution = execution;
  full.rollback_execution = execution;
  full.snapshot = store::Snapshot{};
  full.snapshot->id = "snap-1";
  full.pending_confirmation = service::PendingLiveApply{};
  full.pending_confirmation->active = true;
  service::ApplyResult dnsmasq;
  dnsmasq.config = config::Default();
  {
    dnsmasq::Artifact artifact;
    artifact.enabled = true;
    // Long enough to be shared instead of copied, and its tail has line breaks and quotes, which
    // JSON must escape, so the quoted pieces are shown to escape correctly when joined.
    artifact.config = std::string(70000, 'a') + "\n\"<end>\"\n";
    dnsmasq::Instance primary;
    primary.id = "default";
    primary.enabled = true;
    primary.config = artifact.config;  // the same buffer, as the renderer shares it
    artifact.instances.push_back(std::move(primary));
    compile::ApplyPlan long_plan;
    long_plan.AddStep(compile::MakeStep<compile::Action::kDNSMasqApply>("dnsmasq", artifact));
    dnsmasq.plan = std::move(long_plan);
  }
  const base::Error err = base::Errorf("%w: lan", service::kErrNotFound);
  const struct {
    const char* name;
    service::ApplyResult result;
    std::ptrdiff_t quoted;  // pieces escaped as they are written
  } cases[] = {{"every field", full, 0},
               {"none", service::ApplyResult{}, 0},
               {"long text twice", dnsmasq, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result's own encoding is the measure. The answer is written through a separate type, for
    // which a static_assert compares only the number of fields; a differing name or order shows up
    // here.
    const std::string bare = json::Encode(c.result);
    // The function takes the result by value and empties it while writing. Passing the constant
    // case copies it, which leaves it whole for the second call below.
    const std::vector<json::Piece> pieces = detail::ApplyAnswerPieces(c.result, std::nullopt);
    EXPECT_EQ(json::JoinPieces(pieces), bare);
    EXPECT_EQ(std::ranges::count_if(pieces, [](const json::Piece& p) { return p.quoted(); }),
              c.quoted);
    EXPECT_EQ(json::JoinPieces(detail::ApplyAnswerPieces(c.result, err)),
              R"({"error":"not found: lan","result":)" + bare + "}");
  }
}

}  // namespace
}  // namespace corvane::api
