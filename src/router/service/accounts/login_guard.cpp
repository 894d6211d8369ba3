/*
 * Bounds how many password verifications run at once and makes login attempts for one username
 * take turns. A login holds the user's lock across its whole attempt and calls Verify inside it.
 * The guard's two mutexes cover only bookkeeping: neither is held during a verification or while
 * waiting for a user's turn. Unknown names go through the same verification with a dummy hash, so
 * they compete for the same slots.
 */
#include "router/service/accounts/login_guard.h"

#include <algorithm>
#include <thread>
#include <utility>


namespace corvane::service {

struct LoginGuard::UserLock::Entry {
  std::mutex mu;
  int holders = 0;  // guarded by the guard's users_mu_
};

namespace {

int DefaultVerifications(int requested) {
  if (requested > 0) return requested;
  // hardware_concurrency may return 0, which would leave no slot and block every Verify.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace

LoginGuard::LoginGuard(int max_verifications, Verifier verify)
    : max_verifications_(DefaultVerifications(max_verifications)),
      verify_(verify ? std::move(verify) : Verifier(&authn::VerifyPassword)) {}

LoginGuard::~LoginGuard() = default;

LoginGuard::UserLock::UserLock(LoginGuard* guard, std::string name, std::shared_ptr<Entry> entry)
    : guard_(guard), name_(std::move(name)), entry_(std::move(entry)) {}

// A null guard marks the moved-from lock, whose destructor then does nothing; otherwise the mutex
// would be unlocked twice.
LoginGuard::UserLock::UserLock(UserLock&& other) noexcept
    : guard_(std::exchange(other.guard_, nullptr)),
      name_(std::move(other.name_)),
      entry_(std::move(other.entry_)) {}

LoginGuard::UserLock::~UserLock() {
  if (guard_ == nullptr) return;
  entry_->mu.unlock();
  std::lock_guard lock(guard_->users_mu_);
  // Waiters are counted too, so the entry leaves the map only when nobody needs it.
  if (--entry_->holders == 0) guard_->users_.erase(name_);
}

LoginGuard::UserLock LoginGuard::LockUser(std::string_view username) {
  std::shared_ptr<UserLock::Entry> entry;
  {
    std::lock_guard lock(users_mu_);
    auto it = users_.find(username);
    if (it == users_.end()) {
      it = users_.emplace(std::string(username), std::make_shared<UserLock::Entry>()).first;
    }
    entry = it->second;
    // Counted before waiting. Otherwise the entry could be erased under a waiter, and a later
    // caller would get a second mutex for the same name.
    ++entry->holders;
  }
  entry->mu.lock();
  return UserLock(this, std::string(username), std::move(entry));
}

std::expected<authn::PasswordCheck, base::Error> LoginGuard::Verify(std::string_view password,
                                                                    std::string_view hash) {
  {
    std::unique_lock lock(slots_mu_);
    slot_freed_.wait(lock, [this] { return running_ < max_verifications_; });
    ++running_;
    peak_ = std::max(peak_, running_);
  }
  auto result = verify_(password, hash);
  {
    std::lock_guard lock(slots_mu_);
    --running_;
  }
  slot_freed_.notify_one();
  return result;
}

void LoginGuard::VerifyDummy(std::string_view password) {
  // Made without a derivation, so that the first refusal costs what every later one does.
  std::call_once(dummy_once_, [this] {
    if (auto hash = authn::UnmatchableHash()) dummy_hash_ = std::move(*hash);
  });
  if (dummy_hash_.empty()) return;
  (void)Verify(password, dummy_hash_);
}

int LoginGuard::PeakVerifications() const {
  std::lock_guard lock(slots_mu_);
  return peak_;
}

}  // namespace corvane::service
