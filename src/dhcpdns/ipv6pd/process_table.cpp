#include "dhcpdns/ipv6pd/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/format.h"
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
  std::ranges::sort(names);
  std::vector<int64_t> pids;
  pids.reserve(names.size());
  for (const std::string& name : names) {
    if (auto pid = base::ParseInt(name); pid && *pid > 0) pids.push_back(*pid);
  }
  return pids;
}

std::optional<int64_t> ProcProcessTable::ParentPID(int64_t pid) {
  const std::string path = base::Sprintf("/proc/%d/stat", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> buf{};
  ssize_t n = ::read(fd, buf.data(), buf.size() - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  // "pid (comm) state ppid ...": the title may hold spaces and parentheses, so the fields
  // are counted from the last ')'.
  std::string_view stat(buf.data(), static_cast<size_t>(n));
  size_t paren = stat.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields = base::Fields(stat.substr(paren + 1));
  if (fields.size() < 2) return std::nullopt;
  auto parent = base::ParseInt(fields[1]);
  if (!parent) return std::nullopt;
  return *parent;
}

bool ProcProcessTable::Alive(int64_t pid) {
  supervise::SignalProcessProbe probe;
  return probe.Alive(pid);
}

}  // namespace corvane::ipv6pd
