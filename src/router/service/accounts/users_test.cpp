/*
 * Drives the local user operations of the accounts service through a fixture that supplies the
 * service, its store and a clock the tests can move. The tests call operations in sequence, and
 * later steps build on the users and passwords left by earlier ones, so their order matters.
 * Results are checked on the returned value or on the stored record. Each test ends by comparing
 * the whole audit list, which also shows which refused calls leave no entry.
 */
#include <gtest/gtest.h>

#include "router/authn/errors.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/accounts_fixture_test.h"
#include "router/service/errors.h"

namespace corvane::service {
namespace {

constexpr const char* kPassword = "a long enough password 1";

class UsersTest : public AccountsTest {};

TEST_F(UsersTest, TheFirstUserIsAnEnabledAdministrator) {
  // No role is given, which means "viewer" (the second user below shows it), so this is refused
  // while no user exists.
  auto viewer =
      service->accounts().CreateLocalUser(ctx, "setup", {.username = "bob", .password = kPassword});
  ASSERT_FALSE(viewer.has_value());
  EXPECT_EQ(viewer.error().Text(), "the first local user must be an administrator");
  auto disabled = service->accounts().CreateLocalUser(
      ctx, "setup", {.username = "bob", .role = "admin", .password = kPassword, .enabled = false});
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().Text(), "the first local administrator must be enabled");
  // Neither refusal may leave a user behind, or the next creation would no longer be the first.
  EXPECT_EQ(service->accounts().HasLocalUsers(ctx).value(), false);

  // The spaces and capitals show that name, display name and role are cleaned before they are
  // stored; the display name keeps its capitals.
  auto first = service->accounts().CreateLocalUser(ctx, "setup",
                                                   {.username = " Bob.Smith-2 ",
                                                    .display_name = " Bob ",
                                                    .role = " Admin ",
                                                    .password = kPassword});
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(first->username, "bob.smith-2");
  EXPECT_EQ(first->role, "administrator");
  EXPECT_EQ(first->display_name, "Bob");
  EXPECT_TRUE(first->enabled);
  EXPECT_EQ(first->last_password_change_at, clock.Now());
  EXPECT_EQ(service->accounts().HasLocalUsers(ctx).value(), true);

  // With an administrator in place, both things refused above are accepted: a missing role and a
  // disabled account.
  auto second = service->accounts().CreateLocalUser(
      ctx, "bob.smith-2",
      {.username = "eve", .password = "another long password", .enabled = false});
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->role, "viewer");
  EXPECT_FALSE(second->enabled);

  struct Refusal {
    const char* name;
    AuthUserCreateInput input;
    std::string want;
  };
  // "carl" can be used in several cases because no refused creation stores him. The password case
  // writes the name in capitals, so it also shows that the search for the name ignores case.
  const Refusal refusals[] = {
      {"unknown role",
       {.username = "carl", .role = "root", .password = kPassword},
       "invalid user role \"root\""},
      {"short name",
       {.username = "ab", .password = kPassword},
       "username must be 3-64 characters and use letters, numbers, dots, dashes, or underscores"},
      {"name begins with a dot",
       {.username = ".carl", .password = kPassword},
       "username must be 3-64 characters and use letters, numbers, dots, dashes, or underscores"},
      {"password holds the name",
       {.username = "carl", .password = "my name is CARL, ok?"},
       "password does not meet router policy: password must not contain the username"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto got = service->accounts().CreateLocalUser(ctx, "bob.smith-2", r.input);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), r.want);
  }
  // The error must match both the service's and the authentication layer's policy error, so a
  // caller can test for either one.
  auto weak = service->accounts().CreateLocalUser(ctx, "bob.smith-2",
                                                  {.username = "carl", .password = "short"});
  EXPECT_TRUE(base::Is(weak.error(), kErrPasswordPolicy));
  EXPECT_TRUE(base::Is(weak.error(), authn::kPasswordPolicy));
  // "EVE" normalises to "eve", the key the second user already holds.
  EXPECT_FALSE(service->accounts()
                   .CreateLocalUser(ctx, "bob.smith-2", {.username = "EVE", .password = kPassword})
                   .has_value())
      << "the name is taken";

  // Only the two successful creations are listed; the refusals between them add nothing.
  EXPECT_EQ(Audits(), (std::vector<std::string>{
                          "setup|auth.user.create|created local administrator user bob.smith-2",
                          "bob.smith-2|auth.user.create|created local viewer user eve"}));
}

