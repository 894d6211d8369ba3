// Local users and their TOTP records.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json/codec.h"
#include "base/text.h"
#include "router/store/detail/seal.h"
#include "router/store/errors.h"
#include "router/store/store_fixture_test.h"

namespace corvane::store {
namespace {

using Users = StoreTest;
using UserMFA = StoreTest;

// Exercises the store's user and TOTP records through its public calls, then reads them back to
// see what was kept, trimmed, refused or audited. Tests that need raw SQL, a reopened store or a
// second connection use a database file; the others use memory. The fixture's clock starts at
// 2024-05-01T12:00:00Z and moves only when a test advances it, so stored times can be compared
// exactly. Audit counts show whether a call left an entry, and failed changes must leave none.
const AuditInput kUserAudit{"admin", "auth.user.create", "created"};

// The name is passed on untrimmed, so tests can see what the store does with spaces. created_at
// stays unset, which makes the store fill in the clock's time.
UserRecord User(std::string name) {
  UserRecord u;
  u.username = std::move(name);
  u.role = "admin";
  u.enabled = true;
  u.password_hash = "$argon2id$hash";
  return u;
}

// A failed listing is reported but yields 0, because a function that returns a value cannot use
// ASSERT. The count stops at the limit of 1000, far above what these tests write.
size_t CheckedAuditCount(SQLiteStore& store, const base::Context& ctx) {
  auto audit = store.ListAudit(ctx, 1000);
  EXPECT_TRUE(audit.has_value());
  return audit ? audit->size() : 0;
}

// Names are trimmed on create and on load but stay case-sensitive: "Alice" and "alice" are two
// users, and "ALICE" is neither.
TEST_F(Users, CreateLoadAndListWithTheirJSON) {
  OpenMemory();
  UserRecord bob = User("  bob ");
  // Midnight at +02:00 is 22:00 UTC the day before, so this also checks the conversion to UTC.
  bob.created_at = TestTime("2024-01-01T00:00:00+02:00");
  ASSERT_TRUE(store().CreateUser(ctx_, bob, kUserAudit).has_value());
  ASSERT_TRUE(store().CreateUser(ctx_, User("Alice"), kUserAudit).has_value());
  ASSERT_TRUE(store().CreateUser(ctx_, User("alice"), kUserAudit).has_value());

  auto users = store().ListUsers(ctx_);
  ASSERT_TRUE(users.has_value()) << users.error().Text();
  std::vector<std::string> names;
  for (const auto& u : *users) names.push_back(u.username);
  // Capitals sort before small letters, so the order is by bytes and not by alphabet.
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "alice", "bob"}));

  auto loaded = store().LoadUser(ctx_, " bob\t");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const UserRecord& u = **loaded;
  EXPECT_EQ(u.created_at, TestTime("2023-12-31T22:00:00Z"));
  EXPECT_EQ(u.updated_at, clock_.Now());
  EXPECT_EQ(u.password_hash, "$argon2id$hash");
  // The JSON carries no password hash, and it leaves out optional fields that are unset, such as
  // the display name.
  EXPECT_EQ(json::Encode(u),
            R"({"username":"bob","role":"admin","enabled":true,"must_change_password":false,)"
            R"("created_at":"2023-12-31T22:00:00Z","updated_at":"2024-05-01T12:00:00Z"})");

  // An unknown user is not an error: the outer value is present and the inner optional is empty.
  auto fresh = store().LoadUser(ctx_, "ALICE");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->has_value());
  EXPECT_EQ(CheckedAuditCount(store(), ctx_), 3u);
}

TEST_F(Users, DuplicateNameFailsWithoutAudit) {
  OpenMemory();
  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  // " bob " is trimmed to "bob" before the insert, so it meets the unique constraint.
  auto again = store().CreateUser(ctx_, User(" bob "), kUserAudit);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Text().starts_with("insert user: UNIQUE constraint failed"))
      << again.error().Text();
  // The count stays at 1 because the refused insert takes its audit entry down with it.
  EXPECT_EQ(CheckedAuditCount(store(), ctx_), 1u);
}

