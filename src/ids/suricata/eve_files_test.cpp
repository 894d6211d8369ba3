/*
 * Exercises the listing, the tail reading and the pruning of EVE logs on real files in a temporary
 * directory. The helpers write files with chosen sizes and modification times, because those two
 * values decide the order, the budget and what is removed. WalkLogs turns a walk into plain lists
 * of lines, and Prune and Remaining show a prune from both sides: the counts it reports and the
 * names left on disk. Times are set relative to one fixed instant, so results do not depend on
 * when the tests run.
 */
#include "ids/suricata/eve_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace corvane::suricata {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// Also passed to PruneEVELogsDir as the current time, which puts the age cutoff at an exact, known
// instant.
const base::Time kNow = base::Time::FromUnix(1'750'000'000);

// Returns void because a fatal gtest assertion can only be used in such a function. A failure
// leaves this helper but does not by itself stop the calling test.
void SetModTime(const std::string& path, base::Time mtime) {
  // The first entry is the access time, the second the modification time; only the second matters
  // to the listing.
  const timespec times[2] = {{.tv_sec = mtime.UnixSeconds(), .tv_nsec = 0},
                             {.tv_sec = mtime.UnixSeconds(), .tv_nsec = mtime.Nanosecond()}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Writes `text` to `path` and sets its modification time.
void WriteLog(const std::string& path, const std::string& text, base::Time mtime = kNow) {
  // The temporary stream is destroyed at the end of this statement, so the text is on file before
  // the time is set. A later flush would move the modification time again.
  std::ofstream(path, std::ios::binary) << text;
  SetModTime(path, mtime);
}

// A file of `size` bytes that takes no disk space.
void WriteSparse(const std::string& path, int64_t size, base::Time mtime) {
  std::ofstream{path};
  // Extending an empty file leaves a hole that counts towards its size. The time is set afterwards
  // because truncate changes it.
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
  SetModTime(path, mtime);
}

std::vector<std::string> Paths(const std::vector<EVELogFile>& files) {
  std::vector<std::string> out;
  for (const EVELogFile& f : files) out.push_back(f.path);
  return out;
}

// Every line each visited file yields, one list per file in visiting order.
struct Walk {
  std::vector<std::vector<std::string>> files;
  std::string error;
};

// Runs a walk and collects what it delivers. `on_visit` gets the index of the file, from 0, before
// any of its lines are read, which lets a test change the directory in the middle of a walk.
Walk WalkLogs(const std::string& pattern, int64_t budget, const EVELogDefaults& defaults = {},
              const std::function<void(size_t)>& on_visit = nullptr) {
  Walk walk;
  auto done = ForEachRecentEVELog(
      base::Context::Background(), pattern, kMaxEVEFiles, budget,
      [&](base::ByteReader& reader) -> base::Status {
        if (on_visit) on_visit(walk.files.size());
        base::LineScanner scanner(reader, 16, 1 << 20);
        // Added before the first line is read, so a visited file that yields nothing still shows
        // up as an empty list and differs from one that was not opened.
        std::vector<std::string>& lines = walk.files.emplace_back();
        while (true) {
          auto line = scanner.Next();
          if (!line) return std::unexpected(line.error());
          // No line and no error means the end of this file's tail; the walk then goes on to the
          // next file.
          if (!*line) return {};
          lines.emplace_back(**line);
        }
      },
      defaults);
  // The lists gathered before the error are kept, so callers check `error` first.
  if (!done) walk.error = done.error().Text();
  return walk;
}

TEST(RecentEVELogFiles, NewestFirstAndTheFallbackOnlyForTheDefaultPattern) {
  testing::TempDir dir;
  const EVELogDefaults defaults{.pattern = dir.File("eve-*.json"),
                                .fallback = dir.File("eve.json")};
  WriteLog(dir.File("eve.json"), "x\n");
  // A blank pattern stands for the default one, which matches nothing yet: "eve.json" lacks the
  // hyphen of "eve-*.json".
  auto fallback = RecentEVELogFiles("  ", kMaxEVEFiles, defaults);
  ASSERT_TRUE(fallback) << fallback.error().Text();
  EXPECT_EQ(Paths(*fallback), std::vector<std::string>{dir.File("eve.json")});
  auto custom = RecentEVELogFiles(dir.File("other-*.json"), kMaxEVEFiles, defaults);
  ASSERT_TRUE(custom);
  EXPECT_TRUE(custom->empty()) << "a custom pattern has no fallback";

  // Equal times: the greater path first; the fallback is no longer read.
  WriteLog(dir.File("eve-2024050110.json"), "a\n", kNow);
  WriteLog(dir.File("eve-2024050111.json"), "b\n", kNow);
  // The smallest name gets the newest time, which shows that time outranks the path.
  WriteLog(dir.File("eve-2024050109.json"), "c\n", kNow.Add(hours(1)));
  auto listed = RecentEVELogFiles(defaults.pattern, kMaxEVEFiles, defaults);
  ASSERT_TRUE(listed);
  EXPECT_EQ(Paths(*listed), (std::vector<std::string>{dir.File("eve-2024050109.json"),
                                                      dir.File("eve-2024050111.json"),
                                                      dir.File("eve-2024050110.json")}));
  // The front entry is the file holding "c" and a line feed, hence 2 bytes.
  EXPECT_EQ(listed->front().size, 2);
  auto two = RecentEVELogFiles(defaults.pattern, 2, defaults);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2U);
}

TEST(RecentEVELogFiles, RefusesLinksAndOtherFilesAmongTheMatches) {
  testing::TempDir dir;
  WriteLog(dir.File("eve-1.json"), "a\n");
  fs::create_symlink(dir.File("eve-1.json"), dir.File("eve-2.json"));
  // The link points to a perfectly regular log, yet it is refused: the listing examines the name
  // itself, not its target. The good eve-1.json does not save the result.
  auto linked = RecentEVELogFiles(dir.File("eve-*.json"), kMaxEVEFiles);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(),
            "suricata eve log \"" + dir.File("eve-2.json") + "\" must not be a symlink");
  fs::remove(dir.File("eve-2.json"));
  fs::create_directory(dir.File("eve-3.json"));
  auto directory = RecentEVELogFiles(dir.File("eve-*.json"), kMaxEVEFiles);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Text(),
            "suricata eve log \"" + dir.File("eve-3.json") + "\" is not a regular file");
  // The bracket is never closed, so the error comes from the glob and not from a file.
  auto malformed = RecentEVELogFiles(dir.File("eve-[.json"), kMaxEVEFiles);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().Text(), "list Suricata eve logs: syntax error in pattern");
  // A directory above the files may be a link.
  fs::remove(dir.File("eve-3.json"));
  // The link leads back to the same directory. Only the last part of a path is examined without
  // following links, so eve-1.json is found through it.
  fs::create_directory_symlink(dir.path(), dir.File("via"));
  auto through = RecentEVELogFiles(dir.File("via/eve-*.json"), kMaxEVEFiles);
  ASSERT_TRUE(through) << through.error().Text();
  EXPECT_EQ(through->size(), 1U);
}

