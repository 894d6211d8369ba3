// Logging in to the built daemon in dry-run mode over loopback: a local user's lock-out,
// the TOTP challenge and code, the bootstrap login and the logout.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/context.h"
#include "base/text.h"
#include "cmd/corvane/child_daemon_test.h"
#include "cmd/corvane/http_call_test.h"
#include "config/config.h"
#include "config/default.h"
#include "router/authn/password.h"
#include "router/authn/totp.h"
#include "router/store/records.h"
#include "router/store/sqlite_store.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {
namespace {

using Answer = HttpAnswer;

// One browser: the session cookie and write-intent token of its last login.
struct Browser {
  std::string cookie;  // "vantel_router_session=..."
  std::string intent;
};

std::string StringField(const std::string& body, const std::string& key) {
  // The value's opening quote is part of the match, so a field that is missing, a number or a
  // boolean gives "".
  const std::string open = "\"" + key + "\":\"";
  const size_t at = body.find(open);
  if (at == std::string::npos) return "";
  const size_t start = at + open.size();
  return body.substr(start, body.find('"', start) - start);
}

// A dry-run daemon on a fresh port over the database `db`.
class LoginRouter {
 public:
  // One object is one run of the daemon: the constructor starts it and the destructor ends it.
  // Tests use scopes for this, so that a second LoginRouter on the same `db` meets what the first
  // one stored.
  LoginRouter(const testing::TempDir& dir, const std::string& db, std::vector<std::string> extra = {},
         std::vector<std::string> env = {})
      : base_("http://127.0.0.1:" + FreePort()) {
    std::vector<std::string> args{"-listen", base_.substr(7), "-data", db};
    args.insert(args.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<Daemon>(dir, args, std::move(env));
    EXPECT_TRUE(daemon_->WaitForOutput("corvane listening")) << daemon_->Out();
  }
  ~LoginRouter() {
    daemon_->Signal(SIGTERM);
    // Waiting for the exit first means the log searched below includes the shutdown. The word
    // looked for is part of the local users' passwords in these tests, so finding it would mean a
    // request body had been logged.
    EXPECT_EQ(daemon_->Wait(), 0);
    // No request body of these routes ever reaches the log.
    EXPECT_EQ(daemon_->Out().find("passphrase"), std::string::npos) << daemon_->Out();
  }
  LoginRouter(const LoginRouter&) = delete;
  LoginRouter& operator=(const LoginRouter&) = delete;

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              const Browser* b = nullptr) const {
    std::vector<std::string> headers;
    // A browser sends its cookie and its write-intent token with every call, reads included.
    // Without one the call is anonymous.
    if (b != nullptr) {
      headers.push_back("Cookie: " + b->cookie);
      headers.push_back("X-Vantel-Write-Intent: " + b->intent);
    }
    return HttpCall(method, base_ + path, body, headers);
  }

  [[nodiscard]] pid_t Pid() const { return daemon_->Pid(); }

  Answer Login(const std::string& user, const std::string& password,
               const std::string& code = "") const {
    // The body is joined as plain text with no escaping, so names, passwords and codes must hold
    // no quotes or backslashes. The object stays open until the call below adds the brace, which
    // leaves room for the optional code.
    std::string body = R"({"username":")" + user + R"(","password":")" + password + "\"";
    if (!code.empty()) body += R"(,"mfa_code":")" + code + "\"";
    return Call("POST", "/v1/auth/login", body + "}");
  }

  // A login that must succeed, as a browser.
  Browser LoginAs(const std::string& user, const std::string& password,
                  const std::string& code = "") const {
    Answer a = Login(user, password, code);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_NE(a.set_cookie, "") << a.body;
    // Only the part before the first semicolon goes back to the server:
    // "vantel_router_session=abc; Path=/" becomes "vantel_router_session=abc".
    return Browser{a.set_cookie.substr(0, a.set_cookie.find(';')),
                   StringField(a.body, "write_intent_token")};
  }

 private:
  std::string base_;
  std::unique_ptr<Daemon> daemon_;
};

constexpr const char* kAlicePassword = "alice long passphrase 1";
constexpr const char* kLocked = "user is temporarily locked after repeated failed login attempts";

