// The main of every test binary. It runs GoogleTest as its own main does, and makes skips
// visible: a binary whose tests all skipped (none passed, none failed) exits with
// kSkippedExitCode, which CTest reports as skipped rather than passed; and with
// CORVANE_SKIP_REPORT_DIR set, every skipped test is written to a file of its own in that
// directory, one line "binary Suite.Test: reason" each, for `make test` to list. A failure
// always exits 1, whatever else skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kSkippedExitCode = 77;  // cmake/corvane.cmake's SKIP_RETURN_CODE

class SkipRecorder final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { reason_.clear(); }
  void OnTestPartResult(const ::testing::TestPartResult& part) override {
    if (part.skipped() && reason_.empty()) reason_ = part.message();
  }
  void OnTestEnd(const ::testing::TestInfo& info) override {
    if (!info.result()->Skipped()) return;
    std::string line = std::string(info.test_suite_name()) + "." + info.name();
    const std::string reason = reason_.substr(0, reason_.find('\n'));
    if (!reason.empty()) line += ": " + reason;
    skipped_.push_back(std::move(line));
  }

  [[nodiscard]] const std::vector<std::string>& skipped() const { return skipped_; }

 private:
  std::string reason_;
  std::vector<std::string> skipped_;
};

void WriteReport(const char* program, const std::vector<std::string>& skipped) {
  const char* dir = std::getenv("CORVANE_SKIP_REPORT_DIR");
  if (dir == nullptr || *dir == '\0' || skipped.empty()) return;
  const std::string binary = std::filesystem::path(program).filename().string();
  const std::filesystem::path file =
      std::filesystem::path(dir) / (binary + "." + std::to_string(::getpid()));
  std::ofstream out(file);
  for (const std::string& line : skipped) out << binary << ' ' << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  SkipRecorder recorder;
  ::testing::TestEventListeners& listeners = ::testing::UnitTest::GetInstance()->listeners();
  listeners.Append(&recorder);
  const int status = RUN_ALL_TESTS();
  listeners.Release(&recorder);  // it is ours, not GoogleTest's to delete
  WriteReport(argv[0], recorder.skipped());
  if (status != 0) return status;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) return kSkippedExitCode;
  return 0;
}
