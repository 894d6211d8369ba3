/*
 * Cleans paths, enforces the rules for private files and directories, and copies, digests and
 * installs files. Paths are resolved as text, and the checks use lstat, so a symlink in the last
 * component is seen as a link and refused. For a new output the helpers fit together in order:
 * PrepareSensitiveOutputPath vets the target, TempSibling picks a name beside it, and
 * ReplaceWithTemp moves the finished file into place. System failures come back as errors that
 * carry the operation, the path and the system's text.
 */
#include "router/maintenance/paths.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "router/maintenance/detail/os_error.h"
#include "router/maintenance/detail/path_parts.h"

namespace corvane::maintenance {

namespace detail {

// The error number is a parameter, so a caller can save errno and build the message after other
// calls have changed it.
base::Error OsError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(err));
}

// Works on the text alone and does not consult the file system, so ".." drops the part before it
// even where that part is a link. "/a/./b//../c" collects a and b, drops b at "..", adds c and
// gives "/a/c". A ".." at the root is ignored, so "/../x" gives "/x", and a path with no parts
// left gives "/".
std::string CleanAbsolute(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view part : base::Split(path, '/')) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// The mask drops the file type bits that st_mode also carries: 0100640 prints as "640". Short
// values are padded to three digits, so 4 prints as "004".
std::string ModeBits(unsigned mode) {
  std::array<char, 8> buf{};
  std::snprintf(buf.data(), buf.size(), "%03o", mode & 0777U);
  return buf.data();
}

}  // namespace detail

namespace {

using detail::CleanAbsolute;
using detail::DirOf;
using detail::ModeBits;
using detail::OsError;

// *err is written only on failure, so the caller must set it to 0 beforehand. The result is
// absolute but not yet cleaned: "x/../y" under "/w" becomes "/w/x/../y".
std::string MakeAbsolute(std::string_view path, int* err) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE only means that the buffer is too small, so it doubles from 4096 to 8192 and on until
    // the directory fits. Other errors end the search.
    if (errno != ERANGE) {
      *err = errno;
      return "";
    }
    buf.resize(buf.size() * 2);
  }
  return std::string(buf.data()) + "/" + std::string(path);
}

// Recurses upwards until something exists, then creates the missing levels on the way back. For
// "/a/b/c" with only "/a" present it makes "/a/b" and then "/a/b/c", each with mode 0700. An
// existing entry of whatever kind counts as present; EnsureSensitiveParentDirectory judges the
// last one afterwards.
base::Status MakeDirs(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return std::unexpected(OsError("lstat", dir, errno));
  if (dir != "/") {
    auto parent = MakeDirs(DirOf(dir));
    if (!parent) return parent;
  }
  // Another process may create the directory between the lstat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(OsError("mkdir", dir, errno));
  }
  return {};
}

}  // namespace

Result<std::string> CleanPath(std::string_view path, std::string_view label) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return std::unexpected(base::Errorf("%s is required", label));
  int err = 0;
  std::string abs = MakeAbsolute(trimmed, &err);
  if (err != 0) {
    const base::Error cause = OsError("getwd", trimmed, err);
    return std::unexpected(base::Errorf("resolve %s: %w", label, cause));
  }
  return CleanAbsolute(abs);
}

// Compares cleaned text, not file identity, so two names that reach one file through a link count
// as different. If either path cannot be cleaned, the answer is false.
bool SamePath(std::string_view a, std::string_view b) {
  auto ca = CleanPath(a, "path");
  auto cb = CleanPath(b, "path");
  return ca && cb && *ca == *cb;
}

base::Status ValidateExistingRegularFile(std::string_view path, std::string_view label,
                                         bool require_private) {
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    const base::Error cause = OsError("lstat", p, errno);
    return std::unexpected(base::Errorf("inspect %s: %w", label, cause));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("%s %q must not be a symlink", label, p));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("%s %q is not a regular file", label, p));
  }
  // 077 covers all group and other bits. Mode 0600 leaves 0 and passes, while 0640 leaves 040 and
  // is refused. The owner's bits are not looked at.
  if (require_private && (st.st_mode & 077) != 0) {
    return std::unexpected(base::Errorf("%s %q must be private; mode %s grants group/other access",
                                        label, p, ModeBits(st.st_mode)));
  }
  return {};
}

