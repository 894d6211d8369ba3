/*
 * Gives tests a tmpfs of a chosen size on which they can run out of space. The process gets its
 * own mount namespace first, once, so that these mounts stay off the host; Mount then makes a
 * temporary directory named after the pid and mounts there, and the destructor takes both away.
 * Fill and Empty grow and remove one file, filler, which takes its space from the same tmpfs as
 * the test's files.
 */
#include "testing/small_filesystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/file.h"
#include "base/format.h"

namespace corvane::testing {
namespace {

// The mount namespace made this process's own, once; the reason it could not be.
std::optional<std::string> PrivateMountNamespace() {
  // Runs once per process and keeps the outcome: a failure is returned to later callers too, and
  // no reason means the namespace is ready.
  static std::once_flag once;
  static std::optional<std::string> reason;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "small file systems need root (a mount namespace and tmpfs)";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      reason = base::Sprintf("unshare mount namespace: %s", std::strerror(errno));
      return;
    }
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      reason = base::Sprintf("make mounts private: %s", std::strerror(errno));
    }
  });
  return reason;
}

constexpr std::string_view kPrefix = "corvane-smallfs-";

// The mount points that test processes no longer running left behind (a crash skips the
// destructor; the mount itself went with the process's namespace): "<prefix><pid>-...".
void RemoveLeftovers(const std::filesystem::path& tmp) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const std::string rest = name.substr(kPrefix.size());
    // atol stops at the dash: corvane-smallfs-4711-Ab12Cd gives 4711, and a name without a number
    // gives 0, which is skipped.
    const pid_t pid = static_cast<pid_t>(std::atol(rest.c_str()));
    // Signal 0 only tests for existence. ESRCH alone proves the process gone, since EPERM means it
    // runs under another user.
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::rmdir(it->path().c_str());  // only while empty
  }
}

base::Status WriteUntilFull(int fd, size_t chunk) {
  const std::vector<char> zeros(chunk, 0);
  while (true) {
    const ssize_t n = ::write(fd, zeros.data(), zeros.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != ENOSPC) return std::unexpected(base::PathError("write", "filler", errno));
    return {};
  }
}

}  // namespace

std::optional<std::string> SmallFilesystemSkipReason() {
  if (auto reason = PrivateMountNamespace()) return reason;
  static std::once_flag once;
  static std::optional<std::string> reason;
  std::call_once(once, [] {
    // Tries a 1 MiB mount to learn whether tmpfs works here; the probe is unmounted as it leaves
    // the lambda.
    auto probe = SmallFilesystem::Mount(1 << 20);
    if (!probe) reason = probe.error().Text();
  });
  return reason;
}

std::expected<std::unique_ptr<SmallFilesystem>, base::Error> SmallFilesystem::Mount(
    uint64_t bytes) {
  if (auto reason = PrivateMountNamespace()) return std::unexpected(base::Error(*reason));
  static std::once_flag swept;
  std::call_once(swept, [] { RemoveLeftovers(std::filesystem::temp_directory_path()); });
  std::string dir = (std::filesystem::temp_directory_path() /
                     base::Sprintf("%s%d-XXXXXX", kPrefix, static_cast<int64_t>(::getpid())))
                        .string();
  if (::mkdtemp(dir.data()) == nullptr) {
    return std::unexpected(base::PathError("mkdtemp", dir, errno));
  }
  const std::string options = base::Sprintf("size=%d,mode=0700", static_cast<int64_t>(bytes));
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    // Kept before rmdir, which may overwrite errno.
    const int err = errno;
    ::rmdir(dir.c_str());
    return std::unexpected(base::PathError("mount tmpfs", dir, err));
  }
  return std::unique_ptr<SmallFilesystem>(new SmallFilesystem(std::move(dir)));
}

SmallFilesystem::~SmallFilesystem() {
  ::umount2(dir_.c_str(), MNT_DETACH);
  ::rmdir(dir_.c_str());
}

base::Status SmallFilesystem::Fill(uint64_t leave) const {
  const std::string path = dir_ + "/filler";
  auto file = base::File::Open(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!file) return std::unexpected(file.error());
  // Large writes fill quickly; the smaller ones then use up what was too little for the chunk
  // before, down to single bytes.
  for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{1}}) {
    if (auto full = WriteUntilFull(file->fd(), chunk); !full) return full;
  }
  if (leave == 0) return {};
  auto st = file->Stat();
  if (!st) return std::unexpected(st.error());
  const auto size = static_cast<uint64_t>(st->st_size);
  // Cutting the filler gives space back: 1048576 bytes with a leave of 4096 become 1044480, and a
  // leave larger than the filler empties it.
  if (::ftruncate(file->fd(), static_cast<off_t>(size > leave ? size - leave : 0)) != 0) {
    return std::unexpected(base::PathError("ftruncate", path, errno));
  }
  return {};
}

base::Status SmallFilesystem::Empty() const {
  const std::string path = dir_ + "/filler";
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::PathError("unlink", path, errno));
  }
  return {};
}

// Also 0 when statvfs fails, so a caller cannot tell that from a full file system.
uint64_t SmallFilesystem::Free() const {
  struct statvfs st {};
  if (::statvfs(dir_.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace corvane::testing