TEST(ForEachRecentEVELog, ReadsTailsWithinTheBudget) {
  const std::string text = "first line\nsecond line\nthird\n";  // 29 bytes
  struct Case {
    std::string name;
    int64_t budget;
    std::vector<std::string> want;
  };
  // The three lines take 11, 12 and 6 bytes, and the tail starts at 29 minus the budget. Budget 28
  // starts at byte 1, inside the first line. Budget 18 starts at byte 11, exactly where "second
  // line" begins, but the reader drops it because it does not look at the byte before. Budget 5
  // starts at byte 24, inside "third", so only the rest of a dropped line remains.
  const std::vector<Case> cases = {
      {"no budget reads everything", 0, {"first line", "second line", "third"}},
      {"exactly the file's size keeps the first line", 29, {"first line", "second line", "third"}},
      {"one byte less drops it", 28, {"second line", "third"}},
      {"a cut at a line start still drops that line", 18, {"third"}},
      {"a tail ending in the line feed of its dropped line yields nothing", 5, {}},
  };
  testing::TempDir dir;
  WriteLog(dir.File("eve-1.json"), text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Walk walk = WalkLogs(dir.File("eve-1.json"), c.budget);
    ASSERT_EQ(walk.error, "");
    // Holds for the last case too: the file is visited even though it yields no line.
    ASSERT_EQ(walk.files.size(), 1U);
    EXPECT_EQ(walk.files[0], c.want);
  }
}

TEST(ForEachRecentEVELog, SpendsTheBudgetNewestFirstInListedSizes) {
  testing::TempDir dir;
  WriteLog(dir.File("eve-3.json"), "", kNow.Add(hours(3)));  // empty: not opened, costs nothing
  WriteLog(dir.File("eve-2.json"), "new1\nnew2\n", kNow.Add(hours(2)));
  WriteLog(dir.File("eve-1.json"), "old1\nold2\nold3\n", kNow.Add(hours(1)));
  WriteLog(dir.File("eve-0.json"), "oldest\n", kNow);
  // The newest non-empty file takes 10 of the 20 bytes and the next, 15 bytes long, gets the other
  // 10. Nothing is left for eve-0.json, which is why its line is absent from the result.
  Walk walk = WalkLogs(dir.File("eve-*.json"), 10 + 10);
  ASSERT_EQ(walk.error, "");
  // The second file's 10 bytes begin exactly at "old2", which is dropped all the same.
  EXPECT_EQ(walk.files, (std::vector<std::vector<std::string>>{{"new1", "new2"}, {"old3"}}));
}

