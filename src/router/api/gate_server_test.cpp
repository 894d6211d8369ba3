// The whole gate in process: synthetic peers, Hosts, origins and credentials against a
// service over a real store.
#include <gtest/gtest.h>

#include <string>

#include "router/api/gate_fixture_test.h"
#include "router/api/route_fixture_test.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"

namespace corvane::api {
namespace {

constexpr const char* kChallenge = R"(Basic realm="Vantel Router", charset="UTF-8")";
// User and password are joined by a colon and encoded with padding; the server refuses the
// unpadded form, as a test below shows.
std::string BasicHeader(std::string_view user, std::string_view pass) {
  return "Basic " + crypto::Base64Encode(std::string(user) + ":" + std::string(pass),
                                         crypto::Base64Form::kStandardPadded);
}

// Gate refuses a missing caller on API paths only, so the same server answers 401 for the API and
// still hands out the page and its asset.
TEST_F(GateTest, AuthenticationRequiredAnswers401WithChallengeButServesTheDashboard) {
  Restart("admin", "bootstrap password 1", Dashboard());
  Response api = Serve(Req("GET", kHealth));
  EXPECT_EQ(api.status, 401);
  EXPECT_EQ(api.body, "{\"error\":\"authentication required\"}\n");
  EXPECT_EQ(api.headers.Get("WWW-Authenticate"), kChallenge);
  // Present on a refusal because ServeHTTP sets the security headers before the gate runs.
  EXPECT_EQ(api.headers.Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(Serve(Req("GET", "/")).body, "<!doctype html>");
  EXPECT_EQ(Serve(Req("GET", "/assets/app.js")).status, 200);

  Response ok =
      Serve(Req("GET", kHealth, {{"Authorization", BasicHeader("admin", "bootstrap password 1")}}));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST_F(GateTest, BasicCredentialsAreExactAndMalformedHeadersResolveToNobody) {
  Restart("admin", "bootstrap password 1");
  // Each entry fails at a different step: no credentials, text that is not base64, no colon after
  // decoding, a bearer scheme with no token or only blanks, missing padding, an unknown scheme.
  const char* refused[] = {
      "Basic",
      "Basic !!!!",
      "Basic YWRtaW4=",  // "admin", no colon
      "Bearer",
      "Bearer    ",
      "Basic YWRtaW46Ym9vdHN0cmFwIHBhc3N3b3JkIDE",  // unpadded
      "Token abc",
  };
  for (const char* header : refused) {
    SCOPED_TRACE(header);
    EXPECT_EQ(Serve(Req("GET", kHealth, {{"Authorization", header}})).status, 401);
  }
  // The user name is case-sensitive: "Admin" is not "admin".
  EXPECT_EQ(
      Serve(Req("GET", kHealth, {{"Authorization", BasicHeader("Admin", "bootstrap password 1")}}))
          .status,
      401);
  // Only the last character of the password differs.
  EXPECT_EQ(
      Serve(Req("GET", kHealth, {{"Authorization", BasicHeader("admin", "bootstrap password 2")}}))
          .status,
      401);
  // The scheme name, unlike the user name, is matched without regard to case.
  EXPECT_EQ(Serve(Req("GET", kHealth,
                      {{"Authorization",
                        "bAsIc " + crypto::Base64Encode("admin:bootstrap password 1",
                                                        crypto::Base64Form::kStandardPadded)}}))
                .status,
            200);
}

// A configured user name is enough to make authentication required. The header repeats the empty
// password exactly and is still refused, so an unset password locks the account instead of opening
// it.
TEST_F(GateTest, EmptyBootstrapPasswordRequiresAuthenticationThatNothingMatches) {
  Restart("admin", "");
  EXPECT_EQ(Serve(Req("GET", kHealth, {{"Authorization", BasicHeader("admin", "")}})).status, 401);
}

TEST_F(GateTest, AuthenticationOffIsTheLocalAdministratorOnlyForLoopbackPeers) {
  Server& server = Restart();
  // Credentials are ignored while authentication is off.
  Response local = Serve(Req("GET", kHealth, {{"Authorization", "Bearer unknown-token"}}));
  EXPECT_EQ(local.status, 200) << local.body;
  // The X-Vantel-Actor header replaces the default name "local-api" only for a loopback peer. The
  // LAN peer below sends the same header and stays "unauthenticated".
  EXPECT_EQ(server.ActorFromRequest(Req("GET", kHealth)), "local-api");
  EXPECT_EQ(server.ActorFromRequest(Req("GET", kHealth, {{"X-Vantel-Actor", "ops"}})), "ops");
  EXPECT_EQ(Serve(Req("GET", kHealth, {}, "[::1]:5000")).status, 200);

  // The management gateway's LAN peers: authentication counts as required.
  Response lan = Serve(Req("GET", kHealth, {}, "192.0.2.50:5000", "192.0.2.1"));
  EXPECT_EQ(lan.status, 401);
  EXPECT_EQ(lan.headers.Get("WWW-Authenticate"), kChallenge);
  EXPECT_EQ(
      server.ActorFromRequest(Req("GET", kHealth, {{"X-Vantel-Actor", "ops"}}, "192.0.2.50:5000")),
      "unauthenticated");
  // The Host is loopback here by default; the peer address alone makes authentication required.
  EXPECT_EQ(Serve(Req("POST", "/v1/router/config/apply", {}, "192.0.2.50:5000")).status, 401);
}

TEST_F(GateTest, AuthenticationOffRefusesForeignHostsOnAPIPathsOnly) {
  // No dashboard directory is given, so "/" can only end in 404. That status shows that the gate
  // let the request through despite its foreign Host.
  Restart();
  struct Case {
    const char* host;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:8088", kHealth, 200},
      {"LocalHost:9", kHealth, 200},
      {"[::1]:8088", kHealth, 200},
      {"127.8.9.1", kHealth, 200},
      {"rebind.example:8088", kHealth, 403},
      {"192.0.2.1:8088", kHealth, 403},
      {"", kHealth, 403},
      {"localhost.example", kHealth, 403},
      {"rebind.example:8088", "/v1/auth/login", 200},  // open path: reaches its handler
      {"rebind.example:8088", "/", 404},               // dashboard
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.path);
    // c.path is a character pointer, so one side is made a std::string to compare the text and not
    // the addresses.
    Response res = Serve(Req(c.path == std::string("/v1/auth/login") ? "POST" : "GET", c.path, {},
                             "127.0.0.1:5000", c.host));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 403) {
      EXPECT_EQ(res.body, "{\"error\":\"unauthenticated local API requires a loopback host\"}\n");
    }
  }
}

// The login path is public, yet a foreign Origin stops it: Gate checks the origin before it lets
// public paths through.
TEST_F(GateTest, CrossOriginWritesAreRefusedBeforeAnythingElse) {
  Restart("admin", "bootstrap password 1");
  Response foreign = Serve(Req("POST", "/v1/auth/login", {{"Origin", "http://203.0.113.5"}}));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "{\"error\":\"cross-origin API request denied\"}\n");
  // Without origin information it reaches the login, which wants a body.
  EXPECT_EQ(Serve(Req("POST", "/v1/auth/login")).status, 400);
  // A GET is never refused by the origin rule.
  EXPECT_EQ(Serve(Req("GET", kHealth,
                      {{"Origin", "http://203.0.113.5"},
                       {"Authorization", BasicHeader("admin", "bootstrap password 1")}}))
                .status,
            200);
}

TEST_F(GateTest, MustChangePasswordRefusesEverythingButTheProfileAndPassword) {
  // No bootstrap credentials are set. The user stored next is what makes authentication required;
  // otherwise the gate would take the local administrator and ignore the cookie.
  Restart("", "", Dashboard());
  AddUser("alice", "administrator", true, /*must_change=*/true);
  Issued s = Login("alice", "administrator");
  // The asset is among them because the pending-change rule, unlike the neighbouring ones, is not
  // limited to API paths.
  const std::pair<const char*, const char*> refused[] = {
      {"GET", "/v1/router/config"}, {"GET", "/assets/app.js"}, {"GET", kHealth}};
  for (const auto& [method, path] : refused) {
    SCOPED_TRACE(path);
    Response res = Serve(Req(method, path, {Cookie(s)}));
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.body, "{\"error\":\"password change required before continuing\"}\n");
  }
  EXPECT_EQ(Serve(Req("GET", "/v1/auth/profile", {Cookie(s)})).status, 200);
  // The password path is exempt from the pending-change rule but not from write intent, so the
  // header is needed. The 400 comes from the handler and shows that the gate was passed.
  Response pw = Serve(
      Req("POST", "/v1/auth/password", {Cookie(s), {"X-Vantel-Write-Intent", s.write_intent}}));
  EXPECT_EQ(pw.status, 400) << pw.body;
  EXPECT_EQ(pw.body, "{\"error\":\"request body is required\"}\n");
  // Without the cookie the dashboard file is served as usual.
  EXPECT_EQ(Serve(Req("GET", "/assets/app.js")).status, 200);
}

