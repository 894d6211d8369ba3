#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/storage/data_storage.h"
#include "host/storage/reserve.h"
#include "host/storage/room.h"
#include "testing/temp_dir.h"

namespace corvane::storage {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(StorageErrors, CarryTheirFiguresAndTheSentinel) {
  const base::Error cause("database or disk is full");
  const struct {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"a change refused, its need rounded up and what is free down",
       ShortageError({.need = 22 * kMiB + 1, .free = 5 * kMiB - 1, .total = 192 * kMiB}),
       "not enough storage for this change: it needs 23 MiB, and 4 MiB of the data "
       "directory's 192 MiB are free"},
      {"a write that met a full file system",
       FullError(Room{.free = 4096, .total = 192 * kMiB}, cause),
       "not enough storage: 0 MiB of the data directory's 192 MiB are free"},
      {"the room unknown", FullError(cause), "not enough storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Text(), c.want);
    EXPECT_TRUE(base::Is(c.err, kNoRoom));
  }
  EXPECT_TRUE(base::Is(FullError(cause), cause));
}

TEST(ReadRoom, ReadsTheFileSystemAndNamesAMissingDirectory) {
  testing::TempDir dir;
  auto room = ReadRoom(dir.path());
  ASSERT_TRUE(room) << room.error().Text();
  EXPECT_GT(room->total, 0u);
  EXPECT_LE(room->free, room->total);
  auto missing = ReadRoom(dir.File("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "read storage of " + dir.File("none") + ": no such file or directory");
}

TEST(Reserve, GrowsShrinksAndGoesWithItsBlocksAllocated) {
  testing::TempDir dir;
  const std::string path = ReservePath(dir.File("router.db"));
  EXPECT_EQ(path, dir.File("router.db-reserve"));
  Reserve reserve(path);
  EXPECT_EQ(reserve.Held(), 0u);
  ASSERT_TRUE(reserve.Resize(2 * kMiB));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(2 * kMiB));
  EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, 2 * kMiB);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another reserve over the same file finds what it holds.
  EXPECT_EQ(Reserve(path).Held(), 2 * kMiB);
  ASSERT_TRUE(reserve.Resize(kMiB));
  EXPECT_EQ(reserve.Held(), kMiB);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kMiB));
  ASSERT_TRUE(reserve.Resize(0));
  EXPECT_NE(::stat(path.c_str(), &st), 0);
}

TEST(Reserve, RefusesASymbolicLink) {
  testing::TempDir dir;
  const std::string target = dir.File("elsewhere");
  const std::string path = dir.File("router.db-reserve");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  Reserve reserve(path);
  auto resized = reserve.Resize(kMiB);
  ASSERT_FALSE(resized);
  EXPECT_EQ(reserve.Held(), 0u);
  struct stat st {};
  EXPECT_NE(::stat(target.c_str(), &st), 0) << "nothing written through the link";
}

TEST(DataStorage, KeepsTheReserveAndCountsWhatItOwes) {
  testing::TempDir dir;
  DataStorage storage(dir.path(), dir.File("router.db-reserve"));
  storage.SetReserveTarget(3 * kMiB);
  auto held = storage.Figures();
  ASSERT_TRUE(held) << held.error().Text();
  EXPECT_EQ(held->reserve_held, 3 * kMiB);
  EXPECT_EQ(held->reserve_target, 3 * kMiB);
  EXPECT_EQ(storage.GiveBack(kMiB), kMiB);
  EXPECT_EQ(storage.GiveBack(10 * kMiB), 2 * kMiB) << "no more than it holds";
  EXPECT_EQ(storage.GiveBack(kMiB), 0u);
  auto owed = storage.Figures();
  ASSERT_TRUE(owed);
  EXPECT_EQ(owed->reserve_held, 0u);
  EXPECT_TRUE(storage.KeepReserve());
  auto again = storage.Figures();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->reserve_held, 3 * kMiB);
  // A new start keeps the reserve that was there as its target.
  DataStorage restarted(dir.path(), dir.File("router.db-reserve"));
  auto kept = restarted.Figures();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reserve_target, 3 * kMiB);
}

}  // namespace
}  // namespace corvane::storage
