#include "buildinfo/buildinfo.h"

#include "base/text.h"

// Set by the build on this file alone, so that a new build date recompiles nothing else.
#if !defined(CORVANE_BUILDINFO_VERSION) || !defined(CORVANE_BUILDINFO_COMMIT) || \
    !defined(CORVANE_BUILDINFO_BUILD_DATE)
#error "the build must define CORVANE_BUILDINFO_VERSION, _COMMIT and _BUILD_DATE"
#endif

namespace corvane::buildinfo {

std::string_view Version() { return CORVANE_BUILDINFO_VERSION; }
std::string_view Commit() { return CORVANE_BUILDINFO_COMMIT; }
std::string_view BuildDate() { return CORVANE_BUILDINFO_BUILD_DATE; }

std::string DisplayVersion() { return DisplayVersionOf(Version()); }

std::string DisplayVersionOf(std::string_view version) {
  std::string_view text = base::TrimSpace(version);
  if (text.empty()) text = "0.1.0";
  if (text.starts_with('v')) return std::string(text);
  // Built by appending rather than as "v" + std::string(text), which GCC 12 at -O2 warns
  // about with a false -Wrestrict inside std::string.
  std::string display = "v";
  display.append(text);
  return display;
}

}  // namespace corvane::buildinfo
