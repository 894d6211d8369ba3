// The rules of local users that the account operations share: name and role forms, the
// name pattern of new users and the fixed lock-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "router/store/records.h"

namespace corvane::store {
class ConfigStore;
}  // namespace corvane::store

namespace corvane::service {

inline constexpr int64_t kLoginLockoutThreshold = 5;
inline constexpr std::chrono::seconds kLoginLockoutDuration{300};
// A refused login audited the same way again within this keeps one audit entry, whose
// evidence event counts the repeats (store::ConfigStore::AppendRepeatedAudit): so many
// refusals leave one entry a user and a refusal every five minutes, as the lock-out leaves
// at most five failed attempts.
inline constexpr std::chrono::seconds kRepeatedLoginAuditWindow{300};

// Trimmed and lower-cased: the key under which a user is stored.
[[nodiscard]] std::string NormalizeUsername(std::string_view username);
// Trimmed and lower-cased, "admin" read as "administrator"; anything else passes through.
[[nodiscard]] std::string NormalizeRole(std::string_view role);
// "viewer", "operator" or "administrator".
[[nodiscard]] bool IsKnownRole(std::string_view role);
// An ASCII letter or digit, then 2 to 63 ASCII letters, digits, ".", "_" or "-"; else
// "username must be 3-64 characters and use letters, numbers, dots, dashes, or
// underscores".
[[nodiscard]] base::Status CheckUsernamePattern(std::string_view normalized);

// The stored user of the normalised name; kErrNotFound when there is none, a store error
// as it is.
[[nodiscard]] std::expected<store::UserRecord, base::Error> LoadExistingUser(
    store::ConfigStore& store, const base::Context& ctx, std::string_view username);

}  // namespace corvane::service
