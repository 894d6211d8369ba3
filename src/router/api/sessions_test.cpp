// Cookie sessions on a real store with an injected clock: issue, restart, revalidation,
// the fixed expiry, the limits of 128 and the ending operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "router/api/gate_fixture_test.h"
#include "router/api/route_fixture_test.h"

namespace corvane::api {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The lifetime of 43200 seconds is twelve hours, so an issue at 08:00:00 must give 20:00:00 in the
// cookie and in the stored record alike. The comparison covers the whole header, attribute order
// included.
TEST_F(GateTest, IssueStoresOnlyHashesAndSetsTheCookie) {
  Restart();
  AddUser("alice", "administrator");
  Issued s = Login("alice", "administrator");
  ASSERT_EQ(s.token.size(), 43u);
  ASSERT_EQ(s.write_intent.size(), 43u);
  EXPECT_EQ(s.set_cookie, "vantel_router_session=" + s.token +
                              "; Path=/; Expires=Sun, 01 Mar 2026 20:00:00 GMT; Max-Age=43200; "
                              "HttpOnly; SameSite=Strict");
  auto row = StoredSession(s.token);
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->id, AuthSessionID(s.token));
  EXPECT_EQ(row->id.size(), 43u);
  // The prefix sha256: has 7 characters and the hexadecimal digest 64.
  EXPECT_EQ(row->token_hash.size(), 7u + 64u);
  EXPECT_TRUE(row->token_hash.starts_with("sha256:"));
  EXPECT_EQ(row->write_intent_hash, AuthWriteIntentTokenHash(s.write_intent));
  EXPECT_NE(row->token_hash, row->write_intent_hash);
  EXPECT_EQ(base::FormatRFC3339(row->expires_at), "2026-03-01T20:00:00Z");
  EXPECT_EQ(row->source, "local");
  // The digest is taken over the account's password hash, not over the password, so revalidation
  // can compare it without knowing the password.
  EXPECT_EQ(row->password_hash_digest,
            AuthPasswordHashDigest(QuickPasswordHash("correct horse battery staple")));
  // The empty text is what makes WriteSessionAnswer leave out expires_at.
  EXPECT_EQ(FormatOptionalTime(std::nullopt), "");

  // Secure over HTTPS and for a Host that is not loopback.
  EXPECT_NE(Login("alice", "administrator", "local", "localhost:8088", true)
                .set_cookie.find("; HttpOnly; Secure; SameSite=Strict"),
            std::string::npos);
  EXPECT_NE(Login("alice", "administrator", "local", "192.0.2.1").set_cookie.find("; Secure;"),
            std::string::npos);
  EXPECT_EQ(Login("alice", "administrator", "local", "[::1]:8088").set_cookie.find("Secure"),
            std::string::npos);
}

// The template names just the user. The answer says viewer although the account is an operator,
// because WriteAuthSession fills an empty role with its own default and does not read the account.
TEST_F(GateTest, IssueAnswersTheSession) {
  Restart();
  AddUser("alice", "operator");
  Request req = Req("POST", "/v1/auth/login");
  Response res;
  AuthSession tmpl;
  tmpl.username = "alice";
  ServerTestPeer(*server_).WriteAuthSession(req, res, tmpl);
  ASSERT_EQ(res.status, 200);
  // The text vantel_router_session= has 22 characters, so the 43 after it are the token.
  const std::string intent =
      StoredSession(std::string(res.headers.Get("Set-Cookie")).substr(22, 43))->write_intent_hash;
  // The prefix pins the key order, and with it that must_change_password is left out when false.
  EXPECT_TRUE(res.body.starts_with(
      R"({"auth_enabled":true,"authenticated":true,"username":"alice","role":"viewer","method":"session","source":"local","write_intent_token":")"))
      << res.body;
  EXPECT_TRUE(res.body.ends_with("\",\"expires_at\":\"2026-03-01T20:00:00Z\"}\n")) << res.body;
  EXPECT_FALSE(intent.empty());
}

TEST_F(GateTest, RestartKeepsSessionsWithANewWriteIntentToken) {
  Restart();
  AddUser("alice", "administrator");
  Issued s = Login("alice", "administrator");
  const std::string old_hash = StoredSession(s.token)->write_intent_hash;
  // A new server on the same store starts with an empty cache, so the raw write-intent token is
  // gone while the session record remains.
  Server& restarted = Restart();
  // This first request finds no cached token, makes a new one and stores its hash, so the old
  // token sent next is refused with 403 although the session itself is valid.
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200);
  Response stale = Serve(Req("POST", "/v1/router/config/plan",
                             {Cookie(s), {"X-Vantel-Write-Intent", s.write_intent}}));
  EXPECT_EQ(stale.status, 403);
  EXPECT_EQ(stale.body, "{\"error\":\"write intent token required\"}\n");
  EXPECT_NE(StoredSession(s.token)->write_intent_hash, old_hash);

  auto caller = ServerTestPeer(restarted).Caller(Req("GET", "/v1/auth/session", {Cookie(s)}));
  ASSERT_TRUE(caller.has_value());
  EXPECT_NE(caller->write_intent_token, s.write_intent);
  EXPECT_EQ(Serve(Req("POST", "/v1/router/config/plan",
                      {Cookie(s), {"X-Vantel-Write-Intent", caller->write_intent_token}}))
                .status,
            400);  // past the gate: the plan handler refuses the empty body
}

