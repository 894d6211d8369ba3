/*
 * Reads the host's processes from /proc afresh on each call and keeps no state between calls, so a
 * pid from one listing may be gone by the time its parent is asked for, which is why that answer
 * can be empty.
 */
#include "dhcpdns/ipv6pd/process_table.h"

#include <dirent.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"
#include "host/supervise/supervise.h"

namespace corvane::ipv6pd {

std::vector<int64_t> ProcProcessTable::Pids() {
  std::vector<std::string> names;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return {};
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (!name.empty() && std::ranges::all_of(name, base::IsAsciiDigit)) names.emplace_back(name);
  }
  ::closedir(dir);
  // Text order, not numeric: "10" comes before "9".
  std::ranges::sort(names);
  std::vector<int64_t> pids;
  pids.reserve(names.size());
  for (const std::string& name : names) {
    if (auto pid = base::ParseInt(name); pid && *pid > 0) pids.push_back(*pid);
  }
  return pids;
}

std::optional<int64_t> ProcProcessTable::ParentPID(int64_t pid) {
  const std::optional<std::vector<std::string>> fields = supervise::ProcStatFields(pid);
  // Index 1 is read next, so a shorter list counts as unreadable.
  if (!fields || fields->size() < 2) return std::nullopt;
  auto parent = base::ParseInt((*fields)[1]);
  if (!parent) return std::nullopt;
  return *parent;
}

bool ProcProcessTable::Alive(int64_t pid) {
  supervise::SignalProcessProbe probe;
  return probe.Alive(pid);
}

}  // namespace corvane::ipv6pd
