// The accounts area: local users and their logins, the stored management sessions, API
// tokens, TOTP enrolments, and the host terminal's sessions; records in accounts/records.h,
// the rules in accounts/*_rules.h. No answer or log line carries a password.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "host/terminal/terminal.h"
#include "router/service/accounts/login_guard.h"

namespace corvane::config {
struct AuthAPITokenPolicyConfig;
struct AuthMFAPolicyConfig;
}  // namespace corvane::config
namespace corvane::store {
class ConfigStore;
struct UserRecord;
struct UserMFARecord;
struct APITokenRecord;
struct AuthSessionRecord;
}  // namespace corvane::store
namespace corvane::storage {
class DataStorage;
}  // namespace corvane::storage

namespace corvane::service {

class Core;
class ConfigReads;
struct AuthUserCreateInput;
struct AuthUserUpdateInput;
struct AuthPasswordChangeInput;
struct AuthPasswordSetInput;
struct LocalLogin;
struct APITokenCreateInput;
struct APITokenUpdateInput;
struct IssuedAPIToken;
struct MFARequirement;
struct TOTPEnrollment;
struct TerminalStatus;
struct TerminalSessionAnswer;
struct TerminalStopCount;

// Every operation may be called from many tasks at once; the login guard and the terminal
// manager keep their own locks.
class Accounts {
 public:
  // The terminal manager is made from the three terminal settings (also when the terminal
  // is switched off; an invalid policy makes it refuse sessions). `verify_password` empty:
  // authn::VerifyPassword.
  Accounts(Core& core, bool host_terminal_enabled, const std::string& host_terminal_shell,
           const terminal::Policy& host_terminal_policy, LoginGuard::Verifier verify_password);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;
  ~Accounts();

  [[nodiscard]] terminal::Manager& HostTerminal() const { return *host_terminal_; }

