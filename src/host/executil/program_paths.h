// ProgramPaths: where the programs a runner starts by name were found on the search path,
// kept so that each is looked up once rather than at every start.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/error.h"
#include "host/executil/look_path.h"

namespace corvane::executil {

// Thread-safe. A path found is kept while the search path stays the same; a name that is
// not found is not kept, so a program installed later is found at its next start.
class ProgramPaths {
 public:
  ProgramPaths() : ProgramPaths(&LookPath) {}
  explicit ProgramPaths(PathLookup lookup) : lookup_(std::move(lookup)) {}
  // A moved one starts empty: the paths are only a shortcut, looked up again when missing.
  ProgramPaths(ProgramPaths&& other) noexcept : lookup_(other.lookup_) {}
  ProgramPaths& operator=(ProgramPaths&& other) noexcept {
    if (this == &other) return *this;
    lookup_ = other.lookup_;
    std::lock_guard lock(mu_);
    search_path_.reset();
    kept_.clear();
    return *this;
  }

  // The kept path of `name` (a name without a '/'), else the lookup's answer, kept when
  // it is a path. The lookup runs outside the lock; two first starts may both look.
  [[nodiscard]] std::expected<std::string, base::Error> Find(std::string_view name);
  // Drops the kept path of `name` while it is still `path` (the file is gone), so that the
  // next Find looks again.
  void Forget(std::string_view name, std::string_view path);

 private:
  // Empties the kept paths when PATH is no longer the one they were found on. Under mu_.
  void FollowSearchPath();

  PathLookup lookup_;
  std::mutex mu_;
  std::optional<std::string> search_path_;  // PATH when the kept paths were found; none: unset
  std::unordered_map<std::string, std::string> kept_;
};

}  // namespace corvane::executil
