// The service's guard around password checks at login: the logins of one user name run one
// at a time, so that every failed attempt is counted and the lock-out comes after the fifth
// whatever the parallelism; and at most a fixed number of password verifications run at
// once in the whole service, so that unauthenticated requests cannot take every core.
#pragma once

#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "router/authn/password.h"

namespace corvane::service {

// Safe to use from any number of tasks at once.
class LoginGuard {
 public:
  using Verifier = std::function<std::expected<authn::PasswordCheck, base::Error>(
      std::string_view password, std::string_view hash)>;

  // At most `max_verifications` at once (0 or less: the number of cores); `verify` is
  // authn::VerifyPassword unless a test puts another in.
  explicit LoginGuard(int max_verifications = 0, Verifier verify = {});
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;
  ~LoginGuard();

  // Held across one login of the user name; the map entry goes with the last holder.
  class UserLock {
   public:
    UserLock(UserLock&& other) noexcept;
    UserLock(const UserLock&) = delete;
    UserLock& operator=(const UserLock&) = delete;
    UserLock& operator=(UserLock&&) = delete;
    ~UserLock();

   private:
    friend class LoginGuard;
    struct Entry;
    UserLock(LoginGuard* guard, std::string name, std::shared_ptr<Entry> entry);
    LoginGuard* guard_;
    std::string name_;
    std::shared_ptr<Entry> entry_;
  };
  [[nodiscard]] UserLock LockUser(std::string_view username);

  // The verification, run in a slot; waits while all slots are taken.
  [[nodiscard]] std::expected<authn::PasswordCheck, base::Error> Verify(std::string_view password,
                                                                        std::string_view hash);
  // One verification against a hash of stored hashes' cost that no password matches (made
  // on first use, without a derivation), so that an unknown or empty user name takes as
  // long to refuse as a wrong password.
  void VerifyDummy(std::string_view password);

  [[nodiscard]] int MaxVerifications() const { return max_verifications_; }
  // The most verifications that ever ran at once.
  [[nodiscard]] int PeakVerifications() const;

 private:
  const int max_verifications_;
  const Verifier verify_;

  std::mutex users_mu_;
  std::map<std::string, std::shared_ptr<UserLock::Entry>, std::less<>> users_;

  mutable std::mutex slots_mu_;
  std::condition_variable slot_freed_;
  int running_ = 0;
  int peak_ = 0;

  std::once_flag dummy_once_;
  std::string dummy_hash_;  // written once under dummy_once_
};

}  // namespace corvane::service