TEST_F(GateTest, WriteIntentIsRequiredOfCookieSessionsOnly) {
  Restart("admin", "bootstrap password 1");
  AddUser("alice", "administrator");
  Issued s = Login("alice", "administrator");
  auto post = [&](std::vector<Header> headers) {
    return Serve(Req("POST", "/v1/router/config/plan", std::move(headers)));
  };
  Response missing = post({Cookie(s)});
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(missing.body, "{\"error\":\"write intent token required\"}\n");
  // Changing the last character keeps the length, so this tests the content; the case after it
  // appends one and tests the length. back() needs a non-empty token, so Login must have found one
  // in the answer.
  std::string changed = s.write_intent;
  changed.back() = changed.back() == 'A' ? 'B' : 'A';
  EXPECT_EQ(post({Cookie(s), {"X-Vantel-Write-Intent", changed}}).status, 403);
  EXPECT_EQ(post({Cookie(s), {"X-Vantel-Write-Intent", s.write_intent + "x"}}).status, 403);
  // Past the gate, the plan handler refuses the empty body.
  EXPECT_EQ(post({Cookie(s), {"X-Vantel-Write-Intent", s.write_intent}}).status, 400);
  // A GET needs no write intent, even with a cookie session.
  EXPECT_EQ(Serve(Req("GET", "/v1/router/config", {Cookie(s)})).status, 200);
  // Basic credentials resolve to a method other than "session", so the same POST passes without
  // the header and reaches the handler's 400.
  EXPECT_EQ(post({{"Authorization", BasicHeader("admin", "bootstrap password 1")}}).status, 400);
}

