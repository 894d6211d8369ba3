/*
 * Compares one authentication policy with the values the router accepts and appends a message for
 * whatever differs. Four helpers share nothing but the Result and run in a fixed order: fixed
 * values, MFA, API tokens, certificates. A failed test does not stop the later ones, so one pass
 * gathers the full list of errors, in an order the tests compare exactly. Words are matched as
 * written, so the policy has to be normalised first.
 */
#include "router/validate/features/features_auth.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "router/validate/features/features.h"
#include "router/validate/names.h"

namespace corvane::validate {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The comparison and the message both use these constants, so the number a user is told to keep
// cannot drift from the number tested.
constexpr int64_t kMinRunes = 15;
constexpr int64_t kMaxRunes = 256;
constexpr int64_t kMaxSessions = 128;
constexpr int64_t kLockoutThreshold = 5;

// These are equality tests, not limits: a longer min_runes such as 20 is refused just like 12.
void CheckFixedValues(const config::AuthSecurityConfig& auth, Result& result) {
  if (auth.password.min_runes != kMinRunes) {
    result.AddErrorMessage(base::Sprintf(
        "security.auth.password.min_runes must remain %d until configurable password policy "
        "enforcement lands",
        kMinRunes));
  }
  if (auth.password.max_runes != kMaxRunes) {
    result.AddErrorMessage(base::Sprintf(
        "security.auth.password.max_runes must remain %d until configurable password policy "
        "enforcement lands",
        kMaxRunes));
  }
  if (!auth.password.reject_common_passwords) {
    result.AddErrorMessage("security.auth.password.reject_common_passwords must remain true");
  }
  // The text is compared, not the length of time: "720m" lasts as long as "12h" and is still
  // refused.
  if (auth.session.ttl != "12h") {
    result.AddErrorMessage(
        "security.auth.session.ttl must remain 12h until configurable session policy "
        "enforcement lands");
  }
  // Letter case matters here; "Strict" passes because normalisation has lowered it beforehand.
  if (auth.session.cookie_same_site != "strict") {
    result.AddErrorMessage("security.auth.session.cookie_same_site must remain strict");
  }
  if (auth.session.max_sessions != kMaxSessions) {
    result.AddErrorMessage(base::Sprintf(
        "security.auth.session.max_sessions must remain %d until configurable session policy "
        "enforcement lands",
        kMaxSessions));
  }
  if (auth.login.lockout_threshold != kLockoutThreshold) {
    result.AddErrorMessage(base::Sprintf(
        "security.auth.login.lockout_threshold must remain %d until configurable login policy "
        "enforcement lands",
        kLockoutThreshold));
  }
  if (auth.login.lockout_duration != "5m") {
    result.AddErrorMessage(
        "security.auth.login.lockout_duration must remain 5m until configurable login policy "
        "enforcement lands");
  }
}

void CheckMFA(const config::AuthMFAPolicyConfig& mfa, Result& result) {
  result.Check("security.auth.mfa.mode", OneOf(mfa.mode, {"disabled", "optional", "required"}));
  // An empty or unknown mode does not count as disabled, so it still brings the provider demands
  // below on top of its own error.
  const bool disabled = mfa.mode == "disabled";
  if (!mfa.providers.empty() && disabled) {
    result.AddWarningMessage(
        "security.auth.mfa.providers are ignored while security.auth.mfa.mode is disabled");
  }
  // Entries are checked even while MFA is disabled, so an unknown word gives an error besides the
  // warning. The index in the message counts from 0.
  for (size_t k = 0; k < mfa.providers.size(); ++k) {
    auto status = OneOf(mfa.providers[k], {"totp", "webauthn"});
    if (!status.has_value()) {
      result.AddErrorMessage(
          base::Sprintf("security.auth.mfa.providers[%d] %s", k, status.error().Text()));
    } else if (mfa.providers[k] == "webauthn" && !disabled) {
      // The word itself is valid, so it is refused in this separate branch, and just when MFA is
      // not disabled; otherwise the warning above covers it.
      result.AddErrorMessage(base::Sprintf(
          "security.auth.mfa.providers[%d] webauthn requires the WebAuthn challenge adapter "
          "before live apply",
          k));
    }
  }
  // The whole list is searched, so "totp" counts at any position and next to a refused entry:
  // {"sms", "totp"} meets the demand.
  const bool has_totp =
      std::find(mfa.providers.begin(), mfa.providers.end(), "totp") != mfa.providers.end();
  if (!disabled && !has_totp) {
    result.AddErrorMessage(
        "security.auth.mfa.providers must include totp when security.auth.mfa.mode is enabled");
  }
}

void CheckAPITokens(const config::AuthAPITokenPolicyConfig& tokens, Result& result) {
  result.Check("security.auth.api_tokens.mode", OneOf(tokens.mode, {"disabled", "scoped"}));
  // An empty max_ttl passes, and both bounds are inclusive, so "8760h" (365 days) is accepted. The
  // mode plays no part in this test.
  ValidateOptionalDuration("security.auth.api_tokens.max_ttl", tokens.max_ttl, minutes(1),
                           hours(8760), result);
  for (size_t k = 0; k < tokens.allowed_roles.size(); ++k) {
    auto status = OneOf(tokens.allowed_roles[k], {"administrator", "operator", "viewer"});
    if (!status.has_value()) {
      result.AddErrorMessage(
          base::Sprintf("security.auth.api_tokens.allowed_roles[%d] %s", k, status.error().Text()));
    }
  }
}

void CheckCertificates(const config::AuthCertificatePolicyConfig& certificates, Result& result) {
  if (!certificates.require_https) {
    result.AddErrorMessage(
        "security.auth.certificates.require_https must remain true for production-shaped "
        "management");
  }
  result.Check("security.auth.certificates.lifecycle",
               OneOf(certificates.lifecycle, {"unmanaged", "managed"}));
  // "managed" is in the word list above, so it gets this one error and not a second one about an
  // unknown word.
  if (certificates.lifecycle == "managed") {
    result.AddErrorMessage(
        "security.auth.certificates.lifecycle managed requires certificate lifecycle storage and "
        "rotation before live apply");
  }
  ValidateOptionalDuration("security.auth.certificates.rotation_reminder",
                           certificates.rotation_reminder, hours(24), hours(8760), result);
}

}  // namespace

void ValidateAuthSecurity(const config::AuthSecurityConfig& auth, Result& result) {
  CheckFixedValues(auth, result);
  CheckMFA(auth.mfa, result);
  CheckAPITokens(auth.api_tokens, result);
  CheckCertificates(auth.certificates, result);
}

}  // namespace corvane::validate
