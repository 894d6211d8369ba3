/*
 * Makes and checks directories, replaces files through a temporary beside them, and reads files
 * back. The replacing writers share WriteFileWithMode: it has WriteTemp create and fill the
 * temporary, sets mode or group while the file still has its temporary name, and renames it last,
 * so that someone opening the target gets the old file or the complete new one. The readers open
 * with O_NOFOLLOW, which fails on a link, and O_NONBLOCK, so that a FIFO put in the file's place
 * cannot hold them up. No state is kept between calls.
 */
#include "host/supervise/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/format.h"
#include "base/text.h"

namespace corvane::supervise {
namespace {

constexpr size_t kMaxPIDFileBytes = 64;

// `err` is passed in rather than read from errno here, so that the caller captures it at the
// failing call, and can name a reason of its own, as WriteTemp does with EEXIST.
base::Error SystemError(std::string_view op, std::string_view path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// Owns one descriptor and closes it at the end of its scope. Copying is deleted because two owners
// would close the same number twice. It may hold -1, so the result of open can be wrapped before
// it is checked.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }
  [[nodiscard]] int get() const { return fd_; }
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    // Forgotten even when close reports an error: Linux has released the number by then, and a
    // second close could hit a descriptor that another thread has just been given.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string RandomPart() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<unsigned char, 12> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    // getrandom does not fail for this size once the pool is ready; the name need only be
    // unlikely, and O_EXCL catches a clash.
    for (size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(::getpid() * 31 + static_cast<int>(i) * 17 + ::rand());
    }
  }
  std::string out;
  // Each byte picks one of 36 characters by its remainder: 40 gives 4, an "e". As 256 is no
  // multiple of 36, "a" to "d" come up slightly more often, which does not matter for a name that
  // only has to be unlikely.
  for (unsigned char b : bytes) out.push_back(kAlphabet[b % kAlphabet.size()]);
  return out;
}

// A bare file name has an empty parent. It becomes "." because WriteTemp joins directory and name
// with a slash, and an empty directory would put the temporary in the root.
std::string Parent(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// write may take fewer bytes than it was given, so the loop drops what was taken and goes on with
// the rest. Empty input makes no call and succeeds.
base::Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SystemError("write", path, errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Tries each prefix that ends at a slash, then the whole path: "/a/b" gives "", "/a" and "/a/b".
// The empty prefix before a leading slash is skipped; a doubled or trailing slash only repeats a
// directory that is there already.
base::Status MkdirAll(const std::string& path, unsigned mode) {
  std::string current;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    current = path.substr(0, slash);
    pos = slash + 1;
    if (current.empty()) continue;
    // EEXIST does not prove that a directory is there. A file in the middle of the path makes the
    // next mkdir fail; one at its end passes here and is caught by EnsureDir's lstat.
    if (::mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return std::unexpected(SystemError("mkdir", current, errno));
    }
  }
  return {};
}

// The results are used as formats by Errorf, so the label itself must not contain a percent sign.
// refused_mode_bits keeps its default.
DirTexts LabelledDirTexts(std::string_view label) {
  std::string l(label);
  return DirTexts{.create = "create " + l + ": %w",
                  .inspect = "inspect " + l + ": %w",
                  .symlink = l + " %q must not be a symlink",
                  .not_dir = l + " %q is not a directory",
                  .not_private = l + " %q must be private; mode %s grants group/other access"};
}

base::Status EnsurePrivateDir(const std::string& path, const DirTexts& texts) {
  return EnsureDir(path, 0700, texts.refused_mode_bits, texts);
}

// Creation comes first, so that a new directory and an existing one go through the same checks.
// lstat looks at the path itself, which lets a link be told from the directory it points to.
base::Status EnsureDir(const std::string& path, unsigned create_mode, unsigned refused,
                       const DirTexts& texts) {
  if (auto made = MkdirAll(path, create_mode); !made) {
    return std::unexpected(base::Errorf(texts.create, made.error()));
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Errorf(texts.inspect, SystemError("lstat", path, errno)));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(base::Errorf(texts.symlink, path));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(base::Errorf(texts.not_dir, path));
  unsigned perm = st.st_mode & 0777U;
  // Mode 0750 against 0077 leaves 0050 and is refused; against 0022 it leaves nothing and passes.
  if ((perm & refused) != 0) {
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%03o", perm);
    return std::unexpected(base::Errorf(texts.not_private, path, std::string(mode.data())));
  }
  return {};
}

// The group's search bit is taken out of the refused bits, 0077 becoming 0067: 0710 passes, while
// 0750 is still refused for its group read bit. EnsureDir returns no mode or group, hence the
// second lstat.
base::Status EnsureGroupSearchDir(const std::string& path, unsigned group, const DirTexts& texts) {
  if (auto ok = EnsureDir(path, 0710, texts.refused_mode_bits & ~0010U, texts); !ok) return ok;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(base::Errorf(texts.inspect, SystemError("lstat", path, errno)));
  }
  // The uid -1 leaves the owner as it is. The group is changed before the search bit is added,
  // otherwise a 0700 directory would be opened to its former group for a moment.
  if (st.st_gid != group && ::lchown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
    return std::unexpected(base::Errorf(texts.inspect, SystemError("chown", path, errno)));
  }
  // Only the search bit, and only on a directory EnsureDir accepted: nothing else widens.
  if ((st.st_mode & 0010U) == 0 && ::chmod(path.c_str(), (st.st_mode & 0777U) | 0010U) != 0) {
    return std::unexpected(base::Errorf(texts.inspect, SystemError("chmod", path, errno)));
  }
  return {};
}

// Group first, mode second: a file that starts as 0600 is never readable by the group it had
// before. The owner stays.
base::Status ShareWithGroup(const std::string& path, unsigned group) {
  if (::lchown(path.c_str(), static_cast<uid_t>(-1), group) != 0) {
    return std::unexpected(SystemError("chown", path, errno));
  }
  if (::chmod(path.c_str(), 0640) != 0) return std::unexpected(SystemError("chmod", path, errno));
  return {};
}

namespace {

// The temporary file of WritePrivateTempFile, its bytes written by `write` into the
// descriptor it is given.
template <typename Write>
std::expected<std::string, base::Error> WriteTemp(const std::string& dir, std::string_view pattern,
                                                  const Write& write) {
  std::string prefix(pattern);
  std::string suffix;
  // The last star counts: "x.conf.*.tmp" gives "x.conf." and ".tmp" around the random part.
  // Without a star the random part goes at the end.
  if (size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = std::string(pattern.substr(0, star));
    suffix = std::string(pattern.substr(star + 1));
  }
  std::string path;
  int fd = -1;
  // Only a name that is already taken leads to another try; any other error, such as a missing
  // directory, ends the loop at once. After 100 clashes the failure is reported as EEXIST.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    path = dir + "/" + prefix + RandomPart() + suffix;
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(SystemError("open", path, errno));
  }
  if (fd < 0) return std::unexpected(SystemError("open", path, EEXIST));
  FileDescriptor file(fd);
  // `err` is built before this runs, so the close and the unlink cannot change the errno it
  // reports.
  auto fail = [&](base::Error err) -> std::expected<std::string, base::Error> {
    file.Close();
    ::unlink(path.c_str());
    return std::unexpected(std::move(err));
  };
  if (auto ok = write(file.get(), path); !ok) return fail(ok.error());
  // The mode given to open is reduced by the umask, so it is set again here to be exactly 0600.
  if (::fchmod(file.get(), 0600) != 0) return fail(SystemError("chmod", path, errno));
  // Closed by hand because some file systems report a failed write only at close, and the
  // destructor would drop that result.
  if (file.Close() != 0) return fail(SystemError("close", path, errno));
  return path;
}

}  // namespace

