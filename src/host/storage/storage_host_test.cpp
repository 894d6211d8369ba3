// The reserve and the figures on a small file system filled by another program.
#include <gtest/gtest.h>

#include "host/storage/data_storage.h"
#include "host/storage/reserve.h"
#include "host/storage/room.h"
#include "testing/small_filesystem.h"

namespace corvane::storage {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The target is set before Fill, since the reserve can only take its blocks while there is room.
// Its 6 MiB lie under the quarter of the file system it may hold (32 / 4 = 8 MiB), so all of it is
// held.
TEST(DataStorage, GivesTheReserveBackOnAFullFileSystemAndTakesItAgainWhenRoomReturns) {
  CORVANE_SKIP_WITHOUT_SMALL_FILESYSTEM();
  auto fs = testing::SmallFilesystem::Mount(32 * kMiB);
  ASSERT_TRUE(fs) << fs.error().Text();
  DataStorage storage((*fs)->Dir(), (*fs)->Dir() + "/router.db-reserve");
  storage.SetReserveTarget(6 * kMiB);
  ASSERT_TRUE((*fs)->Fill());
  auto full = storage.Figures();
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->free, 0u);
  EXPECT_EQ(full->total, 32 * kMiB);
  EXPECT_EQ(full->reserve_held, 6 * kMiB);

  // What is given back is free for whoever writes next.
  EXPECT_EQ(storage.GiveBack(2 * kMiB), 2 * kMiB);
  EXPECT_EQ((*fs)->Free(), 2 * kMiB);
  // Owed, it is not free for a change; and while the other program holds the room the
  // reserve cannot take it back.
  ASSERT_TRUE((*fs)->Fill());
  // 4 of the 6 MiB are held and nothing is free, so the missing 2 MiB stay owed.
  EXPECT_FALSE(storage.KeepReserve());
  auto owing = storage.Figures();
  ASSERT_TRUE(owing);
  EXPECT_EQ(owing->reserve_held, 4 * kMiB);
  EXPECT_EQ(owing->free, 0u);
  // The argument is what Fill leaves free: 10 MiB, of which the 2 still owed are not offered to a
  // change.
  ASSERT_TRUE((*fs)->Fill(10 * kMiB));
  auto room = storage.Figures();
  ASSERT_TRUE(room);
  EXPECT_EQ(room->free, 8 * kMiB) << "10 MiB free, 2 of them the reserve's";
  EXPECT_TRUE(storage.KeepReserve());
  // The reserve has now really taken its 2 MiB: the file system's own count falls from 10 to 8,
  // while the figure for changes stays at 8.
  EXPECT_EQ((*fs)->Free(), 8 * kMiB);
  auto kept = storage.Figures();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reserve_held, 6 * kMiB);
  EXPECT_EQ(kept->free, 8 * kMiB);
}

TEST(Reserve, HoldsWhatItHeldWhenTheFileSystemIsFull) {
  CORVANE_SKIP_WITHOUT_SMALL_FILESYSTEM();
  auto fs = testing::SmallFilesystem::Mount(8 * kMiB);
  ASSERT_TRUE(fs) << fs.error().Text();
  Reserve reserve((*fs)->Dir() + "/router.db-reserve");
  ASSERT_TRUE(reserve.Resize(kMiB));
  ASSERT_TRUE((*fs)->Fill(kMiB));
  // Growing from 1 to 4 MiB takes 3 more where 1 is free.
  auto grown = reserve.Resize(4 * kMiB);
  ASSERT_FALSE(grown);
  EXPECT_TRUE(base::Is(grown.error(), kNoRoom)) << grown.error().Text();
  EXPECT_EQ(reserve.Held(), kMiB);
  EXPECT_EQ((*fs)->Free(), kMiB) << "what the failed allocation took went back";
}

TEST(DataStorage, TakesNoMoreThanAQuarterOfTheFileSystem) {
  CORVANE_SKIP_WITHOUT_SMALL_FILESYSTEM();
  auto fs = testing::SmallFilesystem::Mount(16 * kMiB);
  ASSERT_TRUE(fs) << fs.error().Text();
  DataStorage storage((*fs)->Dir(), (*fs)->Dir() + "/router.db-reserve");
  // The cap is 16 / 4 = 4 MiB, far below the 40 asked for.
  storage.SetReserveTarget(40 * kMiB);
  auto figures = storage.Figures();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->reserve_target, 4 * kMiB);
  EXPECT_EQ(figures->reserve_held, 4 * kMiB);
}

}  // namespace
}  // namespace corvane::storage
