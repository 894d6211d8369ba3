// Local users: create, update, delete and the two password operations.

#include "router/service/accounts/users.h"

#include "base/format.h"
#include "base/text.h"
#include "router/authn/password.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/core/core.h"
#include "router/service/errors.h"
#include "router/store/config_store.h"

namespace corvane::service {
namespace {

base::Error InvalidRole(std::string_view role) {
  return base::Errorf("invalid user role %q", role);
}

}  // namespace

// The terminal manager is created even when the terminal is disabled; the flag is handed to it.
// "Switched off" is therefore a state of the manager, separate from the null pointer that the
// terminal operations test for.
Accounts::Accounts(Core& core, bool host_terminal_enabled, const std::string& host_terminal_shell,
                   const terminal::Policy& host_terminal_policy,
                   LoginGuard::Verifier verify_password)
    : core_(core),
      reads_(core.ConfigReads()),
      store_(core.Store()),
      now_(core.Clock()),
      storage_(core.DataStorage()),
      host_terminal_(terminal::NewManagerWithPolicy(host_terminal_enabled, host_terminal_shell,
                                                    host_terminal_policy)),
      login_guard_(0, std::move(verify_password)) {}

Accounts::~Accounts() = default;

std::expected<bool, base::Error> Accounts::HasLocalUsers(const base::Context& ctx) {
  auto users = store_.ListUsers(ctx);
  if (!users) return std::unexpected(users.error());
  // Disabled users count as well; only an empty table gives false.
  return !users->empty();
}

std::expected<std::vector<store::UserRecord>, base::Error> Accounts::ListLocalUsers(
    const base::Context& ctx) {
  return store_.ListUsers(ctx);
}

std::expected<std::optional<store::UserRecord>, base::Error> Accounts::LoadLocalUser(
    const base::Context& ctx, std::string_view username) {
  // Looks up the normalised name, the form under which CreateLocalUser stores it.
  return store_.LoadUser(ctx, NormalizeUsername(username));
}

std::expected<store::UserRecord, base::Error> Accounts::CreateLocalUser(
    const base::Context& ctx, std::string_view actor, const AuthUserCreateInput& input) {
  const std::string name = NormalizeUsername(input.username);
  std::string role = NormalizeRole(input.role);
  if (auto ok = CheckUsernamePattern(name); !ok) return std::unexpected(ok.error());
  // Filled in after normalising and before the check, so a role left out becomes "viewer". The
  // very first user must therefore name the administrator role explicitly, or the test below
  // refuses it.
  if (role.empty()) role = "viewer";
  if (!IsKnownRole(role)) return std::unexpected(InvalidRole(role));
  auto users = store_.ListUsers(ctx);
  if (!users) return std::unexpected(users.error());
  // An empty table means this user will be the only one. It must then be an enabled administrator,
  // or no one could manage the others; EnsureAdministratorSurvives keeps the same rule for later
  // changes.
  const bool first = users->empty();
  if (first && role != "administrator") {
    return std::unexpected(base::Error("the first local user must be an administrator"));
  }
  // Validated against the normalised name, the one that is stored, and before the hash, so a
  // refused password costs no hashing.
  if (auto ok = authn::ValidatePassword(name, input.password); !ok) {
    return std::unexpected(ok.error());
  }
  // Checked before the costly hash; only a failing random source could have come first.
  const bool enabled = input.enabled.value_or(true);
  if (first && !enabled) {
    return std::unexpected(base::Error("the first local administrator must be enabled"));
  }
  auto hash = authn::HashPassword(input.password);
  if (!hash) return std::unexpected(hash.error());
  // Read once, so that the three timestamps of a new user are equal.
  const base::Time now = now_();
  store::UserRecord user;
  user.username = name;
  user.display_name = std::string(base::TrimSpace(input.display_name));
  user.role = role;
  user.enabled = enabled;
  user.password_hash = std::move(*hash);
  user.must_change_password = input.must_change_password;
  user.created_at = now;
  user.updated_at = now;
  user.last_password_change_at = now;
  const store::AuditInput audit{std::string(actor), "auth.user.create",
                                base::Sprintf("created local %s user %s", role, name)};
  // The audit entry travels with the user in one store call, so there is no separate AppendAudit
  // whose failure would have to be handled after the user exists.
  if (auto ok = store_.CreateUser(ctx, user, audit); !ok) return std::unexpected(ok.error());
  return user;
}

// Changes only the fields that are present in the input. A display name that is present but blank
// clears the stored one, while an absent one keeps it. All checks work on a local copy, so a
// refused update leaves the stored record as it was.
std::expected<store::UserRecord, base::Error> Accounts::UpdateLocalUser(
    const base::Context& ctx, std::string_view username, const AuthUserUpdateInput& input,
    std::string_view actor) {
  auto loaded = LoadExistingUser(store_, ctx, username);
  if (!loaded) return std::unexpected(loaded.error());
  store::UserRecord user = std::move(*loaded);
  if (input.display_name) user.display_name = std::string(base::TrimSpace(*input.display_name));
  if (input.role) {
    user.role = NormalizeRole(*input.role);
    // No default applies here, unlike in CreateLocalUser: an empty role goes to the check as it
    // is.
    if (!IsKnownRole(user.role)) return std::unexpected(InvalidRole(user.role));
  }
  if (input.enabled) user.enabled = *input.enabled;
  if (input.must_change_password) user.must_change_password = *input.must_change_password;
  // Runs on the merged record before the write, so that demoting or disabling the last enabled
  // administrator is refused.
  if (auto ok = EnsureAdministratorSurvives(ctx, user.username, user.role, user.enabled); !ok) {
    return std::unexpected(ok.error());
  }
  const store::AuditInput audit{std::string(actor), "auth.user.update",
                                base::Sprintf("updated local user %s", user.username)};
  if (auto ok = store_.UpdateUser(ctx, user, audit); !ok) return std::unexpected(ok.error());
  return user;
}

base::Status Accounts::DeleteLocalUser(const base::Context& ctx, std::string_view username,
                                       std::string_view actor) {
  auto loaded = LoadExistingUser(store_, ctx, username);
  if (!loaded) return std::unexpected(loaded.error());
  const std::string& name = loaded->username;
  // Treats the deletion as a change to a disabled viewer, which takes the user out of the count of
  // administrators just as the deletion will.
  if (auto ok = EnsureAdministratorSurvives(ctx, name, "viewer", false); !ok) return ok;
  return store_.DeleteUser(
      ctx, name,
      {std::string(actor), "auth.user.delete", base::Sprintf("deleted local user %s", name)});
}

// Counts the enabled administrators as they would be after the change, with the given role and
// state in place of the stored ones for that user. With alice enabled and bob disabled, both
// administrators, disabling alice counts 0 and is refused; with bob enabled it counts 1 and
// passes.
base::Status Accounts::EnsureAdministratorSurvives(const base::Context& ctx,
                                                   std::string_view username, std::string_view role,
                                                   bool enabled) {
  auto users = store_.ListUsers(ctx);
  if (!users) return std::unexpected(users.error());
  int64_t administrators = 0;
  for (const store::UserRecord& user : *users) {
    // An exact comparison, so callers pass the name from the loaded record. A spelling that
    // matches no user would leave the count unchanged by the planned change.
    const bool changed = user.username == username;
    const bool user_enabled = changed ? enabled : user.enabled;
    const std::string_view user_role = changed ? role : std::string_view(user.role);
    if (user_enabled && user_role == "administrator") ++administrators;
  }
  if (administrators == 0) {
    return std::unexpected(base::Error("at least one enabled local administrator is required"));
  }
  return {};
}

std::expected<store::UserRecord, base::Error> Accounts::ChangeLocalUserPassword(
    const base::Context& ctx, std::string_view username, const AuthPasswordChangeInput& input,
    std::string_view actor) {
  const std::string name = NormalizeUsername(username);
  // Held until the method returns, so the load, the check of the current password and the write
  // form one step per user. Of two changes at once, the second is checked against the hash that
  // the first one stored. The normalised name makes all spellings share one lock.
  auto lock = login_guard_.LockUser(name);
  auto loaded = LoadExistingUser(store_, ctx, name);
  if (!loaded) return std::unexpected(loaded.error());
  auto check = login_guard_.Verify(input.current_password, loaded->password_hash);
  // A verification that could not be carried out is passed on as its own error; only a real
  // mismatch is audited as a failed change.
  if (!check) return std::unexpected(check.error());
  // The audit's result is dropped on purpose, so the caller learns of the wrong password even when
  // the row cannot be written.
  if (!check->matches) {
    (void)store_.AppendAudit(ctx, actor, "auth.password.change.failed",
                             "current password rejected");
    return std::unexpected(kErrInvalidCredentials);
  }
  // Passes false, because the user has just chosen this password and need not change it again.
  return StoreNewPassword(ctx, std::move(*loaded), input.new_password, false, actor,
                          "auth.password.change");
}

std::expected<store::UserRecord, base::Error> Accounts::SetLocalUserPassword(
    const base::Context& ctx, std::string_view username, const AuthPasswordSetInput& input,
    std::string_view actor) {
  const std::string name = NormalizeUsername(username);
  // Takes the same lock as ChangeLocalUserPassword, so that the two cannot overwrite each other.
  // The current password is not asked for here, and the input decides whether the user must change
  // the new one.
  auto lock = login_guard_.LockUser(name);
  auto loaded = LoadExistingUser(store_, ctx, name);
  if (!loaded) return std::unexpected(loaded.error());
  return StoreNewPassword(ctx, std::move(*loaded), input.password, input.must_change_password,
                          actor, "auth.password.set");
}

// Expects a record that was loaded under the user's lock, as both callers do: the whole record is
// written back, so a stale copy would undo changes made in between.
std::expected<store::UserRecord, base::Error> Accounts::StoreNewPassword(
    const base::Context& ctx, store::UserRecord user, std::string_view password, bool must_change,
    std::string_view actor, std::string_view action) {
  // Both this check and the hash come before the record is touched, so a failure leaves the old
  // password in force.
  if (auto ok = authn::ValidatePassword(user.username, password); !ok) {
    return std::unexpected(ok.error());
  }
  auto hash = authn::HashPassword(password);
  if (!hash) return std::unexpected(hash.error());
  user.password_hash = std::move(*hash);
  user.must_change_password = must_change;
  user.last_password_change_at = now_();
  // The failure count and the lock time belong to the old password. Left in place, they could keep
  // a user locked out after an administrator has set a new one.
  user.failed_login_count = 0;
  user.last_failed_login_at.reset();
  user.locked_until.reset();
  const store::AuditInput audit{std::string(actor), std::string(action),
                                base::Sprintf("updated password for local user %s", user.username)};
  if (auto ok = store_.UpdateUser(ctx, user, audit); !ok) return std::unexpected(ok.error());
  return user;
}

// Writes only the audit row; the session itself is revoked through RevokeAuthSession. A name that
// is empty after normalising is logged as "unknown".
base::Status Accounts::RecordAuthSessionRevoked(const base::Context& ctx, std::string_view username,
                                                std::string_view actor) {
  const std::string name = NormalizeUsername(username);
  return store_.AppendAudit(
      ctx, actor, "auth.session.revoke",
      base::Sprintf("revoked management session for %s", name.empty() ? "unknown" : name));
}

}  // namespace corvane::service
