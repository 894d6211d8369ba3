// The account routes through the gate, in process: the own account with its TOTP, the user,
// session and token administration with the ends of access they cause, the host terminal
// on a real shell, and the login's TOTP failure lock.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "config/security.h"
#include "host/terminal/terminal.h"
#include "router/api/detail/login_code_lock.h"
#include "router/api/gate_fixture_test.h"
#include "router/api/route_fixture_test.h"
#include "router/authn/totp.h"
#include "router/service/accounts/accounts.h"

namespace corvane::api {
namespace {

constexpr std::string_view kPassword = "correct horse battery staple";

// The string value of the first `"key":"..."` in `body`, its \" and \\ escapes undone.
std::string Field(const std::string& body, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t at = body.find(open);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + open.size(); i < body.size() && body[i] != '"'; ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) ++i;
    out.push_back(body[i]);
  }
  return out;
}

class AccountRoutesTest : public GateTest {
 protected:
  AccountRoutesTest() {
    AddUser("admin", "administrator");
    Restart();
  }

  // One browser: its session cookie and write-intent token.
  struct Client {
    std::string token;
    std::string intent;
  };

  Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                const Client* c = nullptr, std::vector<Header> headers = {}) {
    if (c != nullptr) {
      headers.push_back({"Cookie", "vantel_router_session=" + c->token});
      headers.push_back({"X-Vantel-Write-Intent", c->intent});
    }
    Request req = Req(method, path, std::move(headers));
    if (const size_t q = path.find('?'); q != std::string::npos) {
      req.path = req.raw_path = path.substr(0, q);
      req.raw_query = path.substr(q + 1);
    }
    req.body = body;
    req.has_body = !body.empty();
    return Serve(std::move(req));
  }

  Response LoginAnswer(const std::string& user, std::string_view password,
                       const std::string& code = "") {
    std::string body =
        R"({"username":")" + user + R"(","password":")" + std::string(password) + "\"";
    if (!code.empty()) body += R"(,"mfa_code":")" + code + "\"";
    return Call("POST", "/v1/auth/login", body + "}");
  }

  Client LoginAs(const std::string& user, std::string_view password = kPassword,
                 const std::string& code = "") {
    Response res = LoginAnswer(user, password, code);
    EXPECT_EQ(res.status, 200) << res.body;
    Client c;
    const std::string cookie(res.headers.Get("Set-Cookie"));
    const size_t eq = cookie.find('=');
    c.token = cookie.substr(eq + 1, cookie.find(';') - eq - 1);
    c.intent = Field(res.body, "write_intent_token");
    EXPECT_FALSE(c.token.empty()) << res.body;
    return c;
  }

  // A session issued as the login issues it, without the cost of a password check; the
  // role comes from the stored user.
  Client SessionFor(const std::string& user, const std::string& source = "local") {
    std::string role = "administrator";
    if (auto stored = db_->LoadUser(ctx_, user); stored && *stored) role = (*stored)->role;
    const Issued issued = Login(user, role, source);
    return Client{issued.token, issued.write_intent};
  }

  // Whether the session still reaches a read route.
  bool Works(const Client& c) { return Call("GET", "/v1/auth/profile", "", &c).status == 200; }

  template <typename Change>
  void StoreAuthPolicy(Change change) {
    config::Config cfg = config::Default();
    change(cfg.security.auth);
    auto stored = db_->ReplaceConfig(ctx_, cfg, "", {"test", "test.config", ""});
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  }

  void RequireMFA() {
    StoreAuthPolicy([](config::AuthSecurityConfig& auth) {
      auth.mfa.mode = "required";
      auth.mfa.providers = {"totp"};
    });
  }

  std::string CodeNow(const std::string& secret) {
    return authn::TOTPCode(secret, authn::TOTPCounter(clock_.Now())).value_or("");
  }

  // Enrols and confirms TOTP for the session's user; returns the secret.
  std::string EnrolTOTP(const Client& c) {
    Response begun = Call("POST", "/v1/auth/mfa/totp/enroll", "", &c);
    EXPECT_EQ(begun.status, 201) << begun.body;
    const std::string secret = Field(begun.body, "secret");
    Response confirmed =
        Call("POST", "/v1/auth/mfa/totp/confirm", R"({"code":")" + CodeNow(secret) + "\"}", &c);
    EXPECT_EQ(confirmed.status, 200) << confirmed.body;
    EXPECT_EQ(confirmed.body, "{\"ok\":true,\"mfa_totp_enabled\":true}\n");
    clock_.Advance(std::chrono::seconds(30));  // the next code is a new one
    return secret;
  }

  void EnableTerminal() {
    service::ServiceRuntime runtime;
    runtime.host_terminal_enabled = true;
    runtime.host_terminal_shell = "/bin/sh";
    runtime.host_terminal_policy = terminal::DefaultPolicy();
    BuildService(std::move(runtime));
    Restart();
  }

  // Starts a terminal for the session's user; returns its id.
  std::string StartTerminal(const Client& c, const std::string& body = "") {
    Response res = Call("POST", "/v1/terminal/sessions", body, &c);
    EXPECT_EQ(res.status, 200) << res.body;
    return Field(res.body, "id");
  }

  // Polls the output until `text` shows; the last answer.
  Response WaitForOutput(const Client& c, const std::string& id, std::string_view text) {
    Response res;
    for (int i = 0; i < 500; ++i) {
      res = Call("GET", "/v1/terminal/sessions/" + id + "/output", "", &c);
      if (res.status != 200 || Has(res.body, text)) return res;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return res;
  }

  // The stop reason of a terminal session once it is no longer running.
  std::string StopReason(const std::string& id) {
    for (int i = 0; i < 500; ++i) {
      auto info = service_->accounts().HostTerminal().Info(ctx_, id);
      if (!info) return "gone";
      if (!info->stop_reason.empty()) return info->stop_reason;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
};

TEST_F(AccountRoutesTest, PasswordChangeEndsOtherSessionsAndKeepsTheCurrent) {
  AddUser("alice", "operator", true, /*must_change=*/true);
  Client current = SessionFor("alice");
  Client other = SessionFor("alice");
  Client admin = SessionFor("admin");
  EXPECT_EQ(Call("GET", "/v1/router/config", "", &current).status, 403);

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const Case refused[] = {
      {"wrong current", R"({"current_password":"nope","new_password":"a new long passphrase"})",
       401, "invalid username or password"},
      {"policy", R"({"current_password":"correct horse battery staple","new_password":"x"})", 400,
       ""},
      {"unknown key", R"({"current_password":"a","new_password":"b","x":1})", 400,
       "invalid json: json: unknown field \"x\""},
      {"no body", "", 400, "request body is required"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Response res = Call("POST", "/v1/auth/password", c.body, &current);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Field(res.body, "error"), c.error);
    }
  }
  EXPECT_TRUE(Works(other));

  Response changed = Call(
      "POST", "/v1/auth/password",
      R"({"current_password":"correct horse battery staple","new_password":"a new long passphrase"})",
      &current);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body, "{\"ok\":true}\n");
  EXPECT_EQ(Call("GET", "/v1/router/config", "", &current).status, 200);
  Response profile = Call("GET", "/v1/auth/profile", "", &current);
  EXPECT_FALSE(Has(profile.body, "must_change_password")) << profile.body;
  EXPECT_FALSE(Has(profile.body, "write_intent_token")) << profile.body;
  EXPECT_FALSE(Works(other));
  EXPECT_TRUE(Works(admin));
  EXPECT_EQ(LoginAnswer("alice", kPassword).status, 401);
  LoginAs("alice", "a new long passphrase");

  Client bootstrap;
  Restart("root", "bootstrap-pass-1");
  bootstrap = SessionFor("root", "bootstrap");
  Response not_local = Call("POST", "/v1/auth/password",
                            R"({"current_password":"a","new_password":"b"})", &bootstrap);
  EXPECT_EQ(not_local.status, 400);
  EXPECT_EQ(Field(not_local.body, "error"), "password changes are available for local users only");
}

