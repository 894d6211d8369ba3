/*
 * Drives LoginGuard from parallel threads with a verifier that sleeps 40 ms and records its own
 * highest overlap, then joins them and checks that peak. One test gives each thread its own user
 * name, so only the slot limit holds them back; another gives all the same name, so the user lock
 * does. The last checks the default limit.
 */
#include "router/service/accounts/login_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace corvane::service {
namespace {

// A verifier that stays busy for a while and notes how many run at once.
struct SlowVerifier {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};

  LoginGuard::Verifier Fn() {
    return [this](std::string_view,
                  std::string_view) -> std::expected<authn::PasswordCheck, base::Error> {
      const int now = ++running;
      int seen = peak.load();
      // A failed exchange reloads `seen`, so the loop also ends once another thread has stored a
      // peak as high as `now`.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      --running;
      return authn::PasswordCheck{};
    };
  }
};

TEST(LoginGuard, BoundsVerificationsRunningAtOnce) {
  SlowVerifier verifier;
  LoginGuard guard(3, verifier.Fn());
  std::vector<std::thread> logins;
  for (int i = 0; i < 8; ++i) {
    logins.emplace_back([&guard, i] {
      auto lock = guard.LockUser("user" + std::to_string(i));  // eight different users
      EXPECT_TRUE(guard.Verify("pw", "hash").has_value());
    });
  }
  for (auto& t : logins) t.join();
  EXPECT_EQ(verifier.peak.load(), 3);
  EXPECT_EQ(guard.PeakVerifications(), 3);
}

TEST(LoginGuard, RunsTheLoginsOfOneUserOneAtATime) {
  SlowVerifier verifier;
  // Eight slots for four threads, so the peak of 1 must come from the user lock.
  LoginGuard guard(8, verifier.Fn());
  std::vector<std::thread> logins;
  for (int i = 0; i < 4; ++i) {
    logins.emplace_back([&guard] {
      auto lock = guard.LockUser("alice");
      EXPECT_TRUE(guard.Verify("pw", "hash").has_value());
    });
  }
  for (auto& t : logins) t.join();
  EXPECT_EQ(verifier.peak.load(), 1);
}

TEST(LoginGuard, DefaultsToTheNumberOfCores) {
  LoginGuard guard;
  EXPECT_EQ(guard.MaxVerifications(),
            std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace corvane::service