TEST_F(Users, UpdateRewritesTheRecordWhole) {
  OpenMemory();
  UserRecord u = User("bob");
  u.last_login_at = TestTime("2024-04-01T00:00:00Z");
  u.failed_login_count = 3;
  ASSERT_TRUE(store().CreateUser(ctx_, u, kUserAudit).has_value());
  // Moving on a minute separates the two times: created_at must stay 12:00 while updated_at
  // becomes 12:01.
  clock_.Advance(std::chrono::minutes(1));
  // An unset time has to clear the stored one; an update that skipped empty fields would fail
  // here.
  u.last_login_at.reset();
  u.failed_login_count = 0;
  u.display_name = "Bob";
  // The caller's created_at must be ignored, as an update keeps the stored one.
  u.created_at = TestTime("1999-01-01T00:00:00Z");
  ASSERT_TRUE(store().UpdateUser(ctx_, u, {"admin", "auth.user.update", ""}).has_value());
  auto loaded = store().LoadUser(ctx_, "bob");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_FALSE((*loaded)->last_login_at.has_value());
  EXPECT_EQ((*loaded)->failed_login_count, 0);
  EXPECT_EQ((*loaded)->display_name, "Bob");
  EXPECT_EQ((*loaded)->created_at, TestTime("2024-05-01T12:00:00Z"));
  EXPECT_EQ((*loaded)->updated_at, clock_.Now());
}

TEST_F(Users, MissingUsersAreNamedAndNotAudited) {
  OpenMemory();
  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  // The store calls run while this array is built, in the order written; the loop below only looks
  // at their results. Update matches the name exactly as given, so " bob " misses the existing
  // "bob", whereas delete trims first and names the trimmed form in its error.
  struct Case {
    const char* name;
    base::Status got;
    const char* want;
  } cases[] = {
      {"update keeps the spaces", store().UpdateUser(ctx_, User(" bob "), kUserAudit),
       R"(user " bob " not found)"},
      {"update is case-sensitive", store().UpdateUser(ctx_, User("Bob"), kUserAudit),
       R"(user "Bob" not found)"},
      {"delete trims", store().DeleteUser(ctx_, " carol ", kUserAudit), R"(user "carol" not found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Text(), c.want);
  }
  // Still the single entry from the create: none of the three failures was audited.
  EXPECT_EQ(CheckedAuditCount(store(), ctx_), 1u);
  EXPECT_TRUE(store().DeleteUser(ctx_, " bob ", kUserAudit).has_value());
  EXPECT_EQ(CheckedAuditCount(store(), ctx_), 2u);
}

TEST_F(Users, LoginBookkeeping) {
  OpenMemory();
  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  // The quarter second checks that fractions of a second survive storage.
  const base::Time failed = TestTime("2024-05-01T12:01:00.25Z");
  const base::Time lock = TestTime("2024-05-01T12:16:00Z");
  // The caller supplies the count, and the store writes that 5 instead of adding one to the stored
  // 0.
  ASSERT_TRUE(store().RecordUserLoginFailure(ctx_, " bob", failed, 5, lock).has_value());
  auto locked = store().LoadUser(ctx_, "bob");
  ASSERT_TRUE(locked.has_value() && locked->has_value());
  EXPECT_EQ((*locked)->failed_login_count, 5);
  EXPECT_EQ((*locked)->last_failed_login_at, failed);
  EXPECT_EQ((*locked)->locked_until, lock);
  // updated_at takes the time of the attempt, not the fixture's clock, which still stands at
  // 12:00.
  EXPECT_EQ((*locked)->updated_at, failed);
  EXPECT_EQ(json::Encode(**locked).find("argon2id"), std::string::npos);

  const base::Time login = TestTime("2024-05-01T12:20:00Z");
  // A successful login wipes the failure count, the last failure time and the lock in one call.
  ASSERT_TRUE(store().RecordUserLogin(ctx_, "bob ", login).has_value());
  auto ok = store().LoadUser(ctx_, "bob");
  ASSERT_TRUE(ok.has_value() && ok->has_value());
  EXPECT_EQ((*ok)->failed_login_count, 0);
  EXPECT_FALSE((*ok)->last_failed_login_at.has_value());
  EXPECT_FALSE((*ok)->locked_until.has_value());
  EXPECT_EQ((*ok)->last_login_at, login);

  // Unlike UpdateUser, these two calls succeed for a name that has no row.
  EXPECT_TRUE(store().RecordUserLogin(ctx_, "nobody", login).has_value());
  EXPECT_TRUE(store().RecordUserLoginFailure(ctx_, "nobody", login, 1, std::nullopt).has_value());
}

TEST_F(Users, StoredValuesAreReadStrictly) {
  Open();
  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  ASSERT_TRUE(store().CreateUser(ctx_, User("carol"), kUserAudit).has_value());
  // Two kinds of bad value are tolerated: an enabled flag of 2 reads as false, and an optional
  // time that does not parse reads as unset.
  Sql("UPDATE router_users SET enabled = 2, last_login_at = 'soon' WHERE username = 'bob'");
  auto bob = store().LoadUser(ctx_, "bob");
  ASSERT_TRUE(bob.has_value() && bob->has_value());
  EXPECT_FALSE((*bob)->enabled);
  EXPECT_FALSE((*bob)->last_login_at.has_value());

  // updated_at is required, so a bad value there is an error, and that one row fails the whole
  // listing.
  Sql("UPDATE router_users SET updated_at = 'soon' WHERE username = 'carol'");
  auto users = store().ListUsers(ctx_);
  ASSERT_FALSE(users.has_value());
  EXPECT_TRUE(users.error().Text().starts_with("scan user: parse user updated_at: "))
      << users.error().Text();
}

// Leaves the counter at 0, TOTP disabled and the times unset; tests set what they need on the
// result.
UserMFARecord MFA(std::string name, std::string secret) {
  UserMFARecord r;
  r.username = std::move(name);
  r.totp_secret = std::move(secret);
  return r;
}

const AuditInput kEnroll{"bob", "auth.mfa.totp.enroll", ""};

TEST_F(UserMFA, SecretIsSealedAtRestAndReadInTheClear) {
  Open();
  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  // MFA names are trimmed and lower-cased, so " BOB " finds the user "bob" its foreign key needs.
  // The secret loses its outer whitespace too.
  ASSERT_TRUE(
      store().UpsertUserMFA(ctx_, MFA(" BOB ", " JBFHX9CSUMMI2IFV\n"), kEnroll).has_value());

  const std::string column = Sql("SELECT totp_secret FROM router_user_mfa");
  EXPECT_TRUE(column.starts_with(detail::kSealedPrefix)) << column;
  EXPECT_EQ(column.find("JBFHX9CSUMMI2IFV"), std::string::npos);
  // Nor in the database file or its log.
  for (const char* suffix : {"", "-wal"}) {
    // SQLite in write-ahead mode can hold recent pages in the -wal file before they reach the main
    // one, so both are searched.
    std::ifstream in(path() + suffix, std::ios::binary);
    // Read through the stream buffer, not istreambuf_iterator: GCC 12 -O3 reports a false
    // null dereference inside the iterator.
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str().find("JBFHX9CSUMMI2IFV"), std::string::npos) << suffix;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File(std::string(detail::kSealKeyFileName)).c_str(), &st), 0);
  // The key file must be readable and writable by its owner alone, and it holds exactly 32 bytes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  auto loaded = store().LoadUserMFA(ctx_, "Bob");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error().Text();
  EXPECT_EQ((*loaded)->username, "bob");
  EXPECT_EQ((*loaded)->totp_secret, "JBFHX9CSUMMI2IFV");
  // The encoded record shows neither the secret nor the replay counter.
  EXPECT_EQ(json::Encode(**loaded),
            R"({"username":"bob","totp_enabled":false,"created_at":"2024-05-01T12:00:00Z",)"
            R"("updated_at":"2024-05-01T12:00:00Z"})");

  // A reopened store reads the key file again.
  Open();
  auto listed = store().ListUserMFA(ctx_);
  ASSERT_TRUE(listed.has_value()) << listed.error().Text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().totp_secret, "JBFHX9CSUMMI2IFV");
}

