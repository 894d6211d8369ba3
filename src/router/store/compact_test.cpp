// Where the VACUUM at open finds its temporary room, and whether its copies fit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include "router/store/detail/steps.h"
#include "testing/temp_dir.h"

namespace corvane::store::detail {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(SQLiteTempDir, TakesSQLitesOwnOrderAndSkipsWhatIsNoWritableDirectory) {
  testing::TempDir tmp;
  const std::string mine = tmp.File("mine");
  const std::string theirs = tmp.File("theirs");
  // Both directories have to exist, since a candidate that cannot be found is skipped. "none" is
  // never created, which is what sends the third case on to TMPDIR. The last case relies on the
  // machine having a writable /var/tmp.
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0700), 0);
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"SQLITE_TMPDIR first", {{"SQLITE_TMPDIR", mine}, {"TMPDIR", theirs}}, mine},
      {"then TMPDIR", {{"TMPDIR", theirs}}, theirs},
      {"a missing one is passed over", {{"SQLITE_TMPDIR", tmp.File("none")}, {"TMPDIR", theirs}},
       theirs},
      {"then the usual places", {}, "/var/tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An unset variable has to read as a null pointer, as it does from getenv.
    EXPECT_EQ(SQLiteTempDir([&](const char* name) -> const char* {
                auto it = c.env.find(name);
                return it == c.env.end() ? nullptr : it->second.c_str();
              }),
              c.want);
  }
}

TEST(CompactFits, CountsBothCopiesWhereTheyGo) {
  const struct {
    const char* name;
    uint64_t data_free;
    std::optional<uint64_t> temp_free;
    bool want;
  } cases[] = {
      {"one file system: both copies there", 2 * 24 * kMiB + 16 * kMiB, std::nullopt, true},
      {"one file system, a MiB short", 2 * 24 * kMiB + 15 * kMiB, std::nullopt, false},
      {"the temporary files elsewhere, with room", 40 * kMiB, 40 * kMiB, true},
      {"the temporary files elsewhere, full", 400 * kMiB, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With 24 MiB live and a 16 MiB margin, one file system needs 2 * 24 + 16 = 64 MiB: exactly
    // that fits and 63 does not. On two, each needs 24 + 16 = 40 MiB, and 400 MiB beside the data
    // cannot make up for a full temporary one.
    EXPECT_EQ(CompactFits(24 * kMiB, c.data_free, c.temp_free), c.want);
  }
}

}  // namespace
}  // namespace corvane::store::detail
