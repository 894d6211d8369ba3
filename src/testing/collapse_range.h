// Whether the file system of a test's directory can cut the start off a file in place
// (fallocate's collapse range: ext4 and XFS can, tmpfs and btrfs cannot), for the tests of
// the DNS query log's bound. Header-only.
#pragma once

#include <fcntl.h>
#include <linux/falloc.h>
#include <unistd.h>

#include <string>

namespace corvane::testing {

// Tries the cut on a scratch file of two 64 KiB blocks in `dir`, removed afterwards.
[[nodiscard]] inline bool CanCollapseRange(const std::string& dir) {
  const std::string path = dir + "/collapse-probe";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  constexpr off_t kBlock = 64 << 10;
  const bool ok =
      ::ftruncate(fd, 2 * kBlock) == 0 && ::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, kBlock) == 0;
  ::close(fd);
  ::unlink(path.c_str());
  return ok;
}

}  // namespace corvane::testing