TEST(ForEachRecentEVELog, ReadsAGrownFileInItsListedSizeAndSkipsAVanishedOne) {
  testing::TempDir dir;
  WriteLog(dir.File("eve-2.json"), "new\n", kNow.Add(hours(2)));
  WriteLog(dir.File("eve-1.json"), "a1\na2\n", kNow.Add(hours(1)));  // 6 bytes when listed
  WriteLog(dir.File("eve-0.json"), "gone\n", kNow);
  // A budget of 0 sets no limit, so each file is read up to its listed size. The change is made
  // during the first visit only, after the listing has fixed the names, order and sizes.
  Walk walk = WalkLogs(dir.File("eve-*.json"), 0, {}, [&](size_t visit) {
    if (visit != 0) return;
    // While the newest is read, the engine appends to the next and retention removes the last.
    std::ofstream(dir.File("eve-1.json"), std::ios::app) << "a3\na4\n";
    fs::remove(dir.File("eve-0.json"));
  });
  ASSERT_EQ(walk.error, "");
  // The grown file holds 12 bytes, and its last 6 are "a3" and "a4" with their line feeds. The
  // start no longer falls at the beginning of the file, so "a3" is dropped. The removed file
  // causes neither an error nor a list.
  EXPECT_EQ(walk.files, (std::vector<std::vector<std::string>>{{"new"}, {"a4"}}))
      << "the last 6 bytes counted from the end at open time, their first line dropped";
}

TEST(ForEachRecentEVELog, StopsAtACancelledContextAndAVisitError) {
  testing::TempDir dir;
  WriteLog(dir.File("eve-1.json"), "a\n");
  const base::Context ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  // The visitor would succeed, so the error can only come from the check of the context before the
  // first file.
  auto cancelled = ForEachRecentEVELog(ctx, dir.File("eve-*.json"), kMaxEVEFiles, 0,
                                       [](base::ByteReader&) -> base::Status { return {}; });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled));
  const base::Error failed("visit failed");
  // The visitor's own error must come back recognisable by base::Is, not replaced by a general
  // one.
  auto visited = ForEachRecentEVELog(
      base::Context::Background(), dir.File("eve-*.json"), kMaxEVEFiles, 0,
      [&](base::ByteReader&) -> base::Status { return std::unexpected(failed); });
  ASSERT_FALSE(visited);
  EXPECT_TRUE(base::Is(visited.error(), failed));
}

TEST(OpenRecentEVELog, RefusesALinkAndSkipsAMissingFile) {
  testing::TempDir dir;
  WriteLog(dir.File("real.json"), "a\n");
  fs::create_symlink(dir.File("real.json"), dir.File("link.json"));
  // The link is found by the lstat before the open, hence the "must not be a symlink" text rather
  // than "changed while opening".
  auto link = OpenRecentEVELog(dir.File("link.json"), 0);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(),
            "suricata eve log \"" + dir.File("link.json") + "\" must not be a symlink");
  auto missing = OpenRecentEVELog(dir.File("missing.json"), 0);
  // Absence is a success without a file, so both levels are checked: the expected holds a value,
  // and the optional in it is empty.
  ASSERT_TRUE(missing) << missing.error().Text();
  EXPECT_FALSE(missing->has_value());
}

// Prunes with the fixed time and an age of 72 hours, and expects no error. Leaving out `max_bytes`
// passes 0, which selects the default of 256 MiB.
EVEPruneCounts Prune(const std::string& dir, int64_t max_bytes = 0) {
  EVEPruneResult result =
      PruneEVELogsDir(base::Context::Background(), dir, kNow, hours(72), max_bytes);
  EXPECT_FALSE(result.error) << result.error->Text();
  return result.counts;
}

std::vector<std::string> Remaining(const testing::TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::ranges::sort(names);
  return names;
}