TEST_F(UserMFA, LegacyClearSecretIsReadThenSealedOnTheNextWrite) {
  Open();
  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  // Writing the row directly bypasses sealing, which gives a value without the sealed prefix.
  Sql("INSERT INTO router_user_mfa (username, totp_secret, totp_enabled, created_at, "
      "updated_at, last_counter) VALUES ('bob', 'LEGACYSECRET', 1, '2023-01-01T00:00:00Z', "
      "'2023-01-01T00:00:00Z', 7)");
  auto loaded = store().LoadUserMFA(ctx_, "bob");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value()) << loaded.error().Text();
  // A value without the prefix is returned as it stands.
  EXPECT_EQ((*loaded)->totp_secret, "LEGACYSECRET");
  EXPECT_TRUE((*loaded)->totp_enabled);
  EXPECT_EQ((*loaded)->last_counter, 7);

  // Writing the loaded record back unchanged is enough to seal it; the secret and the 2023
  // creation time must survive.
  ASSERT_TRUE(store().UpsertUserMFA(ctx_, **loaded, kEnroll).has_value());
  EXPECT_TRUE(Sql("SELECT totp_secret FROM router_user_mfa").starts_with(detail::kSealedPrefix));
  auto again = store().LoadUserMFA(ctx_, "bob");
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->totp_secret, "LEGACYSECRET");
  EXPECT_EQ((*again)->created_at, TestTime("2023-01-01T00:00:00Z"));
}

