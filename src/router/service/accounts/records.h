// The records of the service's account operations: the inputs the API decodes (with their
// JSON keys) and the answers of the MFA and terminal operations. The stored user, TOTP,
// token and session records are the store's (router/store/records.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json/fields.h"
#include "host/terminal/terminal.h"
#include "router/store/records.h"

namespace corvane::service {

struct AuthUserCreateInput {
  std::string username{};
  std::string display_name{};
  std::string role{};
  std::string password{};
  std::optional<bool> enabled{};  // absent: true
  bool must_change_password = false;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = AuthUserCreateInput;
    return std::tuple{F("username", &R::username),
                      F("display_name", &R::display_name),
                      F("role", &R::role),
                      F("password", &R::password),
                      F("enabled", &R::enabled, json::kOmitEmpty),
                      F("must_change_password", &R::must_change_password)};
  }
};

// An absent field keeps the stored value.
struct AuthUserUpdateInput {
  std::optional<std::string> display_name{};
  std::optional<std::string> role{};
  std::optional<bool> enabled{};
  std::optional<bool> must_change_password{};

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = AuthUserUpdateInput;
    return std::tuple{F("display_name", &R::display_name, json::kOmitEmpty),
                      F("role", &R::role, json::kOmitEmpty),
                      F("enabled", &R::enabled, json::kOmitEmpty),
                      F("must_change_password", &R::must_change_password, json::kOmitEmpty)};
  }
};

struct AuthPasswordChangeInput {
  std::string current_password{};
  std::string new_password{};

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("current_password", &AuthPasswordChangeInput::current_password),
                      F("new_password", &AuthPasswordChangeInput::new_password)};
  }
};

struct AuthPasswordSetInput {
  std::string password{};
  bool must_change_password = false;

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    return std::tuple{F("password", &AuthPasswordSetInput::password),
                      F("must_change_password", &AuthPasswordSetInput::must_change_password)};
  }
};

// A login's answer: the user on success; `user_exists` tells a refusal of a known account
// from an unknown name or a store fault.
struct LocalLogin {
  std::expected<store::UserRecord, base::Error> user{};
  bool user_exists = false;
};

struct APITokenCreateInput {
  std::string name{};
  std::string role{};                 // empty: "viewer"
  std::vector<std::string> scopes{};  // empty: the role's default scopes
  std::string ttl{};                  // empty: the policy's max_ttl, or no expiry
  std::optional<bool> enabled{};      // absent: true

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = APITokenCreateInput;
    return std::tuple{F("name", &R::name), F("role", &R::role, json::kOmitEmpty),
                      F("scopes", &R::scopes, json::kOmitEmpty),
                      F("ttl", &R::ttl, json::kOmitEmpty),
                      F("enabled", &R::enabled, json::kOmitEmpty)};
  }
};

// An absent field keeps the stored value; a given ttl, also an empty one, sets the expiry
// anew from now.
struct APITokenUpdateInput {
  std::optional<std::string> name{};
  std::optional<std::string> role{};
  std::optional<std::vector<std::string>> scopes{};
  std::optional<bool> enabled{};
  std::optional<std::string> ttl{};

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = APITokenUpdateInput;
    return std::tuple{F("name", &R::name, json::kOmitEmpty), F("role", &R::role, json::kOmitEmpty),
                      F("scopes", &R::scopes, json::kOmitEmpty),
                      F("enabled", &R::enabled, json::kOmitEmpty),
                      F("ttl", &R::ttl, json::kOmitEmpty)};
  }
};

// A created or rotated token with its secret, which is shown this once and kept nowhere.
struct IssuedAPIToken {
  store::APITokenRecord token{};
  std::string secret{};
};

// What a login of one user must demand as its second factor.
struct MFARequirement {
  bool required = false;
  std::string provider{};  // "totp" when required
  bool enrollment_required = false;
  std::optional<store::UserMFARecord> mfa{};  // the user's enabled record

  bool operator==(const MFARequirement&) const = default;
};

// The answer that begins an enrolment: the only place the secret is ever handed out.
struct TOTPEnrollment {
  std::string username{};
  std::string secret{};
  std::string otpauth_url{};
  std::string qr_png_data_url{};

  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = TOTPEnrollment;
    return std::tuple{F("username", &R::username), F("secret", &R::secret),
                      F("otpauth_url", &R::otpauth_url),
                      F("qr_png_data_url", &R::qr_png_data_url, json::kOmitEmpty)};
  }
};

struct TerminalStatus {
  bool enabled = false;
  bool supported = true;
  int64_t running_sessions = 0;
  int64_t max_running_sessions = 0;
  int64_t idle_timeout_seconds = 0;
  int64_t max_lifetime_seconds = 0;
  std::vector<std::string> allowed_cwds{};
  std::string policy_error{};
  std::string message{};

  bool operator==(const TerminalStatus&) const = default;
  template <typename D = void>
  static constexpr auto JsonFields() {
    constexpr json::FieldMaker<D> F;
    using R = TerminalStatus;
    return std::tuple{F("enabled", &R::enabled),
                      F("supported", &R::supported),
                      F("running_sessions", &R::running_sessions),
                      F("max_running_sessions", &R::max_running_sessions),
                      F("idle_timeout_seconds", &R::idle_timeout_seconds),
                      F("max_lifetime_seconds", &R::max_lifetime_seconds),
                      F("allowed_cwds", &R::allowed_cwds, json::kOmitEmpty),
                      F("policy_error", &R::policy_error, json::kOmitEmpty),
                      F("message", &R::message, json::kOmitEmpty)};
  }
};

// The answer of a terminal operation that takes effect before its audit: the session's
// information whenever it took effect, and the error (the audit's, afterwards) if any.
struct TerminalSessionAnswer {
  std::optional<terminal::SessionInfo> session{};
  std::optional<base::Error> error{};
};

// Sessions stopped for an owner, and the audit's error if it failed afterwards.
struct TerminalStopCount {
  int64_t stopped = 0;
  std::optional<base::Error> error{};
};

}  // namespace corvane::service
