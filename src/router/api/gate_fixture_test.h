// Shared setup of the gate and session tests: a service over a real SQLite store (in
// memory) on one settable clock, servers built on the same clock, request builders with
// synthetic peers and Hosts, and ServerTestPeer to issue sessions as the login handler does.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "config/default.h"
#include "host/crypto/crypto.h"
#include "router/api/auth.h"
#include "router/api/detail/session_cache.h"
#include "router/api/server.h"
#include "router/service/core/seams.h"
#include "router/service/memory/large_work.h"
#include "router/service/service.h"
#include "router/store/records.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_clock.h"
#include "testing/recording_log.h"
#include "testing/temp_dir.h"

namespace corvane::api {

// Forwards to members of Server that the tests drive directly. It holds only a reference, so a
// peer made before GateTest::Restart must not be used after it.
class ServerTestPeer {
 public:
  explicit ServerTestPeer(Server& server) : s_(server) {}
  void SetRollbackHandler(Handler handler) {
    // Prefix and suffix are the ones IsSnapshotRollbackPost tests, so gate and route table agree
    // on what a rollback is.
    s_.mux_.HandleSpan("POST", "/v1/router/snapshots/", "/rollback", service::LargeWork::kRollback,
                       std::move(handler));
  }
  void WriteAuthSession(const Request& req, Response& res, AuthSession tmpl) {
    s_.WriteAuthSession(req, res, std::move(tmpl));
  }
  void InvalidateSessionsForUserExcept(std::string_view user, std::string_view keep) {
    s_.InvalidateSessionsForUserExcept(base::Context::Background(), user, keep);
  }
  void MarkSessionPasswordChangeComplete(const std::string& token, std::string_view user,
                                         std::string_view digest) {
    s_.MarkSessionPasswordChangeComplete(base::Context::Background(), token, user, digest);
  }
  void DeleteAuthSession(const std::string& token) {
    s_.DeleteAuthSession(base::Context::Background(), token);
  }
  [[nodiscard]] size_t CachedSessions() const { return s_.sessions_->Size(); }
  // Resolves the caller without running the gate, so a test can inspect an actor whose request the
  // gate would refuse.
  [[nodiscard]] std::optional<AuthActor> Caller(const Request& req) const {
    return s_.AuthenticatedActor(req);
  }

 private:
  Server& s_;
};

// A hash of the fewest iterations a stored hash may have, made once per password.
inline std::string QuickPasswordHash(const std::string& password) {
  // Shared by the tests of one process. The lock is held during the derivation too, so two threads
  // asking for the same password derive it once.
  static std::mutex mu;
  static std::map<std::string, std::string> made;
  std::lock_guard lock(mu);
  if (auto it = made.find(password); it != made.end()) return it->second;
  // A constant salt gives the same stored text for the same password in every run.
  const std::string salt(16, 'q');
  auto key = crypto::PBKDF2SHA256(password, salt, 100000, 32);
  // Four fields parted by "$": scheme, iteration count, salt and key, the last two in unpadded
  // base64. The count in the text must equal the one passed to PBKDF2SHA256 above, or the password
  // would not verify.
  return made[password] = base::Sprintf(
             "pbkdf2-sha256$100000$%s$%s",
             crypto::Base64Encode(salt, crypto::Base64Form::kStandardRaw),
             crypto::Base64Encode(key.value_or(""), crypto::Base64Form::kStandardRaw));
}

struct Header {
  std::string name;
  std::string value;
};

// Builds a chain in which the server points to the service and the service uses the store. The
// constructor opens the store and the service but no server, so a test calls Restart before Serve
// or Login. Everything runs on clock_, which a test can set.
class GateTest : public ::testing::Test {
 protected:
  // The ASSERT macros return from the function they stand in and cannot be used in a constructor;
  // OpenStore is a void helper where they can.
  GateTest() { OpenStore(); }

  // A fresh store at `path` (a file, for tests that also write from a second connection).
  void OpenStore(const std::string& path = ":memory:") {
    // Users go before what they use: server, service, store.
    server_.reset();
    service_.reset();
    db_.reset();
    auto opened = store::OpenSQLite(ctx_, path, {.clock = &clock_});
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db_ = std::move(*opened);
    BuildService({});
  }

  void BuildService(service::ServiceRuntime runtime) {
    // The server points to the service replaced below and has to go first. A test must call
    // Restart again after this.
    server_.reset();
    service_ = service::NewWithRuntimeAndSeams(
        *db_, std::move(runtime),
        service::ServiceSeams{
            .now = [this] { return clock_.Now(); }, .planner = {}, .verify_password = {}});
  }

  // A new server over the same service and store: what a daemon restart keeps.
  Server& Restart(std::string_view user = "", std::string_view pass = "",
                  std::string_view ui_dir = "") {
    // With user and password both empty and no stored user, loopback peers need no authentication;
    // a user name with an empty password does require it. References to the previous server dangle
    // once this assignment is done.
    server_ = std::make_unique<Server>(service_.get(), log_.logger(), ui_dir, user, pass,
                                       [this] { return clock_.Now(); });
    return *server_;
  }