TEST_F(UserMFA, SealedValueThatDoesNotOpenFailsTheRead) {
  Open();
  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  ASSERT_TRUE(store().CreateUser(ctx_, User("eve"), kUserAudit).has_value());
  ASSERT_TRUE(store().UpsertUserMFA(ctx_, MFA("bob", "BOBSECRET"), kEnroll).has_value());
  ASSERT_TRUE(store().UpsertUserMFA(ctx_, MFA("eve", "EVESECRET"), kEnroll).has_value());
  const std::string sealed = Sql("SELECT totp_secret FROM router_user_mfa WHERE username = 'bob'");
  // The query helper's text is trimmed so that the cases cut and splice the stored value alone.
  const std::string bob = std::string(base::TrimSpace(sealed));

  // Each case damages the value differently. The flipped character becomes B if it was A and
  // otherwise A, so it always differs. The last case is undamaged but sits in the wrong row: bob's
  // sealed value must not open for eve, so sealing is tied to the username.
  struct Case {
    const char* name;
    std::string stored;
  } cases[] = {
      {"a flipped character", bob.substr(0, bob.size() - 3) +
                                  (bob[bob.size() - 3] == 'A' ? "B" : "A") +
                                  bob.substr(bob.size() - 2)},
      {"cut short", bob.substr(0, detail::kSealedPrefix.size() + 8)},
      {"not base64", std::string(detail::kSealedPrefix) + "!!!!"},
      {"another user's value", bob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sql("UPDATE router_user_mfa SET totp_secret = " + SqlQuote(c.stored) +
        " WHERE username = 'eve'");
    auto loaded = store().LoadUserMFA(ctx_, "eve");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().Text().starts_with("load user mfa: unseal user mfa totp_secret: "))
        << loaded.error().Text();
    // One value that does not open fails the whole listing, so the caller never gets a partial
    // list.
    auto listed = store().ListUserMFA(ctx_);
    ASSERT_FALSE(listed.has_value());
    EXPECT_TRUE(listed.error().Text().starts_with("scan user mfa: unseal"));
  }

  // A lost key file is the same failure, never a wrong secret.
  Sql("UPDATE router_user_mfa SET totp_secret = " + SqlQuote(bob) + " WHERE username = 'eve'");
  // The key is removed and the store reopened, so it has to look for the file anew. Bob's own row
  // was never altered, which leaves the missing key as the sole cause of the failure below.
  std::filesystem::remove(dir_.File(std::string(detail::kSealKeyFileName)));
  Open();
  auto loaded = store().LoadUserMFA(ctx_, "bob");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().Text().find("totp-seal.key"), std::string::npos)
      << loaded.error().Text();
}

TEST_F(UserMFA, UpsertKeepsCreationTimeAndNeedsItsUser) {
  OpenMemory();
  // No user "ghost" exists, so the foreign key refuses the record, and no audit entry remains.
  auto orphan = store().UpsertUserMFA(ctx_, MFA("ghost", "S"), kEnroll);
  ASSERT_FALSE(orphan.has_value());
  EXPECT_EQ(orphan.error().Text(), "upsert user mfa: FOREIGN KEY constraint failed");
  EXPECT_EQ(CheckedAuditCount(store(), ctx_), 0u);

  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  UserMFARecord r = MFA("bob", "FIRST");
  r.last_counter = 40;
  ASSERT_TRUE(store().UpsertUserMFA(ctx_, r, kEnroll).has_value());
  clock_.Advance(std::chrono::minutes(1));
  // The record is built afresh, so its counter is 0 again while the stored one is 40.
  r = MFA("bob", "SECOND");
  r.totp_enabled = true;
  r.last_used_at = TestTime("2024-05-01T12:00:30Z");
  // On an existing row this creation time must be ignored in favour of the stored 12:00.
  r.created_at = TestTime("2000-01-01T00:00:00Z");
  ASSERT_TRUE(store().UpsertUserMFA(ctx_, r, {"bob", "auth.mfa.totp.confirm", ""}).has_value());
  auto loaded = store().LoadUserMFA(ctx_, "bob");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->created_at, TestTime("2024-05-01T12:00:00Z"));
  EXPECT_EQ((*loaded)->updated_at, clock_.Now());
  EXPECT_EQ((*loaded)->totp_secret, "SECOND");
  EXPECT_TRUE((*loaded)->totp_enabled);
  EXPECT_EQ((*loaded)->last_counter, 0);  // an upsert resets the replay guard
  EXPECT_EQ((*loaded)->last_used_at, r.last_used_at);
}