TEST(PruneEVELogsDir, RemovesByAgeThenOldestFirstBySize) {
  testing::TempDir dir;
  const base::Time cutoff = kNow.Add(-hours(72));
  // One second past the cutoff is enough to be removed, while eve-cutoff.json, exactly at it,
  // stays.
  WriteLog(dir.File("eve-old.json"), "12345", cutoff.Add(-std::chrono::seconds(1)));
  WriteLog(dir.File("eve.json"), "123456", cutoff.Add(-hours(1)));  // pruned like the hourly ones
  WriteLog(dir.File("eve-cutoff.json"), "1234567", cutoff);
  WriteLog(dir.File("eve-b.json"), "12", kNow);
  WriteLog(dir.File("eve-a.json"), "123", kNow);
  WriteLog(dir.File("other.log"), "not a log file", cutoff.Add(-hours(100)));
  // The age pass keeps the file at the cutoff and leaves other names alone.
  EXPECT_EQ(
      Prune(dir.path(), 1 << 20),
      (EVEPruneCounts{
          .kept_files = 3, .removed_files = 2, .kept_bytes = 7 + 3 + 2, .removed_bytes = 5 + 6}));
  EXPECT_EQ(Remaining(dir),
            (std::vector<std::string>{"eve-a.json", "eve-b.json", "eve-cutoff.json", "other.log"}));
  // 12 bytes against 2: the oldest goes, then of two equal times the smaller path.
  EXPECT_EQ(Prune(dir.path(), 2),
            (EVEPruneCounts{
                .kept_files = 1, .removed_files = 2, .kept_bytes = 2, .removed_bytes = 7 + 3}));
  // Removing the 7 bytes of eve-cutoff.json leaves 5, and removing the 3 of eve-a.json leaves 2.
  // That is not more than the limit of 2, so the pass ends there.
  EXPECT_EQ(Remaining(dir), (std::vector<std::string>{"eve-b.json", "other.log"}));
}

TEST(PruneEVELogsDir, NeverRemovesTheNewestFileForItsSize) {
  testing::TempDir dir;
  // Above the default limit of 256 MiB, so the size pass would remove this file if it were not the
  // newest.
  const int64_t big = int64_t{300} << 20;
  WriteSparse(dir.File("eve-2024050110.json"), big, kNow);
  EXPECT_EQ(Prune(dir.path()), (EVEPruneCounts{.kept_files = 1, .kept_bytes = big}));
  WriteSparse(dir.File("eve-2024050109.json"), 1 << 20, kNow.Add(-hours(1)));
  // Together the files take 301 MiB. The older one goes, and the newest stays although 300 MiB
  // still exceed the limit.
  EXPECT_EQ(Prune(dir.path()),
            (EVEPruneCounts{
                .kept_files = 1, .removed_files = 1, .kept_bytes = big, .removed_bytes = 1 << 20}));
  EXPECT_EQ(Remaining(dir), std::vector<std::string>{"eve-2024050110.json"});
}

TEST(PruneEVELogsDir, DirectoryRules) {
  testing::TempDir dir;
  // A missing directory is not an error; there is simply nothing to count.
  EXPECT_EQ(Prune(dir.File("missing")), EVEPruneCounts{});
  fs::create_directory(dir.File("logs"));
  // At 100 hours it is past the 72-hour limit, so any prune that reached it would remove it. Its
  // presence at the end is what proves that the refused and cancelled calls touched nothing.
  WriteLog(dir.File("logs/eve-1.json"), "x", kNow.Add(-hours(100)));
  fs::create_directory_symlink(dir.File("logs"), dir.File("link"));
  struct Case {
    std::string dir;
    std::string want;
  };
  // A blank name, a link to a real log directory and a regular file: each is refused before any
  // log is removed, so the counts stay at zero.
  for (const Case& c : {
           Case{" ", "suricata eve log directory is required"},
           Case{dir.File("link"),
                "suricata eve log directory \"" + dir.File("link") + "\" must not be a symlink"},
           Case{dir.File("logs/eve-1.json"), "suricata eve log directory \"" +
                                                 dir.File("logs/eve-1.json") +
                                                 "\" is not a directory"},
       }) {
    SCOPED_TRACE(c.dir);
    EVEPruneResult result = PruneEVELogsDir(base::Context::Background(), c.dir, kNow, hours(72), 0);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->Text(), c.want);
    EXPECT_EQ(result.counts, EVEPruneCounts{});
  }
  EXPECT_TRUE(fs::exists(dir.File("logs/eve-1.json"))) << "nothing removed through the link";

  const base::Context cancelled = base::Context::Background().WithCancel();
  cancelled.Cancel();
  // The directory is valid and its file is due for removal, so only the cancelled context keeps it
  // in place.
  EVEPruneResult stopped = PruneEVELogsDir(cancelled, dir.File("logs"), kNow, hours(72), 0);
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(base::Is(*stopped.error, base::kCanceled));
  EXPECT_TRUE(fs::exists(dir.File("logs/eve-1.json")));
}

}  // namespace
}  // namespace corvane::suricata
