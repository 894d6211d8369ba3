// Shared setup of the package's tests: a store on a fixed clock, in memory or in a private
// temporary directory, and the sqlite3 program to look at or change its file behind it.
#pragma once

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/time.h"
#include "router/store/detail/chunk_store.h"
#include "router/store/detail/db.h"
#include "router/store/sqlite_store.h"
#include "testing/fake_clock.h"
#include "testing/sqlite_cli.h"
#include "testing/temp_dir.h"

namespace corvane::store {

inline base::Time TestTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(base::Time());
}

// The hex SHA-256 of the bytes, computed here independently of the store's hashing.
inline std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// `text` as one SQL string literal.
inline std::string SqlQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  quoted.push_back('\'');
  return quoted;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : clock_(TestTime("2024-05-01T12:00:00Z")) {}

  // Opens (or reopens) the store on a file in the test's directory.
  void Open(OpenOptions options = {}) {
    store_.reset();
    options.clock = &clock_;
    auto store = OpenSQLite(ctx_, path(), options);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    store_ = std::move(*store);
  }

  // Opens a store in memory instead: much faster for many commits, but out of reach of Sql.
  void OpenMemory(OpenOptions options = {}) {
    store_.reset();
    options.clock = &clock_;
    auto store = OpenSQLite(ctx_, ":memory:", options);
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    store_ = std::move(*store);
  }

  // Closes the store and deletes its file set.
  void Remove() {
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(path() + suffix);
    }
  }

  [[nodiscard]] std::string path() const { return dir_.File("router.db"); }
  SQLiteStore& store() { return *store_; }

  // Runs SQL on the file through the sqlite3 program; fails the test on an error.
  std::string Sql(const std::string& sql) {
    auto run = testing::RunSqlite(path(), sql);
    EXPECT_EQ(run.status, 0) << sql << ": " << run.err;
    return run.out;
  }

  // The text a snapshot row keeps, read on a connection of the test's own: its config_json,
  // or its pieces put together (a fault as "fault: ..."); "missing" without the row.
  std::string StoredSnapshotText(std::string_view id) {
    auto db = detail::Database::Open(path(), false);
    if (!db) return "open: " + db.error().Text();
    auto tx = (*db)->Begin(ctx_, detail::TxKind::kRead);
    if (!tx) return "begin: " + tx.error().Text();
    auto stmt =
        tx->Prepare("SELECT config_json, config_chunks FROM router_snapshots WHERE id = ?", {id});
    auto row = stmt ? stmt->Step() : std::unexpected(stmt.error());
    if (!row) return "read: " + row.error().Text();
    if (!*row) return "missing";
    if (stmt->IsNull(1)) return stmt->Text(0);
    detail::ChunkCodec codec;
    auto text = detail::AssembleChunksTx(*tx, stmt->BlobView(1), codec);
    if (!text) return "read: " + text.error().Text();
    return text->fault.empty() ? std::string(text->text.view()) : "fault: " + text->fault;
  }

  base::Context ctx_ = base::Context::Background();
  testing::FakeClock clock_;
  testing::TempDir dir_;
  std::unique_ptr<SQLiteStore> store_;
};

}  // namespace corvane::store
