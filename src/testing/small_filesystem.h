// Small file systems for host tests of a full storage: a tmpfs of a given size, mounted in
// the test process's own mount namespace (made private at the first mount, so that nothing
// mounted here is seen outside, and gone when the process ends), and filled as another
// program would fill it. The test process and the programs it starts afterwards from this
// thread see it. A mount point that a crashed test process left behind (empty, its mount
// gone with the process) is removed by the next process's first mount. Test-only.
//
//   CORVANE_SKIP_WITHOUT_SMALL_FILESYSTEM();
//   auto fs = testing::SmallFilesystem::Mount(16 << 20);
//   ASSERT_TRUE(fs) << fs.error().Text();
//   ASSERT_TRUE((*fs)->Fill());  // full to the last byte
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "testing/skip.h"

namespace corvane::testing {

// Why small file systems cannot be mounted here (not root, no mount namespaces, no
// tmpfs), or nothing when they can. Checked once per process; the check makes the process's
// mount namespace its own.
[[nodiscard]] std::optional<std::string> SmallFilesystemSkipReason();

#define CORVANE_SKIP_WITHOUT_SMALL_FILESYSTEM()                                   \
  if (auto corvane_skip_reason = ::corvane::testing::SmallFilesystemSkipReason()) \
  CORVANE_SKIP_HOST_TEST(*corvane_skip_reason)

class SmallFilesystem {
 public:
  // A tmpfs of `bytes` (whole pages) at a fresh directory under the temporary directory.
  [[nodiscard]] static std::expected<std::unique_ptr<SmallFilesystem>, base::Error> Mount(
      uint64_t bytes);
  SmallFilesystem(const SmallFilesystem&) = delete;
  SmallFilesystem& operator=(const SmallFilesystem&) = delete;
  // Unmounts it and removes its directory.
  ~SmallFilesystem();

  // Where it is mounted (mode 0700).
  [[nodiscard]] const std::string& Dir() const { return dir_; }

  // Fills it with a file of its own ("filler" in Dir()) until `leave` bytes are free, 0 for
  // full to the last byte: written until the kernel refuses, then cut back.
  [[nodiscard]] base::Status Fill(uint64_t leave = 0) const;
  // Removes the filler.
  [[nodiscard]] base::Status Empty() const;
  // The bytes free now.
  [[nodiscard]] uint64_t Free() const;

 private:
  explicit SmallFilesystem(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace corvane::testing
