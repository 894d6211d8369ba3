// The second login factor: what the policy demands of a user, TOTP enrolment, the login's
// code check with its replay guard, and removal.

#include <algorithm>

#include "base/format.h"
#include "base/text.h"
#include "config/config.h"
#include "config/security_rules.h"
#include "router/authn/qr.h"
#include "router/authn/totp.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/accounts/users.h"
#include "router/service/core/config_reads.h"
#include "router/service/errors.h"
#include "router/service/storage/room.h"
#include "router/store/config_store.h"
#include "router/store/errors.h"

namespace corvane::service {
namespace {

// Entries are compared trimmed and without regard to case, so " TOTP " in the policy matches
// "totp". An empty list has no provider.
bool HasProvider(const std::vector<std::string>& providers, std::string_view name) {
  const std::string wanted = base::ToLower(base::TrimSpace(name));
  return std::ranges::any_of(providers, [&](const std::string& entry) {
    return base::EqualFold(base::TrimSpace(entry), wanted);
  });
}

}  // namespace

// Asks for the configuration at each call instead of keeping a copy, and normalises it, so the
// mode can be compared below as an exact string.
std::expected<config::AuthMFAPolicyConfig, base::Error> Accounts::MFAPolicy(
    const base::Context& ctx) const {
  auto cfg = reads_.GetConfig(ctx);
  if (!cfg) return std::unexpected(cfg.error());
  return config::NormalizeAuthSecurity(cfg->first->security.auth).mfa;
}

// Mode "disabled" demands nothing, even of an enrolled user. In the other modes an enabled record
// makes the code required; without one, "required" sends the user to enrol and any other mode lets
// the login pass with one factor.
std::expected<MFARequirement, base::Error> Accounts::MFARequirementForUser(
    const base::Context& ctx, const store::UserRecord& user) {
  auto policy = MFAPolicy(ctx);
  if (!policy) return std::unexpected(policy.error());
  if (policy->mode == "disabled") return MFARequirement{};
  // With the factor switched on but TOTP not among the providers, the answer is an error, also in
  // optional mode, so the login is not let through as if no factor were demanded.
  if (!HasProvider(policy->providers, "totp")) return std::unexpected(kErrMFAEnrollmentRequired);
  auto record = store_.LoadUserMFA(ctx, NormalizeUsername(user.username));
  if (!record) return std::unexpected(record.error());
  // The first test asks whether there is a record, the second whether it was confirmed: a pending
  // enrolment counts as none.
  if (*record && (*record)->totp_enabled) {
    return MFARequirement{.required = true, .provider = "totp", .mfa = std::move(**record)};
  }
  if (policy->mode == "required") {
    return MFARequirement{.required = true, .provider = "totp", .enrollment_required = true};
  }
  return MFARequirement{};
}

// Stores a fresh secret as pending and hands it out. The write replaces an existing record, so an
// enabled factor is off until ConfirmTOTPEnrollment accepts a code of the new secret.
std::expected<TOTPEnrollment, base::Error> Accounts::BeginTOTPEnrollment(const base::Context& ctx,
                                                                         std::string_view username,
                                                                         std::string_view actor) {
  const std::string name = NormalizeUsername(username);
  if (name.empty()) return std::unexpected(kErrNotFound);
  auto user = store_.LoadUser(ctx, name);
  if (!user) return std::unexpected(user.error());
  if (!*user) return std::unexpected(kErrNotFound);
  auto secret = authn::NewTOTPSecret();
  if (!secret) return std::unexpected(secret.error());
  const std::string uri = authn::TOTPURI(name, *secret);
  store::UserMFARecord record;  // pending: not enabled, no use, counter 0
  record.username = name;
  record.totp_secret = *secret;
  const store::AuditInput audit{std::string(actor), "auth.mfa.totp.enroll",
                                base::Sprintf("started TOTP enrollment for %s", name)};
  // Stored before it is returned, so that the user never scans a secret the service does not have.
  if (auto ok = store_.UpsertUserMFA(ctx, record, audit); !ok) return std::unexpected(ok.error());
  return TOTPEnrollment{.username = name,
                        .secret = std::move(*secret),
                        .otpauth_url = uri,
                        .qr_png_data_url = authn::TOTPQRDataURL(uri)};
}

// A right code proves that the user's device holds the pending secret; only then is the factor
// enabled. A wrong one leaves the record as it was, so the user can try again.
std::expected<store::UserMFARecord, base::Error> Accounts::ConfirmTOTPEnrollment(
    const base::Context& ctx, std::string_view username, std::string_view code,
    std::string_view actor) {
  const std::string name = NormalizeUsername(username);
  auto loaded = store_.LoadUserMFA(ctx, name);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || (*loaded)->totp_secret.empty()) return std::unexpected(kErrNotFound);
  store::UserMFARecord record = std::move(**loaded);
  // Read once, so that the code is checked against the same instant that is stored as its use.
  const base::Time now = now_();
  const std::optional<int64_t> counter =
      authn::VerifyTOTP(record.totp_secret, code, now, record.last_counter);
  if (!counter) {
    (void)store_.AppendAudit(ctx, actor, "auth.mfa.totp.failed",
                             base::Sprintf("TOTP enrollment confirmation failed for %s", name));
    return std::unexpected(kErrInvalidMFACode);
  }
  record.totp_enabled = true;
  record.last_used_at = now;
  // Keeping the matched counter spends the confirming code: VerifyUserTOTP passes this value on
  // and refuses the same code at a login.
  record.last_counter = *counter;
  const store::AuditInput audit{std::string(actor), "auth.mfa.totp.confirm",
                                base::Sprintf("enabled TOTP for %s", name)};
  if (auto ok = store_.UpsertUserMFA(ctx, record, audit); !ok) return std::unexpected(ok.error());
  return record;
}

