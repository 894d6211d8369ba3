/*
 * Answers from a map of names to paths that belongs to one value of PATH and is emptied when that
 * value changes; Find compares PATH both before and after its unlocked lookup.
 */
#include "host/executil/program_paths.h"

#include <cstdlib>

namespace corvane::executil {

void ProgramPaths::FollowSearchPath() {
  const char* env = std::getenv("PATH");
  std::optional<std::string> now;
  if (env != nullptr) now = env;
  // An unset PATH and an empty one count as different.
  if (now == search_path_) return;
  search_path_ = std::move(now);
  kept_.clear();
}

std::expected<std::string, base::Error> ProgramPaths::Find(std::string_view name) {
  std::optional<std::string> looked_on;
  {
    std::lock_guard lock(mu_);
    FollowSearchPath();
    if (auto it = kept_.find(std::string(name)); it != kept_.end()) return it->second;
    looked_on = search_path_;
  }
  auto found = lookup_(name);
  if (!found) return found;
  std::lock_guard lock(mu_);
  FollowSearchPath();
  // A path found on a search path that has changed since is used once, not kept.
  if (search_path_ == looked_on) kept_.insert_or_assign(std::string(name), *found);
  return found;
}

void ProgramPaths::Forget(std::string_view name, std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = kept_.find(std::string(name));
  // A newer path that another thread has kept meanwhile stays.
  if (it != kept_.end() && it->second == path) kept_.erase(it);
}

}  // namespace corvane::executil
