// PathScripts: shell scripts installed under the names of host programs in a private
// directory placed first on this process's search path, for tests of code that starts a
// program by name through the process runner. Destroying it restores PATH and removes the
// directory. Test-only and header-only; one at a time per process, since it changes the
// environment.
//
//   testing::PathScripts scripts;
//   scripts.Install("ip", "yes '0: from all lookup local' | head -c 17000000\n");
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace corvane::testing {

// Sets this process's PATH (nothing: unsets it) until it goes, then puts back the old one,
// an unset one included.
class ScopedPath {
 public:
  explicit ScopedPath(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    Set(value);
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() { Set(old_); }

 private:
  static void Set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv("PATH", value->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  std::optional<std::string> old_;
};

class PathScripts {
 public:
  PathScripts() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-path-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
    const char* path = std::getenv("PATH");
    had_path_ = path != nullptr;
    if (had_path_) old_path_ = path;
    const std::string rest = had_path_ ? old_path_ : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (dir_ + ":" + rest).c_str(), 1);
  }
  PathScripts(const PathScripts&) = delete;
  PathScripts& operator=(const PathScripts&) = delete;
  ~PathScripts() {
    if (had_path_) {
      ::setenv("PATH", old_path_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // Writes `body` as the /bin/sh script `name`, replacing an earlier one.
  void Install(const std::string& name, const std::string& body) const {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
  }

 private:
  std::string dir_;
  std::string old_path_;
  bool had_path_ = false;
};

}  // namespace corvane::testing
