// The local log retention over a temporary directory, on the service's fake clock and a
// fake wait; large logs are sparse files, so their sizes cost no disk. The DNS query log is
// appended to by a thread that writes as dnsmasq does.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dhcpdns/dnsmasq/query_log.h"
#include "router/service/feeds/feeds.h"
#include "router/service/lifecycle/lifecycle_fixture_test.h"
#include "testing/collapse_range.h"
#include "testing/read_file.h"
#include "testing/recording_log.h"

namespace corvane::service {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;

constexpr int64_t kMiB = int64_t{1} << 20;

class LogRetention : public LifecycleTest {
 protected:
  LogRetention() {
    std::filesystem::create_directory(logs_);
    executor_ = std::make_unique<testing::FakeExecutor>(apply::kModeDryRun);
    ServiceRuntime runtime;
    runtime.executor = executor_.get();
    service_ =
        NewWithRuntimeAndSeams(*store_, std::move(runtime),
                               ServiceSeams{.now = [this] { return clock_.Now(); },
                                            .planner = {},
                                            .verify_password = {},
                                            .scheduler_wait =
                                                [this](const base::Context&, nanoseconds wait) {
                                                  waits_.push_back(wait);
                                                  if (on_wait_) on_wait_();
                                                  clock_.Advance(wait);
                                                  return waits_.size() >= passes_;
                                                },
                                            .eve_log_dir = logs_,
                                            .dns_query_log = query_log_});
  }

  // A file of `size` bytes (sparse) last changed `age` before the service clock's now.
  void Log(const std::string& path, int64_t size, nanoseconds age) {
    std::ofstream(path, std::ios::binary) << "{}\n";
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    const int64_t at = clock_.Now().Add(-age).UnixSeconds();
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(logs_)) {
      out.push_back(entry.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  void Run(size_t passes) {
    passes_ = passes;
    service_->feeds().RunLocalLogRetentionScheduler(ctx_, log_.logger());
  }

  std::string logs_ = dir_.File("suricata");
  std::string query_log_ = dir_.File("vantel-dnsmasq.log");
  size_t passes_ = 1;
  std::vector<nanoseconds> waits_;
  std::function<void()> on_wait_;
  testing::RecordingLog log_;
};

TEST_F(LogRetention, FirstPassAtStartRemovesByAgeThenBySizeAndKeepsTheRest) {
  Log(logs_ + "/eve-2026012709.json", 1024, hours(75));  // older than 72 h
  Log(logs_ + "/eve-2026013109.json", 100 * kMiB, hours(3));
  Log(logs_ + "/eve-2026013110.json", 100 * kMiB, hours(2));
  Log(logs_ + "/eve-2026013111.json", 100 * kMiB, hours(1));
  // Not the engine's logs: left alone, whatever their age.
  Log(logs_ + "/notes.txt", 10, hours(100));
  Log(logs_ + "/eve-2026012709.json.bak", 10, hours(100));
  std::filesystem::create_directory(logs_ + "/archive");

  Run(1);
  EXPECT_EQ(waits_, std::vector<nanoseconds>{hours(1)});
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"archive", "eve-2026012709.json.bak", "eve-2026013110.json",
                                      "eve-2026013111.json", "notes.txt"}));
  const auto pruned = log_.Matching("local Suricata log retention pruned old files");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_TRUE(pruned[0].find("level=INFO") != std::string::npos) << pruned[0];
  EXPECT_TRUE(pruned[0].ends_with(" removed=2 removed_bytes=104858624 kept=2 kept_bytes=209715200"))
      << pruned[0];
}

