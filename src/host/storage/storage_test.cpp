/*
 * Checks the arithmetic and the texts of storage with plain values, without filling a file system.
 * Most tests run a table of cases through one function, with the limits and the first value past
 * them side by side. The last test puts a recording keeper behind DataStorage to see which figures
 * come out and which calls go in. Only that test and ReadRoom's need a directory, which a TempDir
 * gives them.
 */
#include <gtest/gtest.h>

#include "host/storage/data_storage.h"
#include "host/storage/reserve.h"
#include "host/storage/room.h"
#include "testing/temp_dir.h"

namespace corvane::storage {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The byte counts sit just beside a whole MiB to show the rounding: a need of 22 MiB and one byte
// reads 23, 5 MiB less one byte free reads 4, and 4096 bytes free read 0.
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
  // The cause must stay findable with Is although the text does not mention it, so that a caller
  // can still tell which error the writer met.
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

// The directory is cut out of the path as text: a doubled slash leaves no trailing one, a file in
// the root gives "/" rather than an empty string, and a bare name gives the current directory.
TEST(ReservePaths, NameTheLegacyFileAndTheDataDirectory) {
  EXPECT_EQ(LegacyReservePath("/var/lib/corvane/router.db"), "/var/lib/corvane/router.db-reserve");
  EXPECT_EQ(DataDirOf("/var/lib/corvane//router.db"), "/var/lib/corvane");
  EXPECT_EQ(DataDirOf("/router.db"), "/");
  EXPECT_EQ(DataDirOf("router.db"), ".");
}

// Parts are rounded up to whole MiB first and capped after. On 16 MiB the quarter is 4: the pages
// keep 1 and the log gets the other 3 of its 40. On 2 MiB the quarter is 512 KiB, split into two
// halves of 256 KiB. Pages of 0 or of 300 KiB both come out as 1 MiB where there is room.
TEST(SizeReserve, RoundsEachPartUpAndKeepsBothWithinAQuarterOfTheFileSystem) {
  const struct {
    const char* name;
    uint64_t log, pages, total;
    ReserveTargets want;
  } cases[] = {
      {"the large document on 192 MiB",
       12 * kMiB + 1,
       300 << 10,
       192 * kMiB,
       {.log = 13 * kMiB, .pages = kMiB}},
      {"pages of their own", kMiB / 2, 3 * kMiB + 1, 192 * kMiB, {.log = kMiB, .pages = 4 * kMiB}},
      {"a small file system: the pages first, the log in the rest",
       40 * kMiB,
       0,
       16 * kMiB,
       {.log = 3 * kMiB, .pages = kMiB}},
      {"a tiny one: the pages at most half",
       40 * kMiB,
       40 * kMiB,
       2 * kMiB,
       {.log = 256 << 10, .pages = 256 << 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SizeReserve(c.log, c.pages, c.total), c.want);
  }
}

TEST(ReserveRules, ReleaseWhatAGrantNeedsBeyondTheFreePagesAndTakeBackWhatTheRoomAllows) {
  constexpr uint64_t kPage = 16384;
  // A write released only what its grant needs beyond the file's free pages.
  const struct {
    const char* name;
    // The grant is in bytes, the other columns in pages. Ten pages and one byte need 11 pages; 4
    // are free in the file, so 7 are released.
    uint64_t grant, free_pages, held, want;
  } releases[] = {
      {"the free pages are enough", 10 * kPage, 10, 64, 0},
      {"the rest from the reserve, a part page as a page", 10 * kPage + 1, 4, 64, 7},
      {"no more than it holds", 100 * kPage, 0, 64, 64},
      {"nothing held", 100 * kPage, 0, 0, 0},
  };
  for (const auto& c : releases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PagesToRelease(c.grant, kPage, c.free_pages, c.held), c.want);
  }
  // Taken back a batch at a time, from the file's free pages and the room the file may
  // grow by, leaves counted.
  const struct {
    const char* name;
    // All columns are pages. Ten available pages yield 8, whether all are free pages or 4 are free
    // and 6 are room to grow, because the leaves that list them take pages too; a single page
    // therefore yields none.
    uint64_t target, held, free_pages, room_pages, want;
  } takes[] = {
      {"whole", 64, 64, 100, 100, 0},
      {"a batch at most", 64, 0, 100, 0, kTakeBatch},
      {"what is missing", 64, 60, 100, 0, 4},
      {"what the free pages hold with their leaves", 64, 0, 10, 0, 8},
      {"no free page, no room", 64, 0, 1, 0, 0},
      {"room of the file system", 64, 0, 0, 100, kTakeBatch},
      {"both", 64, 0, 4, 6, 8},
  };
  for (const auto& c : takes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PagesToTake(c.target, c.held, c.free_pages, c.room_pages), c.want);
  }
}