TEST_F(UsersTest, KeepsTheLastEnabledAdministrator) {
  // "root1" is the only enabled administrator here. "ops" is enabled too but an operator, so it
  // does not count towards the rule.
  AddUser("root1", "administrator", true, kPassword);
  AddUser("ops", "operator", true, kPassword);
  const std::string want = "at least one enabled local administrator is required";
  // Demoting, disabling and deleting are the three ways to lose the last administrator, and each
  // must give the same error.
  EXPECT_EQ(service->accounts()
                .UpdateLocalUser(ctx, "root1", {.role = "operator"}, "root1")
                .error()
                .Text(),
            want);
  // The capitals show that the name is normalised before the lookup; otherwise the answer would be
  // kErrNotFound.
  EXPECT_EQ(
      service->accounts().UpdateLocalUser(ctx, "ROOT1", {.enabled = false}, "root1").error().Text(),
      want);
  EXPECT_EQ(service->accounts().DeleteLocalUser(ctx, "root1", "root1").error().Text(), want);
  EXPECT_TRUE(base::Is(service->accounts().UpdateLocalUser(ctx, "nobody", {}, "root1").error(),
                       kErrNotFound));
  EXPECT_TRUE(
      base::Is(service->accounts().DeleteLocalUser(ctx, "nobody", "root1").error(), kErrNotFound));
  EXPECT_EQ(service->accounts()
                .UpdateLocalUser(ctx, "ops", {.role = "superuser"}, "root1")
                .error()
                .Text(),
            "invalid user role \"superuser\"");

  // `enabled` is left out, and the check below that it is still true shows that an omitted field
  // keeps its stored value.
  auto promoted = service->accounts().UpdateLocalUser(
      ctx, "ops", {.display_name = " Ops ", .role = "Admin", .must_change_password = true},
      "root1");
  ASSERT_TRUE(promoted.has_value()) << promoted.error().Text();
  EXPECT_EQ(promoted->role, "administrator");
  EXPECT_EQ(promoted->display_name, "Ops");
  EXPECT_TRUE(promoted->must_change_password);
  EXPECT_TRUE(promoted->enabled);
  // Now that "ops" is an enabled administrator as well, the same change to "root1" that was
  // refused above goes through.
  ASSERT_TRUE(
      service->accounts().UpdateLocalUser(ctx, "root1", {.enabled = false}, "ops").has_value());
  EXPECT_FALSE(Stored("root1").enabled);
  // "root1" is already disabled, so deleting it leaves the number of enabled administrators at
  // one.
  ASSERT_TRUE(service->accounts().DeleteLocalUser(ctx, "root1", "ops").has_value());
  // For this call a missing user is an empty value, not the kErrNotFound that update and delete
  // answer.
  EXPECT_EQ(service->accounts().LoadLocalUser(ctx, "root1").value(), std::nullopt);

  EXPECT_EQ(Audits(), (std::vector<std::string>{"root1|auth.user.update|updated local user ops",
                                                "ops|auth.user.update|updated local user root1",
                                                "ops|auth.user.delete|deleted local user root1"}));
}

TEST_F(UsersTest, PasswordChangeAndSetClearFailures) {
  AddUser("alice", "administrator", true, kPassword);
  const std::optional<base::Time> lock = clock.Now().Add(std::chrono::minutes(5));
  // Writes the failed-login state straight into the store, so that the test starts from a count of
  // 5 and a lock without five real logins.
  ASSERT_TRUE(db->RecordUserLoginFailure(ctx, "alice", clock.Now(), 5, lock).has_value());

  // The wrong current password is audited (first entry of the list below) but must leave the count
  // at 5.
  auto wrong = service->accounts().ChangeLocalUserPassword(
      ctx, "alice",
      {.current_password = "not the password", .new_password = "a brand new password"}, "alice");
  EXPECT_TRUE(base::Is(wrong.error(), kErrInvalidCredentials));
  EXPECT_EQ(Stored("alice").failed_login_count, 5)
      << "a rejected current password is no failed login";

  // Ten seconds make the new password time differ from the time before. They are also far less
  // than the five-minute lock, so the login below succeeds because the set lifted the lock and not
  // because it ran out.
  clock.Advance(std::chrono::seconds(10));
  auto set = service->accounts().SetLocalUserPassword(
      ctx, " Alice ", {.password = "reset by an administrator", .must_change_password = true},
      "root");
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  store::UserRecord stored = Stored("alice");
  EXPECT_EQ(stored.failed_login_count, 0);
  EXPECT_EQ(stored.locked_until, std::nullopt);
  EXPECT_EQ(stored.last_failed_login_at, std::nullopt);
  EXPECT_TRUE(stored.must_change_password);
  EXPECT_EQ(stored.last_password_change_at, clock.Now());
  EXPECT_TRUE(service->accounts()
                  .AuthenticateLocalUser(ctx, "alice", "reset by an administrator")
                  .user.has_value());

  // The new password contains "alice", so it is refused. The stored one stays in force, which is
  // why the next change can give the same current password.
  auto weak = service->accounts().ChangeLocalUserPassword(
      ctx, "alice",
      {.current_password = "reset by an administrator", .new_password = "alice-1234567890"},
      "alice");
  EXPECT_EQ(weak.error().Text(),
            "password does not meet router policy: password must not contain the username");
  auto changed = service->accounts().ChangeLocalUserPassword(
      ctx, "alice",
      {.current_password = "reset by an administrator", .new_password = "my own new password"},
      "alice");
  ASSERT_TRUE(changed.has_value()) << changed.error().Text();
  // The administrator's set had turned this flag on; the user's own change turns it off.
  EXPECT_FALSE(Stored("alice").must_change_password);
  EXPECT_TRUE(base::Is(service->accounts()
                           .SetLocalUserPassword(ctx, "nobody", {.password = kPassword}, "root")
                           .error(),
                       kErrNotFound));

  // One entry for the rejected password and one for each success. The password refused by policy
  // and the unknown user "nobody" leave none, nor does the successful login.
  EXPECT_EQ(Audits(), (std::vector<std::string>{
                          "alice|auth.password.change.failed|current password rejected",
                          "root|auth.password.set|updated password for local user alice",
                          "alice|auth.password.change|updated password for local user alice"}));
}

TEST_F(UsersTest, AuditsSessionRevocations) {
  // No user is added in this test: the entry is written from the given name alone, trimmed and
  // lower-cased, and a blank name is written as "unknown".
  ASSERT_TRUE(service->accounts().RecordAuthSessionRevoked(ctx, " Alice ", "root").has_value());
  ASSERT_TRUE(service->accounts().RecordAuthSessionRevoked(ctx, " ", "root").has_value());
  EXPECT_EQ(Audits(), (std::vector<std::string>{
                          "root|auth.session.revoke|revoked management session for alice",
                          "root|auth.session.revoke|revoked management session for unknown"}));
}

}  // namespace
}  // namespace corvane::service
