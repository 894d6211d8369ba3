// Shared setup of the account tests: a service over an in-memory store, both on one
// settable clock, and helpers to store users and read the audit log.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "config/config.h"
#include "config/default.h"
#include "host/crypto/crypto.h"
#include "router/service/accounts/records.h"
#include "router/service/core/seams.h"
#include "router/service/service.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_clock.h"

namespace corvane::service {

// A hash of the fewest iterations a stored hash may have: quick to check, and due for
// renewal at the next login.
inline std::string QuickHash(std::string_view password) {
  const std::string salt(16, 'q');
  std::string key(32, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), 16, 100000, EVP_sha256(),
                    32, reinterpret_cast<unsigned char*>(key.data()));
  return base::Sprintf("pbkdf2-sha256$100000$%s$%s",
                       crypto::Base64Encode(salt, crypto::Base64Form::kStandardRaw),
                       crypto::Base64Encode(key, crypto::Base64Form::kStandardRaw));
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { Open({}); }

  // A fresh store and service; `verify_password` in place of the real check when given.
  void Open(ServiceRuntime runtime, LoginGuard::Verifier verify_password = {}) {
    service.reset();
    auto opened = store::OpenSQLite(ctx, ":memory:", {.clock = &clock});
    ASSERT_TRUE(opened.has_value()) << opened.error().Text();
    db = std::move(*opened);
    ServiceSeams seams;
    seams.now = [this] { return clock.Now(); };
    seams.verify_password = std::move(verify_password);
    service = NewWithRuntimeAndSeams(*db, std::move(runtime), std::move(seams));
  }

  // Stores the user directly, with a quick hash of `password`.
  void AddUser(const std::string& name, const std::string& role, bool enabled,
               const std::string& password) {
    store::UserRecord user;
    user.username = name;
    user.role = role;
    user.enabled = enabled;
    user.password_hash = QuickHash(password);
    user.created_at = clock.Now();
    user.updated_at = clock.Now();
    ASSERT_TRUE(db->CreateUser(ctx, user, {"test", "test.user", ""}).has_value());
  }

  store::UserRecord Stored(const std::string& name) {
    auto user = db->LoadUser(ctx, name);
    EXPECT_TRUE(user.has_value() && user->has_value()) << name;
    return user && *user ? **user : store::UserRecord{};
  }

  // Stores the default configuration with `change` applied to its auth section.
  template <typename Change>
  void StoreAuthPolicy(Change change) {
    config::Config cfg = config::Default();
    change(cfg.security.auth);
    auto stored = db->ReplaceConfig(ctx, cfg, "", {"test", "test.config", ""});
    ASSERT_TRUE(stored.has_value()) << stored.error().Text();
  }

  // The audit entries after the ones written by the set-up, oldest first, as
  // "actor|action|summary".
  std::vector<std::string> Audits() {
    auto rows = db->ListAudit(ctx, 1000);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    if (!rows) return out;
    for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
      if (it->actor == "test") continue;
      out.push_back(it->actor + "|" + it->action + "|" + it->summary);
    }
    return out;
  }

  base::Context ctx = base::Context::Background();
  testing::FakeClock clock{base::Time::FromUnix(1765800000)};
  std::unique_ptr<store::SQLiteStore> db;
  std::unique_ptr<Service> service;
};

}  // namespace corvane::service