// A database with the default configuration (`mfa_mode` as the MFA policy) and local
// administrators of the given names, each with the password "<name> long passphrase 1".
void PrepareDatabase(const std::string& db, const std::vector<std::string>& users,
                     const std::string& mfa_mode = "") {
  const base::Context ctx = base::Context::Background();
  const std::filesystem::path data = std::filesystem::path(db).parent_path();
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  auto store = store::OpenSQLite(ctx, db);
  ASSERT_TRUE(store) << store.error().Text();
  config::Config cfg = config::Default();
  // With an empty mode the default MFA policy stays untouched. A mode given here also brings in
  // TOTP as the sole provider.
  if (!mfa_mode.empty()) {
    cfg.security.auth.mfa.mode = mfa_mode;
    cfg.security.auth.mfa.providers = {"totp"};
  }
  // The configuration is replaced on each call while existing users are left alone, so a test can
  // call this again between two daemon runs to change the policy without losing anyone's
  // enrolment.
  ASSERT_TRUE((*store)->ReplaceConfig(ctx, cfg, "", {"test", "test.config", ""}));
  for (const std::string& name : users) {
    auto existing = (*store)->LoadUser(ctx, name);
    ASSERT_TRUE(existing);
    // Creating the user again would give it a new record; skipping it keeps the password hash and
    // whatever a daemon has stored since.
    if (*existing) continue;
    store::UserRecord user;
    user.username = name;
    user.role = "administrator";
    user.enabled = true;
    auto hash = authn::HashPassword(name + " long passphrase 1");
    ASSERT_TRUE(hash);
    user.password_hash = *hash;
    user.created_at = user.updated_at = base::Time::Now();
    ASSERT_TRUE((*store)->CreateUser(ctx, user, {"test", "test.user", ""}));
  }
}

// Ends a lock by moving its expiry one second into the past, which spares the test the real wait.
// It edits the database directly, and the test calls it between two daemon runs.
void Unlock(const std::string& db, const std::string& name) {
  const base::Context ctx = base::Context::Background();
  auto store = store::OpenSQLite(ctx, db);
  ASSERT_TRUE(store);
  auto user = (*store)->LoadUser(ctx, name);
  // The first part covers a failed read, the second a user that does not exist.
  ASSERT_TRUE(user && *user);
  // Also shows that the lock was written to the database and not just held in the memory of the
  // daemon that set it.
  ASSERT_TRUE((*user)->locked_until.has_value());
  // The lock's 300 s, passed.
  (*user)->locked_until = base::Time::Now().Add(std::chrono::seconds(-1));
  ASSERT_TRUE((*store)->UpdateUser(ctx, **user, {"test", "test.user", ""}));
}

TEST(DaemonLogin, FiveWrongPasswordsLockTheUser) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  PrepareDatabase(db, {"alice"});
  {
    LoginRouter r(dir, db);
    // The fifth wrong password still gets the ordinary 401; the lock shows from the sixth attempt
    // on.
    for (int i = 1; i <= 5; ++i) {
      Answer wrong = r.Login("alice", "wrong passphrase");
      EXPECT_EQ(wrong.status, 401) << i << wrong.body;
      EXPECT_EQ(StringField(wrong.body, "error"), "invalid username or password");
      EXPECT_EQ(wrong.set_cookie, "");
    }
    // The right password gets the same 429 as a wrong one, so while the lock lasts the answer does
    // not tell which of them was sent.
    for (const char* password : {kAlicePassword, "wrong passphrase", kAlicePassword}) {
      Answer locked = r.Login("alice", password);
      EXPECT_EQ(locked.status, 429) << locked.body;
      EXPECT_EQ(StringField(locked.body, "error"), kLocked);
      EXPECT_EQ(locked.set_cookie, "");
    }
    // An unknown name still gets 401 at this point, so the lock belongs to the user and not to the
    // caller's address.
    EXPECT_EQ(r.Login("nobody", "x").status, 401);
  }
  // The scope above has ended its daemon by now, so the record is changed while no daemon uses it,
  // and the next one starts from the changed record.
  Unlock(db, "alice");
  LoginRouter r(dir, db);
  Browser alice = r.LoginAs("alice", kAlicePassword);
  Answer session = r.Call("GET", "/v1/auth/session", "", &alice);
  EXPECT_TRUE(session.body.starts_with(R"({"auth_enabled":true,"authenticated":true,)"
                                       R"("username":"alice","role":"administrator",)"
                                       R"("method":"session","source":"local",)"))
      << session.body;
}

