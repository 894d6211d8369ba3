// The rules of the host-terminal operations: the status answer over the manager, session
// ownership and the counts that the input audit carries instead of the input.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/terminal/terminal.h"
#include "router/service/accounts/records.h"

namespace corvane::service {

struct TerminalInputCounts {
  int64_t bytes = 0;
  int64_t newlines = 0;  // 0x0A
  int64_t control = 0;   // below 0x20 but tab, line feed and carriage return; and 0x7F

  bool operator==(const TerminalInputCounts&) const = default;
};

[[nodiscard]] TerminalInputCounts CountTerminalInput(std::string_view input);

// Owner and actor, both trimmed, are not empty and equal ignoring case.
[[nodiscard]] bool TerminalOwnedByActor(std::string_view owner, std::string_view actor);

// The status of `manager`; without one (null) the default policy, switched off.
[[nodiscard]] TerminalStatus HostTerminalStatusOf(terminal::Manager* manager);

}  // namespace corvane::service