TEST_F(AccountRoutesTest, TOTPEnrolConfirmAndDisable) {
  Client admin = SessionFor("admin");
  Response begun = Call("POST", "/v1/auth/mfa/totp/enroll", "", &admin);
  ASSERT_EQ(begun.status, 201) << begun.body;
  const std::string secret = Field(begun.body, "secret");
  EXPECT_FALSE(secret.empty());
  EXPECT_TRUE(Field(begun.body, "otpauth_url").starts_with("otpauth://totp/")) << begun.body;
  EXPECT_TRUE(Field(begun.body, "qr_png_data_url").starts_with("data:image/png;base64,"));
  EXPECT_EQ(Field(begun.body, "username"), "admin");

  // A pending enrolment may be begun again; only the newest secret confirms.
  Response again = Call("POST", "/v1/auth/mfa/totp/enroll", "", &admin);
  ASSERT_EQ(again.status, 201) << again.body;
  const std::string newer = Field(again.body, "secret");
  Response stale =
      Call("POST", "/v1/auth/mfa/totp/confirm", R"({"code":")" + CodeNow(secret) + "\"}", &admin);
  EXPECT_EQ(stale.status, 401) << stale.body;
  Response confirmed =
      Call("POST", "/v1/auth/mfa/totp/confirm", R"({"code":")" + CodeNow(newer) + "\"}", &admin);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  clock_.Advance(std::chrono::seconds(30));

  // While TOTP is enabled a new enrolment needs the old factor disabled first.
  Response blocked = Call("POST", "/v1/auth/mfa/totp/enroll", "", &admin);
  EXPECT_EQ(blocked.status, 409);
  EXPECT_EQ(Field(blocked.body, "error"), "disable totp before enrolling a new authenticator");

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const Case refused[] = {
      {"empty body", "", 400, "totp code is required"},
      {"blank code", R"({"code":"  "})", 400, "totp code is required"},
      {"wrong code", R"({"code":"000000"})", 401, "invalid mfa code"},
      {"unknown key", R"({"kode":"1"})", 400, "invalid json: json: unknown field \"kode\""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Response res = Call("DELETE", "/v1/auth/mfa/totp", c.body, &admin);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(Field(res.body, "error"), c.error);
  }
  Response disabled =
      Call("DELETE", "/v1/auth/mfa/totp", R"({"code":")" + CodeNow(newer) + "\"}", &admin);
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  EXPECT_EQ(Call("DELETE", "/v1/auth/mfa/totp", "", &admin).status, 200);
  EXPECT_EQ(Call("POST", "/v1/auth/mfa/totp/enroll", "", &admin).status, 201);
}