TEST_F(GateTest, ExpiryIsFixedAtTwelveHoursFromIssue) {
  Restart();
  AddUser("alice", "administrator");
  Issued s = Login("alice", "administrator");
  // Eleven hourly requests bring the clock to 19:00:00. If use prolonged a session, the last
  // request of this test would still succeed.
  for (int i = 0; i < 11; ++i) {
    clock_.Advance(hours(1));
    ASSERT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200) << i;
  }
  // Now 19:59:59, the last second in which the session holds.
  clock_.Advance(minutes(59) + seconds(59));
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200);
  clock_.Advance(seconds(1));  // 20:00:00, exactly the expiry
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 401);
  // The refused request has also removed the cache entry.
  EXPECT_EQ(ServerTestPeer(*server_).CachedSessions(), 0u);
}

TEST_F(GateTest, ForgedAndRevokedCookiesResolveToNobody) {
  Restart();
  AddUser("alice", "administrator");
  Issued s = Login("alice", "administrator");
  // Empty, too short, the right length with the wrong content, oversized, one character missing
  // and one too many.
  const std::string forged[] = {
      "", "x", std::string(43, 'A'), std::string(5000, 'z'), s.token.substr(1), s.token + "A"};
  for (const std::string& value : forged) {
    SCOPED_TRACE(value.size());
    EXPECT_EQ(Serve(Req("GET", kHealth, {{"Cookie", "vantel_router_session=" + value}})).status,
              401);
  }
  ServerTestPeer(*server_).DeleteAuthSession(s.token);
  // The record stays, marked as revoked, so the lookup finds it and must refuse it by that mark.
  EXPECT_TRUE(StoredSession(s.token)->revoked_at.has_value());
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 401);
  // An unknown or revoked token is an ordinary refusal; a warning is kept for store errors.
  EXPECT_TRUE(log_.Matching("level=WARN").empty()) << log_.Lines().back();
}

// A session verified once is answered from memory only while the store sees no write: a
// revocation or an account change, by this daemon or through another connection to the
// file, ends it at its next request.
TEST_F(GateTest, VerifiedSessionsEndAtTheNextRequestAfterAnyWrite) {
  // A store in a file, so that a second connection can write to the same data as another process
  // would.
  OpenStore(dir_.File("router.db"));
  auto other = store::OpenSQLite(ctx_, dir_.File("router.db"), {.clock = &clock_});
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  const store::AuditInput audit{"test", "test.user", ""};
  // Changes the account and leaves the session record alone, so the refusal has to come from
  // revalidation.
  auto disable = [&](store::SQLiteStore& db) {
    auto u = db.LoadUser(ctx_, "alice");
    store::UserRecord user = **u;
    user.enabled = false;
    return db.UpdateUser(ctx_, user, audit).has_value();
  };
  struct Case {
    const char* name;
    std::function<bool(const std::string& id)> end;
  };
  const Case cases[] = {
      {"revoked here",
       [&](const std::string& id) {
         return db_->RevokeAuthSession(ctx_, id, clock_.Now()).has_value();
       }},
      {"revoked elsewhere",
       [&](const std::string& id) {
         return (*other)->RevokeAuthSession(ctx_, id, clock_.Now()).has_value();
       }},
      {"disabled here", [&](const std::string&) { return disable(*db_); }},
      {"disabled elsewhere", [&](const std::string&) { return disable(**other); }},
  };
  Restart();
  AddUser("bob", "viewer");  // keeps authentication on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddUser("alice", "administrator");
    Issued s = Login("alice", "administrator");
    // The clock stands still, so the first request puts the verified session into memory and the
    // later ones can be answered from there. Otherwise the test would not exercise the shortcut.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200);
    ASSERT_TRUE(c.end(AuthSessionID(s.token)));
    EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 401);
    ASSERT_TRUE(db_->DeleteUser(ctx_, "alice", audit).has_value());
  }
}

