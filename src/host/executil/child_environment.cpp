#include "host/executil/child_environment.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace corvane::executil {
namespace {

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

bool CarriesSecret(std::string_view name) {
  return name == "VANTEL_ROUTER_AUTH_PASSWORD" || name == "VANTEL_ROUTER_EXTRA_ARGS";
}

bool KeptFromChildren(std::string_view name) {
  static constexpr std::array<std::string_view, 3> kKept = {"NOTIFY_SOCKET", "WATCHDOG_USEC",
                                                            "WATCHDOG_PID"};
  for (std::string_view kept : kKept) {
    if (name == kept) return true;
  }
  return CarriesSecret(name);
}

std::vector<std::string> ChildEnvironment(const char* const* env) {
  std::vector<std::string> out;
  for (const char* const* entry = env; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (!KeptFromChildren(NameOf(text))) out.emplace_back(text);
  }
  return out;
}

void ClearOwnSecrets() {
  std::vector<char*> found;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (CarriesSecret(NameOf(*entry))) found.push_back(*entry);
  }
  // unsetenv takes every entry of a name out of environ; their texts stay where they were
  // (the start-up block, or a copy setenv made), and are wiped there.
  for (char* entry : found) ::unsetenv(std::string(NameOf(entry)).c_str());
  for (char* entry : found) std::memset(entry, 0, std::strlen(entry));
}

}  // namespace corvane::executil