TEST_F(AccountRoutesTest, TOTPRoutesNeedALocalSession) {
  Restart("root", "bootstrap-pass-1");
  Client bootstrap = SessionFor("root", "bootstrap");
  Response res = Call("POST", "/v1/auth/mfa/totp/enroll", "", &bootstrap);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(Field(res.body, "error"), "local management session required");
  const Header basic{"Authorization", "Basic cm9vdDpib290c3RyYXAtcGFzcy0x"};
  res = Call("DELETE", "/v1/auth/mfa/totp", "", nullptr, {basic});
  EXPECT_EQ(res.status, 403);
  res = Call("POST", "/v1/auth/mfa/totp/confirm", R"({"code":"1"})");
  EXPECT_EQ(res.status, 401);
}

TEST_F(AccountRoutesTest, WrongLoginCodesLockTheUsersCodes) {
  Client admin = SessionFor("admin");
  const std::string secret = EnrolTOTP(admin);
  RequireMFA();

  Response challenge = LoginAnswer("admin", kPassword);
  ASSERT_EQ(challenge.status, 200) << challenge.body;
  EXPECT_EQ(challenge.body,
            "{\"auth_enabled\":true,\"authenticated\":false,\"username\":\"admin\","
            "\"mfa_required\":true,\"mfa_provider\":\"totp\"}\n");
  EXPECT_FALSE(challenge.headers.Has("Set-Cookie"));

  for (int i = 0; i < detail::kMaxLoginCodeFailures; ++i) {
    Response wrong = LoginAnswer("admin", kPassword, "000000");
    EXPECT_EQ(wrong.status, 401) << i << wrong.body;
    EXPECT_EQ(Field(wrong.body, "error"), "invalid mfa code");
  }
  Response locked = LoginAnswer("admin", kPassword, CodeNow(secret));
  EXPECT_EQ(locked.status, 429) << locked.body;
  EXPECT_EQ(Field(locked.body, "error"),
            "user is temporarily locked after repeated failed login attempts");
  EXPECT_FALSE(locked.headers.Has("Set-Cookie"));
  // The password's own count is untouched.
  auto stored = db_->LoadUser(ctx_, "admin");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->failed_login_count, 0);

  clock_.Advance(detail::kLoginCodeLockDuration);
  LoginAs("admin", kPassword, CodeNow(secret));
  clock_.Advance(std::chrono::seconds(30));
  // An accepted code cleared the count: four wrong ones do not lock.
  for (int i = 0; i < detail::kMaxLoginCodeFailures - 1; ++i) {
    EXPECT_EQ(LoginAnswer("admin", kPassword, "000000").status, 401);
  }
  LoginAs("admin", kPassword, CodeNow(secret));
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(LoginAnswer("admin", kPassword, "000000").status, 401);
  LoginAs("admin", kPassword, CodeNow(secret));
}