// A plain request with a session writes nothing; the last-seen time is refreshed once it
// is a minute old.
TEST_F(GateTest, PlainSessionRequestsWriteNothing) {
  Restart();
  AddUser("alice", "administrator");
  Issued s = Login("alice", "administrator");
  ASSERT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200);
  const base::Time seen = StoredSession(s.token)->last_seen_at;
  // The write mark changes with any write to the store, so an equal mark shows more than an
  // unchanged session record would.
  auto before = db_->CurrentWriteMark(ctx_);
  ASSERT_TRUE(before.has_value());
  // One second short of kLastSeenRefresh.
  clock_.Advance(seconds(59));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200);
  EXPECT_EQ(db_->CurrentWriteMark(ctx_).value(), *before);
  EXPECT_TRUE(StoredSession(s.token)->last_seen_at.Equal(seen));

  // Exactly 60 seconds: last_seen_at plus the interval is no longer after now, so this request
  // writes.
  clock_.Advance(seconds(1));
  ASSERT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200);
  EXPECT_TRUE(StoredSession(s.token)->last_seen_at.Equal(clock_.Now()));
}

TEST_F(GateTest, LocalSessionsEndWhenTheAccountChanges) {
  Restart();
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"password hash changed",
       [this] {
         auto u = db_->LoadUser(ctx_, "alice");
         store::UserRecord user = **u;
         // A new hash gives a new digest, which no longer matches the one recorded at login.
         user.password_hash = QuickPasswordHash("another horse battery staple");
         ASSERT_TRUE(db_->UpdateUser(ctx_, user, {"test", "test.user", ""}).has_value());
       }},
      {"disabled",
       [this] {
         auto u = db_->LoadUser(ctx_, "alice");
         store::UserRecord user = **u;
         user.enabled = false;
         ASSERT_TRUE(db_->UpdateUser(ctx_, user, {"test", "test.user", ""}).has_value());
       }},
      {"deleted",
       [this] {
         ASSERT_TRUE(db_->DeleteUser(ctx_, "alice", {"test", "test.user", ""}).has_value());
       }},
  };
  AddUser("bob", "viewer");  // keeps authentication on when alice is gone
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddUser("alice", "administrator");
    Issued s = Login("alice", "administrator");
    ASSERT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200);
    c.change();
    EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 401);
    // Refusing is not enough: the session must be ended in the store, so that it stays ended if
    // the account comes back.
    EXPECT_TRUE(StoredSession(s.token)->revoked_at.has_value());
    // That case has removed the account itself; the others need it gone before the next AddUser.
    if (std::string(c.name) != "deleted") {
      ASSERT_TRUE(db_->DeleteUser(ctx_, "alice", {"test", "test.user", ""}).has_value());
    }
  }
}

TEST_F(GateTest, LocalSessionsFollowTheAccountsRoleAndName) {
  Restart();
  AddUser("alice", "administrator");
  Issued s = Login("alice", "administrator");
  store::UserRecord user = **db_->LoadUser(ctx_, "alice");
  user.role = "viewer";
  ASSERT_TRUE(db_->UpdateUser(ctx_, user, {"test", "test.user", ""}).has_value());
  // The write-intent token is right, so the refusal comes from the role alone, taken from the
  // account at this request. The error text tells this 403 from the one for a missing token.
  Response res = Serve(Req("POST", "/v1/router/config/plan",
                           {Cookie(s), {"X-Vantel-Write-Intent", s.write_intent}}));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "{\"error\":\"insufficient access for this operation\"}\n");
  EXPECT_EQ(StoredSession(s.token)->role, "viewer");
}

TEST_F(GateTest, BootstrapSessionsHoldASaltedDigestAndFollowTheCredentials) {
  Restart("admin", "bootstrap password 1");
  Issued s = Login("admin", "administrator", "bootstrap");
  auto row = StoredSession(s.token);
  ASSERT_TRUE(row.has_value());
  // Derived again from the password and the record's id, the salt.
  auto salted = BootstrapPasswordDigest("bootstrap password 1", row->id);
  ASSERT_TRUE(salted.has_value());
  EXPECT_EQ(row->password_hash_digest, *salted);
  EXPECT_EQ(row->password_hash_digest.size(), 43u);
  EXPECT_NE(row->password_hash_digest, AuthPasswordHashDigest("bootstrap password 1"));
  // Another session of the same password gets another digest.
  Issued other = Login("admin", "administrator", "bootstrap");
  EXPECT_NE(StoredSession(other.token)->password_hash_digest, row->password_hash_digest);

  // The restarted server has no digests in memory and must derive the same value again.
  Restart("admin", "bootstrap password 1");
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200);
  Restart("ADMIN", "bootstrap password 1");
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 200);
  EXPECT_EQ(StoredSession(s.token)->username, "ADMIN");
  // The name fits but the password gives another digest, so the session is ended, not merely
  // refused.
  Restart("admin", "bootstrap password 2");
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(s)})).status, 401);
  EXPECT_TRUE(StoredSession(s.token)->revoked_at.has_value());
  // The first password is back, so the name alone decides; the second session is used since the
  // first is already revoked.
  Restart("someone", "bootstrap password 1");
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(other)})).status, 401);
}