  // User names are trimmed and lower-cased first; unknown users, tokens and enrolments give
  // kErrNotFound. No answer or log line carries a password, and only the answers that begin an
  // enrolment or issue a token carry its secret; returned records still hold the stored hashes,
  // which callers never show.
  // users.cpp, login.cpp, sessions.cpp:
  [[nodiscard]] std::expected<bool, base::Error> HasLocalUsers(const base::Context& ctx);
  [[nodiscard]] std::expected<std::vector<store::UserRecord>, base::Error> ListLocalUsers(
      const base::Context& ctx);
  [[nodiscard]] std::expected<std::optional<store::UserRecord>, base::Error> LoadLocalUser(
      const base::Context& ctx, std::string_view username);
  // One login at a time per user name; five failures in a row lock for 300 s.
  [[nodiscard]] LocalLogin AuthenticateLocalUser(const base::Context& ctx,
                                                 std::string_view username,
                                                 std::string_view password);
  [[nodiscard]] std::expected<store::UserRecord, base::Error> RecordLocalUserLoginSuccess(
      const base::Context& ctx, std::string_view username);
  [[nodiscard]] std::expected<store::UserRecord, base::Error> CreateLocalUser(
      const base::Context& ctx, std::string_view actor, const AuthUserCreateInput& input);
  [[nodiscard]] std::expected<store::UserRecord, base::Error> UpdateLocalUser(
      const base::Context& ctx, std::string_view username, const AuthUserUpdateInput& input,
      std::string_view actor);
  [[nodiscard]] base::Status DeleteLocalUser(const base::Context& ctx, std::string_view username,
                                             std::string_view actor);
  [[nodiscard]] std::expected<store::UserRecord, base::Error> ChangeLocalUserPassword(
      const base::Context& ctx, std::string_view username, const AuthPasswordChangeInput& input,
      std::string_view actor);
  [[nodiscard]] std::expected<store::UserRecord, base::Error> SetLocalUserPassword(
      const base::Context& ctx, std::string_view username, const AuthPasswordSetInput& input,
      std::string_view actor);
  [[nodiscard]] base::Status RecordAuthSessionRevoked(const base::Context& ctx,
                                                      std::string_view username,
                                                      std::string_view actor);
  // The stored management sessions, passed through unchanged.
  [[nodiscard]] base::Status UpsertAuthSession(const base::Context& ctx,
                                               const store::AuthSessionRecord& session);
  [[nodiscard]] std::expected<std::optional<store::AuthSessionRecord>, base::Error>
  LoadAuthSessionByTokenHash(const base::Context& ctx, std::string_view token_hash);
  [[nodiscard]] std::expected<std::vector<store::AuthSessionRecord>, base::Error> ListAuthSessions(
      const base::Context& ctx, base::Time at);
  [[nodiscard]] std::expected<std::optional<store::AuthSessionRecord>, base::Error>
  RevokeAuthSession(const base::Context& ctx, std::string_view id, base::Time at);
  [[nodiscard]] std::expected<std::vector<store::AuthSessionRecord>, base::Error>
  RevokeAuthSessionsForUser(const base::Context& ctx, std::string_view username,
                            std::string_view keep_id, base::Time at);
  [[nodiscard]] base::Status PruneExpiredAuthSessions(const base::Context& ctx, base::Time at);
  // api_tokens.cpp: all but list and delete need the mode "scoped"
  // (kErrScopedAPITokensDisabled).
  [[nodiscard]] std::expected<std::vector<store::APITokenRecord>, base::Error> ListAPITokens(
      const base::Context& ctx);
  [[nodiscard]] std::expected<IssuedAPIToken, base::Error> CreateAPIToken(
      const base::Context& ctx, std::string_view actor, const APITokenCreateInput& input);
  [[nodiscard]] std::expected<store::APITokenRecord, base::Error> UpdateAPIToken(
      const base::Context& ctx, std::string_view id, std::string_view actor,
      const APITokenUpdateInput& input);
  [[nodiscard]] std::expected<IssuedAPIToken, base::Error> RotateAPIToken(const base::Context& ctx,
                                                                          std::string_view id,
                                                                          std::string_view actor);
  [[nodiscard]] base::Status DeleteAPIToken(const base::Context& ctx, std::string_view id,
                                            std::string_view actor);
  // The token of a presented secret, with its role's default scopes filled in; nothing
  // for every refusal; an error only when the configuration or the store fails.
  [[nodiscard]] std::expected<std::optional<store::APITokenRecord>, base::Error>
  AuthenticateAPIToken(const base::Context& ctx, std::string_view presented);
  // mfa.cpp:
  [[nodiscard]] std::expected<config::AuthMFAPolicyConfig, base::Error> MFAPolicy(
      const base::Context& ctx) const;
  [[nodiscard]] std::expected<MFARequirement, base::Error> MFARequirementForUser(
      const base::Context& ctx, const store::UserRecord& user);
  [[nodiscard]] std::expected<TOTPEnrollment, base::Error> BeginTOTPEnrollment(
      const base::Context& ctx, std::string_view username, std::string_view actor);
  [[nodiscard]] std::expected<store::UserMFARecord, base::Error> ConfirmTOTPEnrollment(
      const base::Context& ctx, std::string_view username, std::string_view code,
      std::string_view actor);
  [[nodiscard]] base::Status DisableTOTP(const base::Context& ctx, std::string_view username,
                                         std::string_view actor);
  // The login's second factor; each code counts once (kErrInvalidMFACode on reuse).
  [[nodiscard]] base::Status VerifyUserTOTP(const base::Context& ctx, std::string_view username,
                                            std::string_view code);
  [[nodiscard]] std::expected<std::vector<store::UserMFARecord>, base::Error> ListUserMFA(
      const base::Context& ctx);
  [[nodiscard]] std::expected<std::optional<store::UserMFARecord>, base::Error> LoadUserMFA(
      const base::Context& ctx, std::string_view username);
  // terminal.cpp: every session operation reaches only the session's owner (any
  // other caller gets terminal::kSessionNotFound); input is audited by counts only.
  [[nodiscard]] TerminalStatus HostTerminalStatus() const;
  [[nodiscard]] TerminalSessionAnswer StartTerminal(const base::Context& ctx,
                                                    terminal::StartRequest request,
                                                    std::string_view actor);
  [[nodiscard]] base::Status WriteTerminal(const base::Context& ctx, std::string_view id,
                                           std::string_view input, std::string_view actor);
  [[nodiscard]] std::expected<terminal::OutputResult, base::Error> TerminalOutput(
      const base::Context& ctx, std::string_view id, int64_t since, std::string_view actor);
  [[nodiscard]] base::Status ResizeTerminal(const base::Context& ctx, std::string_view id,
                                            const terminal::ResizeRequest& request,
                                            std::string_view actor);
  [[nodiscard]] TerminalSessionAnswer StopTerminal(const base::Context& ctx, std::string_view id,
                                                   std::string_view actor);
  [[nodiscard]] TerminalStopCount StopTerminalSessionsForActor(const base::Context& ctx,
                                                               std::string_view owner,
                                                               std::string_view actor,
                                                               std::string_view reason);

 private:
  // Helpers of the operations above.
  [[nodiscard]] base::Status EnsureAdministratorSurvives(const base::Context& ctx,
                                                         std::string_view username,
                                                         std::string_view role, bool enabled);
  [[nodiscard]] std::expected<store::UserRecord, base::Error> StoreNewPassword(
      const base::Context& ctx, store::UserRecord user, std::string_view password, bool must_change,
      std::string_view actor, std::string_view action);
  [[nodiscard]] std::expected<config::AuthAPITokenPolicyConfig, base::Error> ScopedAPITokenPolicy(
      const base::Context& ctx) const;
  [[nodiscard]] std::expected<std::string, base::Error> GenerateUniqueAPITokenSecret(
      const base::Context& ctx);
  [[nodiscard]] base::Status RequireTerminalOwner(const base::Context& ctx, std::string_view id,
                                                  std::string_view actor);

  Core& core_;
  const ConfigReads& reads_;
  store::ConfigStore& store_;
  const std::function<base::Time()>& now_;
  storage::DataStorage* storage_;  // may be null
  std::unique_ptr<terminal::Manager> host_terminal_;
  LoginGuard login_guard_;  // per-user logins, bounded password checks
};

}  // namespace corvane::service