TEST_F(AccountRoutesTest, UserAdministrationViewsAndRefusals) {
  Client admin = SessionFor("admin");
  Response created = Call("POST", "/v1/auth/users",
                          R"({"username":"Bob","display_name":"Bob B","role":"viewer",)"
                          R"("password":"a long enough passphrase","must_change_password":true})",
                          &admin);
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.body,
            "{\"user\":{\"username\":\"bob\",\"display_name\":\"Bob B\",\"role\":\"viewer\","
            "\"enabled\":true,\"source\":\"local\",\"must_change_password\":true,"
            "\"created_at\":\"2026-03-01T08:00:00Z\",\"updated_at\":\"2026-03-01T08:00:00Z\","
            "\"last_password_change_at\":\"2026-03-01T08:00:00Z\"}}\n");

  Response listed = Call("GET", "/v1/auth/users", "", &admin);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(Has(listed.body, R"({"username":"admin","role":"administrator","enabled":true,)"
                               R"("source":"local","current":true,)"))
      << listed.body;
  EXPECT_LT(listed.body.find("\"admin\""), listed.body.find("\"bob\""));
  for (std::string_view secret : {"password_hash", "pbkdf2", "totp_secret", "last_counter"}) {
    EXPECT_FALSE(Has(listed.body, secret)) << secret;
  }

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const Case refused[] = {
      {"delete self in other case", "DELETE", "/v1/auth/users/ADMIN", "", 400,
       "delete a different administrator account before removing the current user"},
      {"own totp reset", "DELETE", "/v1/auth/users/Admin/mfa/totp", "", 400,
       "use the profile totp disable flow for the current user"},
      {"unknown user update", "PATCH", "/v1/auth/users/nobody", R"({"role":"viewer"})", 404,
       "not found"},
      {"unknown user totp", "DELETE", "/v1/auth/users/nobody/mfa/totp", "", 404, "not found"},
      {"last administrator", "PATCH", "/v1/auth/users/admin", R"({"enabled":false})", 400, ""},
      {"weak password", "POST", "/v1/auth/users/bob/password", R"({"password":"x"})", 400, ""},
      {"unknown key", "POST", "/v1/auth/users", R"({"username":"c","secret":1})", 400,
       "invalid json: json: unknown field \"secret\""},
      {"missing body", "PATCH", "/v1/auth/users/bob", "", 400, "request body is required"},
      {"unknown session", "DELETE", "/v1/auth/sessions/no-such-session", "", 404, "not found"},
      {"blank session id", "DELETE", "/v1/auth/sessions/%20", "", 404, "not found"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Response res = Call(c.method, c.path, c.body, &admin);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Field(res.body, "error"), c.error);
    }
  }

  Response updated = Call("PATCH", "/v1/auth/users/bob", R"({"role":"operator"})", &admin);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_TRUE(Has(updated.body, R"("role":"operator")")) << updated.body;
  EXPECT_EQ(Call("DELETE", "/v1/auth/users/bob", "", &admin).status, 200);
  EXPECT_FALSE(Has(Call("GET", "/v1/auth/users", "", &admin).body, "\"bob\""));
}