TEST(DaemonLogin, TOTPChallengeAndCode) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  PrepareDatabase(db, {"alice", "bob"});
  // Declared outside the scope because the second daemon's logins need the secret that the first
  // one handed out.
  std::string secret;
  {
    LoginRouter r(dir, db);
    Browser alice = r.LoginAs("alice", kAlicePassword);
    Answer begun = r.Call("POST", "/v1/auth/mfa/totp/enroll", "", &alice);
    ASSERT_EQ(begun.status, 201) << begun.body;
    secret = StringField(begun.body, "secret");
    // Enrolment takes effect through a code made from the new secret, so the test computes one for
    // the present time step, as an authenticator app would.
    const std::string code = *authn::TOTPCode(secret, authn::TOTPCounter(base::Time::Now()));
    Answer confirmed =
        r.Call("POST", "/v1/auth/mfa/totp/confirm", R"({"code":")" + code + "\"}", &alice);
    ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  }
  // The empty list adds no users and only turns the policy to "required". Alice keeps the
  // enrolment from the first run and bob has none, which gives the two cases below.
  PrepareDatabase(db, {}, "required");
  LoginRouter r(dir, db);
  // The password is right, but there is no second factor to ask for, so the login is refused
  // outright with 403 and not answered with a challenge.
  Answer unenrolled = r.Login("bob", "bob long passphrase 1");
  EXPECT_EQ(unenrolled.status, 403);
  EXPECT_EQ(StringField(unenrolled.body, "error"), "mfa enrollment required before login");
  EXPECT_EQ(unenrolled.set_cookie, "");

  // The right password without a code gives a 200 that is not yet a login: it says "authenticated"
  // false, names the provider and sets no cookie.
  Answer challenge = r.Login("alice", kAlicePassword);
  EXPECT_EQ(challenge.status, 200);
  EXPECT_EQ(challenge.body,
            "{\"auth_enabled\":true,\"authenticated\":false,\"username\":\"alice\","
            "\"mfa_required\":true,\"mfa_provider\":\"totp\"}\n");
  EXPECT_EQ(challenge.set_cookie, "");
  Answer wrong = r.Login("alice", kAlicePassword, "000000");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(StringField(wrong.body, "error"), "invalid mfa code");

  // The confirmation used the current step's code: the next step's one is still unused.
  const std::string code = *authn::TOTPCode(secret, authn::TOTPCounter(base::Time::Now()) + 1);
  // The code normally lies one step ahead of the clock, so this login also relies on the daemon
  // accepting the next step's code.
  Browser alice = r.LoginAs("alice", kAlicePassword, code);
  EXPECT_TRUE(r.Call("GET", "/v1/auth/session", "", &alice).body.find(R"("username":"alice")") !=
              std::string::npos);
  // The code was good a moment ago, so its refusal now shows that a code works once and not for
  // its whole time window.
  Answer reused = r.Login("alice", kAlicePassword, code);
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(StringField(reused.body, "error"), "invalid mfa code");
  EXPECT_EQ(reused.set_cookie, "");
}

