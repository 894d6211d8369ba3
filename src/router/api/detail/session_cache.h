// The server's cache of management sessions by raw session token, with its own lock: each
// operation locks for itself, so no caller can hold the lock across a store call or a
// terminal stop.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"
#include "router/api/auth.h"

namespace corvane::api::detail {

class SessionCache {
 public:
  // Drops every session that expires at or before `now`, then returns the entry of
  // `token`, if any.
  [[nodiscard]] std::optional<AuthSession> SweepAndGet(std::string_view token, base::Time now);
  // Drops every session that expires at or before `now`, stores `session` under `token`
  // and evicts down to `limit` entries, soonest expiry first (ties: the smaller token),
  // never `token` itself.
  void PutAndPrune(const std::string& token, const AuthSession& session, base::Time now,
                   size_t limit);
  void Put(const std::string& token, const AuthSession& session);
  // Replaces an existing entry of `token`; adds none.
  void ReplaceIfPresent(const std::string& token, const AuthSession& session);
  // Applies `change` to the entry of `token` when `accept` takes it; the changed copy, or
  // nothing.
  [[nodiscard]] std::optional<AuthSession> Update(
      const std::string& token, const std::function<bool(const AuthSession&)>& accept,
      const std::function<void(AuthSession&)>& change);
  void Remove(std::string_view token);
  // Removes every entry of `username` (ignoring case) but the one of `keep_token`.
  void RemoveForUser(std::string_view username, std::string_view keep_token);
  // Removes the entry whose session id is `id`; the removed session, or nothing.
  [[nodiscard]] std::optional<AuthSession> RemoveByID(std::string_view id);
  [[nodiscard]] size_t Size() const;

 private:
  void SweepLocked(base::Time now);

  mutable std::mutex mu_;
  std::map<std::string, AuthSession, std::less<>> sessions_;
};

}  // namespace corvane::api::detail