TEST_F(AccountRoutesTest, UserListWithoutAuthenticationAndWithBootstrap) {
  OpenStore();
  Restart();
  // Without authentication any login body is the local administrator; a peer that is not
  // loopback is never that administrator, and finds no account.
  Response any = Call("POST", "/v1/auth/login", "{");
  EXPECT_EQ(any.status, 200);
  EXPECT_TRUE(Has(any.body, R"("authenticated":true,"username":"local-api")")) << any.body;
  Request remote = Req("POST", "/v1/auth/login", {}, "192.0.2.7:5000");
  remote.body = R"({"username":"local-api","password":"x"})";
  remote.has_body = true;
  Response refused = Serve(std::move(remote));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Field(refused.body, "error"), "invalid username or password");
  Response remote_state = Serve(Req("GET", "/v1/auth/session", {}, "192.0.2.7:5000"));
  EXPECT_EQ(remote_state.body, "{\"auth_enabled\":true,\"authenticated\":false}\n");

  Response local = Call("GET", "/v1/auth/users");
  ASSERT_EQ(local.status, 200) << local.body;
  EXPECT_EQ(local.body,
            "{\"users\":[{\"username\":\"local-api\",\"role\":\"administrator\",\"enabled\":true,"
            "\"source\":\"local unauthenticated access\",\"current\":true}]}\n");
  Response created = Call("POST", "/v1/auth/users",
                          R"({"username":"zed","role":"administrator",)"
                          R"("password":"a long enough passphrase"})");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(Call("GET", "/v1/auth/users").status, 401);

  Restart("root", "bootstrap-pass-1");
  const Header basic{"Authorization", "Basic cm9vdDpib290c3RyYXAtcGFzcy0x"};
  Response listed = Call("GET", "/v1/auth/users", "", nullptr, {basic});
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_TRUE(Has(listed.body, R"(},{"username":"root","role":"administrator","enabled":true,)"
                               R"("source":"bootstrap auth config","current":true}]})"))
      << listed.body;
  Client zed = SessionFor("zed");
  Response as_zed = Call("GET", "/v1/auth/users", "", &zed);
  EXPECT_TRUE(Has(as_zed.body, R"("source":"bootstrap auth config"})")) << as_zed.body;
  // A Basic caller may reset the TOTP of a local user of its own name.
  Response reset = Call("DELETE", "/v1/auth/users/root/mfa/totp", "", nullptr, {basic});
  EXPECT_EQ(reset.status, 404) << reset.body;
}

