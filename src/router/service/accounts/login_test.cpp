/*
 * Runs password logins through the account service and checks the traces they leave: the returned
 * error, the stored user's failure count and lock, and the audit rows. AuthenticateLocalUser
 * judges the password and counts failures; the sign-in itself is recorded by a second call,
 * RecordLocalUserLoginSuccess. Lock times are compared exactly with the fixture's clock, which the
 * tests move by hand. One test puts a counting verifier into the service to measure what a login
 * costs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "router/authn/password.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/accounts_fixture_test.h"
#include "router/service/errors.h"

namespace corvane::service {
namespace {

constexpr const char* kRight = "the right password for alice";
constexpr const char* kWrong = "a wrong password for alice!";

class LoginTest : public AccountsTest {};

TEST_F(LoginTest, LocksAfterTheFifthFailureUntilTheLockRunsOut) {
  AddUser("alice", "administrator", true, kRight);
  const base::Time start = clock.Now();
  for (int i = 1; i <= 4; ++i) {
    const LocalLogin login = service->accounts().AuthenticateLocalUser(ctx, "alice", kWrong);
    ASSERT_FALSE(login.user.has_value());
    EXPECT_TRUE(base::Is(login.user.error(), kErrInvalidCredentials));
    EXPECT_TRUE(login.user_exists);
  }
  EXPECT_EQ(Stored("alice").failed_login_count, 4);
  EXPECT_EQ(Stored("alice").locked_until, std::nullopt);

  // The padded upper-case name reaches the same record, so another spelling does not start a
  // second count. This fifth failure sets the lock but still answers invalid credentials; the lock
  // shows from the next attempt on.
  const LocalLogin fifth = service->accounts().AuthenticateLocalUser(ctx, " ALICE ", kWrong);
  EXPECT_TRUE(base::Is(fifth.user.error(), kErrInvalidCredentials));
  EXPECT_EQ(Stored("alice").failed_login_count, 5);
  EXPECT_EQ(Stored("alice").locked_until, start.Add(std::chrono::seconds(300)));
  EXPECT_EQ(Stored("alice").last_failed_login_at, start);

  // At 299 of 300 seconds the lock still holds: even the right password is refused, and the count
  // stays at 5 because a locked attempt is not a failure.
  clock.Advance(std::chrono::seconds(299));
  const LocalLogin locked = service->accounts().AuthenticateLocalUser(ctx, "alice", kRight);
  ASSERT_FALSE(locked.user.has_value());
  EXPECT_TRUE(base::Is(locked.user.error(), kErrUserLocked));
  EXPECT_EQ(locked.user.error().Text(), "user is temporarily locked");
  EXPECT_EQ(Stored("alice").failed_login_count, 5);

  clock.Advance(std::chrono::seconds(1));  // the lock ends now
  // At exactly `locked_until` the password is judged again, so that instant is already outside the
  // lock. The count starts over at 1 instead of going on to 6, and one more mistake does not lock
  // the account at once.
  const LocalLogin after = service->accounts().AuthenticateLocalUser(ctx, "alice", kWrong);
  EXPECT_TRUE(base::Is(after.user.error(), kErrInvalidCredentials));
  EXPECT_EQ(Stored("alice").failed_login_count, 1);
  EXPECT_EQ(Stored("alice").locked_until, std::nullopt);

  const LocalLogin right = service->accounts().AuthenticateLocalUser(ctx, "alice", kRight);
  ASSERT_TRUE(right.user.has_value()) << right.user.error().Text();
  // A right password alone writes no sign-in row; this call does, and after it the count and the
  // time of the last failure are clear.
  auto signed_in = service->accounts().RecordLocalUserLoginSuccess(ctx, "Alice");
  ASSERT_TRUE(signed_in.has_value());
  EXPECT_EQ(signed_in->last_login_at, clock.Now());
  const store::UserRecord stored = Stored("alice");
  EXPECT_EQ(stored.failed_login_count, 0);
  EXPECT_EQ(stored.last_failed_login_at, std::nullopt);
  EXPECT_EQ(stored.last_login_at, clock.Now());

  // The order follows the calls above. The rehash row comes only with the first matching password,
  // since a new hash can be made only from a password known to be right, and it names the system
  // as its actor.
  EXPECT_EQ(Audits(), (std::vector<std::string>{
                          "alice|auth.login.failed|failed login attempt 1",
                          "alice|auth.login.failed|failed login attempt 2",
                          "alice|auth.login.failed|failed login attempt 3",
                          "alice|auth.login.failed|failed login attempt 4",
                          "alice|auth.login.failed|failed login attempt 5",
                          "alice|auth.login.denied|locked local user login denied",
                          "alice|auth.login.failed|failed login attempt 1",
                          "system|auth.password.rehash|updated password hash parameters",
                          "alice|auth.login|local user signed in",
                      }));
}

TEST_F(LoginTest, ParallelWrongPasswordsAreEachCounted) {
  AddUser("alice", "operator", true, kRight);
  std::atomic<int> invalid{0};
  std::atomic<int> locked{0};
  std::vector<std::thread> attempts;
  for (int i = 0; i < 20; ++i) {
    // All threads use one name, so their logins run one after another. Without that, two could
    // read the same count and both write the same next number, and more than five guesses would be
    // judged.
    attempts.emplace_back([&] {
      const LocalLogin login = service->accounts().AuthenticateLocalUser(ctx, "alice", kWrong);
      if (base::Is(login.user.error(), kErrInvalidCredentials)) ++invalid;
      if (base::Is(login.user.error(), kErrUserLocked)) ++locked;
    });
  }
  for (auto& t : attempts) t.join();
  // Five failures lock the account; the other fifteen meet the lock and are not counted.
  EXPECT_EQ(invalid.load(), 5);
  EXPECT_EQ(locked.load(), 15);
  EXPECT_EQ(Stored("alice").failed_login_count, 5);
  EXPECT_TRUE(Stored("alice").locked_until.has_value());
  std::vector<std::string> failed;
  std::vector<std::string> denied;
  for (const std::string& row : Audits()) {
    // Split by action, so that the check does not depend on where the denied row falls. The failed
    // rows must still be numbered 1 to 5 in order, which shows that no count was used twice.
    if (row.find("auth.login.failed") != std::string::npos) failed.push_back(row);
    if (row.find("auth.login.denied") != std::string::npos) denied.push_back(row);
  }
  // The fifteen refusals of the lock keep one entry, whose evidence event counts them.
  EXPECT_EQ(denied,
            (std::vector<std::string>{"alice|auth.login.denied|locked local user login denied"}));
  EXPECT_EQ(failed, (std::vector<std::string>{"alice|auth.login.failed|failed login attempt 1",
                                              "alice|auth.login.failed|failed login attempt 2",
                                              "alice|auth.login.failed|failed login attempt 3",
                                              "alice|auth.login.failed|failed login attempt 4",
                                              "alice|auth.login.failed|failed login attempt 5"}));
}

TEST_F(LoginTest, RefusesDisabledUnknownAndEmptyNames) {
  AddUser("bob", "viewer", false, kRight);
  // The right password does not help a disabled account, and the refusal is not counted as a
  // failure.
  const LocalLogin disabled = service->accounts().AuthenticateLocalUser(ctx, "bob", kRight);
  EXPECT_TRUE(base::Is(disabled.user.error(), kErrUserDisabled));
  EXPECT_TRUE(disabled.user_exists);
  EXPECT_EQ(Stored("bob").failed_login_count, 0);
  // An unknown name and one that is blank after trimming get the same error and text as a wrong
  // password. Only `user_exists` tells the caller the difference.
  for (const char* name : {"nobody", "  "}) {
    const LocalLogin unknown = service->accounts().AuthenticateLocalUser(ctx, name, kRight);
    EXPECT_TRUE(base::Is(unknown.user.error(), kErrInvalidCredentials)) << name;
    EXPECT_EQ(unknown.user.error().Text(), "invalid username or password");
    EXPECT_FALSE(unknown.user_exists);
  }
  // Bob's refusal is the single row: the unknown and the blank name leave none.
  EXPECT_EQ(Audits(),
            (std::vector<std::string>{"bob|auth.login.denied|disabled local user login denied"}));
}

// A refusal of an unknown or blank name costs the one password verification that a known
// name costs, so that the time of an answer does not tell which names exist. Counted, not
// timed: the verifications are what costs.
TEST_F(LoginTest, EveryNameCostsOnePasswordVerification) {
  std::atomic<int> verifications{0};
  std::string last_hash;  // the cases run one at a time
  // The replacement counts and then calls the real verification, so the logins come out as they
  // would without it.
  Open({}, [&](std::string_view password, std::string_view hash) {
    ++verifications;
    // A copy, because the view is promised only for the length of the call.
    last_hash = hash;
    return authn::VerifyPassword(password, hash);
  });
  AddUser("alice", "operator", true, kRight);
  struct Case {
    const char* name;
    const char* username;
    const char* password;
    bool user_exists;
  };
  // The order matters: the first unknown name finds no dummy hash made yet and the second finds it
  // ready, and both must cost one verification. Alice's single failure stays well below the lock,
  // so her last login is still judged.
  const Case cases[] = {
      {"known name, wrong password", "alice", kWrong, true},
      {"unknown name, first time", "mallory", kWrong, false},
      {"unknown name again", "nobody", kRight, false},
      {"blank name", "   ", kWrong, false},
      {"known name, right password", "alice", kRight, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through the cases, so each is measured by its difference.
    const int before = verifications.load();
    const LocalLogin login = service->accounts().AuthenticateLocalUser(ctx, c.username, c.password);
    EXPECT_EQ(verifications.load() - before, 1);
    EXPECT_EQ(login.user_exists, c.user_exists);
    // Against a hash of the parameters stored hashes are made with, so as costly.
    if (!c.user_exists) {
      EXPECT_TRUE(last_hash.starts_with("pbkdf2-sha256$310000$")) << last_hash;
    }
  }
}

TEST_F(LoginTest, RenewsAnOldHashAndRefusesAMalformedOne) {
  AddUser("carol", "viewer", true, kRight);
  // The user is added with a hash of older parameters. The matching login renews it and returns
  // the record with the new hash, the same one that is stored.
  const LocalLogin login = service->accounts().AuthenticateLocalUser(ctx, "carol", kRight);
  ASSERT_TRUE(login.user.has_value());
  EXPECT_TRUE(login.user->password_hash.starts_with("pbkdf2-sha256$310000$"));
  EXPECT_EQ(Stored("carol").password_hash, login.user->password_hash);
  auto check = authn::VerifyPassword(kRight, Stored("carol").password_hash);
  ASSERT_TRUE(check.has_value());
  EXPECT_TRUE(check->matches);
  // False here means that the next login finds nothing to renew, so a hash is not rewritten at
  // each login.
  EXPECT_FALSE(check->needs_rehash);

  store::UserRecord broken = Stored("carol");
  // Where a current hash has 310000 this one has 99, which the verification reports as an error
  // and not as a mismatch.
  broken.password_hash = "pbkdf2-sha256$99$c2FsdA$a2V5";
  ASSERT_TRUE(db->UpdateUser(ctx, broken, {"test", "test.user", ""}).has_value());
  const LocalLogin bad = service->accounts().AuthenticateLocalUser(ctx, "carol", kWrong);
  ASSERT_FALSE(bad.user.has_value());
  EXPECT_EQ(bad.user.error().Text(), "invalid password hash iterations");
  EXPECT_TRUE(bad.user_exists);
  // A fault of the stored hash is not the user's mistake: nothing is counted and no failed row is
  // written. The one row below is left from the first login.
  EXPECT_EQ(Stored("carol").failed_login_count, 0);
  EXPECT_EQ(
      Audits(),
      (std::vector<std::string>{"system|auth.password.rehash|updated password hash parameters"}));
}

}  // namespace
}  // namespace corvane::service
