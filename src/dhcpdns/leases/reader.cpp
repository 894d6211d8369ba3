// Reading lease files from disk: one file, and a list of files with a pattern.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/glob.h"
#include "base/text.h"
#include "dhcpdns/leases/detail/sanitize.h"
#include "dhcpdns/leases/leases.h"

namespace corvane::leases {
namespace {

// The error number comes in as an argument because callers copy errno first; the formatting done
// here and around it could overwrite it.
base::Error SystemError(std::string_view op, std::string_view path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// Closes the descriptor on each return path of ReadLeaseFile. Copying is deleted because two
// owners would close the same number twice, and a negative value from a failed open is skipped.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Runs on the lstat result and again on the fstat result. The link test can only match the first
// time, since fstat describes the opened file. A size equal to kMaxFileBytes passes.
base::Status CheckFileType(const struct stat& st, std::string_view path) {
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("dnsmasq lease file %q must not be a symlink", path));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("dnsmasq lease file %q must be a regular file", path));
  }
  if (st.st_size > kMaxFileBytes) {
    return std::unexpected(
        base::Errorf("dnsmasq lease file %q exceeds %d bytes", path, kMaxFileBytes));
  }
  return {};
}

// The file's text, or nothing when it does not exist. The descriptor is checked again after
// opening, so a file swapped for a link, a FIFO or a larger file in between is refused too.
std::expected<std::optional<std::string>, base::Error> ReadLeaseFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    // Only absence at this point counts as no file; one that vanishes before the open below is
    // reported as an error.
    if (err == ENOENT) return std::nullopt;
    return std::unexpected(
        base::Errorf("inspect dnsmasq lease file: %w", SystemError("lstat", path, err)));
  }
  if (auto ok = CheckFileType(st, path); !ok) return std::unexpected(ok.error());

  // O_NOFOLLOW makes the open fail if the last component has become a link. O_NONBLOCK keeps it
  // from waiting for a writer on a FIFO, which the fstat check then refuses.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    return std::unexpected(
        base::Errorf("open dnsmasq lease file: %w", SystemError("open", path, err)));
  }
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return std::unexpected(
        base::Errorf("inspect dnsmasq lease file: %w", SystemError("fstat", path, err)));
  }
  if (auto ok = CheckFileType(st, path); !ok) return std::unexpected(ok.error());

  // One byte beyond the limit tells a file that grew past it.
  const size_t cap = static_cast<size_t>(kMaxFileBytes) + 1;
  // The extra byte lets an unchanged file reach its end without a resize: 100 bytes get a buffer
  // of 101, one read fills 100 and the next returns 0.
  std::string text(std::min(static_cast<size_t>(st.st_size) + 1, cap), '\0');
  size_t filled = 0;
  while (true) {
    // A full buffer must grow before the next read, because a read of zero bytes returns 0 and
    // would pass for the end of the file. A buffer already at the cap stops the loop, and the
    // check below refuses the file.
    if (filled == text.size()) {
      if (text.size() == cap) break;
      text.resize(cap);
    }
    const ssize_t n = ::read(fd.get(), text.data() + filled, text.size() - filled);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return std::unexpected(
          base::Errorf("scan dnsmasq lease file: %w", SystemError("read", path, err)));
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled > static_cast<size_t>(kMaxFileBytes)) {
    return std::unexpected(
        base::Errorf("dnsmasq lease file %q exceeds %d bytes", path, kMaxFileBytes));
  }
  // Cuts off the unused zero bytes, which would otherwise reach the parser as text.
  text.resize(filled);
  return text;
}

// Listed paths come first, then the pattern's matches, each cleaned spelling once at its first
// position. Spellings are compared as text, so one file reached through a linked directory counts
// as another path.
std::expected<std::vector<std::string>, base::Error> LeasePaths(
    const std::vector<std::string>& paths, std::string_view raw_glob) {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  auto take = [&](std::string_view raw) {
    const std::string_view trimmed = base::TrimSpace(raw);
    // Blank entries must go before CleanPath, which turns an empty path into ".", a directory that
    // the reader would refuse.
    if (trimmed.empty()) return;
    std::string cleaned = detail::CleanPath(trimmed);
    if (seen.insert(cleaned).second) out.push_back(std::move(cleaned));
  };
  for (const std::string& path : paths) take(path);

  const std::string glob_pattern(base::TrimSpace(raw_glob));
  if (glob_pattern.empty()) return out;
  auto found = base::Glob(glob_pattern);
  if (!found) return std::unexpected(base::Errorf("list dnsmasq lease files: %w", found.error()));
  for (const std::string& path : *found) take(path);
  return out;
}

base::Time CurrentTime(const base::Clock* clock) {
  return clock != nullptr ? clock->Now() : base::Time::Now();
}

// Shared by List of both readers: it runs their ListWithDiagnostics and drops the warnings, so
// both calls fail in the same cases.
template <typename R>
std::expected<std::vector<Lease>, base::Error> LeasesOnly(const R& reader,
                                                          const base::Context& ctx) {
  auto result = reader.ListWithDiagnostics(ctx);
  if (!result) return std::unexpected(result.error());
  return std::move(result->leases);
}

}  // namespace

std::expected<ListResult, base::Error> FileReader::ListWithDiagnostics(
    const base::Context& ctx) const {
  // The context is looked at once, before the disk is touched; a cancellation during the read goes
  // unnoticed here.
  if (auto err = ctx.Err()) return std::unexpected(*err);
  const std::string path(base::TrimSpace(path_));
  if (path.empty()) return ListResult{};
  auto text = ReadLeaseFile(path);
  if (!text) return std::unexpected(text.error());
  if (!text->has_value()) return ListResult{};
  return ParseWithDiagnostics(**text, CurrentTime(clock_));
}

std::expected<std::vector<Lease>, base::Error> FileReader::List(const base::Context& ctx) const {
  return LeasesOnly(*this, ctx);
}

std::expected<ListResult, base::Error> MultiFileReader::ListWithDiagnostics(
    const base::Context& ctx) const {
  // Paths are worked out anew on each call, so a file that starts to match the pattern is picked
  // up by the next one.
  auto paths = LeasePaths(paths_, glob_);
  if (!paths) return std::unexpected(paths.error());
  ListResult all;
  for (const std::string& path : *paths) {
    auto one = FileReader(path, clock_).ListWithDiagnostics(ctx);
    // One failing file discards the leases gathered so far, while a missing file just adds
    // nothing.
    if (!one) return std::unexpected(one.error());
    all.leases.insert(all.leases.end(), std::make_move_iterator(one->leases.begin()),
                      std::make_move_iterator(one->leases.end()));
    all.warnings.insert(all.warnings.end(), std::make_move_iterator(one->warnings.begin()),
                        std::make_move_iterator(one->warnings.end()));
  }
  return all;
}

std::expected<std::vector<Lease>, base::Error> MultiFileReader::List(
    const base::Context& ctx) const {
  return LeasesOnly(*this, ctx);
}

}  // namespace corvane::leases