TEST_F(AccountRoutesTest, SessionListShowsTheCallersFirst) {
  AddUser("bob", "viewer");
  AddUser("aaron", "viewer");
  Client bob1 = SessionFor("bob");
  Client bob2 = SessionFor("bob");
  Client aaron = SessionFor("aaron");
  Client admin = SessionFor("admin");
  ASSERT_EQ(Call("POST", "/v1/auth/logout", "", &bob2).status, 200);

  Response listed = Call("GET", "/v1/auth/sessions", "", &admin);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const std::string admin_id = AuthSessionID(admin.token);
  EXPECT_TRUE(listed.body.starts_with(R"({"sessions":[{"id":")" + admin_id +
                                      R"(","username":"admin","role":"administrator",)"
                                      R"("source":"local","created_at":")"))
      << listed.body;
  EXPECT_TRUE(Has(listed.body, "\"current\":true}")) << listed.body;
  EXPECT_LT(listed.body.find(AuthSessionID(aaron.token)),
            listed.body.find(AuthSessionID(bob1.token)));
  EXPECT_FALSE(Has(listed.body, AuthSessionID(bob2.token)));
  EXPECT_FALSE(Has(listed.body, "hash"));

  const std::string path = "/v1/auth/sessions/" + AuthSessionID(bob1.token);
  EXPECT_EQ(Call("DELETE", path, "", &admin).status, 200);
  EXPECT_FALSE(Works(bob1));
  EXPECT_EQ(Call("DELETE", path, "", &admin).status, 404);
  EXPECT_TRUE(Works(aaron));
}

TEST_F(AccountRoutesTest, TokenAdministration) {
  Client admin = SessionFor("admin");
  Response disabled = Call("POST", "/v1/auth/tokens", R"({"name":"ci"})", &admin);
  EXPECT_EQ(disabled.status, 400);
  EXPECT_EQ(Field(disabled.body, "error"), "scoped API tokens are disabled in router config");
  StoreAuthPolicy([](config::AuthSecurityConfig& auth) { auth.api_tokens.mode = "scoped"; });

  Response created =
      Call("POST", "/v1/auth/tokens", R"({"name":"ci","role":"viewer","ttl":"24h"})", &admin);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string secret = Field(created.body, "secret");
  const std::string id = Field(created.body, "id");
  ASSERT_FALSE(secret.empty());
  EXPECT_TRUE(Has(created.body, R"("enabled":true,"prefix":")")) << created.body;
  EXPECT_TRUE(Has(created.body, R"("expires_at":"2026-03-02T08:00:00Z")")) << created.body;
  const Header bearer{"Authorization", "Bearer " + secret};
  EXPECT_EQ(Call("GET", "/v1/router/config", "", nullptr, {bearer}).status, 200);

  Response listed = Call("GET", "/v1/auth/tokens", "", &admin);
  ASSERT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.body.starts_with(R"({"tokens":[{"id":")" + id)) << listed.body;
  EXPECT_FALSE(Has(listed.body, secret));
  EXPECT_FALSE(Has(listed.body, "hash"));

  Response rotated = Call("POST", "/v1/auth/tokens/" + id + "/rotate", "", &admin);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const std::string fresh = Field(rotated.body, "secret");
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, secret);
  EXPECT_EQ(Call("GET", "/v1/router/config", "", nullptr, {bearer}).status, 401);
  const Header fresh_bearer{"Authorization", "Bearer " + fresh};
  EXPECT_EQ(Call("GET", "/v1/router/config", "", nullptr, {fresh_bearer}).status, 200);

  Response updated =
      Call("PATCH", "/v1/auth/tokens/" + id, R"({"name":"ci-2","enabled":false})", &admin);
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_TRUE(updated.body.starts_with(R"({"token":{"id":")" + id + R"(","name":"ci-2",)"))
      << updated.body;
  EXPECT_FALSE(Has(updated.body, "secret"));
  EXPECT_EQ(Call("GET", "/v1/router/config", "", nullptr, {fresh_bearer}).status, 401);
  EXPECT_EQ(Call("PATCH", "/v1/auth/tokens/nope", R"({"name":"x"})", &admin).status, 404);
  EXPECT_EQ(Call("DELETE", "/v1/auth/tokens/" + id, "", &admin).status, 200);
  EXPECT_EQ(Call("DELETE", "/v1/auth/tokens/" + id, "", &admin).status, 404);
}

