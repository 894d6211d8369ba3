/*
 * Judges an environment file in two stages: CheckEnvironmentFile loads it whole within a size
 * limit, then CheckEnvironmentText walks its lines and hands what follows each '=' to
 * ValueProblem. The first unsound line ends the walk, so an error names one line, and the file
 * stage puts the path in front of it. Nothing is assigned or unescaped here; the result is only a
 * verdict.
 */
#include "cmd/corvane/envfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"

namespace corvane::corvane {
namespace {

constexpr size_t kMaxBytes = 64 * 1024;

// Plain ASCII ranges keep the answer independent of the locale, and bytes above 0x7f fail whether
// char is signed or not.
bool IsNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// Empty when `value` (what follows the '=') is sound, else why not.
std::string_view ValueProblem(std::string_view value) {
  if (value.empty()) return {};
  const char open = value.front();
  if (open == '"' || open == '\'') {
    size_t i = 1;
    for (; i < value.size(); ++i) {
      // Skipping the escaped character keeps \" from closing the value: in "x\" the index goes
      // from the backslash at 2 to 4, the size, and the quote counts as unterminated. A backslash
      // at the very end moves it one past the size, hence the >= below.
      if (open == '"' && value[i] == '\\') {
        ++i;
        continue;
      }
      if (value[i] == open) break;
    }
    if (i >= value.size()) {
      return open == '"' ? "unterminated double quote" : "unterminated single quote";
    }
    if (!base::TrimSpace(value.substr(i + 1)).empty()) return "text after the closing quote";
    return {};
  }
  if (value.find_first_of("\"'") != std::string_view::npos) {
    return "quote inside an unquoted value";
  }
  if (value.back() == '\\') return "line continuation";
  return {};
}

}  // namespace

base::Status CheckEnvironmentText(std::string_view text) {
  int64_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = base::TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // The first '=' splits the line, so A=b=c has the value b=c.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(base::Errorf("line %d: not a NAME=value assignment", number));
    }
    const std::string_view name = base::TrimSpace(line.substr(0, eq));
    bool valid = !name.empty() && IsNameStart(name.front());
    for (char c : name) valid = valid && IsNameChar(c);
    if (!valid) {
      return std::unexpected(
          base::Errorf("line %d: %q is not a variable name", number, std::string(name)));
    }
    if (const std::string_view problem = ValueProblem(base::TrimSpace(line.substr(eq + 1)));
        !problem.empty()) {
      return std::unexpected(base::Errorf("line %d: %s", number, std::string(problem)));
    }
  }
  return {};
}

base::Status CheckEnvironmentFile(const std::string& path) {
  auto fail = [&path](const base::Error& cause) {
    return std::unexpected(base::Errorf("environment file %s: %w", path, cause));
  };
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular file test below
  // then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return fail(base::PathError("open", path, errno));
  }
  struct stat st {};
  std::string text;
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  // Type and size are tested before the buffer is allocated, and again after the close to choose
  // the error, so the descriptor is closed on each of these paths.
  if (err == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxBytes) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // A read of 0 means the file shrank since fstat; that is no error, and the resize below
      // drops the unfilled tail.
      if (n <= 0) {
        err = n < 0 ? errno : 0;
        break;
      }
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  // This comes first because st holds nothing usable when fstat failed.
  if (err != 0) return fail(base::PathError("read", path, err));
  if (!S_ISREG(st.st_mode)) return fail(base::Error("not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > kMaxBytes) {
    return fail(base::Errorf("larger than %d bytes", static_cast<int64_t>(kMaxBytes)));
  }
  if (auto ok = CheckEnvironmentText(text); !ok) return fail(ok.error());
  return {};
}

}  // namespace corvane::corvane
