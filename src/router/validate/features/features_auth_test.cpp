/*
 * Tests the policy check in two ways. The table edits the default configuration and lets
 * normalisation run before the check, which shows what a user's document would meet. The second
 * test breaks an already normalised policy and calls the check directly, to reach values that
 * normalisation would have filled in. Both compare full message texts in order, so a change to a
 * text or to the order of the helpers shows up here.
 */
#include "router/validate/features/features_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/default.h"
#include "config/normalize.h"
#include "config/security_rules.h"
#include "router/validate/detail/edit_cases.h"

namespace corvane::validate {
namespace {

using Strings = std::vector<std::string>;

using Case = detail::Case<config::AuthSecurityConfig>;

TEST(ValidateAuthSecurity, PolicyThroughNormalisation) {
  // A case holds a name, an edit, the expected errors and, where given, the expected warnings.
  // Leaving out the last list means that no warning is expected.
  const std::vector<Case> cases = {
      {"default policy", [](config::AuthSecurityConfig&) {}, {}},
      {"fields left out", [](config::AuthSecurityConfig& a) { a = {}; }, {}},
      {"max_runes 0 becomes the default",
       [](config::AuthSecurityConfig& a) { a.password.max_runes = 0; },
       {}},
      {"same-site letter case",
       [](config::AuthSecurityConfig& a) { a.session.cookie_same_site = "Strict"; },
       {}},
      {"fixed values in order",
       [](config::AuthSecurityConfig& a) {
         // One edit breaks seven fixed values together, so the expected list also proves that the
         // check carries on after an error and keeps its order.
         a.password.min_runes = 12;
         a.password.max_runes = 128;
         // This equals 12h in length. The expected error shows that neither normalisation nor the
         // check treats the two spellings as the same.
         a.session.ttl = "720m";
         a.session.cookie_same_site = "lax";
         a.session.max_sessions = 10;
         a.login.lockout_threshold = 3;
         // Again an equal length in another spelling: 300s is 5m, and it is refused.
         a.login.lockout_duration = "300s";
       },
       {"security.auth.password.min_runes must remain 15 until configurable password policy "
        "enforcement lands",
        "security.auth.password.max_runes must remain 256 until configurable password policy "
        "enforcement lands",
        "security.auth.session.ttl must remain 12h until configurable session policy enforcement "
        "lands",
        "security.auth.session.cookie_same_site must remain strict",
        "security.auth.session.max_sessions must remain 128 until configurable session policy "
        "enforcement lands",
        "security.auth.login.lockout_threshold must remain 5 until configurable login policy "
        "enforcement lands",
        "security.auth.login.lockout_duration must remain 5m until configurable login policy "
        "enforcement lands"}},
      {"optional totp",
       [](config::AuthSecurityConfig& a) {
         a.mfa.mode = "optional";
         a.mfa.providers = {"totp"};
       },
       {}},
      {"optional webauthn",
       [](config::AuthSecurityConfig& a) {
         a.mfa.mode = "optional";
         // One entry causes two errors: webauthn is refused by itself, and the list then lacks
         // totp.
         a.mfa.providers = {"webauthn"};
       },
       {"security.auth.mfa.providers[0] webauthn requires the WebAuthn challenge adapter before "
        "live apply",
        "security.auth.mfa.providers must include totp when security.auth.mfa.mode is enabled"}},
      {"required without providers",
       [](config::AuthSecurityConfig& a) { a.mfa.mode = "required"; },
       {"security.auth.mfa.providers must include totp when security.auth.mfa.mode is enabled"}},
      {"disabled with providers",
       [](config::AuthSecurityConfig& a) { a.mfa.providers = {"webauthn"}; },
       {},
       {"security.auth.mfa.providers are ignored while security.auth.mfa.mode is disabled"}},
      {"unknown mode and provider",
       [](config::AuthSecurityConfig& a) {
         // An unknown mode counts as enabled, yet no error about a missing totp follows, because
         // the list below holds it at index 1.
         a.mfa.mode = "always";
         a.mfa.providers = {"sms", "totp"};
       },
       {"security.auth.mfa.mode must be one of: disabled, optional, required",
        "security.auth.mfa.providers[0] must be one of: totp, webauthn"}},
      {"api tokens",
       [](config::AuthSecurityConfig& a) {
         // Normalisation lowers the letter case, so no mode error is expected.
         a.api_tokens.mode = "Scoped";
         // Exactly the upper bound, which is inclusive.
         a.api_tokens.max_ttl = "8760h";
         // "Operator" passes once lowered. The empty entry survives normalisation, keeps index 2
         // and gets the "is required" text instead of the "must be one of" text that "root" gets.
         a.api_tokens.allowed_roles = {"Operator", "root", ""};
       },
       {"security.auth.api_tokens.allowed_roles[1] must be one of: administrator, operator, viewer",
        "security.auth.api_tokens.allowed_roles[2] is required, allowed values: administrator, "
        "operator, viewer"}},
      {"api token mode and short ttl",
       [](config::AuthSecurityConfig& a) {
         a.api_tokens.mode = "open";
         // Half the minimum of one minute; the message prints that bound in its standard form,
         // 1m0s.
         a.api_tokens.max_ttl = "30s";
       },
       {"security.auth.api_tokens.mode must be one of: disabled, scoped",
        "security.auth.api_tokens.max_ttl must be at least 1m0s"}},
      {"long ttl",
       [](config::AuthSecurityConfig& a) { a.api_tokens.max_ttl = "9000h"; },
       {"security.auth.api_tokens.max_ttl must be no more than 8760h0m0s"}},
      {"ttl syntax",
       [](config::AuthSecurityConfig& a) { a.api_tokens.max_ttl = "a year"; },
       {"security.auth.api_tokens.max_ttl must be a duration such as 30m"}},
      {"managed lifecycle and short reminder",
       [](config::AuthSecurityConfig& a) {
         // A known word that is refused for its own reason, so the "must be one of" text must not
         // appear.
         a.certificates.lifecycle = "managed";
         a.certificates.rotation_reminder = "12h";
       },
       {"security.auth.certificates.lifecycle managed requires certificate lifecycle storage and "
        "rotation before live apply",
        "security.auth.certificates.rotation_reminder must be at least 24h0m0s"}},
      {"unknown lifecycle and long reminder",
       [](config::AuthSecurityConfig& a) {
         // An unknown word gets the word list error alone, not the refusal kept for "managed".
         a.certificates.lifecycle = "acme";
         // One hour above the inclusive bound of 8760h.
         a.certificates.rotation_reminder = "8761h";
       },
       {"security.auth.certificates.lifecycle must be one of: unmanaged, managed",
        "security.auth.certificates.rotation_reminder must be no more than 8760h0m0s"}},
  };
  detail::RunEditCases(
      cases, config::Normalize(config::Default()),
      [](config::Config& cfg) -> config::AuthSecurityConfig& { return cfg.security.auth; },
      [](const config::Config& cfg, Result& result) {
        // Running this one section check keeps messages of other sections out of the comparison.
        ValidateAuthSecurity(cfg.security.auth, result);
      });
}

// The case "fields left out" above passes because normalisation fills empty modes and turns these
// two flags on. Their errors can therefore be seen only if the fields are broken after
// normalisation, as here.
TEST(ValidateAuthSecurity, ValuesNormalisationFillsOnTheCheckAlone) {
  // Starting from a normalised empty policy gives accepted values throughout, so the errors below
  // come from the five edits alone.
  config::AuthSecurityConfig auth = config::NormalizeAuthSecurity({});
  auth.password.reject_common_passwords = false;
  auth.certificates.require_https = false;
  // This edit yields two errors: the mode is required, and a mode other than "disabled" demands
  // totp. That is why five edits give six messages.
  auth.mfa.mode.clear();
  auth.api_tokens.mode.clear();
  auth.certificates.lifecycle.clear();
  Result result;
  ValidateAuthSecurity(auth, result);
  // The order follows the check and not the edits, so the MFA errors come before the one for
  // require_https.
  EXPECT_EQ(result.errors,
            (Strings{"security.auth.password.reject_common_passwords must remain true",
                     "security.auth.mfa.mode is required, allowed values: disabled, optional, "
                     "required",
                     "security.auth.mfa.providers must include totp when security.auth.mfa.mode "
                     "is enabled",
                     "security.auth.api_tokens.mode is required, allowed values: disabled, "
                     "scoped",
                     "security.auth.certificates.require_https must remain true for "
                     "production-shaped management",
                     "security.auth.certificates.lifecycle is required, allowed values: "
                     "unmanaged, managed"}));
}

}  // namespace
}  // namespace corvane::validate