TEST_F(LogRetention, HourlyPassesLogOnlyWhatTheyDoAndOutliveFailures) {
  Log(logs_ + "/eve-2026013111.json", 300 * kMiB, hours(1));  // a single log stays
  // Between the passes: an engine log turns into a link, then the directory is fixed.
  on_wait_ = [&] {
    if (waits_.size() == 1) {
      std::filesystem::create_symlink(logs_ + "/eve-2026013111.json",
                                      logs_ + "/eve-2026013112.json");
    }
    if (waits_.size() == 2) std::filesystem::remove(logs_ + "/eve-2026013112.json");
  };
  Run(3);
  EXPECT_EQ(waits_, std::vector<nanoseconds>(3, hours(1)));
  // Nothing removed, nothing to say; the failed pass says why, and the next one runs.
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u) << lines.size();
  EXPECT_TRUE(lines[0].find("level=WARN msg=\"local Suricata log retention failed\" error=") !=
              std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].find("must not be a symlink") != std::string::npos) << lines[0];
  EXPECT_TRUE(std::filesystem::exists(logs_ + "/eve-2026013111.json"));

  // A missing directory is no error either.
  std::filesystem::remove_all(logs_);
  waits_.clear();
  on_wait_ = nullptr;
  Run(1);
  EXPECT_EQ(log_.Lines().size(), 1u);
}

// A query line as dnsmasq writes it, numbered `n` and stamped `n` seconds into the year.
std::string QueryLine(int64_t n) {
  const time_t at = 1'767'225'600 + n;  // 2026-01-01T00:00:00Z
  tm parts{};
  ::gmtime_r(&at, &parts);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%b %e %H:%M:%S", &parts);
  std::array<char, 160> line{};
  const int size =
      std::snprintf(line.data(), line.size(),
                    "%s dnsmasq[812]: %lld 10.0.0.9/4242 query[A] q%lld.test from "
                    "10.0.0.9\n",
                    stamp.data(), static_cast<long long>(n), static_cast<long long>(n));
  return std::string(line.data(), static_cast<size_t>(size));
}

using testing::ReadAll;

// Appends numbered query lines to the query log as dnsmasq does, one write(2) each on a
// descriptor opened with O_APPEND, at the rate of a busy resolver (some ten thousand lines
// a second) until stopped.
class QueryLogWriter {
 public:
  QueryLogWriter(const std::string& path, int64_t first) : next_(first) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    thread_ = std::thread([this] {
      while (!stop_) {
        const std::string line = QueryLine(next_);
        if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
          failed_ = true;
          return;
        }
        ++next_;
        std::this_thread::sleep_for(std::chrono::microseconds(10));
      }
    });
  }
  QueryLogWriter(const QueryLogWriter&) = delete;
  QueryLogWriter& operator=(const QueryLogWriter&) = delete;
  ~QueryLogWriter() { Stop(); }

  // The number of the next line: every one below it is written.
  [[nodiscard]] int64_t Next() const { return next_; }
  [[nodiscard]] bool Failed() const { return failed_; }
  void WaitFor(int64_t n) const {
    while (next_ < n && !failed_) std::this_thread::yield();
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::atomic<int64_t> next_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

TEST_F(LogRetention, TheQueryLogKeepsItsNewestLinesWhileDnsmasqWrites) {
  if (!testing::CanCollapseRange(dir_.path())) {
    GTEST_SKIP() << "the file system of " << dir_.path() << " cannot collapse a range";
  }
  // Past the 64 MiB bound: 63 MiB of other lines (a hole would be no part of the log's
  // size), then 2 MiB of older queries.
  std::string older;
  int64_t n = 0;
  while (older.size() < size_t{2 * kMiB}) older += QueryLine(n++);
  const int64_t written_before = 63 * kMiB + static_cast<int64_t>(older.size());

  // On a busy machine the writer may not run at all during a pass of a few milliseconds,
  // which would test nothing: such a round starts again on a new log, a few times at most.
  int64_t end = 0;
  bool overlapped = false;
  for (int round = 0; round < 10 && !overlapped; ++round) {
    {
      std::ofstream out(query_log_, std::ios::binary | std::ios::trunc);
      const std::string filler = std::string(1023, 'f') + "\n";
      for (int64_t i = 0; i < 63 * 1024; ++i) out << filler;
      out << older;
    }
    QueryLogWriter writer(query_log_, n);
    writer.WaitFor(n + 1000);
    const int64_t pass_start = writer.Next();
    Run(1);
    const int64_t pass_end = writer.Next();
    writer.WaitFor(pass_end + 1000);
    writer.Stop();
    end = writer.Next();
    ASSERT_FALSE(writer.Failed());
    overlapped = pass_end > pass_start;
  }
  ASSERT_TRUE(overlapped) << "no line was written during any of the passes";

  // Every line from the first one kept to the last one written, in order: none lost, and
  // at least the readers' 1 MiB tail of the log as it was.
  const std::string text = ReadAll(query_log_);
  EXPECT_GE(static_cast<int64_t>(text.size()), kMiB);
  size_t first_line = 0;
  if (text.starts_with(' ')) {  // the rest of the line the cut fell in
    first_line = text.find('\n') + 1;
    ASSERT_EQ(text.find_first_not_of(' '), first_line - 1);
  }
  const std::string first = text.substr(first_line, text.find('\n', first_line) - first_line);
  const int64_t kept_from = std::stoll(first.substr(first.find("]: ") + 3));
  EXPECT_GT(kept_from, 0);
  EXPECT_LE(kept_from, n) << "the lines written before the pass are there";
  std::string expected;
  for (int64_t i = kept_from; i < end; ++i) expected += QueryLine(i);
  EXPECT_TRUE(text.substr(first_line) == expected) << "a line is missing or out of place";

  // The readers see the newest queries.
  auto newest = dnsmasq::FileQueryLogReader(query_log_).ListQueries(ctx_, 500);
  ASSERT_TRUE(newest) << newest.error().Text();
  ASSERT_EQ(newest->size(), 500u);
  for (size_t i = 0; i < newest->size(); ++i) {
    ASSERT_EQ((*newest)[i].name, "q" + std::to_string(end - 1 - static_cast<int64_t>(i)) + ".test");
  }

  int64_t written = written_before;
  for (int64_t i = n; i < end; ++i) written += QueryLine(i).size();
  // One trim a round; the last round's is the one checked.
  const auto trimmed = log_.Matching("dns query log trimmed");
  ASSERT_FALSE(trimmed.empty());
  EXPECT_EQ(trimmed.size(), waits_.size());
  EXPECT_TRUE(trimmed.back().find("level=INFO") != std::string::npos) << trimmed.back();
  EXPECT_TRUE(trimmed.back().find(
                  " dropped_bytes=" + std::to_string(written - static_cast<int64_t>(text.size())) +
                  " kept_bytes=") != std::string::npos)
      << trimmed.back();
}

TEST_F(LogRetention, AQueryLogThatIsALinkIsRefusedAndLeftAlone) {
  const std::string target = dir_.File("elsewhere.bin");
  std::ofstream(target, std::ios::binary) << "x\n";
  ASSERT_EQ(::truncate(target.c_str(), 65 * kMiB), 0);
  std::filesystem::create_symlink(target, query_log_);
  Run(1);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].find("level=WARN msg=\"dns query log retention failed\" error=") !=
              std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].find("must not be a symlink") != std::string::npos) << lines[0];
  EXPECT_EQ(std::filesystem::file_size(target), static_cast<uintmax_t>(65 * kMiB));
}

