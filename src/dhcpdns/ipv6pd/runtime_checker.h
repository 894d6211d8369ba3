// What the service's health view and report hold of the managed DHCPv6 prefix-delegation
// client: its process and what its hook script last reported. The manager (manager.h)
// implements it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "host/supervise/supervise.h"

namespace corvane::ipv6pd {

using ProcessStatus = supervise::ProcessStatus;

// The hook's status file, KEY=VALUE lines.
struct HookStatus {
  bool present = false;  // the file was read
  std::string path = {};
  std::optional<base::Time> updated_at = {};
  std::string reason = {};
  std::string interface = {};
  std::vector<std::string> delegated_prefixes = {};
  std::vector<std::string> old_delegated_prefixes = {};
  std::vector<std::string> dns_servers = {};
  std::vector<std::string> search_domains = {};
  std::string message = {};  // why the report is missing or partly unusable

  bool operator==(const HookStatus&) const = default;
};

struct RuntimeStatus {
  ProcessStatus process = {};
  HookStatus hook = {};

  bool operator==(const RuntimeStatus&) const = default;
};

// Read-only probes; safe from any thread.
class RuntimeChecker {
 public:
  virtual ~RuntimeChecker() = default;
  [[nodiscard]] virtual ProcessStatus ManagedProcessStatus() = 0;
  [[nodiscard]] virtual RuntimeStatus ManagedRuntimeStatus() = 0;
};

}  // namespace corvane::ipv6pd