std::expected<std::string, base::Error> WritePrivateTempFile(const std::string& dir,
                                                             std::string_view pattern,
                                                             std::string_view bytes) {
  return WriteTemp(dir, pattern,
                   [&](int fd, const std::string& path) { return WriteAll(fd, bytes, path); });
}

std::expected<std::string, base::Error> WritePrivateTempText(const std::string& dir,
                                                             std::string_view pattern,
                                                             const base::SharedText& text) {
  return WriteTemp(dir, pattern, [&](int fd, const std::string& path) -> base::Status {
    base::Status written;
    // The callback has no way to stop the walk, so after a failed part the remaining ones are
    // passed over and the first error is kept.
    text.ForEachPart([&](std::string_view part) {
      if (written) written = WriteAll(fd, part, path);
    });
    return written;
  });
}

namespace {

// With a group, ShareWithGroup sets both group and mode (0640) and `mode` is not read; without
// one, 0600 needs no further call as the temporary has it already. Each failure after the
// temporary exists removes it.
base::Status WriteFileWithMode(const std::string& path, std::string_view bytes, mode_t mode,
                               std::optional<unsigned> group = std::nullopt) {
  std::string base = std::filesystem::path(path).filename().string();
  // The temporary goes into the target's own directory, as rename does not work across file
  // systems.
  auto temp = WritePrivateTempFile(Parent(path), base + ".*.tmp", bytes);
  if (!temp) return std::unexpected(temp.error());
  if (group) {
    if (auto shared = ShareWithGroup(*temp, *group); !shared) {
      ::unlink(temp->c_str());
      return shared;
    }
  } else if (mode != 0600 && ::chmod(temp->c_str(), mode) != 0) {
    // The error is made before the unlink, which may overwrite errno.
    base::Error err = SystemError("chmod", *temp, errno);
    ::unlink(temp->c_str());
    return std::unexpected(std::move(err));
  }
  if (auto ok = RenameFile(*temp, path); !ok) {
    ::unlink(temp->c_str());
    return ok;
  }
  return {};
}

}  // namespace

