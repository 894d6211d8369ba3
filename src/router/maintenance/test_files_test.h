// Shared by the maintenance tests: databases written by the store and small file helpers.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "config/default.h"
#include "router/store/sqlite_store.h"
#include "testing/read_file.h"

namespace corvane::maintenance {

using testing::ReadAll;

inline void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The permission bits, or -1 when the path does not exist.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline bool Exists(const std::string& path) { return ModeOf(path) >= 0; }

// A database written by the store, holding the default configuration; the data directory
// is made private.
inline void MakeStoreDB(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ::chmod(std::filesystem::path(path).parent_path().c_str(), 0700);
  auto ctx = base::Context::Background();
  auto store = store::OpenSQLite(ctx, path);
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE((*store)->InitializeConfig(ctx, config::Default(), {"test", "config.init", "init"}));
  ASSERT_TRUE((*store)->Close());
}

}  // namespace corvane::maintenance

namespace corvane::maintenance {

// Adds an enabled local user "alice" with a TOTP secret, so that the store seals it under
// the key file beside the database.
inline void EnrolUser(const std::string& db_path, const std::string& secret) {
  auto ctx = base::Context::Background();
  auto store = store::OpenSQLite(ctx, db_path);
  ASSERT_TRUE(store) << store.error().Text();
  store::UserRecord user;
  user.username = "alice";
  user.role = "administrator";
  user.enabled = true;
  user.password_hash = "x";
  ASSERT_TRUE((*store)->CreateUser(ctx, user, {"test", "auth.user.create", "alice"}));
  store::UserMFARecord mfa;
  mfa.username = "alice";
  mfa.totp_secret = secret;
  mfa.totp_enabled = true;
  ASSERT_TRUE((*store)->UpsertUserMFA(ctx, mfa, {"test", "auth.mfa.enable", "alice"}));
  ASSERT_TRUE((*store)->Close());
}

}  // namespace corvane::maintenance
