/*
 * Tests the host terminal's rules that can be settled without a running shell: mostly tables of
 * inputs with the exact result or error text expected, then the manager's refusals. The path tests
 * follow the order of the work: cleaning is pure text, the allow check compares cleaned paths, and
 * resolving a directory or shell also looks at real files, which a temporary directory supplies.
 * Error texts are compared word for word, so rewording one in the implementation fails a test
 * here.
 */
#include "host/terminal/terminal.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/json/codec.h"
#include "base/json/duration_codec.h"

namespace corvane::terminal {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// GCC 12 -O3 reports the optional list of the table's policies as maybe uninitialised when
// the table is destroyed; every element is initialised. Silenced for this test alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(NormalizePolicy, FillsDefaultsAndRefusesBadValues) {
  struct Case {
    std::string name;
    Policy in;
    std::string want_error;
    std::vector<std::string> want_cwds;
  };
  // An absent directory list is filled with "/", but a list that is present and empty, or holds
  // only blanks, is an error. In the last row "/a/", "/a" and "//a/./x/.." all clean to "/a", so
  // four entries become two. Rows that expect an error leave want_cwds unchecked.
  const Case cases[] = {
      {"zero values", {}, "", {"/"}},
      {"negative sessions", {.max_running_sessions = -1}, "terminal max running sessions must be zero or greater", {}},
      {"negative idle", {.idle_timeout = nanoseconds(-1)}, "terminal idle timeout must be zero or greater", {}},
      {"negative lifetime", {.max_lifetime = nanoseconds(-1)}, "terminal max lifetime must be zero or greater", {}},
      {"relative cwd", {.allowed_cwds = std::vector<std::string>{" srv "}},
       "terminal allowed cwd \"srv\" must be an absolute path", {}},
      {"only blanks", {.allowed_cwds = std::vector<std::string>{" ", ""}},
       "terminal policy must allow at least one cwd", {}},
      {"empty list", {.allowed_cwds = std::vector<std::string>{}}, "terminal policy must allow at least one cwd", {}},
      {"sorted and unique", {.allowed_cwds = std::vector<std::string>{"/b", "/a/", "/a", "//a/./x/.."}}, "",
       {"/a", "/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = NormalizePolicy(c.in);
    if (!c.want_error.empty()) {
      // Must be an ASSERT: reading error() from a result that holds a value is undefined
      // behaviour.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got->allowed_cwds, c.want_cwds);
  }
  auto filled = NormalizePolicy({}).value();
  EXPECT_EQ(filled, DefaultPolicy());
  // Durations are encoded as whole nanoseconds: 1800000000000 is 30 minutes and 7200000000000 is 2
  // hours.
  EXPECT_EQ(json::Encode(filled),
            R"({"max_running_sessions":4,"idle_timeout":1800000000000,"max_lifetime":7200000000000,"allowed_cwds":["/"]})");
  // No value has an upper bound.
  EXPECT_EQ(NormalizePolicy({.max_running_sessions = 1000, .idle_timeout = hours(1000)})->max_running_sessions, 1000);
}
#pragma GCC diagnostic pop

TEST(CleanTerminalPath, ResolvesLexically) {
  // A ".." cancels the name before it, so "/a/./b/../c" gives "/a/c". At the root it has nothing
  // to cancel and is dropped, while a relative path keeps it: "a/../.." ends as "..".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},          {"/", "/"},       {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},    {"a/../..", ".."}, {"srv", "srv"},     {"/srv/data/../logs", "/srv/logs"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanTerminalPath(in), want) << in;
}

TEST(CWDIsAllowed, AllowsTheEntryAndWhatLiesBelowIt) {
  const std::vector<std::string> srv = {"/srv"};
  EXPECT_TRUE(CWDIsAllowed("/srv", srv));
  EXPECT_TRUE(CWDIsAllowed("/srv/data", srv));
  // Shares the text "/srv" but not the path component; a bare prefix comparison would let it
  // through.
  EXPECT_FALSE(CWDIsAllowed("/srvx", srv));
  EXPECT_FALSE(CWDIsAllowed("/", srv));
  EXPECT_FALSE(CWDIsAllowed("/etc", srv));
  // The blank entry matches nothing and does not keep "/" from allowing every absolute path.
  EXPECT_TRUE(CWDIsAllowed("/etc", {" ", "/"}));
  EXPECT_TRUE(CWDIsAllowed("/a/..b", {"/a"}));  // "..b" is a name, not a way up
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/corvane-term-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  [[nodiscard]] const std::string& Path() const { return path_; }
  std::string File(const std::string& name, mode_t mode) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode changes.
    std::ofstream(p) << "#!/bin/sh\n";
    // Sets the mode exactly; the mode given at creation is subject to the umask.
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

TEST(ResolveCWD, ChecksPolicyThenTheDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir.Path() + "/logs");
  dir.File("file", 0644);
  const std::vector<std::string> allowed = {dir.Path()};
  EXPECT_EQ(ResolveCWD("", allowed).value(), dir.Path());
  // "data" does not exist, so this passes only if ".." is resolved as text before the directory is
  // looked up.
  EXPECT_EQ(ResolveCWD(" " + dir.Path() + "/data/../logs ", allowed).value(), dir.Path() + "/logs");
  struct Case {
    std::string in;
    std::string want;
  };
  // The first row names a path outside the policy and expects the policy error, not a failed stat:
  // the allow check comes first.
  const Case cases[] = {
      {dir.Path() + "x", "terminal cwd \"" + dir.Path() + "x\" is not allowed by host terminal policy"},
      {"/", "terminal cwd \"/\" is not allowed by host terminal policy"},
      {"srv", "terminal cwd must be an absolute path"},
      {dir.Path() + "/file", "terminal cwd must be a directory"},
      {dir.Path() + "/missing",
       "terminal cwd is not available: stat " + dir.Path() + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = ResolveCWD(c.in, allowed);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_EQ(ResolveCWD("", {}).error().Text(), "terminal cwd policy allows no directories");
}

TEST(ResolveShell, ValidatesAConfiguredShell) {
  TempDir dir;
  const std::string runnable = dir.File("bash", 0755);
  // An accepted name without an execute bit, so only the permission check can refuse it.
  dir.File("sh", 0644);
  // Directories normally carry execute bits, so this one has to be refused for its file type.
  std::filesystem::create_directories(dir.Path() + "/dir/dash");
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"bash", "terminal shell must be an absolute path"},
      {"/usr/local/bin/zsh", "terminal shell must be bash, sh, ash, or dash"},
      {dir.Path() + "/sh", "terminal shell must be executable"},
      {dir.Path() + "/dir/dash", "terminal shell must be a file"},
      {dir.Path() + "/ash", "terminal shell is not available: stat " + dir.Path() + "/ash: no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = ResolveShell(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_EQ(ResolveShell(" " + runnable + " ").value(), runnable);
  auto found = ResolveShell("");
  ASSERT_TRUE(found.has_value());
  // Holds for each of bash, sh, ash and dash, so the test does not depend on which one the machine
  // offers.
  EXPECT_TRUE(found->ends_with("sh"));
}

TEST(NormalizeWindowSize, BoundsRowsAndColumns) {
  // Too small falls back to the default, not to the minimum: 7 rows become 24, though 8 are kept.
  // Too large is cut to the maximum: 501 columns become 500.
  const std::pair<std::pair<int64_t, int64_t>, std::pair<int64_t, int64_t>> cases[] = {
      {{0, 0}, {24, 80}},   {{7, 23}, {24, 80}},   {{8, 24}, {8, 24}},
      {{201, 501}, {200, 500}}, {{200, 500}, {200, 500}}, {{-5, -5}, {24, 80}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NormalizeWindowSize(in.first, in.second), want) << in.first << "x" << in.second;
  }
}

TEST(Manager, RefusesToStartWhenDisabledOrMisconfigured) {
  const base::Context ctx = base::Context::Background();
  Manager disabled(false, "", DefaultPolicy());
  EXPECT_TRUE(base::Is(disabled.Start(ctx, {}).error(), kDisabled));

  // A bad policy does not fail construction. The manager keeps the error, allows no directory and
  // returns the error from Start.
  Manager bad(true, "", {.idle_timeout = nanoseconds(-1)});
  ASSERT_TRUE(bad.PolicyError().has_value());
  EXPECT_EQ(bad.Policy().allowed_cwds->size(), 0u);
  EXPECT_EQ(bad.Policy().max_running_sessions, 4);
  auto refused = bad.Start(ctx, {});
  EXPECT_EQ(refused.error().Text(),
            "invalid host terminal policy: terminal idle timeout must be zero or greater");

  // A random source that fails on demand shows that Start passes its error on, with context in
  // front, when no session id can be made.
  Manager no_random(true, "", DefaultPolicy(),
                    {.random = [](std::span<uint8_t>) -> base::Status {
                      return std::unexpected(base::Error("no entropy"));
                    }});
  EXPECT_EQ(no_random.Start(ctx, {}).error().Text(), "generate terminal session id: no entropy");

  Manager good(true, "", DefaultPolicy());
  EXPECT_TRUE(base::Is(good.Info(ctx, "term-unknown").error(), kSessionNotFound));
  EXPECT_TRUE(base::Is(good.Write(ctx, " nope ", "x").error(), kSessionNotFound));
  EXPECT_TRUE(good.StopByOwner(ctx, " ", "").empty());
  EXPECT_EQ(good.RunningSessions(), 0);
}

}  // namespace
}  // namespace corvane::terminal
