/*
 * Runs LookPath against real files in a temporary directory, with PATH replaced for the length of
 * each test. The first test covers the search and names with a slash, the second the search
 * without PATH.
 */
#include "host/executil/look_path.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/path_scripts.h"
#include "testing/temp_dir.h"

namespace corvane::executil {
namespace {

using testing::ScopedPath;

namespace fs = std::filesystem;

// The mode is set by chmod after creation, so the process's umask does not alter it.
void MakeFile(const std::string& path, unsigned mode) {
  std::ofstream(path) << "#!/bin/sh\n";
  ::chmod(path.c_str(), mode);
}

TEST(LookPath, TakesTheFirstExecutableFileOnThePath) {
  testing::TempDir tmp;
  for (const char* dir : {"a", "b", "c"}) fs::create_directory(tmp.File(dir));
  MakeFile(tmp.File("a/prog"), 0644);        // not executable
  fs::create_directory(tmp.File("b/prog"));  // a directory
  MakeFile(tmp.File("c/prog"), 0755);
  // Four entries have to be passed over before the match: a missing directory, an empty entry, a
  // file without execute permission and a directory named like the program.
  ScopedPath path(tmp.File("missing") + "::" + tmp.File("a") + ":" + tmp.File("b") + ":" +
                  tmp.File("c"));

  auto found = LookPath("prog");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, tmp.File("c/prog"));

  // An empty entry is not the working directory.
  MakeFile(tmp.File("here"), 0755);
  std::error_code ec;
  const fs::path cwd = fs::current_path();
  // With the temporary directory as working directory, "here" could only be found through the
  // empty entry.
  fs::current_path(tmp.path(), ec);
  auto not_here = LookPath("here");
  // Restored before the check, so later lookups run from the original directory.
  fs::current_path(cwd, ec);
  EXPECT_FALSE(not_here);

  auto missing = LookPath("absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "exec: \"absent\": executable file not found in $PATH");

  // A name with a slash is taken as it is, never searched.
  auto direct = LookPath(tmp.File("c/prog"));
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(*direct, tmp.File("c/prog"));
  auto not_executable = LookPath(tmp.File("a/prog"));
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().Text(),
            "exec: \"" + tmp.File("a/prog") + "\": Permission denied");
}

// Without PATH the system's default path is searched, as exec does.
TEST(LookPath, SearchesTheDefaultPathWithoutPATH) {
  auto found = [] {
    const ScopedPath unset(std::nullopt);
    return LookPath("sh");
  }();
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(*found == "/bin/sh" || *found == "/usr/bin/sh") << *found;
}

}  // namespace
}  // namespace corvane::executil
