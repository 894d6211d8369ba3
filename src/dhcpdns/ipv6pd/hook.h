// The DHCPv6-PD hook: the shell script that dhcpcd runs on every event, which records the
// event's prefixes, DNS servers and search domains in a status file of seven KEY=VALUE
// lines and then hands over to the host's own dhcpcd hooks; reading that file back; and the
// JSON of what the health view reports.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dhcpdns/ipv6pd/runtime_checker.h"

namespace corvane::ipv6pd {

// The host's dhcpcd hook runners, in the order the script tries them.
[[nodiscard]] std::vector<std::string> DefaultHookRunners();

// The script for `status_path`, run by /bin/sh under umask 077. It keeps the previous
// DELEGATED_PREFIXES, DNS_SERVERS and SEARCH_DOMAINS when an event carries none, writes every
// value on one line (line breaks become spaces), replaces the status file by a rename, and
// replaces itself by the first executable of `hook_runners` (exit 0 when there is none).
[[nodiscard]] std::string HookScript(std::string_view status_path,
                                     const std::vector<std::string>& hook_runners);

// The status file's keys: "\n"-separated lines (a "\r" before it ignored), split at the
// first '=', key and value trimmed; empty lines and lines without '=' ignored; the last of
// a repeated key wins.
[[nodiscard]] std::map<std::string, std::string> ParseHookStatus(std::string_view text);

// What the status file at `path` says; never fails: a missing file gives Present false and
// "DHCPv6-PD status hook has not reported yet", another read error "read DHCPv6-PD status
// hook: <reason>", a time stamp that is not RFC 3339 "status hook timestamp is not RFC3339"
// with the other fields filled.
[[nodiscard]] HookStatus ReadHookStatus(const std::string& path);

// Compact JSON. Every key but "present" and "path" of a hook status and "running" and
// "managed" of a process status is left out when empty (a list without entries too, never
// []); "updated_at" is RFC 3339 in the offset that was read.
[[nodiscard]] std::string ProcessStatusJSON(const ProcessStatus& status);
[[nodiscard]] std::string HookStatusJSON(const HookStatus& status);
[[nodiscard]] std::string RuntimeStatusJSON(const RuntimeStatus& status);

}  // namespace corvane::ipv6pd