TEST_F(GateTest, InvalidateAndPasswordChangeTouchOnlyTheirSessions) {
  Restart();
  AddUser("alice", "administrator", true, /*must_change=*/true);
  AddUser("bob", "administrator");
  Issued a1 = Login("alice", "administrator");
  Issued a2 = Login("alice", "administrator");
  Issued b = Login("bob", "administrator");
  ServerTestPeer peer(*server_);
  peer.InvalidateSessionsForUserExcept(" ALICE ", a1.token);
  EXPECT_FALSE(StoredSession(a1.token)->revoked_at.has_value());
  EXPECT_TRUE(StoredSession(a2.token)->revoked_at.has_value());
  EXPECT_FALSE(StoredSession(b.token)->revoked_at.has_value());
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(a2)})).status, 401);
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(b)})).status, 200);

  // The predicate compares the session's user with the given name, so neither the cache nor the
  // store changes.
  peer.MarkSessionPasswordChangeComplete(a1.token, "bob", "digest-x");  // not its user
  EXPECT_TRUE(StoredSession(a1.token)->must_change_password);
  peer.MarkSessionPasswordChangeComplete(a1.token, "Alice", "digest-x");
  EXPECT_FALSE(StoredSession(a1.token)->must_change_password);
  // The digest is stored as given. It does not match the account's hash, so a further request with
  // a1 would end the session.
  EXPECT_EQ(StoredSession(a1.token)->password_hash_digest, "digest-x");
}

TEST_F(GateTest, TheLimitsEvictByExpiryThenTokenOrId) {
  Restart();
  AddUser("alice", "administrator");
  const base::Time start = clock_.Now();
  std::vector<Issued> s;
  // #0 and #1 at the same moment: their order is the token's (cache) or the id's (store).
  for (int i = 0; i < 128; ++i) {
    // Logins at +1, +1, +2, +3 up to +127 seconds, so the first two share the earliest expiry.
    clock_.Set(start.Add(seconds(i == 0 ? 1 : i)));
    s.push_back(Login("alice", "administrator"));
  }
  ServerTestPeer peer(*server_);
  ASSERT_EQ(peer.CachedSessions(), 128u);
  // One stored session fewer, so that the next login evicts from the cache only.
  ASSERT_TRUE(db_->RevokeAuthSession(ctx_, AuthSessionID(s[50].token), clock_.Now()).has_value());
  clock_.Set(start.Add(seconds(200)));
  s.push_back(Login("alice", "administrator"));
  EXPECT_EQ(peer.CachedSessions(), 128u);
  // Cache ties go by the raw token, store ties by the id derived from it, so the two orders can
  // pick different sessions.
  const bool zero_first = s[0].token < s[1].token;
  const Issued& evicted = zero_first ? s[0] : s[1];
  const Issued& kept = zero_first ? s[1] : s[0];
  // Posts an empty plan: 400 means the gate let it through, 403 that the write-intent token was
  // refused.
  auto write = [&](const Issued& who, const std::string& intent) {
    return Serve(Req("POST", "/v1/router/config/plan",
                     {Cookie(who), {"X-Vantel-Write-Intent", intent}}))
        .status;
  };
  EXPECT_EQ(write(kept, kept.write_intent), 400);  // past the gate: an empty plan body
  // Resolution rebuilds the evicted session with a new token, so the old one fails; the next line
  // shows that the login itself still holds.
  EXPECT_EQ(write(evicted, evicted.write_intent), 403) << "rebuilt with a new write-intent token";
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(evicted)})).status, 200);

  // 129 active stored sessions at the next login: the one that expires first goes, ties
  // broken by the smaller id.
  clock_.Set(start.Add(seconds(201)));
  Issued newest = Login("alice", "administrator");
  const bool zero_smaller_id = AuthSessionID(s[0].token) < AuthSessionID(s[1].token);
  const Issued& revoked = zero_smaller_id ? s[0] : s[1];
  const Issued& alive = zero_smaller_id ? s[1] : s[0];
  EXPECT_TRUE(StoredSession(revoked.token)->revoked_at.has_value());
  EXPECT_FALSE(StoredSession(alive.token)->revoked_at.has_value());
  EXPECT_FALSE(StoredSession(newest.token)->revoked_at.has_value());
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(revoked)})).status, 401);
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(alive)})).status, 200);
  EXPECT_EQ(Serve(Req("GET", kHealth, {Cookie(newest)})).status, 200);
}

}  // namespace
}  // namespace corvane::api
