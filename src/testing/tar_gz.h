// TarGz: a gzip-compressed tar archive built in memory from a list of members, for tests
// and benchmarks of code that reads rule archives; Gzip: bare gzip data. Test-only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/error.h"

namespace corvane::testing {

struct TarMember {
  enum class Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string data{};    // a file's content
  std::string target{};  // a link's target
  Kind kind = Kind::kFile;
  // A file of this many bytes of `data` repeated (cut at the end; zero bytes when `data` is
  // empty) instead of `data` once; 0: `data` as it is. Lets a test write a large member without
  // holding it.
  uint64_t repeat_to = 0;
  uint64_t copies = 1;  // the member written this many times in a row
};

// The archive's bytes. `level` is gzip's compression level (1 fastest); 0 leaves the tar
// uncompressed.
[[nodiscard]] std::expected<std::string, base::Error> TarGz(const std::vector<TarMember>& members,
                                                            int level = 6);

// `data` as one gzip stream, as a server sends a body with "Content-Encoding: gzip".
[[nodiscard]] std::expected<std::string, base::Error> Gzip(const std::string& data);

}  // namespace corvane::testing
