// Config review tokens: the proof that an apply follows the review that showed what it
// would do. A review is kept in memory under the SHA-256 of its token for ten minutes, bound
// to the trimmed actor (letter case counts), to the hash of the reviewed configuration's
// compact encoding and to the stored record's facts at review time (Base), which the apply
// hands to the service. A token is spent by its first presentation, matching or not. A
// restart forgets every review.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/time.h"
#include "base/error.h"

namespace corvane::config {
struct Config;
}  // namespace corvane::config

namespace corvane::api {

// "fresh config review required; validate current changes before applying": no token.
extern const base::Error kErrConfigReviewRequired;
// "config review is stale; validate current changes before applying": unknown, spent,
// expired, or issued to another actor or for another configuration.
extern const base::Error kErrConfigReviewStale;

inline constexpr std::chrono::seconds kConfigReviewLifetime{600};

// SHA-256 of the compact encoding of `config` exactly as given, 64 lower-case hex digits.
[[nodiscard]] std::string ConfigReviewHash(const config::Config& config);
// 32 bytes of the system's cryptographic random source, URL-safe base64 without padding
// (43 characters). Error: "create config review token: %w".
[[nodiscard]] std::expected<std::string, base::Error> NewConfigReviewToken();
// SHA-256 of the token's characters, 64 lower-case hex digits.
[[nodiscard]] std::string ConfigReviewTokenHash(std::string_view token);

namespace detail {
// The review facts without the base: what Issue stores and Consume compares.
struct ReviewBinding {
  std::string actor;        // trimmed
  std::string config_hash;  // ConfigReviewHash
  base::Time expires_at;
};
[[nodiscard]] ReviewBinding BindReview(std::string_view actor, std::string config_hash,
                                       base::Time expires_at);
[[nodiscard]] bool ReviewMatches(const ReviewBinding& review, const ReviewBinding& presented,
                                 base::Time now);
// Trimmed of Unicode white space.
[[nodiscard]] std::string_view TrimReviewToken(std::string_view token);
}  // namespace detail

// The pending reviews of one API server; `Base` is the service's ConfigReviewBase. Safe to
// use from any number of request tasks: one mutex guards the map, held only for the pruning
// and the insert, or the pruning, lookup and delete. Pruning deletes the expired reviews in
// expiry order and looks at no other, so a daemon that issues a token per plan request
// pays for each review once, however many are pending.
template <typename Base>
class ConfigReviews {
 public:
  // `now` gives the current wall-clock time; it is called from any request task.
  explicit ConfigReviews(std::function<base::Time()> now) : now_(std::move(now)) {}

  // A new token bound to `base`, `actor` and `config`. Error: "create config review token: %w".
  [[nodiscard]] std::expected<std::string, base::Error> Issue(Base base, std::string_view actor,
                                                              const config::Config& config) {
    return Issue(std::move(base), actor, ConfigReviewHash(config));
  }
  // The same for the configuration whose ConfigReviewHash is `config_hash`, for a caller
  // that took the hash beside other work.
  [[nodiscard]] std::expected<std::string, base::Error> Issue(Base base, std::string_view actor,
                                                              std::string config_hash) {
    auto token = NewConfigReviewToken();
    if (!token) return token;
    std::string key = ConfigReviewTokenHash(*token);
    const base::Time now = now_();
    Review review{
        detail::BindReview(actor, std::move(config_hash), now.Add(kConfigReviewLifetime)),
        std::move(base), {}};
    std::lock_guard lock(mu_);
    PruneLocked(now);
    auto [it, added] = reviews_.try_emplace(std::move(key));
    if (!added) expiry_.erase(it->second.expiry);
    it->second = std::move(review);
    it->second.expiry = expiry_.emplace(it->second.binding.expires_at, it->first);
    return token;
  }

  // The base of the review that `token` (trimmed) names, when it was issued to `actor` for a
  // configuration of the same hash and has not expired. The review is deleted in any case.
  // Errors: kErrConfigReviewRequired for a blank token, else kErrConfigReviewStale.
  [[nodiscard]] std::expected<Base, base::Error> Consume(std::string_view token,
                                                         std::string_view actor,
                                                         const config::Config& config) {
    const std::string_view trimmed = detail::TrimReviewToken(token);
    if (trimmed.empty()) return std::unexpected(kErrConfigReviewRequired);
    const base::Time now = now_();
    const detail::ReviewBinding presented =
        detail::BindReview(actor, ConfigReviewHash(config), now);
    const std::string key = ConfigReviewTokenHash(trimmed);
    std::optional<Review> found;
    {
      std::lock_guard lock(mu_);
      PruneLocked(now);
      if (auto it = reviews_.find(key); it != reviews_.end()) {
        expiry_.erase(it->second.expiry);
        found = std::move(it->second);
        reviews_.erase(it);
      }
    }
    if (!found || !detail::ReviewMatches(found->binding, presented, now)) {
      return std::unexpected(kErrConfigReviewStale);
    }
    return std::move(found->base);
  }

  // The number of reviews kept, expired ones included until the next issue or consume.
  [[nodiscard]] size_t Size() const {
    std::lock_guard lock(mu_);
    return reviews_.size();
  }

 private:
  // Instants in time order, whatever their offsets.
  struct Earlier {
    bool operator()(base::Time a, base::Time b) const { return a.Before(b); }
  };
  // Token hashes by expiry, so that pruning visits only what it deletes.
  using ExpiryIndex = std::multimap<base::Time, std::string, Earlier>;

  struct Review {
    detail::ReviewBinding binding;
    Base base;
    typename ExpiryIndex::iterator expiry;
  };

  void PruneLocked(base::Time now) {
    while (!expiry_.empty() && !expiry_.begin()->first.After(now)) {
      reviews_.erase(expiry_.begin()->second);
      expiry_.erase(expiry_.begin());
    }
  }

  std::function<base::Time()> now_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Review> reviews_;
  ExpiryIndex expiry_;  // one entry per review
};

}  // namespace corvane::api