TEST_F(AccountRoutesTest, EveryChangeOfAccessEndsSessionsAndStopsTerminals) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;  // "{id}": the first session of bob
    std::string body;
    std::string reason;
  };
  const Case cases[] = {
      {"update", "PATCH", "/v1/auth/users/bob", R"({"display_name":"Bob"})",
       "local user access changed"},
      {"password", "POST", "/v1/auth/users/bob/password",
       R"({"password":"a long enough passphrase"})", "local user password was reset"},
      {"totp reset", "DELETE", "/v1/auth/users/bob/mfa/totp", "", "local user mfa was reset"},
      {"delete", "DELETE", "/v1/auth/users/bob", "", "local user was deleted"},
      {"session revoke", "DELETE", "/v1/auth/sessions/{id}", "", "management session revoked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenStore();
    AddUser("admin", "administrator");
    AddUser("bob", "administrator");
    EnableTerminal();
    Client admin = SessionFor("admin");
    Client bob1 = SessionFor("bob");
    Client bob2 = SessionFor("bob");
    const std::string bobs = StartTerminal(bob2);
    const std::string admins = StartTerminal(admin);
    std::string path = c.path;
    if (const size_t at = path.find("{id}"); at != std::string::npos) {
      path.replace(at, 4, AuthSessionID(bob1.token));
    }
    Response res = Call(c.method, path, c.body, &admin);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_FALSE(Works(bob1));
    if (std::string_view(c.name) != "session revoke") {
      EXPECT_FALSE(Works(bob2));
    }
    EXPECT_EQ(StopReason(bobs), c.reason);
    EXPECT_TRUE(Works(admin));
    EXPECT_EQ(service_->accounts().HostTerminal().Info(ctx_, admins)->stop_reason, "");
  }
}