TEST_F(UserMFA, ReplayGuardOnlyRaisesTheCounter) {
  OpenMemory();
  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  UserMFARecord r = MFA("bob", "S");
  r.last_counter = 100;
  ASSERT_TRUE(store().UpsertUserMFA(ctx_, r, kEnroll).has_value());
  const base::Time used = TestTime("2024-05-01T12:00:05Z");
  // The cases run in order against one row whose counter starts at 100. 101 is accepted and raises
  // it, so a second 101 and then 99 are refused, and 105 passes. A user without a record gets the
  // same error as a used code.
  struct Case {
    const char* name;
    const char* user;
    int64_t counter;
    bool ok;
  } cases[] = {
      {"one above", " BOB ", 101, true},     {"the same again", "bob", 101, false},
      {"an earlier step", "bob", 99, false}, {"no record", "carol", 500, false},
      {"a later step", "bob", 105, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Adding the counter as seconds gives each counter its own time, so the final last_used_at
    // tells which call wrote it.
    auto got = store().RecordUserTOTPUsed(ctx_, c.user, c.counter,
                                          used.Add(std::chrono::seconds(c.counter)));
    if (c.ok) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), kTOTPCodeAlreadyUsed));
      EXPECT_EQ(got.error().Text(), "totp code already used");
    }
  }
  auto loaded = store().LoadUserMFA(ctx_, "bob");
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->last_counter, 105);
  // 12:00:05 plus 105 seconds is 12:01:50, the time of the last accepted case.
  EXPECT_EQ((*loaded)->last_used_at, used.Add(std::chrono::seconds(105)));
}

TEST_F(UserMFA, ConcurrentUsesOfOneCodeLetExactlyOneThrough) {
  Open();
  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  ASSERT_TRUE(store().UpsertUserMFA(ctx_, MFA("bob", "S"), kEnroll).has_value());
  // The second store is another process's view of the same file.
  auto other = OpenSQLite(ctx_, path(), {.clock = &clock_});
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  // Each round uses its number as the counter, one above the round before, so a fresh code is at
  // stake every time.
  for (int round = 1; round <= 20; ++round) {
    std::atomic<int> accepted{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      // Threads alternate between the stores, two on each, so the guard must hold across
      // connections and not merely inside one object.
      SQLiteStore* s = i % 2 == 0 ? &store() : other->get();
      threads.emplace_back([this, s, round, &accepted, &refused] {
        auto got = s->RecordUserTOTPUsed(ctx_, "bob", round, clock_.Now());
        if (got)
          ++accepted;
        else if (base::Is(got.error(), kTOTPCodeAlreadyUsed))
          ++refused;
      });
    }
    // The threads hold references to this round's counters, so they must all end before the
    // counters are read or go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(accepted.load(), 1) << "round " << round;
    // Other errors, such as a busy database, are counted in neither total and so make this check
    // fail.
    EXPECT_EQ(refused.load(), 3) << "round " << round;
  }
}

TEST_F(UserMFA, GoesWithItsUserAndDeletesAreAudited) {
  OpenMemory();
  ASSERT_TRUE(store().CreateUser(ctx_, User("bob"), kUserAudit).has_value());
  ASSERT_TRUE(store().CreateUser(ctx_, User("carol"), kUserAudit).has_value());
  ASSERT_TRUE(store().UpsertUserMFA(ctx_, MFA("bob", "S"), kEnroll).has_value());
  ASSERT_TRUE(store().UpsertUserMFA(ctx_, MFA("carol", "S"), kEnroll).has_value());
  // Deleting bob must take his MFA record along, since nothing else here removes it.
  ASSERT_TRUE(store().DeleteUser(ctx_, "bob", {"admin", "auth.user.delete", ""}).has_value());
  ASSERT_TRUE(
      store().DeleteUserMFA(ctx_, " CAROL ", {"admin", "auth.mfa.totp.disable", ""}).has_value());
  // Carol's record is already gone, yet a repeated delete succeeds and is audited again.
  ASSERT_TRUE(
      store().DeleteUserMFA(ctx_, "carol", {"admin", "auth.mfa.totp.disable", ""}).has_value());
  auto listed = store().ListUserMFA(ctx_);
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  // Two user creates, two upserts, one user delete and two MFA deletes make 7; the record removed
  // along with bob adds no entry.
  EXPECT_EQ(CheckedAuditCount(store(), ctx_), 7u);
}

}  // namespace
}  // namespace corvane::store
