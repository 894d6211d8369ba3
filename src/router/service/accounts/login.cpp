// The password login of local users with its lock-out, and the record of a completed login.
// Both records go through on a full file system, from the storage reserve; a failure is
// counted in the user's row, in place. Refusals audited again and again keep one entry.

#include "base/format.h"
#include "router/authn/password.h"
#include "router/service/accounts/accounts.h"
#include "router/service/accounts/records.h"
#include "router/service/accounts/users.h"
#include "router/service/errors.h"
#include "router/service/storage/room.h"
#include "router/store/config_store.h"

namespace corvane::service {

LocalLogin Accounts::AuthenticateLocalUser(const base::Context& ctx, std::string_view username,
                                           std::string_view password) {
  const std::string name = NormalizeUsername(username);
  if (name.empty()) {
    login_guard_.VerifyDummy(password);
    return {std::unexpected(kErrInvalidCredentials), false};
  }
  // Held to the end: parallel attempts each see the count the previous one stored.
  auto lock = login_guard_.LockUser(name);
  auto loaded = store_.LoadUser(ctx, name);
  if (!loaded) return {std::unexpected(loaded.error()), false};
  if (!*loaded) {
    login_guard_.VerifyDummy(password);
    return {std::unexpected(kErrInvalidCredentials), false};
  }
  store::UserRecord user = std::move(**loaded);
  const base::Time now = now_();
  const base::Time repeats_since = now.Add(-kRepeatedLoginAuditWindow);
  if (!user.enabled) {
    (void)store_.AppendRepeatedAudit(ctx, name, "auth.login.denied",
                                     "disabled local user login denied", repeats_since);
    return {std::unexpected(kErrUserDisabled), true};
  }
  if (user.locked_until) {
    if (user.locked_until->After(now)) {
      (void)store_.AppendRepeatedAudit(ctx, name, "auth.login.denied",
                                       "locked local user login denied", repeats_since);
      return {std::unexpected(kErrUserLocked), true};
    }
    user.failed_login_count = 0;
    user.locked_until.reset();
  }
  auto check = login_guard_.Verify(password, user.password_hash);
  if (!check) return {std::unexpected(check.error()), true};
  if (check->matches) {
    if (check->needs_rehash) {
      if (auto hash = authn::HashPassword(password)) {
        store::UserRecord renewed = user;
        renewed.password_hash = std::move(*hash);
        if (store_.UpdateUser(
                ctx, renewed,
                {"system", "auth.password.rehash", "updated password hash parameters"})) {
          user = std::move(renewed);
        }
      }
    }
    return {std::move(user), true};
  }
  const int64_t failures = user.failed_login_count + 1;
  std::optional<base::Time> locked_until;
  if (failures >= kLoginLockoutThreshold) locked_until = now.Add(kLoginLockoutDuration);
  // Counted also on a full file system, so that the lock-out holds: the row changes in
  // place, in room the log holds; a page it may need comes from the reserve.
  (void)ThroughReserve(storage_, kSmallReserveUse, [&] {
    return store_.RecordUserLoginFailure(ctx, name, now, failures, locked_until);
  });
  (void)store_.AppendAudit(ctx, name, "auth.login.failed",
                           base::Sprintf("failed login attempt %d", failures));
  return {std::unexpected(kErrInvalidCredentials), true};
}

std::expected<store::UserRecord, base::Error> Accounts::RecordLocalUserLoginSuccess(
    const base::Context& ctx, std::string_view username) {
  auto loaded = LoadExistingUser(store_, ctx, username);
  if (!loaded) return std::unexpected(loaded.error());
  store::UserRecord user = std::move(*loaded);
  const base::Time now = now_();
  // Logins go through on a full file system, from the reserve.
  if (auto ok = ThroughReserve(storage_, kSmallReserveUse,
                               [&] { return store_.RecordUserLogin(ctx, user.username, now); });
      !ok) {
    return std::unexpected(ok.error());
  }
  user.last_login_at = now;
  user.failed_login_count = 0;
  user.last_failed_login_at.reset();
  user.locked_until.reset();
  (void)store_.AppendAudit(ctx, user.username, "auth.login", "local user signed in");
  return user;
}

}  // namespace corvane::service
