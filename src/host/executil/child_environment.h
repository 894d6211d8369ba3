// The environment every program this process starts gets: its own, less what the service
// manager hands to this process alone and the variables that carry the daemon's secrets.
// The runner (process_runner.h) and the host terminal's shells start their programs with it.
// Also the removal of those secrets from this process's own environment, once read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::executil {

// Whether the variable `name` carries a secret of the daemon: its Basic-auth password
// (VANTEL_ROUTER_AUTH_PASSWORD), and the unit's extra arguments (VANTEL_ROUTER_EXTRA_ARGS),
// which may hold -auth-password and its value.
[[nodiscard]] bool CarriesSecret(std::string_view name);

// Whether the variable `name` stays with this process only: the variables CarriesSecret
// names, and systemd's notification socket (NOTIFY_SOCKET) and watchdog settings
// (WATCHDOG_USEC, WATCHDOG_PID), through which a child could speak for this process to the
// service manager (a supervised daemon that sends "STOPPING=1" stops the unit) or take its
// watchdog.
[[nodiscard]] bool KeptFromChildren(std::string_view name);

// `env` ("NAME=value" entries, a null-terminated array such as environ; null is empty)
// without the entries that KeptFromChildren names, in their order.
[[nodiscard]] std::vector<std::string> ChildEnvironment(const char* const* env);

// Removes every variable that CarriesSecret names from this process's environment, and
// overwrites its text where it stood, so that /proc/<pid>/environ (which shows the
// environment the process started with, where it lies in memory) no longer holds it either.
// Changes the environment: call it before any thread that may read it starts.
void ClearOwnSecrets();

}  // namespace corvane::executil
