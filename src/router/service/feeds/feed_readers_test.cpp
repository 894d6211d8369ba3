/*
 * Checks both feed readers without any network traffic: the remote cases all end in URL parsing or
 * validation, and the local ones use a temporary directory. The Outcome helpers flatten a result
 * to one string, so tables can compare successes and error texts alike. Small fake readers drive
 * ReadLimitedText to its limit and into a failure. The last test runs a second thread that keeps
 * replacing the feed file, to hit the gap between inspecting and opening.
 */
#include "router/service/feeds/feed_readers.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/lines.h"
#include "testing/temp_dir.h"

namespace corvane::service {
namespace {

std::string Outcome(const base::Status& status) {
  return status ? "ok" : status.error().Text();
}

// The "text:" prefix keeps a body apart from an error text, and an empty body from no result.
std::string Outcome(const std::expected<std::string, base::Error>& got) {
  return got ? "text:" + *got : got.error().Text();
}

// Rows that break several rules show which check wins, so reordering the checks in
// ValidateRemoteFeedURL changes the expected texts.
TEST(ValidateRemoteFeedURL, FirstFailingCheckDecides) {
  struct Case {
    const char* url;
    bool https_only;
    const char* want;
  };
  const Case cases[] = {
      {"https://feeds.example.com/list.txt", true, "ok"},
      {"HTTPS://feeds.example.com/list.txt", true, "ok"},
      {"http://feeds.example.com/list.txt", false, "ok"},
      {"https://8.8.8.8/list", true, "ok"},
      {"/relative/list", false, "feed URL is required"},
      {"http://feeds.example.com/list", true, "feed URL must use https"},
      {"ftp://feeds.example.com/list", true, "feed URL must use https"},
      {"ftp://feeds.example.com/list", false, "feed URL must use http or https"},
      {"https://user:pw@feeds.example.com/list", true, "feed URL must not include credentials"},
      {"https://@feeds.example.com/list", true, "feed URL must not include credentials"},
      {"https://:8443/list", true, "feed URL host is required"},
      {"https://10.0.0.1/list", true, "feed URL host must resolve to a public address"},
      {"https://[::ffff:10.0.0.1]/list", true, "feed URL host must resolve to a public address"},
      {"https://[fc00::1]/list", true, "feed URL host must resolve to a public address"},
      {"https://[64:ff9b::a00:1]/list", true, "feed URL host must resolve to a public address"},
      {"https://100.64.0.1/list", true, "feed URL host must resolve to a public address"},
      {"https://100.128.0.1/list", true, "ok"},
      {"https://198.18.0.1/list", true, "feed URL host must resolve to a public address"},
      {"https://198.20.0.1/list", true, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = netaddr::ParseURL(c.url);
    // Stops the test before a failed parse would be dereferenced.
    ASSERT_TRUE(url) << url.error().Text();
    EXPECT_EQ(Outcome(ValidateRemoteFeedURL(*url, c.https_only)), c.want);
  }
}

// The same URL is judged twice with different guards, so only the guard can explain the change of
// result.
TEST(ValidateRemoteFeedURL, JudgesTheRoutersOwnNAT64PrefixAndTestAddresses) {
  auto url = netaddr::ParseURL("https://[2001:470:1:2::a00:1]/list");
  ASSERT_TRUE(url);
  // Without a configured prefix this is an ordinary public IPv6 address.
  EXPECT_EQ(Outcome(ValidateRemoteFeedURL(*url, true)), "ok");
  const RemoteFeedGuard nat64{.nat64_prefixes = {*netaddr::ParsePrefix("2001:470:1:2::/96")}};
  auto refused = ValidateRemoteFeedURL(*url, true, nat64);
  ASSERT_FALSE(refused);
  // Checks the error's identity, which callers can rely on apart from its text.
  EXPECT_TRUE(base::Is(refused.error(), kErrFeedHostNotPublic));

  auto lab = netaddr::ParseURL("https://192.0.2.2/list");
  ASSERT_TRUE(lab);
  EXPECT_FALSE(ValidateRemoteFeedURL(*lab, true));
  const RemoteFeedGuard test{.test_addresses = {*netaddr::ParseAddr("192.0.2.2")}};
  EXPECT_EQ(Outcome(ValidateRemoteFeedURL(*lab, true, test)), "ok");
}

// Each call fails before a client is built, so the one-second timeout never comes into play.
TEST(ReadRemoteFeed, RefusesBeforeAnyConnection) {
  const auto ctx = base::Context::Background();
  const std::chrono::milliseconds timeout(1000);
  // The surrounding spaces also show that the URL is trimmed before parsing; the private literal
  // is then refused.
  EXPECT_EQ(Outcome(ReadRemoteFeed(ctx, "  http://10.0.0.1/x  ", 10, timeout, false)),
            "feed URL host must resolve to a public address");
  EXPECT_EQ(Outcome(ReadRemoteFeed(ctx, "http://feeds.example.com/x", 10, timeout, true)),
            "feed URL must use https");
  // A space inside the host makes parsing itself fail. Only the start of the text is compared, as
  // the rest belongs to the parser.
  auto bad = ReadRemoteFeed(ctx, "http://a b/", 10, timeout, false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("parse feed URL: parse ")) << bad.error().Text();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the caller goes on.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ReadLocalFeedFile, GuardsAgainstLinksSpecialFilesAndSize) {
  testing::TempDir dir;
  const std::string exact = dir.File("exact.txt");
  const std::string over = dir.File("over.txt");
  // 16 and 17 bytes lie on either side of the limit of 16 used below, so an off-by-one in the size
  // check shows up.
  Write(exact, std::string(16, 'x'));
  Write(over, std::string(17, 'x'));
  std::filesystem::create_symlink(exact, dir.File("link.txt"));
  std::filesystem::create_directory(dir.File("sub"));
  // The pipe has no writer, so a plain blocking open for reading would wait forever; the type
  // check refuses it before any open.
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    std::string want;
  };
  // The first row pads the path with spaces and a newline to cover trimming, and a blank path
  // counts as none at all.
  const Case cases[] = {
      {"  " + exact + "\n", "text:" + std::string(16, 'x')},
      {over, "feed exceeds 16 bytes"},
      {"   ", "feed path is required"},
      {dir.File("link.txt"), "feed path \"" + dir.File("link.txt") + "\" must not be a symlink"},
      {dir.File("sub"), "feed path \"" + dir.File("sub") + "\" is not a regular file"},
      {dir.File("fifo"), "feed path \"" + dir.File("fifo") + "\" is not a regular file"},
      {dir.File("missing"),
       "lstat " + dir.File("missing") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Outcome(ReadLocalFeedFile(c.path, 16)), c.want);
  }
  auto missing = ReadLocalFeedFile(dir.File("missing"), 16);
  ASSERT_FALSE(missing);
  // The lstat error is passed on unwrapped, so a caller can still tell a missing file from other
  // failures.
  EXPECT_TRUE(base::Is(missing.error(), base::kNotExist));
  // A link earlier in the path is followed.
  std::filesystem::create_directory_symlink(dir.path(), dir.File("dirlink"));
  EXPECT_EQ(Outcome(ReadLocalFeedFile(dir.File("dirlink") + "/exact.txt", 16)),
            "text:" + std::string(16, 'x'));
}

// A source that keeps giving bytes: a file that grows after its size was checked.
class EndlessReader final : public base::ByteReader {
 public:
  // Fills every request completely and never reports an end, so only the limit can stop the loop.
  std::expected<size_t, base::Error> Read(char* data, size_t size) override {
    std::fill_n(data, size, 'y');
    read_ += size;
    return size;
  }
  // Total bytes handed out, which lets the test see how far the reader was drained.
  size_t read_ = 0;
};

class FailingReader final : public base::ByteReader {
 public:
  // Fails on the first call, to show that a reader's error comes back unchanged and without
  // partial text.
  std::expected<size_t, base::Error> Read(char* /*data*/, size_t /*size*/) override {
    return std::unexpected(base::Error("read feed: input/output error"));
  }
};

// Covers a source of exactly the limit, one byte more, one without end and one that fails.
TEST(ReadLimitedText, HoldsAtMostOneByteMoreThanTheLimit) {
  base::TextReader exact("abcd");
  EXPECT_EQ(Outcome(ReadLimitedText(exact, 4)), "text:abcd");
  base::TextReader longer("abcde");
  EXPECT_EQ(Outcome(ReadLimitedText(longer, 4)), "feed exceeds 4 bytes");
  EndlessReader growing;
  EXPECT_EQ(Outcome(ReadLimitedText(growing, 100000)), "feed exceeds 100000 bytes");
  // 100001 is the limit plus one. It takes two steps, 65536 bytes and then 34465, so the last
  // chunk must be cut to what is still wanted.
  EXPECT_EQ(growing.read_, 100001u);
  FailingReader failing;
  EXPECT_EQ(Outcome(ReadLimitedText(failing, 4)), "read feed: input/output error");
}

// Depends on timing, so it repeats until one swap falls between the lstat and the open.
TEST(ReadLocalFeedFile, RefusesAFileSwappedBetweenCheckAndOpen) {
  testing::TempDir dir;
  const std::string target = dir.File("feed.txt");
  const std::string a = dir.File("a.txt");
  const std::string b = dir.File("b.txt");
  Write(target, "first.example\n");
  std::atomic<bool> stop{false};
  // Renames keep the path always present, so every read either sees one whole file or
  // notices the swap; nothing else may come back.
  std::thread swapper([&] {
    // The rename takes the a or b name away, so the next write to it creates a new file instead of
    // truncating the one now at `target`. Each file is complete before it is moved into place.
    for (int i = 0; !stop.load(); ++i) {
      Write(i % 2 == 0 ? a : b, "other.example\n");
      (void)std::rename((i % 2 == 0 ? a : b).c_str(), target.c_str());
    }
  });
  const std::string changed = "feed path \"" + target + "\" changed while opening";
  bool seen = false;
  // Ends at the first swap caught; the bound keeps a run that never catches one from going on
  // forever.
  for (int i = 0; i < 200000 && !seen; ++i) {
    auto got = ReadLocalFeedFile(target, 64);
    if (got) {
      ASSERT_TRUE(*got == "first.example\n" || *got == "other.example\n") << *got;
      continue;
    }
    // Any other error, such as a missing file, would mean that the renames left a gap or that the
    // checks misread a swap.
    ASSERT_EQ(got.error().Text(), changed);
    seen = true;
  }
  // Must be set before the join, since the thread's loop has no other way out.
  stop = true;
  swapper.join();
  EXPECT_TRUE(seen) << "no swap was caught between the check and the open";
}

}  // namespace
}  // namespace corvane::service
