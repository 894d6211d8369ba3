// The local log retention over a temporary directory, on the service's fake clock and a
// fake wait; large logs are sparse files, so their sizes cost no disk.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "router/service/lifecycle/lifecycle_fixture_test.h"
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
    service_->RunLocalLogRetentionScheduler(ctx_, log_.logger());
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
  Log(query_log_, 65 * kMiB, hours(1));

  Run(1);
  EXPECT_EQ(waits_, std::vector<nanoseconds>{hours(1)});
  EXPECT_EQ(Names(),
            (std::vector<std::string>{"archive", "eve-2026012709.json.bak", "eve-2026013110.json",
                                      "eve-2026013111.json", "notes.txt"}));
  EXPECT_EQ(std::filesystem::file_size(query_log_), 0u);
  const auto pruned = log_.Matching("local Suricata log retention pruned old files");
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_TRUE(pruned[0].find("level=INFO") != std::string::npos) << pruned[0];
  EXPECT_TRUE(pruned[0].ends_with(" removed=2 removed_bytes=104858624 kept=2 kept_bytes=209715200"))
      << pruned[0];
  EXPECT_EQ(log_.Matching("dns query log truncated").size(), 1u);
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

}  // namespace
}  // namespace corvane::service
