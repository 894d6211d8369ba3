// The environment every program this process starts gets: its own, less what the service
// manager hands to this process alone. The runner (process_runner.h) and the host
// terminal's shells start their programs with it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::executil {

// Whether the variable `name` stays with this process only: systemd's notification socket
// (NOTIFY_SOCKET) and watchdog settings (WATCHDOG_USEC, WATCHDOG_PID), through which a child
// could speak for this process to the service manager (a supervised daemon that sends
// "STOPPING=1" stops the unit) or take its watchdog.
[[nodiscard]] bool KeptFromChildren(std::string_view name);

// `env` ("NAME=value" entries, a null-terminated array such as environ; null is empty)
// without the entries that KeptFromChildren names, in their order.
[[nodiscard]] std::vector<std::string> ChildEnvironment(const char* const* env);

}  // namespace corvane::executil
