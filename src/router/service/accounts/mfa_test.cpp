/*
 * Takes users through the life of the TOTP factor: what the policy demands, begin, confirm, codes
 * at login and removal. Codes are computed from the returned secret and the fixture's clock, as an
 * authenticator would do it. Enrol spends the code of the current step, so a later login needs a
 * code from a step ahead or an advanced clock. Refusals are checked by their error, and the audit
 * rows show which calls left a trace.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "router/authn/totp.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/accounts_fixture_test.h"
#include "router/service/errors.h"

namespace corvane::service {
namespace {

class MFATest : public AccountsTest {
 protected:
  // Changes the stored policy under the running service; the next call already follows it.
  void Mode(std::string mode, std::vector<std::string> providers = {"totp"}) {
    StoreAuthPolicy([&](config::AuthSecurityConfig& auth) {
      auth.mfa.mode = mode;
      auth.mfa.providers = providers;
    });
  }
  // Begins and confirms an enrolment with the code of the current step; returns the secret.
  std::string Enrol(const std::string& name) {
    auto begun = service->accounts().BeginTOTPEnrollment(ctx, name, name);
    EXPECT_TRUE(begun.has_value());
    // EXPECT_TRUE does not end the function, so this return keeps the lines below from reading a
    // secret that is not there.
    if (!begun) return {};
    auto code = authn::TOTPCode(begun->secret, authn::TOTPCounter(clock.Now()));
    EXPECT_TRUE(service->accounts().ConfirmTOTPEnrollment(ctx, name, *code, name).has_value());
    return begun->secret;
  }
  // A step is 30 seconds: `steps_ahead` 0 is the code shown now, 1 the one shown next.
  std::string CodeAt(const std::string& secret, int64_t steps_ahead) {
    return *authn::TOTPCode(secret, authn::TOTPCounter(clock.Now()) + steps_ahead);
  }
};

TEST_F(MFATest, RequirementFollowsModeAndEnrolment) {
  AddUser("alice", "administrator", true, "a long enough password");
  AddUser("bob", "viewer", true, "a long enough password");
  Enrol("alice");
  const store::UserRecord alice = Stored("alice");
  const store::UserRecord bob = Stored("bob");
  struct Case {
    std::string mode;
    // A reference, so `alice` and `bob` above must outlive the cases.
    const store::UserRecord& user;
    bool required, enrollment_required;
  };
  // Alice is enrolled and Bob is not. "disabled" ignores her enrolment, "optional" asks only her
  // for a code, and "required" asks her for a code and sends him to enrol.
  const Case cases[] = {{"disabled", alice, false, false}, {"disabled", bob, false, false},
                        {"optional", alice, true, false},  {"optional", bob, false, false},
                        {"required", alice, true, false},  {"required", bob, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.user.username);
    Mode(c.mode);
    auto got = service->accounts().MFARequirementForUser(ctx, c.user);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->required, c.required);
    EXPECT_EQ(got->enrollment_required, c.enrollment_required);
    EXPECT_EQ(got->provider, c.required ? "totp" : "");
    // The record comes along only when there is a code to check; a user who has yet to enrol gets
    // the provider without it.
    EXPECT_EQ(got->mfa.has_value(), c.required && !c.enrollment_required);
  }
  auto policy = service->accounts().MFAPolicy(ctx);
  ASSERT_TRUE(policy.has_value());
  // The mode the last case stored.
  EXPECT_EQ(policy->mode, "required");
}

TEST_F(MFATest, EnrolmentBeginsPendingAndConfirmsWithACode) {
  AddUser("alice", "administrator", true, "a long enough password");
  EXPECT_TRUE(base::Is(service->accounts().BeginTOTPEnrollment(ctx, "nobody", "root").error(),
                       kErrNotFound));
  // Alice exists but has begun nothing, so the answer is not found and not a wrong code.
  EXPECT_TRUE(
      base::Is(service->accounts().ConfirmTOTPEnrollment(ctx, "alice", "123456", "alice").error(),
               kErrNotFound));

  auto begun = service->accounts().BeginTOTPEnrollment(ctx, " Alice ", "alice");
  ASSERT_TRUE(begun.has_value()) << begun.error().Text();
  EXPECT_EQ(begun->username, "alice");
  EXPECT_EQ(begun->secret.size(), 32u);
  EXPECT_EQ(begun->otpauth_url, authn::TOTPURI("alice", begun->secret));
  EXPECT_TRUE(begun->qr_png_data_url.starts_with("data:image/png;base64,"));
  EXPECT_FALSE(service->accounts().LoadUserMFA(ctx, "alice").value()->totp_enabled);
  // The code is right, yet a pending enrolment does not serve a login: the answer asks for
  // enrolment.
  EXPECT_TRUE(
      base::Is(service->accounts().VerifyUserTOTP(ctx, "alice", CodeAt(begun->secret, 0)).error(),
               kErrMFAEnrollmentRequired));

  std::string wrong = CodeAt(begun->secret, 0);
  // Changes the first digit whatever it is: "012345" becomes "112345" and "712345" becomes
  // "012345".
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_TRUE(
      base::Is(service->accounts().ConfirmTOTPEnrollment(ctx, "alice", wrong, "alice").error(),
               kErrInvalidMFACode));
  // The failed attempt before neither ended the enrolment nor spent the current code, so the right
  // one still confirms.
  auto confirmed =
      service->accounts().ConfirmTOTPEnrollment(ctx, "alice", CodeAt(begun->secret, 0), "alice");
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().Text();
  EXPECT_TRUE(confirmed->totp_enabled);
  EXPECT_EQ(confirmed->last_counter, authn::TOTPCounter(clock.Now()));
  EXPECT_EQ(confirmed->last_used_at, clock.Now());

  // A new begin turns the enabled factor off until the new secret is confirmed.
  auto again = service->accounts().BeginTOTPEnrollment(ctx, "alice", "alice");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(again->secret, begun->secret);
  const store::UserMFARecord pending = *service->accounts().LoadUserMFA(ctx, "alice").value();
  EXPECT_FALSE(pending.totp_enabled);
  // Back to 0, because the counter belongs to the codes of the old secret.
  EXPECT_EQ(pending.last_counter, 0);

  // The calls answered with not found and the login on the pending enrolment leave no row.
  EXPECT_EQ(Audits(),
            (std::vector<std::string>{
                "alice|auth.mfa.totp.enroll|started TOTP enrollment for alice",
                "alice|auth.mfa.totp.failed|TOTP enrollment confirmation failed for alice",
                "alice|auth.mfa.totp.confirm|enabled TOTP for alice",
                "alice|auth.mfa.totp.enroll|started TOTP enrollment for alice"}));
}

TEST_F(MFATest, EachCodeCountsOnceAtLogin) {
  AddUser("alice", "administrator", true, "a long enough password");
  const std::string secret = Enrol("alice");
  // Marks where the rows of the enrolment end, so they can be cut off below.
  const size_t before = Audits().size();
  EXPECT_TRUE(base::Is(service->accounts().VerifyUserTOTP(ctx, "alice", CodeAt(secret, 0)).error(),
                       kErrInvalidMFACode))
      << "the confirming code is spent";
  // A code one step ahead is accepted, which allows for a device whose clock runs fast. It moves
  // the stored counter to that step, so the same code is refused right after.
  ASSERT_TRUE(service->accounts().VerifyUserTOTP(ctx, "ALICE", CodeAt(secret, 1)).has_value());
  EXPECT_TRUE(base::Is(service->accounts().VerifyUserTOTP(ctx, "alice", CodeAt(secret, 1)).error(),
                       kErrInvalidMFACode));

  // If the enrolment was at step c, the login above stored c+1. After 30 seconds the current code
  // would be that spent one; after 60 it is c+2.
  clock.Advance(std::chrono::seconds(60));  // two steps on: the next code is fresh
  const std::string code = CodeAt(secret, 0);
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> logins;
  for (int i = 0; i < 2; ++i) {
    // Both threads send the same code. The loser fails either at the check, if it loads the
    // counter after the winner stored it, or at recording the use; both give the same error.
    logins.emplace_back([&] {
      auto got = service->accounts().VerifyUserTOTP(ctx, "alice", code);
      if (got) ++accepted;
      if (!got && base::Is(got.error(), kErrInvalidMFACode)) ++refused;
    });
  }
  for (auto& t : logins) t.join();
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(refused.load(), 1);

  std::vector<std::string> rows = Audits();
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(before));
  // The number of failed rows depends on the race: a loser at the check writes one, a loser at
  // recording writes none. Without them, the two accepted logins must remain.
  std::erase(rows, "alice|auth.mfa.totp.failed|TOTP challenge failed");
  EXPECT_EQ(rows, (std::vector<std::string>{"alice|auth.mfa.totp|TOTP challenge accepted",
                                            "alice|auth.mfa.totp|TOTP challenge accepted"}));
}

TEST_F(MFATest, DisableRemovesTheEnrolment) {
  AddUser("alice", "administrator", true, "a long enough password");
  AddUser("bob", "viewer", true, "a long enough password");
  Enrol("alice");
  ASSERT_TRUE(service->accounts().DisableTOTP(ctx, "alice", "root").has_value());
  EXPECT_EQ(service->accounts().LoadUserMFA(ctx, "alice").value(), std::nullopt);
  // Bob has no record to delete, yet the call succeeds and leaves its row.
  ASSERT_TRUE(service->accounts().DisableTOTP(ctx, "bob", "root").has_value()) << "never enrolled";
  EXPECT_TRUE(
      base::Is(service->accounts().DisableTOTP(ctx, "nobody", "root").error(), kErrNotFound));
  EXPECT_TRUE(base::Is(service->accounts().DisableTOTP(ctx, " ", "root").error(), kErrNotFound));
  const std::vector<std::string> rows = Audits();
  // Stops the test before the indexing below can run past a short list.
  ASSERT_GE(rows.size(), 2u);
  // Alice's and Bob's removals are the last two rows, so the refused calls for the unknown and the
  // blank name added none.
  EXPECT_EQ(rows[rows.size() - 2], "root|auth.mfa.totp.disable|disabled TOTP for alice");
  EXPECT_EQ(rows.back(), "root|auth.mfa.totp.disable|disabled TOTP for bob");
}

}  // namespace
}  // namespace corvane::service
