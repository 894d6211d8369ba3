/*
 * Keeps the sessions by token in a map under one mutex and hands out copies, so callers hold no
 * reference into it. SweepAndGet and PutAndPrune first remove what has expired; the other methods
 * do not look at expiry. PutAndPrune alone also bounds the number of sessions.
 */
#include "router/api/detail/session_cache.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"

namespace corvane::api::detail {

// The caller holds mu_. A session that expires exactly at `now` is already removed.
void SessionCache::SweepLocked(base::Time now) {
  std::erase_if(sessions_,
                [now](const auto& entry) { return !entry.second.expires_at.After(now); });
}

std::optional<AuthSession> SessionCache::SweepAndGet(std::string_view token, base::Time now) {
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Evicts the sessions closest to expiry until `limit` are left: with 5 sessions and a limit of 3,
// two go. The one just stored is not a candidate, so it stays even when the limit is 0.
void SessionCache::PutAndPrune(const std::string& token, const AuthSession& session, base::Time now,
                               size_t limit) {
  std::lock_guard lock(mu_);
  SweepLocked(now);
  sessions_[token] = session;
  if (sessions_.size() <= limit) return;
  std::vector<std::pair<base::Time, std::string_view>> order;
  order.reserve(sessions_.size());
  for (const auto& [t, s] : sessions_) {
    if (t != token) order.emplace_back(s.expires_at, t);
  }
  // Equal expiry times fall back to the token, which makes the choice the same whatever the map's
  // order.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (!a.first.Equal(b.first)) return a.first.Before(b.first);
    return a.second < b.second;
  });
  // Erase after collecting: the views point into the map's keys.
  std::vector<std::string> evict;
  for (const auto& [expires, t] : order) {
    if (sessions_.size() - evict.size() <= limit) break;
    evict.emplace_back(t);
  }
  for (const std::string& t : evict) sessions_.erase(t);
}

void SessionCache::Put(const std::string& token, const AuthSession& session) {
  std::lock_guard lock(mu_);
  sessions_[token] = session;
}

// Unlike Put, does not bring back a session that was removed in the meantime.
void SessionCache::ReplaceIfPresent(const std::string& token, const AuthSession& session) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(token); it != sessions_.end()) it->second = session;
}

// Both callbacks run under mu_, so nothing can alter or remove the session between the check and
// the change. The copy returned has the change in it; nullopt means absent or not accepted.
std::optional<AuthSession> SessionCache::Update(
    const std::string& token, const std::function<bool(const AuthSession&)>& accept,
    const std::function<void(AuthSession&)>& change) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end() || !accept(it->second)) return std::nullopt;
  change(it->second);
  return it->second;
}

void SessionCache::Remove(std::string_view token) {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(token); it != sessions_.end()) sessions_.erase(it);
}

void SessionCache::RemoveForUser(std::string_view username, std::string_view keep_token) {
  const std::string name = base::ToLower(username);
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.first != keep_token && base::ToLower(entry.second.username) == name;
  });
}

// Scans every session, because the map is keyed by token and not by id.
std::optional<AuthSession> SessionCache::RemoveByID(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [id](const auto& entry) { return entry.second.id == id; });
  if (it == sessions_.end()) return std::nullopt;
  // Moved out first, as erasing destroys the entry.
  AuthSession removed = std::move(it->second);
  sessions_.erase(it);
  return removed;
}

size_t SessionCache::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace corvane::api::detail