TEST(ReserveRules, RoomToSpareTheLogAndTheFilesGrowth) {
  // The bound is inclusive: 2 * 13 + 64 = 90 MiB is enough, one byte less is not. With no log at
  // all the 64 MiB still have to be there.
  EXPECT_TRUE(AmpleRoom(90 * kMiB, 13 * kMiB));
  EXPECT_FALSE(AmpleRoom(90 * kMiB - 1, 13 * kMiB)) << "less than twice the log and 64 MiB";
  EXPECT_FALSE(AmpleRoom(24 * kMiB, 0)) << "a nearly full file system";
  // Room that comes free a little at a time is taken as it comes, all of it at the end.
  EXPECT_EQ(LogToTake(13 * kMiB, 13 * kMiB, kMiB), 0u);
  // While more than the room is missing, the amount is cut to a step: 100 KiB of room give 64. The
  // last piece below is taken whole, though 1 MiB less one byte is no multiple of that step.
  EXPECT_EQ(LogToTake(13 * kMiB, 12 * kMiB, 100 << 10), 64u << 10);
  EXPECT_EQ(LogToTake(13 * kMiB, 12 * kMiB + 1, kMiB), kMiB - 1);
  EXPECT_EQ(LogToTake(13 * kMiB, 0, 0), 0u);
  // A write grows the database by half the room at most, never below what it holds.
  EXPECT_EQ(MaxPageCount(100, 100, 0, 16384), 100u);
  EXPECT_EQ(MaxPageCount(100, 120, 0, 16384), 120u) << "pages in the log already";
  // Room for 64 pages allows half of them: 100 + 32 = 132.
  EXPECT_EQ(MaxPageCount(100, 100, 64 * 16384, 16384), 132u);
}

TEST(DataStorage, PassesTheReserveToItsKeeperAndCountsWhatItOwes) {
  // Stands in for the real keeper: it answers with the figures the test sets and records what it
  // is told. It is declared before the storage that gets its address, so it is destroyed after it.
  struct Keeper final : ReserveKeeper {
    ReserveFigures figures;
    ReserveTargets kept;
    uint64_t granted = 0;
    [[nodiscard]] ReserveFigures Reserve() const override { return figures; }
    void KeepReserve(const base::Context&, const ReserveTargets& targets) override {
      kept = targets;
    }
    void GrantReserve(uint64_t bytes) override { granted = bytes; }
  } keeper;
  keeper.figures = {
      .log_held = 2 * kMiB, .pages_held = kMiB, .target = {.log = 4 * kMiB, .pages = kMiB}};
  EXPECT_EQ(keeper.figures.Owed(), 2 * kMiB) << "the log's missing 2 MiB";
  testing::TempDir dir;
  DataStorage storage(dir.path(), &keeper);
  auto figures = storage.Figures();
  ASSERT_TRUE(figures) << figures.error().Text();
  // Log and pages are added up: 2 + 1 MiB held, 4 + 1 MiB as the target.
  EXPECT_EQ(figures->reserve_held, 3 * kMiB);
  EXPECT_EQ(figures->reserve_target, 5 * kMiB);
  storage.KeepReserve(base::Context::Background(), {.log = kMiB, .pages = kMiB});
  EXPECT_EQ(keeper.kept, (ReserveTargets{.log = kMiB, .pages = kMiB}));
  {
    // The returned object carries the grant. It has to be named, as a temporary would end the
    // grant at the end of this statement; leaving the block sets it back to 0.
    auto use = storage.UseReserve(3 * kMiB);
    EXPECT_EQ(keeper.granted, 3 * kMiB);
  }
  EXPECT_EQ(keeper.granted, 0u) << "ended with its scope";
}

}  // namespace
}  // namespace corvane::storage
