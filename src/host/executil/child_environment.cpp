#include "host/executil/child_environment.h"

#include <array>

namespace corvane::executil {

bool KeptFromChildren(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kKept = {"NOTIFY_SOCKET", "WATCHDOG_USEC",
                                                            "WATCHDOG_PID"};
  for (std::string_view kept : kKept) {
    if (name == kept) return true;
  }
  return false;
}

std::vector<std::string> ChildEnvironment(const char* const* env) {
  std::vector<std::string> out;
  for (const char* const* entry = env; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!KeptFromChildren(text.substr(0, text.find('=')))) out.emplace_back(text);
  }
  return out;
}

}  // namespace corvane::executil
