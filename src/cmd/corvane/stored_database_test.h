// A database holding a configuration, written before the daemon opens it: for the tests
// that start the daemon with a given document stored (a large one, say) without planning
// and applying it first.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "config/config.h"
#include "router/store/sqlite_store.h"
#include "testing/temp_dir.h"

namespace corvane::corvane {

// data/router.db in `dir`, holding `cfg` and `snapshots` snapshots of it.
inline std::string StoredDatabase(const testing::TempDir& dir, const config::Config& cfg,
                                  int snapshots = 0) {
  const base::Context ctx = base::Context::Background();
  const std::string db = dir.File("data/router.db");
  std::filesystem::create_directories(dir.File("data"));
  std::filesystem::permissions(dir.File("data"), std::filesystem::perms::owner_all);
  auto store = store::OpenSQLite(ctx, db);
  EXPECT_TRUE(store) << store.error().Text();
  if (store) {
    EXPECT_TRUE((*store)->InitializeConfig(ctx, cfg, {"test", "config.init", "stored"}));
    for (int i = 0; i < snapshots; ++i) {
      EXPECT_TRUE((*store)->CreateSnapshot(ctx, "manual", {"test", "config.snapshot", "kept"}));
    }
  }
  return db;
}

}  // namespace corvane::corvane
