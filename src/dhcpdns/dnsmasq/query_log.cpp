// The query log file: reading its end, and bounding its size.
#include "dhcpdns/dnsmasq/query_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/format.h"

namespace corvane::dnsmasq {
namespace {

base::Status CheckLogFile(const struct stat& st, std::string_view path) {
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("dns query log %q must not be a symlink", path));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("dns query log %q must be a regular file", path));
  }
  return {};
}

}  // namespace

std::string FileQueryLogReader::Path() const {
  return path_.empty() ? std::string(kQueryLogPath) : path_;
}

std::expected<std::vector<QueryLogEntry>, base::Error> FileQueryLogReader::ListQueries(
    const base::Context& ctx, int limit) {
  const std::string path = Path();
  auto examined = base::Lstat(path);
  if (!examined) return std::unexpected(examined.error());
  if (auto ok = CheckLogFile(*examined, path); !ok) return std::unexpected(ok.error());
  // No link is followed and no FIFO can block the open, should the name change meanwhile.
  auto file = base::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file) return std::unexpected(file.error());
  auto opened = file->Stat();
  if (!opened) return std::unexpected(opened.error());
  if (!S_ISREG(opened->st_mode)) {
    return std::unexpected(base::Error("dns query log must be a regular file"));
  }
  const int64_t tail = max_bytes_ == 0 ? kDefaultQueryLogTail : (max_bytes_ < 0 ? 0 : max_bytes_);
  if (auto positioned = file->SeekTail(opened->st_size, tail); !positioned) {
    return std::unexpected(positioned.error());
  }
  const base::Time now = clock_ != nullptr ? clock_->Now() : base::Time::Now();
  return ParseQueryLog(ctx, *file, limit, now.UTC());
}

std::expected<bool, base::Error> TruncateQueryLog(std::string_view raw_path, int64_t max_bytes) {
  const std::string path = raw_path.empty() ? std::string(kQueryLogPath) : std::string(raw_path);
  if (max_bytes <= 0) max_bytes = kDefaultQueryLogMaxBytes;
  auto examined = base::Lstat(path);
  if (!examined) {
    if (base::Is(examined.error(), base::kNotExist)) return false;
    return std::unexpected(examined.error());
  }
  if (auto ok = CheckLogFile(*examined, path); !ok) return std::unexpected(ok.error());
  if (examined->st_size <= max_bytes) return false;
  auto file = base::File::Open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file)
    return std::unexpected(base::Errorf("truncate dns query log %q: %w", path, file.error()));
  auto opened = file->Stat();
  if (!opened)
    return std::unexpected(base::Errorf("truncate dns query log %q: %w", path, opened.error()));
  if (!S_ISREG(opened->st_mode)) {
    return std::unexpected(base::Errorf("dns query log %q must be a regular file", path));
  }
  if (::ftruncate(file->fd(), 0) != 0) {
    return std::unexpected(base::Errorf("truncate dns query log %q: %w", path,
                                        base::PathError("ftruncate", path, errno)));
  }
  if (auto closed = file->Close(); !closed) {
    return std::unexpected(base::Errorf("truncate dns query log %q: %w", path, closed.error()));
  }
  return true;
}

}  // namespace corvane::dnsmasq
