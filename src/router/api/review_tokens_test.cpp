/*
 * Drives ConfigReviews with a fake clock, so that expiry is reached to the second without waiting.
 * The cases issue a token, move the clock or change the actor or configuration, present the token,
 * and then read the error and Size to tell a spent review from a kept one. One case presents a
 * token from several threads, and the last checks how normalising affects the configuration hash.
 */
#include "router/api/review_tokens.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/default.h"
#include "config/normalize.h"
#include "testing/fake_clock.h"

namespace corvane::api {
namespace {

struct Base {
  bool present = false;
  std::string updated_at;
};

struct Reviews {
  testing::FakeClock clock{base::Time::FromUnix(1'700'000'000)};
  // The lambda reads the clock through this, so advancing the clock changes the time the next
  // Issue or Consume sees.
  ConfigReviews<Base> reviews{[this] { return clock.Now(); }};
};

TEST(ConfigReviews, TokenFormAndSingleUse) {
  Reviews r;
  const config::Config cfg = config::Normalize(config::Default());
  auto token = r.reviews.Issue(Base{true, "t1"}, " admin ", cfg);
  ASSERT_TRUE(token);
  // 32 bytes are 256 bits; at 6 bits a character that takes 42 full characters and one more for
  // the last 4 bits, 43 without padding.
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(token->find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(ConfigReviewTokenHash(*token).size(), 64u);

  auto base = r.reviews.Consume("  " + *token + "\n", "admin", cfg);
  ASSERT_TRUE(base) << base.error().Text();
  EXPECT_TRUE(base->present);
  EXPECT_EQ(base->updated_at, "t1");
  auto again = r.reviews.Consume(*token, "admin", cfg);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrConfigReviewStale));
  EXPECT_EQ(again.error().Text(), "config review is stale; validate current changes before applying");
}

TEST(ConfigReviews, RefusalsSpendTheToken) {
  const config::Config cfg = config::Normalize(config::Default());
  config::Config other = cfg;
  other.system.hostname = "other";
  struct Case {
    const char* name;
    std::string actor;
    const config::Config* config;
    std::chrono::seconds wait;
    bool ok;
  };
  // The refusals take two paths to the same error. A wrong actor or configuration finds the
  // review, deletes it and then fails ReviewMatches; at 600 seconds or later PruneLocked has
  // already removed it, so the lookup finds nothing.
  const Case cases[] = {
      {"same actor and configuration", "admin", &cfg, std::chrono::seconds(599), true},
      {"other letter case of the actor", "Admin", &cfg, std::chrono::seconds(0), false},
      {"other actor", "operator", &cfg, std::chrono::seconds(0), false},
      {"other configuration", "admin", &other, std::chrono::seconds(0), false},
      {"exactly at expiry", "admin", &cfg, std::chrono::seconds(600), false},
      {"after expiry", "admin", &cfg, std::chrono::seconds(3600), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reviews r;
    auto token = r.reviews.Issue(Base{}, "admin", cfg);
    ASSERT_TRUE(token);
    r.clock.Advance(c.wait);
    auto got = r.reviews.Consume(*token, c.actor, *c.config);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(got.error(), kErrConfigReviewStale));
    }
    EXPECT_EQ(r.reviews.Size(), 0u);
    // The right actor and configuration fail too, which shows that the first presentation spent
    // the token even when it was refused.
    EXPECT_FALSE(r.reviews.Consume(*token, "admin", cfg));
  }
}

TEST(ConfigReviews, BlankTokenUnknownTokenAndPruning) {
  Reviews r;
  const config::Config cfg = config::Default();
  for (const char* blank : {"", "   "}) {
    auto got = r.reviews.Consume(blank, "admin", cfg);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), kErrConfigReviewRequired));
    EXPECT_EQ(got.error().Text(),
              "fresh config review required; validate current changes before applying");
  }
  EXPECT_TRUE(base::Is(r.reviews.Consume("unknown", "admin", cfg).error(), kErrConfigReviewStale));

  auto first = r.reviews.Issue(Base{}, "admin", cfg);
  auto second = r.reviews.Issue(Base{}, "admin", cfg);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // independent, each usable once
  EXPECT_TRUE(r.reviews.Consume(*second, "admin", cfg));
  r.clock.Advance(std::chrono::seconds(600));
  // Issue prunes before it inserts, so the one review counted below is the new one.
  ASSERT_TRUE(r.reviews.Issue(Base{}, "admin", cfg));
  EXPECT_EQ(r.reviews.Size(), 1u);  // the expired first review was pruned
}

// Pruning follows expiry, not issue order: a clock set back makes the last review issued
// the first to expire.
TEST(ConfigReviews, PruningDeletesTheExpiredInExpiryOrder) {
  Reviews r;
  const config::Config cfg = config::Default();
  const base::Time t0 = r.clock.Now();
  auto early = r.reviews.Issue(Base{}, "admin", cfg);  // expires at t0 + 600 s
  r.clock.Advance(std::chrono::seconds(300));
  auto late = r.reviews.Issue(Base{}, "admin", cfg);  // t0 + 900 s
  // 300 - 500 puts the clock at t0 - 200 s, so the next review expires 200 s before the first.
  r.clock.Advance(std::chrono::seconds(-500));
  auto set_back = r.reviews.Issue(Base{}, "admin", cfg);  // t0 + 400 s
  ASSERT_TRUE(early && late && set_back);
  EXPECT_EQ(r.reviews.Size(), 3u);

  r.clock.Set(t0.Add(std::chrono::seconds(400)));
  auto fresh = r.reviews.Issue(Base{}, "admin", cfg);  // t0 + 1000 s
  ASSERT_TRUE(fresh);
  EXPECT_EQ(r.reviews.Size(), 3u);  // the set-back review alone was pruned
  EXPECT_FALSE(r.reviews.Consume(*set_back, "admin", cfg));

  r.clock.Set(t0.Add(std::chrono::seconds(600)));
  // Consume prunes as well: at exactly t0 + 600 s the early review goes, while those for 900 and
  // 1000 stay.
  EXPECT_FALSE(r.reviews.Consume(*early, "admin", cfg));
  EXPECT_EQ(r.reviews.Size(), 2u);
  EXPECT_TRUE(r.reviews.Consume(*late, "admin", cfg));
  EXPECT_TRUE(r.reviews.Consume(*fresh, "admin", cfg));
  EXPECT_EQ(r.reviews.Size(), 0u);
}

TEST(ConfigReviews, ConcurrentPresentationsOfOneToken) {
  Reviews r;
  const config::Config cfg = config::Default();
  auto token = r.reviews.Issue(Base{}, "admin", cfg);
  ASSERT_TRUE(token);
  std::atomic<int> served{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Lookup and delete share one lock, so one thread takes the review and the other seven find
      // no entry.
      if (r.reviews.Consume(*token, "admin", cfg)) ++served;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), 1);
}

TEST(ConfigReviewHash, NormalisedEqualsHashAlike) {
  config::Config a = config::Default();
  config::Config b = a;
  b.system.hostname = "  " + b.system.hostname + " ";
  // The hash covers the configuration as given, so spaces around the hostname change it until both
  // sides are normalised.
  EXPECT_NE(ConfigReviewHash(a), ConfigReviewHash(b));
  EXPECT_EQ(ConfigReviewHash(config::Normalize(a)), ConfigReviewHash(config::Normalize(b)));
  EXPECT_EQ(ConfigReviewHash(a).size(), 64u);
}

}  // namespace
}  // namespace corvane::api
