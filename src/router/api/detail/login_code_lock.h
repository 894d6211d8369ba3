// The login's guard against guessing TOTP codes: consecutive wrong codes are counted per
// user in memory, and after the fifth the user's codes are refused for 300 s. The stored
// failed-login count is the password's alone and is never touched here.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/time.h"

namespace corvane::api::detail {

inline constexpr int kMaxLoginCodeFailures = 5;
inline constexpr std::chrono::seconds kLoginCodeLockDuration{300};

// Safe to use from any number of requests at once. User names compare ignoring case.
class LoginCodeLock {
 public:
  // Reserves one code attempt of `username` at `now`; false while the user is locked, or
  // while the attempts already under way could still reach the limit.
  [[nodiscard]] bool Admit(std::string_view username, base::Time now);
  // Ends an admitted attempt: a rejected code counts, and the fifth in a row locks; an
  // accepted one clears the count.
  void Rejected(std::string_view username, base::Time now);
  void Accepted(std::string_view username);
  // Ends an admitted attempt that neither accepted nor rejected a code.
  void Abandoned(std::string_view username);

 private:
  struct Entry {
    int failures = 0;
    int in_flight = 0;
    base::Time locked_until;
  };
  void DropIfIdle(const std::string& name);

  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> users_;
};

}  // namespace corvane::api::detail