// The user must exist but need not be enrolled: removing a factor that was never set up succeeds
// and is audited like any other.
base::Status Accounts::DisableTOTP(const base::Context& ctx, std::string_view username,
                                   std::string_view actor) {
  const std::string name = NormalizeUsername(username);
  if (name.empty()) return std::unexpected(kErrNotFound);
  auto user = store_.LoadUser(ctx, name);
  if (!user) return std::unexpected(user.error());
  if (!*user) return std::unexpected(kErrNotFound);
  return store_.DeleteUserMFA(
      ctx, name,
      {std::string(actor), "auth.mfa.totp.disable", base::Sprintf("disabled TOTP for %s", name)});
}

// Checks the code against the counter loaded here, then records its use in the store, which
// decides between parallel requests. If two load counter 100 and both match 101, the first to
// record 101 succeeds and the other is refused.
base::Status Accounts::VerifyUserTOTP(const base::Context& ctx, std::string_view username,
                                      std::string_view code) {
  const std::string name = NormalizeUsername(username);
  auto loaded = store_.LoadUserMFA(ctx, name);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded || !(*loaded)->totp_enabled || (*loaded)->totp_secret.empty()) {
    return std::unexpected(kErrMFAEnrollmentRequired);
  }
  const base::Time now = now_();
  const std::optional<int64_t> counter =
      authn::VerifyTOTP((*loaded)->totp_secret, code, now, (*loaded)->last_counter);
  if (!counter) {
    (void)store_.AppendRepeatedAudit(ctx, name, "auth.mfa.totp.failed", "TOTP challenge failed",
                                     now.Add(-kRepeatedLoginAuditWindow));
    return std::unexpected(kErrInvalidMFACode);
  }
  // Only the first of two requests with the same code moves the stored counter.
  auto used = ThroughReserve(storage_, kSmallReserveUse,
                             [&] { return store_.RecordUserTOTPUsed(ctx, name, *counter, now); });
  if (!used) {
    // Losing that race is answered like a wrong code. Any other store error is returned as it is,
    // so a code whose use could not be recorded is not accepted.
    if (base::Is(used.error(), store::kTOTPCodeAlreadyUsed)) {
      return std::unexpected(kErrInvalidMFACode);
    }
    return used;
  }
  (void)store_.AppendAudit(ctx, name, "auth.mfa.totp", "TOTP challenge accepted");
  // The audit's result is dropped because the code is already spent: refusing now would leave the
  // user with a code that cannot be used again.
  return {};
}

std::expected<std::vector<store::UserMFARecord>, base::Error> Accounts::ListUserMFA(
    const base::Context& ctx) {
  return store_.ListUserMFA(ctx);
}

// A user without a record gives an empty optional, not an error. A pending record is returned too,
// so callers must look at `totp_enabled`.
std::expected<std::optional<store::UserMFARecord>, base::Error> Accounts::LoadUserMFA(
    const base::Context& ctx, std::string_view username) {
  return store_.LoadUserMFA(ctx, NormalizeUsername(username));
}

}  // namespace corvane::service