base::Status EnsureSensitiveParentDirectory(std::string_view path) {
  const std::string dir = DirOf(std::string(path));
  if (auto made = MakeDirs(dir); !made) {
    return std::unexpected(base::Errorf("create parent directory: %w", made.error()));
  }
  // MakeDirs accepts whatever already exists, so the type and mode are examined here. A directory
  // with mode 0755 leaves 055 and is refused; its mode is not tightened on the caller's behalf.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    const base::Error cause = OsError("lstat", dir, errno);
    return std::unexpected(base::Errorf("inspect parent directory: %w", cause));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("parent directory %q must not be a symlink", dir));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(base::Errorf("parent path %q is not a directory", dir));
  }
  if ((st.st_mode & 077) != 0) {
    return std::unexpected(
        base::Errorf("parent directory %q must be private; mode %s grants group/other access", dir,
                     ModeBits(st.st_mode)));
  }
  return {};
}

base::Status PrepareSensitiveOutputPath(std::string_view path, bool overwrite,
                                        std::string_view label) {
  if (auto parent = EnsureSensitiveParentDirectory(path); !parent) return parent;
  const std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    // A free name is the good outcome for an output path.
    if (errno == ENOENT) return {};
    const base::Error cause = OsError("lstat", p, errno);
    return std::unexpected(base::Errorf("inspect %s: %w", label, cause));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(base::Errorf("%s %q must not be a symlink", label, p));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(base::Errorf("%s %q is not a regular file", label, p));
  }
  // `overwrite` is consulted last, so it permits replacing a regular file but not a link or a
  // directory. Nothing is removed here; ReplaceWithTemp does that.
  if (!overwrite) return std::unexpected(base::Errorf("%s %q already exists", label, p));
  return {};
}

TempPath::~TempPath() {
  // An empty path means there is nothing to remove. The result is ignored, since a file that was
  // renamed into place is no longer under this name.
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Finds an unused name in the directory of `path`, so that a later rename stays within one
// directory. It creates the file exclusively and removes it again, which proves that the name was
// free and the directory writable. The caller receives a name without a file, as CopyFilePrivate
// needs, because it refuses an existing target.
Result<TempPath> TempSibling(std::string_view path, std::string_view pattern) {
  if (auto parent = EnsureSensitiveParentDirectory(path); !parent) {
    return std::unexpected(parent.error());
  }
  const std::string dir = DirOf(std::string(path));
  const size_t star = pattern.find('*');
  std::random_device seed;
  // Two 32-bit draws make one 64-bit seed: the first fills the upper half, the second the lower.
  const uint64_t seed_value = (static_cast<uint64_t>(seed()) << 32) ^ seed();
  std::mt19937_64 rng(static_cast<std::mt19937_64::result_type>(seed_value));
  for (int attempt = 0;; ++attempt) {
    std::string name(pattern);
    // The remainder keeps the number to at most ten digits. With 42, a pattern "b-*.tmp" becomes
    // "b-42.tmp", and a pattern without a star gets the number at its end.
    const std::string number = std::to_string(rng() % 10000000000ULL);
    if (star == std::string_view::npos) {
      name += number;
    } else {
      name.replace(star, 1, number);
    }
    const std::string candidate = dir + "/" + name;
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // Only a name collision is worth another number. Attempts 0 to 99 may retry, so a 101st
      // collision in a row is returned as an error.
      if (errno == EEXIST && attempt < 100) continue;
      const base::Error cause = OsError("open", candidate, errno);
      return std::unexpected(base::Errorf("create temporary file: %w", cause));
    }
    if (::close(fd) != 0) {
      // The message is built before the unlink, which could overwrite errno.
      const base::Error cause = OsError("close", candidate, errno);
      ::unlink(candidate.c_str());
      return std::unexpected(base::Errorf("close temporary file: %w", cause));
    }
    if (::unlink(candidate.c_str()) != 0) {
      const base::Error cause = OsError("remove", candidate, errno);
      return std::unexpected(base::Errorf("remove temporary placeholder: %w", cause));
    }
    return TempPath(candidate);
  }
}

