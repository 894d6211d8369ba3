// The kept program paths: looked up once, a miss looked up again, dropped with a change of
// the search path or of the file; and the runner that starts programs through them.
#include "host/executil/program_paths.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/format.h"
#include "host/executil/process_runner.h"
#include "testing/path_scripts.h"
#include "testing/temp_dir.h"

namespace corvane::executil {
namespace {

using testing::ScopedPath;

// A lookup that answers from `found` and counts the names it was asked.
struct CountingLookup {
  std::map<std::string, std::string> found;
  std::vector<std::string> asked{};

  PathLookup Lookup() {
    return [this](std::string_view name) -> std::expected<std::string, base::Error> {
      asked.emplace_back(name);
      auto it = found.find(std::string(name));
      if (it == found.end()) return std::unexpected(base::Errorf("no %s", name));
      return it->second;
    };
  }
};

TEST(ProgramPaths, KeepsAFoundPathAndLooksAgainForAMissingOne) {
  ScopedPath path("/usr/bin:/bin");
  CountingLookup lookup{.found = {{"ip", "/usr/bin/ip"}}};
  ProgramPaths paths(lookup.Lookup());
  for (int i = 0; i < 3; ++i) {
    auto ip = paths.Find("ip");
    ASSERT_TRUE(ip) << ip.error().Text();
    EXPECT_EQ(*ip, "/usr/bin/ip");
    auto nmcli = paths.Find("nmcli");
    ASSERT_FALSE(nmcli);
    EXPECT_EQ(nmcli.error().Text(), "no nmcli");
  }
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"ip", "nmcli", "nmcli", "nmcli"}));

  // Installed later: found at the next start, then kept.
  lookup.found["nmcli"] = "/usr/bin/nmcli";
  lookup.asked.clear();
  EXPECT_EQ(paths.Find("nmcli").value(), "/usr/bin/nmcli");
  EXPECT_EQ(paths.Find("nmcli").value(), "/usr/bin/nmcli");
  EXPECT_EQ(lookup.asked, std::vector<std::string>{"nmcli"});
}

TEST(ProgramPaths, ForgetsWhenTheSearchPathOrTheFileChanges) {
  CountingLookup lookup{.found = {{"ip", "/usr/bin/ip"}}};
  ProgramPaths paths(lookup.Lookup());
  {
    ScopedPath path("/usr/bin:/bin");
    ASSERT_TRUE(paths.Find("ip"));
    // Another kept path than the one given stays.
    paths.Forget("ip", "/sbin/ip");
    ASSERT_TRUE(paths.Find("ip"));
    EXPECT_EQ(lookup.asked.size(), 1U);
    paths.Forget("ip", "/usr/bin/ip");
    ASSERT_TRUE(paths.Find("ip"));
    EXPECT_EQ(lookup.asked.size(), 2U);
  }
  ScopedPath other("/opt/bin:/usr/bin");
  ASSERT_TRUE(paths.Find("ip"));
  ASSERT_TRUE(paths.Find("ip"));
  EXPECT_EQ(lookup.asked.size(), 3U);
}

void MakeScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// The runner starts the path it found first while that file is there, finds the program
// elsewhere once it is gone, and finds a missing one as soon as it is installed.
TEST(ProcessRunner, StartsTheKeptPathUntilItsFileIsGone) {
  testing::TempDir tmp;
  std::filesystem::create_directory(tmp.File("a"));
  std::filesystem::create_directory(tmp.File("b"));
  MakeScript(tmp.File("b/prog"), "echo b\n");
  ScopedPath path(tmp.File("a") + ":" + tmp.File("b") + ":/usr/bin:/bin");
  ProcessRunner runner;
  const base::Context ctx = base::Context::Background();
  auto run = [&](const std::string& name) -> std::string {
    auto out = runner.Run(ctx, {.name = name});
    return out ? out->output : out.error().Text();
  };

  EXPECT_EQ(run("prog"), "b\n");
  MakeScript(tmp.File("a/prog"), "echo a\n");
  EXPECT_EQ(run("prog"), "b\n");
  std::filesystem::remove(tmp.File("b/prog"));
  EXPECT_EQ(run("prog"), "a\n");

  EXPECT_EQ(run("corvane-later"),
            "corvane-later failed: exec: \"corvane-later\": executable file not found in $PATH");
  MakeScript(tmp.File("b/corvane-later"), "echo later\n");
  EXPECT_EQ(run("corvane-later"), "later\n");
}

}  // namespace
}  // namespace corvane::executil