base::Status WritePrivateFile(const std::string& path, std::string_view bytes) {
  return WriteFileWithMode(path, bytes, 0600);
}

base::Status WritePublicFile(const std::string& path, std::string_view bytes) {
  return WriteFileWithMode(path, bytes, 0644);
}

base::Status WriteGroupFile(const std::string& path, std::string_view bytes, unsigned group) {
  return WriteFileWithMode(path, bytes, 0640, group);
}

base::Status RemoveFile(const std::string& path) {
  // A missing file counts as removed; TempFileGuard relies on it once its file has been renamed
  // away.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(SystemError("remove", path, errno));
  }
  return {};
}

base::Status RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(
        base::Error(base::Sprintf("rename %s %s: %s", from, to, std::strerror(errno))));
  }
  return {};
}

std::expected<RegularFile, base::Error> ReadRegularFile(const std::string& path,
                                                        std::string_view label) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a file missing at this point counts as absent. One that disappears before the open
    // below is a read error.
    if (errno == ENOENT) return RegularFile{};
    return std::unexpected(
        base::Errorf("inspect %s: %w", label, SystemError("lstat", path, errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("%s %q must not be a symlink", label, path));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("%s %q is not a regular file", label, path));
  }
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    return std::unexpected(base::Errorf("read %s: %w", label, SystemError("open", path, errno)));
  }
  RegularFile file{.bytes = {}, .exists = true};
  std::array<char, 16384> buf{};
  while (true) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return std::unexpected(base::Errorf("read %s: %w", label, SystemError("read", path, errno)));
    }
    if (n == 0) break;
    // Read up to the end rather than to the size lstat gave, so the result does not depend on the
    // file keeping that size.
    file.bytes.append(buf.data(), static_cast<size_t>(n));
  }
  return file;
}

namespace {

// The sizes are compared first, so a file of another length is answered without reading it. The
// cursor is used up by the comparison and has to start at the beginning of the text. An empty file
// holds an empty text.
bool FileHoldsRuns(const std::string& path, size_t size, base::PartCursor& text) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != size) {
    return false;
  }
  std::string buf(size_t{64} << 10, '\0');
  while (!text.Done()) {
    // Never asks for more than the current run has left, so the bytes read always compare against
    // a single run; a run of 100 KiB takes at least two reads.
    const ssize_t n = ::read(fd.get(), buf.data(), std::min(text.Run().size(), buf.size()));
    if (n < 0 && errno == EINTR) continue;
    // An end of file here means that the file became shorter after fstat.
    if (n <= 0) return false;
    const auto got = static_cast<size_t>(n);
    if (text.Run().substr(0, got) != std::string_view(buf.data(), got)) return false;
    text.Skip(got);
  }
  return true;
}

}  // namespace

bool FileHolds(const std::string& path, const base::SharedText& text) {
  base::PartCursor cursor(text);
  return FileHoldsRuns(path, text.size(), cursor);
}

bool FileHolds(const std::string& path, std::string_view text) {
  base::PartCursor cursor(text);
  return FileHoldsRuns(path, text.size(), cursor);
}

std::optional<int64_t> ReadPIDFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size > static_cast<off_t>(kMaxPIDFileBytes)) return std::nullopt;
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  // The file opened must be the one examined: a pid file swapped in between is no pid.
  struct stat opened {};
  // Device and inode together identify a file; the inode alone may occur on another file system
  // too.
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return std::nullopt;
  }
  // One byte more than allowed, so a file that grew after lstat is still refused.
  std::array<char, kMaxPIDFileBytes + 1> buf{};
  size_t size = 0;
  while (size < buf.size()) {
    ssize_t n = ::read(fd.get(), buf.data() + size, buf.size() - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<size_t>(n);
  }
  if (size > kMaxPIDFileBytes) return std::nullopt;
  std::string_view text = base::TrimSpace(std::string_view(buf.data(), size));
  // A leading sign is refused here, so "+5" is no pid however ParseInt treats it.
  if (text.empty() || !base::IsAsciiDigit(text.front())) return std::nullopt;
  auto pid = base::ParseInt(text);
  // "0" gets past the digit check, and kill would take it for the caller's own process group.
  if (!pid || *pid <= 0) return std::nullopt;
  return *pid;
}

}  // namespace corvane::supervise