TEST(DaemonLogin, BootstrapLoginAndLogout) {
  testing::TempDir dir;
  const std::string db = dir.File("data/router.db");
  const std::string password_file = dir.File("pw");
  // The temporary stream closes at the end of this statement, so the password is in the file
  // before the next line takes the write permission away.
  std::ofstream(password_file) << "bootstrap-pass-1";
  std::filesystem::permissions(password_file, std::filesystem::perms::owner_read);
  LoginRouter r(dir, db, {"-auth-user", "root", "-auth-password-file", password_file});

  // Wrong bootstrap passwords are neither counted nor locked.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.Login("root", "wrong").status, 401);
  // Six failures came before this, one more than the five that lock a local user, and the login
  // must still succeed.
  Browser root = r.LoginAs("root", "bootstrap-pass-1");
  Answer session = r.Call("GET", "/v1/auth/session", "", &root);
  EXPECT_TRUE(session.body.find(R"("username":"root","role":"administrator","method":"session",)"
                                R"("source":"bootstrap")") != std::string::npos)
      << session.body;
  // This read succeeds with the session, so the 401 for the same call after the logout can be put
  // down to the logout.
  EXPECT_EQ(r.Call("GET", "/v1/router/config", "", &root).status, 200);

  Answer out = r.Call("POST", "/v1/auth/logout", "", &root);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"auth_enabled\":true,\"authenticated\":false}\n");
  // An empty value with a past expiry and Max-Age=0 makes the browser delete the cookie.
  EXPECT_EQ(out.set_cookie,
            "vantel_router_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; "
            "HttpOnly; SameSite=Strict");
  // The test still sends the old cookie, so the session must have been ended in the daemon and not
  // just removed from the browser.
  EXPECT_EQ(r.Call("GET", "/v1/router/config", "", &root).status, 401);
  // Logging out without a session is no error and answers with a cookie header all the same.
  Answer anonymous = r.Call("POST", "/v1/auth/logout");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_NE(anonymous.set_cookie, "");
}

// Every local user may read a process's command line, and root its environment: a password
// the daemon was given in either is wiped there once read (its children never get it), and
// logging in with it still works.
TEST(DaemonLogin, ThePasswordLeavesTheCommandLineAndEnvironmentOnceRead) {
  constexpr std::string_view kPassword = "s3cret-bootstrap-pass";
  const std::string password(kPassword);
  // Each case hands over the same password by a different way, and the checks in the loop are the
  // same for all of them.
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"the variable", {"-auth-user", "root"}, {"VANTEL_ROUTER_AUTH_PASSWORD=" + password}},
      {"the flag", {"-auth-user", "root", "-auth-password", password}, {}},
      {"the flag with its value", {"-auth-user", "root", "--auth-password=" + password}, {}},
      // As the unit passes it: the words of the extra arguments, which stay in its
      // environment too.
      {"the unit's extra arguments",
       {"-auth-user", "root", "-auth-password", password},
       {"VANTEL_ROUTER_EXTRA_ARGS=-auth-user root -auth-password " + password}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::vector<std::string> env = c.env;
    // Besides naming the database, this harmless variable serves as a marker that must still be
    // found in the environment.
    env.emplace_back("VANTEL_ROUTER_DATA=" + dir.File("data/router.db"));
    LoginRouter r(dir, dir.File("data/router.db"), c.args, env);
    const std::string proc = "/proc/" + std::to_string(r.Pid());
    // Read only after the constructor has seen the daemon's listening message, by which time the
    // password must be gone.
    const std::string cmdline = ReadFile(proc + "/cmdline");
    const std::string environ_text = ReadFile(proc + "/environ");
    // These two checks keep the ones below meaningful: if a file could not be read, its text would
    // be empty and the password would seem to have been removed.
    EXPECT_NE(cmdline.find("-auth-user"), std::string::npos) << "cmdline unread";
    EXPECT_NE(environ_text.find("VANTEL_ROUTER_DATA="), std::string::npos) << "environ unread";
    EXPECT_EQ(cmdline.find(password), std::string::npos);
    EXPECT_EQ(environ_text.find(password), std::string::npos);
    // The variables' names must be gone as well, not just the value inside them.
    EXPECT_EQ(environ_text.find("VANTEL_ROUTER_AUTH_PASSWORD="), std::string::npos);
    EXPECT_EQ(environ_text.find("VANTEL_ROUTER_EXTRA_ARGS="), std::string::npos);
    // A wrong password is refused and the right one accepted, so the daemon still checks against
    // the password it has removed from view.
    EXPECT_EQ(r.Login("root", "wrong").status, 401);
    Browser root = r.LoginAs("root", password);
    EXPECT_EQ(r.Call("GET", "/v1/router/config", "", &root).status, 200);
  }
}

}  // namespace
}  // namespace corvane::corvane