// The cookie alone is shown to work first, so the 401 that follows can only be due to the bearer
// token.
TEST_F(GateTest, BearerTokenDecidesAloneEvenBesideAValidCookie) {
  Restart("admin", "bootstrap password 1");
  AddUser("alice", "administrator");
  Issued s = Login("alice", "administrator");
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200);
  // A failing token resolves to nobody even with the cookie; wrong Basic credentials are
  // ignored and the cookie decides.
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s), {"Authorization", "Bearer nope"}})).status, 401);
  EXPECT_EQ(
      Serve(Req("GET", kHealth, {Cookie(s), {"Authorization", BasicHeader("admin", "wrong")}}))
          .status,
      200);
}

TEST_F(GateTest, APITokensResolveWithTheirRoleAndScopes) {
  config::Config cfg = config::Default();
  cfg.security.auth.api_tokens.mode = "scoped";
  ASSERT_TRUE(db_->ReplaceConfig(ctx_, cfg, "", {"test", "test.config", ""}).has_value());
  AddUser("root", "administrator");
  Server& server = Restart();
  // The role is administrator but the only scope is "write", so a refusal below must come from the
  // scope and not from the role.
  auto issued = service_->accounts().CreateAPIToken(
      ctx_, "root", {.name = "ci", .role = "administrator", .scopes = {"write"}});
  ASSERT_TRUE(issued.has_value()) << issued.error().Text();
  const Header bearer{"Authorization", "Bearer " + issued->secret};
  // Asked past the gate, which would refuse this very GET for want of "read".
  auto caller = ServerTestPeer(server).Caller(Req("GET", kHealth, {bearer}));
  ASSERT_TRUE(caller.has_value());
  EXPECT_EQ(caller->name, "api-token:" + issued->token.id);
  EXPECT_EQ(caller->method, "api_token");
  EXPECT_EQ(caller->scopes, std::vector<std::string>{"write"});
  // 403 and not 401: the token was recognised, but its scope does not cover a GET.
  Response read = Serve(Req("GET", kHealth, {bearer}));
  EXPECT_EQ(read.status, 403);
  EXPECT_EQ(read.body, "{\"error\":\"insufficient access for this operation\"}\n");
  // Past the gate, the apply handler refuses the empty body.
  EXPECT_EQ(Serve(Req("POST", "/v1/router/config/apply", {bearer})).status, 400);
  // "write" would cover this POST; it is refused because MFA paths are ruled out for tokens before
  // scopes are considered.
  EXPECT_EQ(Serve(Req("POST", "/v1/auth/mfa/totp/enroll", {bearer})).status, 403);
}