base::Status ReplaceWithTemp(std::string_view temp, std::string_view target, bool overwrite) {
  const std::string from(temp);
  const std::string to(target);
  if (overwrite && ::unlink(to.c_str()) != 0 && errno != ENOENT) {
    const base::Error cause = OsError("remove", to, errno);
    return std::unexpected(base::Errorf("remove existing target %q: %w", to, cause));
  }
  // rename works only within one file system, so the temporary file has to be on the target's; a
  // name from TempSibling meets that.
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const base::Error cause = OsError("rename", from, errno);
    return std::unexpected(base::Errorf("install %q: %w", to, cause));
  }
  (void)::chmod(to.c_str(), 0600);
  return {};
}

// Counts and hashes the same bytes in one pass, so size and checksum describe the same reading of
// the file.
Result<FileDigest> ChecksumFile(std::string_view path) {
  const std::string p(path);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const base::Error cause = OsError("open", p, errno);
    return std::unexpected(base::Errorf("open file for checksum: %w", cause));
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buf(1 << 20);
  FileDigest out;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal has failed without consuming anything, so it is simply
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const base::Error cause = OsError("read", p, errno);
      ::close(fd);
      return std::unexpected(base::Errorf("read file for checksum: %w", cause));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    out.size += n;
  }
  ::close(fd);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), digest.data(), &len);
  static constexpr char kHex[] = "0123456789abcdef";
  out.checksum = "sha256:";
  for (unsigned i = 0; i < len; ++i) {
    // The high four bits come first, so the byte 0x3f is written as "3f".
    out.checksum += kHex[digest[i] >> 4];
    out.checksum += kHex[digest[i] & 0xF];
  }
  return out;
}

base::Status CopyFilePrivate(std::string_view source, std::string_view target) {
  const std::string from(source);
  const std::string to(target);
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    const base::Error cause = OsError("open", from, errno);
    return std::unexpected(base::Errorf("open source file: %w", cause));
  }
  // O_EXCL makes an existing target an error, a symlink included. The mode is given at creation,
  // so the contents are not exposed under wider permissions before a later chmod.
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    const base::Error cause = OsError("open", to, errno);
    ::close(in);
    return std::unexpected(base::Errorf("create target file: %w", cause));
  }
  std::optional<base::Error> copy_err;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copy_err = OsError("read", from, errno);
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    // write may accept fewer bytes than it was given: of 1000 it may take 600, and the next round
    // then offers the remaining 400 from offset 600.
    while (done < n) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        copy_err = OsError("write", to, errno);
        break;
      }
      done += w;
    }
    // The break after a failed write leaves only the inner loop, so the outer one has to be ended
    // here.
    if (copy_err) break;
  }
  ::close(in);
  // Sync and close run even after a failed copy, so the descriptor is released. Each error number
  // is saved at once because the next call may replace it, and the earliest failure of copy, sync
  // and close is the one reported.
  const int sync_errno = ::fsync(out) != 0 ? errno : 0;
  const int close_errno = ::close(out) != 0 ? errno : 0;
  if (copy_err) return std::unexpected(base::Errorf("copy file: %w", *copy_err));
  if (sync_errno != 0) {
    const base::Error cause = OsError("fsync", to, sync_errno);
    return std::unexpected(base::Errorf("sync file: %w", cause));
  }
  if (close_errno != 0) {
    const base::Error cause = OsError("close", to, close_errno);
    return std::unexpected(base::Errorf("close target file: %w", cause));
  }
  return {};
}

// Builds a compact stamp without colons: 3:04:05 on 2 January 2026 UTC gives "20260102T030405Z".
// Fixed widths make stamps with four-digit years sort by time, and fractions of a second are
// dropped.
std::string UTCStamp(base::Time t) {
  const base::Time::Civil c = t.UTC().ToCivil();
  std::array<char, 32> buf{};
  std::snprintf(buf.data(), buf.size(), "%04lld%02d%02dT%02d%02d%02dZ",
                static_cast<long long>(c.year), c.month, c.day, c.hour, c.minute, c.second);
  return buf.data();
}

base::Time NowUTC(const base::Clock* clock) {
  // A null clock selects the system time, while passing one lets the caller decide what "now" is.
  return (clock != nullptr ? clock->Now() : base::Time::Now()).UTC();
}

}  // namespace corvane::maintenance
