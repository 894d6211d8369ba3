/*
 * Drives login sessions through writing, loading, listing, revoking and pruning, and checks the
 * results mostly by reading rows back through the store. Each test opens its own database through
 * the fixture, which also supplies the context and a clock that starts at 2024-05-01T12:00:00Z.
 * Records come from one helper that derives the token hash from the id, so a row can be looked up
 * later as "hash-" plus its id. Times are given explicitly where a boundary matters, and the clock
 * fills in those a record leaves unset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

using AuthSessions = StoreTest;
using std::chrono::hours;
using std::chrono::milliseconds;

// The hash is built from s.id because the parameter has been moved from by then. Different ids
// give different hashes, which the UNIQUE constraint on token_hash needs. The creation and
// last-seen times stay zero, so the upsert takes them from the clock.
AuthSessionRecord Session(std::string id, std::string user, base::Time expires) {
  AuthSessionRecord s;
  s.id = std::move(id);
  s.token_hash = "hash-" + s.id;
  s.username = std::move(user);
  s.role = "admin";
  s.source = "password";
  s.expires_at = expires;
  return s;
}

// Keeps the order of the input, so a comparison also checks the sorting of a list.
std::vector<std::string> IDs(const std::vector<AuthSessionRecord>& sessions) {
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.id);
  return ids;
}

TEST_F(AuthSessions, UpsertKeepsCreationTimeAndTrimsAndHidesSecrets) {
  OpenMemory();
  // The spaces around the id, the name and the hash must be gone after storing; the lookup below
  // adds a newline to show that its argument is trimmed too.
  AuthSessionRecord s = Session(" s1 ", " bob ", TestTime("2024-05-02T00:00:00Z"));
  s.token_hash = " hash-1 ";
  s.password_hash_digest = "digest";
  s.write_intent_hash = "intent";
  s.must_change_password = true;
  ASSERT_TRUE(store().UpsertAuthSession(ctx_, s).has_value());
  auto loaded = store().LoadAuthSessionByTokenHash(ctx_, "hash-1\n");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error().Text();
  EXPECT_EQ((*loaded)->id, "s1");
  EXPECT_EQ((*loaded)->username, "bob");
  EXPECT_EQ((*loaded)->created_at, clock_.Now());
  EXPECT_EQ((*loaded)->last_seen_at, clock_.Now());
  // The token hash, the digest and the write intent hash were all set above, so their absence from
  // the JSON shows that they are held back. An unset revocation time is left out as well.
  EXPECT_EQ(json::Encode(**loaded),
            R"({"id":"s1","username":"bob","role":"admin","source":"password",)"
            R"("must_change_password":true,"created_at":"2024-05-01T12:00:00Z",)"
            R"("last_seen_at":"2024-05-01T12:00:00Z","expires_at":"2024-05-02T00:00:00Z"})");

  // Either wrong source for created_at would now show: the clock would give 13:00 and the second
  // record 2020, while the stored 12:00 has to win.
  clock_.Advance(hours(1));
  AuthSessionRecord second = Session("s1", "bob", TestTime("2024-05-03T00:00:00Z"));
  second.token_hash = "hash-2";
  second.created_at = TestTime("2020-01-01T00:00:00Z");
  second.last_seen_at = TestTime("2024-05-01T12:30:00Z");
  ASSERT_TRUE(store().UpsertAuthSession(ctx_, second).has_value());
  auto moved = store().LoadAuthSessionByTokenHash(ctx_, "hash-2");
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  EXPECT_EQ((*moved)->created_at, TestTime("2024-05-01T12:00:00Z"));
  EXPECT_EQ((*moved)->last_seen_at, second.last_seen_at);
  EXPECT_EQ((*moved)->expires_at, second.expires_at);
  // The second record leaves the flag and the digest at their defaults, and these replace the
  // stored values: an upsert overwrites and does not merge.
  EXPECT_FALSE((*moved)->must_change_password);
  EXPECT_EQ((*moved)->password_hash_digest, "");
  // The row was changed in place, so the earlier token hash finds nothing: no error, just an empty
  // optional.
  auto gone = store().LoadAuthSessionByTokenHash(ctx_, "hash-1");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());

  // Another id with a held token hash is refused.
  AuthSessionRecord thief = Session("s2", "eve", TestTime("2024-05-03T00:00:00Z"));
  thief.token_hash = "hash-2";
  auto refused = store().UpsertAuthSession(ctx_, thief);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Text().starts_with("upsert auth session: UNIQUE constraint failed"))
      << refused.error().Text();
}

TEST_F(AuthSessions, RevocationSurvivesAnUpsert) {
  OpenMemory();
  const AuthSessionRecord s = Session("s1", "bob", TestTime("2024-05-02T00:00:00Z"));
  ASSERT_TRUE(store().UpsertAuthSession(ctx_, s).has_value());
  const base::Time revoked = TestTime("2024-05-01T12:05:00Z");
  auto done = store().RevokeAuthSession(ctx_, "s1", revoked);
  ASSERT_TRUE(done.has_value() && done->has_value());
  // A stale copy written back after the logout, without a revocation time, and one with
  // another revocation time.
  AuthSessionRecord stale = s;
  stale.last_seen_at = TestTime("2024-05-01T12:10:00Z");
  ASSERT_TRUE(store().UpsertAuthSession(ctx_, stale).has_value());
  stale.revoked_at = TestTime("2024-05-01T12:20:00Z");
  ASSERT_TRUE(store().UpsertAuthSession(ctx_, stale).has_value());
  auto loaded = store().LoadAuthSessionByTokenHash(ctx_, s.token_hash);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  // The first revocation at 12:05 stands, neither cleared by the first stale copy nor moved to
  // 12:20 by the second.
  EXPECT_EQ((*loaded)->revoked_at, revoked);
  // The session runs until 2 May, so at noon on 1 May only its revocation can keep it off the
  // list.
  auto active = store().ListAuthSessions(ctx_, clock_.Now());
  ASSERT_TRUE(active.has_value());
  EXPECT_TRUE(active->empty());

  // An upsert may still revoke a session that is not revoked.
  AuthSessionRecord other = Session("s2", "bob", TestTime("2024-05-02T00:00:00Z"));
  ASSERT_TRUE(store().UpsertAuthSession(ctx_, other).has_value());
  other.revoked_at = revoked;
  ASSERT_TRUE(store().UpsertAuthSession(ctx_, other).has_value());
  auto after = store().LoadAuthSessionByTokenHash(ctx_, other.token_hash);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->revoked_at, revoked);
}

TEST_F(AuthSessions, ListsActiveByInstantNewestFirst) {
  OpenMemory();
  // The half second puts the expiry limits between whole seconds: "half-before" ends at 12:00:00,
  // "exactly" at 12:00:00.5, and neither counts as active.
  const base::Time now = TestTime("2024-05-01T12:00:00.5Z");
  struct Row {
    const char* id;
    const char* created;
    base::Time expires;
  } rows[] = {
      {"a", "2024-05-01T11:00:00Z", now.Add(milliseconds(500))},
      {"b", "2024-05-01T11:00:00.25Z", now.Add(hours(1))},
      {"c", "2024-05-01T11:00:00.1Z", now.Add(hours(1))},
      {"d", "2024-05-01T13:00:00.1+02:00", now.Add(hours(1))},  // same instant as c
      {"half-before", "2024-05-01T10:00:00Z", now.Add(milliseconds(-500))},
      {"exactly", "2024-05-01T10:00:00Z", now},
  };
  for (const Row& r : rows) {
    AuthSessionRecord s = Session(r.id, "bob", r.expires);
    s.created_at = TestTime(r.created);
    ASSERT_TRUE(store().UpsertAuthSession(ctx_, s).has_value());
  }
  AuthSessionRecord revoked = Session("revoked", "bob", now.Add(hours(1)));
  revoked.revoked_at = TestTime("2024-05-01T11:59:00Z");
  ASSERT_TRUE(store().UpsertAuthSession(ctx_, revoked).has_value());

  auto active = store().ListAuthSessions(ctx_, now);
  ASSERT_TRUE(active.has_value()) << active.error().Text();
  // Sorted as text, "a" would come first, since 'Z' is greater than '.'; by instant it is the
  // oldest of the four. "c" and "d" were created at the same instant, so the descending id puts
  // "d" ahead.
  EXPECT_EQ(IDs(*active), (std::vector<std::string>{"b", "d", "c", "a"}));

  ASSERT_TRUE(store().PruneExpiredAuthSessions(ctx_, now).has_value());
  auto gone = store().LoadAuthSessionByTokenHash(ctx_, "hash-half-before");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  gone = store().LoadAuthSessionByTokenHash(ctx_, "hash-exactly");
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->has_value());
  // Pruning leaves this one alone: it was revoked about a minute before and has an hour left to
  // run.
  auto kept = store().LoadAuthSessionByTokenHash(ctx_, "hash-revoked");
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->has_value());
}

TEST_F(AuthSessions, PruneKeepsARevokedSessionFor24Hours) {
  OpenMemory();
  const base::Time now = TestTime("2024-05-02T12:00:00Z");
  struct Case {
    const char* id;
    base::Time expires;
    std::optional<base::Time> revoked;
    bool kept;
  } cases[] = {
      {"revoked-23h", now.Add(hours(48)), now.Add(hours(-23)), true},
      {"revoked-25h", now.Add(hours(48)), now.Add(hours(-25)), false},
      {"revoked-24h", now.Add(hours(48)), now.Add(hours(-24)), false},
      {"expired", now.Add(hours(-1)), std::nullopt, false},
      {"expired-and-revoked", now.Add(hours(-1)), now.Add(hours(-2)), false},
      {"active", now.Add(hours(1)), std::nullopt, true},
  };
  for (const Case& c : cases) {
    AuthSessionRecord s = Session(c.id, "bob", c.expires);
    s.revoked_at = c.revoked;
    ASSERT_TRUE(store().UpsertAuthSession(ctx_, s).has_value());
  }
  // One pass over all the rows decides each case. Exactly 24 hours after the revocation is already
  // too old, and "expired-and-revoked" goes although it was revoked only two hours ago, because
  // the 24 hours do not outlast the expiry.
  ASSERT_TRUE(store().PruneExpiredAuthSessions(ctx_, now).has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto loaded = store().LoadAuthSessionByTokenHash(ctx_, std::string("hash-") + c.id);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->has_value(), c.kept);
  }
}

TEST_F(AuthSessions, RevokeOneReturnsTheRowItRevoked) {
  OpenMemory();
  AuthSessionRecord s = Session("s1", "bob", TestTime("2024-05-02T00:00:00Z"));
  s.last_seen_at = TestTime("2024-05-01T11:00:00Z");
  ASSERT_TRUE(store().UpsertAuthSession(ctx_, s).has_value());
  // This is 12:05 UTC, so the checks below also show that the time is converted before it is
  // returned.
  const base::Time at = TestTime("2024-05-01T14:05:00+02:00");
  auto done = store().RevokeAuthSession(ctx_, " s1 ", at);
  ASSERT_TRUE(done.has_value() && done->has_value()) << done.error().Text();
  EXPECT_EQ((*done)->revoked_at, at.UTC());
  // The returned record shows when the session was last seen before the logout, 11:00, while the
  // stored row read next has 12:05 in that field.
  EXPECT_EQ((*done)->last_seen_at, s.last_seen_at);
  auto stored = store().LoadAuthSessionByTokenHash(ctx_, "hash-s1");
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->revoked_at, at.UTC());
  EXPECT_EQ((*stored)->last_seen_at, at.UTC());

  // A second revocation an hour later finds nothing to revoke, and the stored time stays at 12:05.
  auto again = store().RevokeAuthSession(ctx_, "s1", at.Add(hours(1)));
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  auto unchanged = store().LoadAuthSessionByTokenHash(ctx_, "hash-s1");
  EXPECT_EQ((*unchanged)->revoked_at, at.UTC());
  auto missing = store().RevokeAuthSession(ctx_, "nope", at);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(AuthSessions, RevokeForUserFoldsCaseSparesOneAndReturnsWhatItRevoked) {
  OpenMemory();
  const base::Time far = TestTime("2024-06-01T00:00:00Z");
  for (const auto& [id, user] : std::vector<std::pair<std::string, std::string>>{
           {"keep", "bob"}, {"b1", "Bob"}, {"b2", "BOB"}, {"c1", "carol"}, {"old", "bob"}}) {
    ASSERT_TRUE(store().UpsertAuthSession(ctx_, Session(id, user, far)).has_value());
  }
  // Expired twelve hours before the clock's time but never pruned, so the revocation still covers
  // it.
  AuthSessionRecord expired = Session("expired", "bob", TestTime("2024-05-01T00:00:00Z"));
  ASSERT_TRUE(store().UpsertAuthSession(ctx_, expired).has_value());
  // Already revoked, so "old" must not appear among the sessions the next call returns.
  ASSERT_TRUE(store().RevokeAuthSession(ctx_, "old", clock_.Now()).has_value());

  const base::Time at = TestTime("2024-05-01T12:30:00Z");
  auto revoked = store().RevokeAuthSessionsForUser(ctx_, " bob ", " keep ", at);
  ASSERT_TRUE(revoked.has_value()) << revoked.error().Text();
  std::vector<std::string> ids = IDs(*revoked);
  // The revocation returns its rows in no set order, so they are sorted before comparing.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "b2", "expired"}));
  for (const auto& s : *revoked) EXPECT_EQ(s.revoked_at, at);

  auto active = store().ListAuthSessions(ctx_, clock_.Now());
  ASSERT_TRUE(active.has_value());
  // The clock has not moved, so both sessions share a creation time and the descending id puts
  // "keep" before "c1".
  EXPECT_EQ(IDs(*active), (std::vector<std::string>{"keep", "c1"}));
}

TEST_F(AuthSessions, UnparsableRequiredTimeFailsTheList) {
  Open();
  ASSERT_TRUE(store()
                  .UpsertAuthSession(ctx_, Session("s1", "bob", TestTime("2024-05-02T00:00:00Z")))
                  .has_value());
  // The list's own conditions use only the revocation, expiry and creation times, so the damaged
  // row still reaches the scan, which rejects it and names the column.
  Sql("UPDATE router_auth_sessions SET last_seen_at = 'x'");
  auto active = store().ListAuthSessions(ctx_, clock_.Now());
  ASSERT_FALSE(active.has_value());
  EXPECT_TRUE(
      active.error().Text().starts_with("scan auth session: parse auth session last_seen_at: "))
      << active.error().Text();
}

}  // namespace
}  // namespace corvane::store