TEST_F(AccountRoutesTest, TerminalOnARealShell) {
  AddUser("carol", "administrator");
  EnableTerminal();
  Client admin = SessionFor("admin");
  Client carol = SessionFor("carol");
  Response status = Call("GET", "/v1/terminal/status", "", &admin);
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_TRUE(status.body.starts_with(R"({"enabled":true,"supported":true,"running_sessions":0,)"))
      << status.body;

  const std::string in_tmp = StartTerminal(admin, R"({"cwd":"/tmp","rows":10,"columns":40})");
  Response started = Call("POST", "/v1/terminal/sessions", "", &admin);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(Has(started.body, R"("owner":"admin")")) << started.body;
  const std::string id = Field(started.body, "id");
  EXPECT_EQ(Field(started.body, "cwd"), "/");
  Response forged = Call("POST", "/v1/terminal/sessions", R"({"owner":"carol"})", &admin);
  EXPECT_EQ(forged.status, 400) << forged.body;

  const std::string base = "/v1/terminal/sessions/" + id;
  EXPECT_EQ(Call("POST", base + "/input", R"({"data":"echo $((6*7))x\n"})", &admin).status, 200);
  Response out = WaitForOutput(admin, id, "42x");
  ASSERT_TRUE(Has(out.body, "42x")) << out.body;
  const std::string next = out.body.substr(out.body.rfind("\"next_seq\":") + 11);
  const int64_t next_seq = std::stoll(next);
  ASSERT_GT(next_seq, 0);
  struct Since {
    std::string query;
    bool chunks;
  };
  const Since sinces[] = {{"", true},
                          {"?since=abc", true},
                          {"?since=-99999999999999999999", true},
                          {"?since=99999999999999999999", false},
                          {"?since=" + std::to_string(next_seq), false}};
  for (const Since& s : sinces) {
    SCOPED_TRACE(s.query);
    Response res = Call("GET", base + "/output" + s.query, "", &admin);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Has(res.body, R"("chunks":[])"), !s.chunks) << res.body;
  }
  Response tmp_pwd =
      Call("POST", "/v1/terminal/sessions/" + in_tmp + "/input", R"({"data":"pwd\n"})", &admin);
  EXPECT_EQ(tmp_pwd.status, 200);
  EXPECT_TRUE(Has(WaitForOutput(admin, in_tmp, R"(/tmp\r\n)").body, R"(/tmp\r\n)"));

  EXPECT_EQ(Call("POST", base + "/resize", R"({"rows":30,"columns":100})", &admin).status, 200);
  EXPECT_EQ(service_->accounts().HostTerminal().Info(ctx_, id)->rows, 30);

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    const Client* client;
    int status;
    std::string error;
  };
  const Case refused[] = {
      {"other user's input", "POST", base + "/input", R"({"data":"id\n"})", &carol, 404,
       "terminal session not found"},
      {"other user's output", "GET", base + "/output", "", &carol, 404,
       "terminal session not found"},
      {"other user's stop", "DELETE", base, "", &carol, 404, "terminal session not found"},
      {"unknown id", "POST", "/v1/terminal/sessions/nope/resize", R"({"rows":1,"columns":1})",
       &admin, 404, "terminal session not found"},
      {"blank id", "POST", "/v1/terminal/sessions/%20/input", "", &admin, 400,
       "terminal session id is required"},
      {"no input body", "POST", base + "/input", "", &admin, 400, "request body is required"},
      {"bad resize body", "POST", base + "/resize", "{", &admin, 400, ""},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Response res = Call(c.method, c.path, c.body, c.client);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(Field(res.body, "error"), c.error);
    }
  }

  Response stopped = Call("DELETE", base, "", &admin);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(stopped.body.starts_with(R"({"session":{"id":")" + id)) << stopped.body;
  EXPECT_EQ(
      Call("POST", "/v1/terminal/sessions/" + in_tmp + "/input", R"({"data":"exit\n"})", &admin)
          .status,
      200);
  Response exited;
  for (int i = 0; i < 500; ++i) {
    exited = Call("POST", "/v1/terminal/sessions/" + in_tmp + "/input", R"({"data":"x"})", &admin);
    if (exited.status != 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(exited.status, 409) << exited.body;
  EXPECT_EQ(Field(exited.body, "error"), "terminal session has exited");
}

TEST_F(AccountRoutesTest, TerminalRefusedWhenOffOrWithoutAuthentication) {
  Client admin = SessionFor("admin");
  Response start = Call("POST", "/v1/terminal/sessions", "", &admin);
  EXPECT_EQ(start.status, 403);
  EXPECT_EQ(Field(start.body, "error"), "host terminal is disabled");
  Response status = Call("GET", "/v1/terminal/status", "", &admin);
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(status.body.starts_with(R"({"enabled":false,)")) << status.body;

  OpenStore();
  EnableTerminal();
  Response open = Call("POST", "/v1/terminal/sessions");
  EXPECT_EQ(open.status, 403);
  EXPECT_EQ(Field(open.body, "error"), "host terminal requires HTTP authentication");
}

TEST(LoginCodeLock, AttemptsUnderWayCountTowardsTheLimit) {
  detail::LoginCodeLock lock;
  const base::Time now = base::Time::FromUnix(1000);
  for (int i = 0; i < detail::kMaxLoginCodeFailures; ++i) EXPECT_TRUE(lock.Admit("Bob", now));
  EXPECT_FALSE(lock.Admit("bob", now));
  lock.Abandoned("bob");
  EXPECT_TRUE(lock.Admit("bob", now));
  for (int i = 0; i < detail::kMaxLoginCodeFailures; ++i) lock.Rejected("bob", now);
  EXPECT_FALSE(lock.Admit("bob", now.Add(std::chrono::seconds(299))));
  EXPECT_TRUE(lock.Admit("carol", now));
  EXPECT_TRUE(lock.Admit("bob", now.Add(std::chrono::seconds(300))));
}

}  // namespace
}  // namespace corvane::api
