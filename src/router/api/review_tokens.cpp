/*
 * Holds the parts of config reviews that do not depend on the base type: hashing a configuration,
 * drawing and hashing tokens, and comparing bindings. Issue and Consume both build their binding
 * through BindReview, so the two actors are trimmed alike before ReviewMatches compares them byte
 * for byte.
 */
#include "router/api/review_tokens.h"

#include "base/format.h"
#include "base/text.h"
#include "config/codec.h"
#include "config/config.h"
#include "host/crypto/crypto.h"

namespace corvane::api {

const base::Error kErrConfigReviewRequired(
    "fresh config review required; validate current changes before applying");
const base::Error kErrConfigReviewStale(
    "config review is stale; validate current changes before applying");

std::string ConfigReviewHash(const config::Config& config) {
  return crypto::HexSHA256(config::EncodeCompact(config));
}

std::expected<std::string, base::Error> NewConfigReviewToken() {
  auto bytes = crypto::RandomBytes(32);
  if (!bytes) return std::unexpected(base::Errorf("create config review token: %w", bytes.error()));
  return crypto::Base64Encode(*bytes, crypto::Base64Form::kURLRaw);
}

std::string ConfigReviewTokenHash(std::string_view token) { return crypto::HexSHA256(token); }

namespace detail {

ReviewBinding BindReview(std::string_view actor, std::string config_hash, base::Time expires_at) {
  return ReviewBinding{std::string(base::TrimSpace(actor)), std::move(config_hash), expires_at};
}

bool ReviewMatches(const ReviewBinding& review, const ReviewBinding& presented, base::Time now) {
  // Before is strict: a review issued at second 0 with 600 seconds to live still matches at second
  // 599 and fails at second 600.
  return now.Before(review.expires_at) && review.actor == presented.actor &&
         review.config_hash == presented.config_hash;
}

std::string_view TrimReviewToken(std::string_view token) { return base::TrimSpace(token); }

}  // namespace detail
}  // namespace corvane::api
