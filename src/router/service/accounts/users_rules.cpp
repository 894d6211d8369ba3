/*
 * Brings user names and roles into one spelling, checks that spelling and loads users by it; the
 * two checks compare their input as it stands, so a caller normalises first.
 */
#include "router/service/accounts/users.h"

#include "base/text.h"
#include "router/service/errors.h"
#include "router/store/config_store.h"

namespace corvane::service {

std::string NormalizeUsername(std::string_view username) {
  return base::ToLower(base::TrimSpace(username));
}

std::string NormalizeRole(std::string_view role) {
  std::string out = base::ToLower(base::TrimSpace(role));
  if (out == "admin") return "administrator";
  return out;
}

bool IsKnownRole(std::string_view role) {
  return role == "viewer" || role == "operator" || role == "administrator";
}

base::Status CheckUsernamePattern(std::string_view normalized) {
  auto allowed = [](char c) { return base::IsAsciiAlnum(c) || c == '.' || c == '_' || c == '-'; };
  // The length is tested first, so `normalized[0]` is not read from an empty name.
  bool ok = normalized.size() >= 3 && normalized.size() <= 64 && base::IsAsciiAlnum(normalized[0]);
  // `ok` in the condition stops the loop at the first refused character: "bob smith" ends at index
  // 3, the space.
  for (size_t i = 1; ok && i < normalized.size(); ++i) ok = allowed(normalized[i]);
  if (ok) return {};
  return std::unexpected(base::Error(
      "username must be 3-64 characters and use letters, numbers, dots, dashes, or underscores"));
}

std::expected<store::UserRecord, base::Error> LoadExistingUser(store::ConfigStore& store,
                                                               const base::Context& ctx,
                                                               std::string_view username) {
  auto loaded = store.LoadUser(ctx, NormalizeUsername(username));
  if (!loaded) return std::unexpected(loaded.error());
  // The outer result carries a store error, the inner one tells whether a user exists.
  if (!*loaded) return std::unexpected(kErrNotFound);
  return std::move(**loaded);
}

}  // namespace corvane::service
