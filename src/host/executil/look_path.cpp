#include "host/executil/look_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"

namespace corvane::executil {
namespace {

// 0 when `path` is an executable regular file, else the reason as an errno value.
int Executable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

}  // namespace

std::expected<std::string, base::Error> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (int err = Executable(path); err != 0) {
      return std::unexpected(base::Errorf("exec: %q: %s", name, std::strerror(err)));
    }
    return path;
  }
  const char* env = std::getenv("PATH");
  // Without PATH, exec searches the system's default path; so does this.
  std::string fallback;
  if (env == nullptr) {
    fallback.resize(::confstr(_CS_PATH, nullptr, 0));
    if (!fallback.empty()) {
      ::confstr(_CS_PATH, fallback.data(), fallback.size());
      fallback.pop_back();  // confstr's terminating zero
    }
  }
  std::string_view dirs = env != nullptr ? std::string_view(env) : std::string_view(fallback);
  while (!name.empty() && !dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    // An empty entry would mean the working directory, which is no place to find a
    // program the router runs as root.
    if (dir.empty()) continue;
    std::string path = std::string(dir) + "/" + std::string(name);
    if (Executable(path) == 0) return path;
  }
  return std::unexpected(base::Errorf("exec: %q: executable file not found in $PATH", name));
}

}  // namespace corvane::executil
