// Reading lease files: refusals, size limits, several files and the clock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json/codec.h"
#include "dhcpdns/leases/leases.h"
#include "testing/fake_clock.h"

namespace corvane::leases {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, removed afterwards, and a clock that stands at 1000
// seconds until the test moves it.
class LeaseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/corvane-leases-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The stream is a temporary that closes at the end of its statement, so the text is in the file
  // before the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  static std::string Lease(int n) {
    return "0 02:00:00:00:00:0" + std::to_string(n) + " 10.0.0." + std::to_string(n) + " * *\n";
  }
  // The type is written leases::Lease because plain Lease names the helper function inside this
  // class.
  static std::vector<std::string> IPs(const std::vector<leases::Lease>& leases) {
    std::vector<std::string> ips;
    for (const auto& lease : leases) ips.push_back(lease.ip);
    return ips;
  }

  fs::path dir_;
  testing::FakeClock clock_{base::Time::FromUnix(1000)};
};

TEST_F(LeaseFiles, ReadsNothingForEmptyPathOrMissingFile) {
  for (const std::string& path : {std::string(), std::string("  "), Path("missing.leases")}) {
    SCOPED_TRACE(path);
    auto result = FileReader(path).ListWithDiagnostics(base::Context::Background());
    ASSERT_TRUE(result) << result.error().Text();
    // The exact text also pins that an empty lease list is still encoded, while an empty warning
    // list is left out.
    EXPECT_EQ(json::Encode(*result), R"({"leases":[]})");
  }
}

TEST_F(LeaseFiles, RefusesLinksDirectoriesAndLargeFiles) {
  // The link points to a readable lease file, so its refusal comes from being a link and not from
  // what it leads to.
  const std::string target = Write("real.leases", Lease(1));
  fs::create_symlink(target, dir_ / "link.leases");
  fs::create_directory(dir_ / "dir.leases");
  // Nothing ever writes to this FIFO, so a reader that opened it in blocking mode would hang the
  // test.
  const std::string fifo = Path("fifo.leases");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // One byte over the limit, 4194305 in all, is refused by size before any line is parsed.
  const std::string big = Write("big.leases", std::string(kMaxFileBytes + 1, '\n'));
  struct Case {
    std::string path, want;
  } cases[] = {
      {Path("link.leases"),
       "dnsmasq lease file \"" + Path("link.leases") + "\" must not be a symlink"},
      {Path("dir.leases"),
       "dnsmasq lease file \"" + Path("dir.leases") + "\" must be a regular file"},
      {fifo, "dnsmasq lease file \"" + fifo + "\" must be a regular file"},
      {big, "dnsmasq lease file \"" + big + "\" exceeds 4194304 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = FileReader(c.path).List(base::Context::Background());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), c.want);
  }
}

TEST_F(LeaseFiles, ReadsFileOfExactlyTheSizeLimit) {
  std::string text = Lease(1);
  // Pads with blank lines to exactly the limit. The reader's buffer has one byte more, which stays
  // unfilled, so the file is accepted.
  text += std::string(kMaxFileBytes - text.size(), '\n');
  auto result = FileReader(Write("full.leases", text)).List(base::Context::Background());
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(IPs(*result), (std::vector<std::string>{"10.0.0.1"}));
}

TEST_F(LeaseFiles, FailsOnOverlongLineAndEndedContext) {
  const std::string path =
      Write("long.leases", Lease(1) + std::string(5000, 'x') + "\n" + Lease(2));
  auto result = FileReader(path).ListWithDiagnostics(base::Context::Background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "scan dnsmasq lease file: line 2 exceeds 4096 bytes with its line end");

  base::Context ended = base::Context::Background().WithCancel();
  ended.Cancel();
  // The file itself is readable, so the error can only come from the context canceled before the
  // call.
  auto canceled = FileReader(Write("ok.leases", Lease(1))).List(ended);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), base::kCanceled));
}

TEST_F(LeaseFiles, JudgesActivityByInjectedClock) {
  // With the clock at 1000, the lease ending at 1000 is already inactive and the one ending at
  // 1001 still active: the end must lie after the current time.
  const std::string path = Write("a.leases",
                                 "1000 02:00:00:00:00:01 10.0.0.1 * *\n"
                                 "1001 02:00:00:00:00:02 10.0.0.2 * *\n");
  auto result = FileReader(path, &clock_).List(base::Context::Background());
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_FALSE((*result)[0].active);
  EXPECT_TRUE((*result)[1].active);
  clock_.Set(base::Time::FromUnix(1001));
  // Reading through MultiFileReader also shows that it hands its clock on to the reader of each
  // file.
  auto later = MultiFileReader({path}, "", &clock_).List(base::Context::Background());
  ASSERT_TRUE(later);
  EXPECT_FALSE((*later)[1].active);
}

TEST_F(LeaseFiles, ReadsListedPathsThenSortedMatchesEachOnce) {
  fs::create_directory(dir_ / "sub");
  const std::string b = Write("vantel-dnsmasq-b.leases", Lease(2) + "bad\n");
  Write("vantel-dnsmasq-a.leases", Lease(1));
  Write("vantel-dnsmasq-c.leases", "\nbad\n" + Lease(3));
  Write("other.leases", Lease(9));
  // The b file is listed in two spellings and matched by the pattern, yet read once and first,
  // because listed paths precede matches. The blank and missing entries add nothing, and
  // other.leases does not match.
  MultiFileReader reader({"  ", Path("sub/../vantel-dnsmasq-b.leases"), b, Path("gone.leases")},
                         "  " + Path("vantel-dnsmasq*.leases") + " ");
  auto result = reader.ListWithDiagnostics(base::Context::Background());
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(IPs(result->leases), (std::vector<std::string>{"10.0.0.2", "10.0.0.1", "10.0.0.3"}));
  // Warnings file after file, each with its line in its own file.
  EXPECT_EQ(json::Encode(result->warnings),
            R"([{"line":2,"message":"has 1 fields, want at least 5"},)"
            R"({"line":2,"message":"has 1 fields, want at least 5"}])");
  auto leases = reader.List(base::Context::Background());
  ASSERT_TRUE(leases);
  EXPECT_EQ(leases->size(), 3u);
}

TEST_F(LeaseFiles, FailsWholeListOnOneBadFileOrPattern) {
  Write("vantel-dnsmasq.leases", Lease(1));
  // A directory whose name fits the pattern is not skipped: it fails the call, and the good lease
  // beside it is not returned.
  fs::create_directory(dir_ / "vantel-dnsmasq-x.leases");
  auto result =
      MultiFileReader({}, Path("vantel-dnsmasq*.leases")).List(base::Context::Background());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), "dnsmasq lease file \"" + Path("vantel-dnsmasq-x.leases") +
                                       "\" must be a regular file");

  // Malformed patterns: an unclosed bracket, a trailing backslash, an empty class and a range
  // without an end.
  for (const std::string& pattern : {Path("[a"), Path("x\\"), Path("[]"), Path("[a-]")}) {
    SCOPED_TRACE(pattern);
    auto bad = MultiFileReader({}, pattern).ListWithDiagnostics(base::Context::Background());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "list dnsmasq lease files: syntax error in pattern");
  }
  // A well-formed pattern that matches no file is a success with an empty list.
  auto none = MultiFileReader({}, Path("[ab]*.none")).List(base::Context::Background());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace corvane::leases