TEST_F(GateTest, TerminalNeedsAuthenticationWhileEnabled) {
  service::ServiceRuntime runtime;
  // The flag is part of the runtime a service is built with, so changing it takes a new service
  // and, as BuildService drops the server, a new server.
  runtime.host_terminal_enabled = true;
  BuildService(std::move(runtime));
  Restart();
  // Without credentials or users the caller is the local administrator, whom the role rules would
  // admit. Only the gate's last check refuses, and with the terminal disabled the same request
  // gets 200.
  Response res = Serve(Req("GET", "/v1/terminal/status"));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "{\"error\":\"host terminal requires HTTP authentication\"}\n");
  BuildService({});
  Restart();
  EXPECT_EQ(Serve(Req("GET", "/v1/terminal/status")).status, 200);
}

// The path alone does not make a rollback: a GET to it finds no route, and the counter stays at 1.
TEST_F(GateTest, SnapshotRollbackPostGoesToItsHandlerOnly) {
  Server& server = Restart();
  int calls = 0;
  // Status 299 marks an answer as coming from this handler. The handler belongs to this one server
  // and would be lost on Restart.
  ServerTestPeer(server).SetRollbackHandler([&calls](Request&, Response& res) {
    ++calls;
    res.status = 299;
  });
  EXPECT_EQ(Serve(Req("POST", "/v1/router/snapshots/snap-1/rollback")).status, 299);
  Response get = Serve(Req("GET", "/v1/router/snapshots/snap-1/rollback"));
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, "{\"error\":\"route not found\"}\n");
  EXPECT_EQ(calls, 1);
}

TEST_F(GateTest, SecretsNeverReachTheLog) {
  Restart("admin", "bootstrap password 1");
  AddUser("alice", "administrator");
  Issued s = Login("alice", "administrator");
  const std::string basic = BasicHeader("admin", "bootstrap password 1");
  // Valid Basic credentials travel with a made-up cookie value, so the request is served while
  // carrying something the log must not repeat.
  Request body_req = Req("POST", "/v1/router/config/plan",
                         {{"Authorization", basic}, {"Cookie", "vantel_router_session=forged"}});
  body_req.body = R"({"password":"body secret value"})";
  (void)Serve(std::move(body_req));
  (void)Serve(Req("GET", kHealth, {Cookie(s)}));
  (void)Serve(Req("GET", kHealth, {{"Authorization", "Bearer secret-bearer-value"}}));
  (void)Serve(Req("POST", "/v1/router/config/plan",
                  {Cookie(s), {"X-Vantel-Write-Intent", s.write_intent}}));
  // Failing store calls log their errors: none may carry what the request sent.
  ASSERT_TRUE(db_->Close().has_value());
  (void)Serve(Req("GET", kHealth, {Cookie(s)}));
  // Proves that the lookup on the closed store failed and was logged; without it the search below
  // could succeed with the error path never taken.
  ASSERT_FALSE(log_.Matching("auth session lookup failed").empty());
  // substr(6) drops "Basic " so that the encoded credentials are found even if a line quotes them
  // without the scheme.
  const std::string secrets[] = {s.token,         s.write_intent,      "bootstrap password 1",
                                 basic.substr(6), "body secret value", "secret-bearer-value",
                                 "forged"};
  // An empty log would make the loops below pass without checking anything.
  ASSERT_FALSE(log_.Lines().empty());
  for (const std::string& line : log_.Lines()) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace corvane::api
