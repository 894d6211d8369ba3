// Finding a program the way the runner starts it: on the search path, unless its name
// holds a '/'.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace corvane::executil {

// The path of the executable regular file `name`: taken as it is when it holds a '/',
// else the first match in the directories of $PATH (empty entries skipped, never the
// working directory; without PATH, the system's default path, as exec has it). Error:
// "exec: %q: executable file not found in $PATH" (or "exec: %q: <reason>" for a path).
// Thread-safe while nobody changes PATH.
[[nodiscard]] std::expected<std::string, base::Error> LookPath(std::string_view name);

// LookPath or a test's stand-in for it.
using PathLookup = std::function<std::expected<std::string, base::Error>(std::string_view name)>;

}  // namespace corvane::executil