  // A dashboard directory with an index page and one asset.
  std::string Dashboard() {
    // Creates "ui" along with "ui/assets". Each ofstream below is a temporary that closes at the
    // end of its statement, so the files are complete when the path is returned.
    std::filesystem::create_directories(dir_.File("ui/assets"));
    std::ofstream(dir_.File("ui/index.html")) << "<!doctype html>";
    std::ofstream(dir_.File("ui/assets/app.js")) << "console.log(1)";
    return dir_.File("ui");
  }

  void AddUser(const std::string& name, const std::string& role, bool enabled = true,
               bool must_change = false) {
    store::UserRecord user;
    user.username = name;
    user.role = role;
    user.enabled = enabled;
    user.must_change_password = must_change;
    // Every user gets the same password, whose hash is derived once per process.
    user.password_hash = QuickPasswordHash("correct horse battery staple");
    user.created_at = user.updated_at = clock_.Now();
    ASSERT_TRUE(db_->CreateUser(ctx_, user, {"test", "test.user", ""}).has_value());
  }

  // The defaults are a loopback peer asking for a loopback Host, which the gate accepts without
  // authentication. A test overrides just the part it is about.
  static Request Req(std::string method, std::string path, std::vector<Header> headers = {},
                     std::string peer = "127.0.0.1:40000", std::string host = "127.0.0.1:8088") {
    Request req;
    req.method = std::move(method);
    // Assigned from right to left: target takes the text and the other two copy it. Nothing is
    // decoded, so a test passes the path as the gate should see it.
    req.path = req.raw_path = req.target = std::move(path);
    req.remote_addr = std::move(peer);
    req.host = std::move(host);
    for (auto& h : headers) req.headers.Add(h.name, h.value);
    return req;
  }

  // Takes the request by value because ServeHTTP wants a modifiable one and tests pass
  // temporaries.
  Response Serve(Request req) {
    Response res;
    server_->ServeHTTP(req, res);
    // Read before shared_body is cleared, so tests can compare res.body wherever the handler put
    // its text.
    res.body = BodyText(res);  // as the client reads it
    res.shared_body.clear();
    return res;
  }

  struct Issued {
    std::string token;         // the cookie value
    std::string write_intent;  // from the answer
    std::string set_cookie;
  };
  // A session for `username` as the login handler issues it.
  Issued Login(const std::string& username, const std::string& role, std::string source = "local",
               std::string host = "127.0.0.1:8088", bool tls = false);

  // The cookie name has to be the one the server reads.
  static Header Cookie(const Issued& s) { return {"Cookie", "vantel_router_session=" + s.token}; }

  // The store is searched by the token's hash, not by the token. Both a failed load and an absent
  // session give nullopt, but the failure also fails the test.
  std::optional<store::AuthSessionRecord> StoredSession(const std::string& token) {
    auto r = db_->LoadAuthSessionByTokenHash(ctx_, AuthSessionTokenHash(token));
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::nullopt;
  }

  // Members are destroyed in reverse order: server, service, store, then the log, directory and
  // clock they use. Keep this order when adding one.
  base::Context ctx_ = base::Context::Background();
  testing::FakeClock clock_{base::Time::FromUnix(1772352000)};  // 2026-03-01T08:00:00Z
  testing::TempDir dir_;
  testing::RecordingLog log_;
  std::unique_ptr<store::SQLiteStore> db_;
  std::unique_ptr<service::Service> service_;
  std::unique_ptr<Server> server_;
};

inline GateTest::Issued GateTest::Login(const std::string& username, const std::string& role,
                                        std::string source, std::string host, bool tls) {
  Request req = Req("POST", "/v1/auth/login", {}, "127.0.0.1:40000", std::move(host));
  req.tls = tls;
  AuthSession tmpl;
  tmpl.username = username;
  tmpl.role = role;
  tmpl.source = source;
  // Only local sessions take the password digest and the pending-change flag from the stored user.
  // For another source, or a user not in the store, the template keeps its defaults.
  if (source == "local") {
    auto user = db_->LoadUser(ctx_, username);
    // Two layers: the load succeeded, and it found a user.
    if (user && *user) {
      tmpl.password_hash_digest = AuthPasswordHashDigest((*user)->password_hash);
      tmpl.must_change_password = (*user)->must_change_password;
    }
  }
  Response res;
  ServerTestPeer(*server_).WriteAuthSession(req, res, std::move(tmpl));
  EXPECT_EQ(res.status, 200) << res.body;
  Issued out;
  out.set_cookie = std::string(res.headers.Get("Set-Cookie"));
  // The token is the text between the first "=" and the first ";". In "vantel_router_session=abc;
  // Path=/" these are at 21 and 25, which gives 25 - 21 - 1 = 3 characters.
  const size_t eq = out.set_cookie.find('=');
  const size_t semi = out.set_cookie.find(';');
  if (eq != std::string::npos && semi != std::string::npos) {
    out.token = out.set_cookie.substr(eq + 1, semi - eq - 1);
  }
  // Searched as plain text, so the answer must have no blank after the colon. The value ends at
  // the next quote and is not unescaped; without the key, write_intent stays empty.
  constexpr std::string_view kKey = "\"write_intent_token\":\"";
  if (const size_t at = res.body.find(kKey); at != std::string::npos) {
    const size_t begin = at + kKey.size();
    out.write_intent = res.body.substr(begin, res.body.find('"', begin) - begin);
  }
  return out;
}

}  // namespace corvane::api
