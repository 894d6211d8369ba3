#include "router/store/detail/db.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "testing/temp_dir.h"

namespace corvane::store::detail {
namespace {

std::vector<std::string> Column(Statement& stmt) {
  std::vector<std::string> out;
  while (stmt.Step().value_or(false)) out.push_back(stmt.Text(0));
  return out;
}

// The path checks before the open see a regular file; a symbolic link put there after them,
// or above it, is refused by the open itself, and the file it points at stays as it was.
TEST(Database, OpenRefusesASymbolicLinkPutInPlaceAfterTheChecks) {
  testing::TempDir dir;
  const std::string target = dir.File("target.db");
  std::ofstream(target).close();
  ASSERT_EQ(::symlink(target.c_str(), dir.File("link.db").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.File("linkdir").c_str()), 0);
  for (const std::string& path : {dir.File("link.db"), dir.File("linkdir") + "/target.db"}) {
    SCOPED_TRACE(path);
    auto refused = Database::Open(path, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().Text(), "unable to open database file");
  }
  EXPECT_EQ(std::filesystem::file_size(target), 0U);
  auto opened = Database::Open(target, false);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
}

// Statements are kept for reuse by their text; a reused one must start afresh: no leftover
// parameters, no read left open, and a second live user of the same text gets its own.
TEST(Database, ReusedStatementsStartAfresh) {
  auto db = Database::Open(":memory:", true);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  const base::Context ctx = base::Context::Background();
  {
    auto lease = (*db)->Acquire(ctx);
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(lease->Exec("CREATE TABLE t (v TEXT)").has_value());
    // Bound without a copy: the text dies before the statement is used again.
    for (int i = 0; i < 3; ++i) {
      std::string value = "row" + std::to_string(i);
      ASSERT_TRUE(lease->Exec("INSERT INTO t VALUES (?)", {value}).has_value());
    }
    const char* kSelect = "SELECT v FROM t WHERE v >= ? ORDER BY v";
    {
      auto outer = lease->Prepare(kSelect, {"row1"});
      ASSERT_TRUE(outer.has_value());
      ASSERT_TRUE(outer->Step().value_or(false));
      EXPECT_EQ(outer->Text(0), "row1");
      // The same text while the first is mid-run.
      auto inner = lease->Prepare(kSelect, {"row0"});
      ASSERT_TRUE(inner.has_value());
      EXPECT_EQ(Column(*inner), (std::vector<std::string>{"row0", "row1", "row2"}));
      EXPECT_EQ(Column(*outer), (std::vector<std::string>{"row2"}));
    }
    // Given back half-read; its next user starts at the first row.
    {
      auto half = lease->Prepare(kSelect, {"row0"});
      ASSERT_TRUE(half.has_value());
      ASSERT_TRUE(half->Step().value_or(false));
    }
    auto again = lease->Prepare(kSelect, {"row2"});
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(Column(*again), (std::vector<std::string>{"row2"}));
    // A NULL parameter left out: cleared, not the last bound value.
    auto unbound = lease->Prepare(kSelect);
    ASSERT_TRUE(unbound.has_value());
    EXPECT_TRUE(Column(*unbound).empty());
  }
  // Kept statements are finalised with the connection; closing is clean.
  EXPECT_TRUE((*db)->Close().has_value());
}

// A statement given back unfinished ends its read, so another connection can write and
// check-point.
TEST(Database, GivenBackStatementHoldsNoRead) {
  auto db = Database::Open(":memory:", true);
  ASSERT_TRUE(db.has_value());
  const base::Context ctx = base::Context::Background();
  auto lease = (*db)->Acquire(ctx);
  ASSERT_TRUE(lease.has_value());
  ASSERT_TRUE(lease->Exec("CREATE TABLE t (v INTEGER)").has_value());
  ASSERT_TRUE(lease->Exec("INSERT INTO t VALUES (1), (2)").has_value());
  {
    auto stmt = lease->Prepare("SELECT v FROM t");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->Step().value_or(false));
  }
  EXPECT_TRUE(lease->Autocommit());
  // DROP fails while any statement on the table is still running.
  EXPECT_TRUE(lease->Exec("DROP TABLE t").has_value());
}

}  // namespace
}  // namespace corvane::store::detail
