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
#include "router/store/config_store.h"

namespace corvane::api::detail {

// The mark of a session verified by a server that keeps answers in memory: the store's
// change generation stands in for the store's write mark, as it moves with every write too
// and memory can read it.
inline store::WriteMark GenerationMark(uint64_t generation) {
  return {.foreign = 0, .own = static_cast<int64_t>(generation)};
}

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

  // The session of `token` as resolved and revalidated against the store, valid while the
  // store's write mark stays `mark` (taken before that resolution read the store) and
  // until `refresh_by`, when its stored record is due to be written again. Every other
  // change of the token's entry forgets it.
  void KeepVerified(const std::string& token, const store::WriteMark& mark,
                    const AuthSession& session, base::Time refresh_by);
  // The kept session of `token` when it was verified at `mark`, `now` is before its
  // refresh time and it still expires after `now`; nothing otherwise.
  [[nodiscard]] std::optional<AuthSession> Verified(std::string_view token,
                                                    const store::WriteMark& mark,
                                                    base::Time now) const;

 private:
  struct VerifiedSession {
    store::WriteMark mark;
    AuthSession session;
    base::Time refresh_by;
  };
  void SweepLocked(base::Time now);

  mutable std::mutex mu_;
  std::map<std::string, AuthSession, std::less<>> sessions_;
  std::map<std::string, VerifiedSession, std::less<>> verified_;
};

}  // namespace corvane::api::detail
