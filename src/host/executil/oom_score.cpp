/*
 * Reads and writes this process's out-of-memory score as decimal text in one proc file. Each call
 * opens the file anew and keeps no state, so a read shows the kernel's current value.
 */
#include "host/executil/oom_score.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "base/format.h"
#include "base/text.h"

namespace corvane::executil {
namespace {

constexpr const char* kPath = "/proc/self/oom_score_adj";

}  // namespace

std::optional<int> OwnOomScoreAdj() {
  const int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Room for the longest score, "-1000" and its newline, with space to spare.
  std::array<char, 16> buf{};
  const ssize_t n = ::read(fd, buf.data(), buf.size() - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text =
      base::TrimSpace(std::string_view(buf.data(), static_cast<size_t>(n)));
  int score = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), score);
  // The whole trimmed text must be a number; trailing characters or an overflow give nothing
  // rather than a partial score.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return score;
}

base::Status SetOwnOomScoreAdj(int score) {
  const std::string text = std::to_string(std::clamp(score, -1000, 1000));
  const int fd = ::open(kPath, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(base::Errorf("set oom_score_adj: %s", std::string(strerror(errno))));
  }
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close, which may change errno.
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    return std::unexpected(base::Errorf("set oom_score_adj: %s", std::string(strerror(err))));
  }
  return {};
}

}  // namespace corvane::executil