// The dnsmasq instances of other VRFs write their query logs beside the default one.
TEST_F(LogRetention, TheQueryLogsOfOtherInstancesAreBoundedToo) {
  const std::string other = dir_.File("vantel-dnsmasq-blue.log");
  const std::string small = dir_.File("vantel-dnsmasq-green.log");
  {
    std::ofstream out(other, std::ios::binary);
    const std::string filler = std::string(1023, 'f') + "\n";
    for (int64_t i = 0; i < 65 * 1024; ++i) out << filler;
    for (int64_t n = 0; n < 20'000; ++n) out << QueryLine(n);
  }
  std::ofstream(small, std::ios::binary) << QueryLine(0);
  Run(1);
  const auto trimmed = log_.Matching("dns query log trimmed");
  ASSERT_EQ(trimmed.size(), 1u);
  EXPECT_TRUE(trimmed[0].find(" path=" + other + " ") != std::string::npos) << trimmed[0];
  // The space it holds: where the file system cannot collapse a range the cut start is a
  // hole and the file keeps its size.
  struct stat st {};
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_LT(static_cast<int64_t>(st.st_blocks) * 512, 2 * kMiB);
  EXPECT_EQ(ReadAll(small), QueryLine(0));
  auto newest = dnsmasq::FileQueryLogReader(other).ListQueries(ctx_, 1);
  ASSERT_TRUE(newest) << newest.error().Text();
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0].name, "q19999.test");
}

}  // namespace
}  // namespace corvane::service
