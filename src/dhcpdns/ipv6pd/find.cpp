// Finding the dhcpcd that a start put into the background: by the manager's paths on its
// command line, through dhcpcd's own pid files, or, failing both, as a dhcpcd on the WAN
// interface that was not alive before the start. Its pid then goes into the manager's file.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "dhcpdns/ipv6pd/manager.h"
#include "host/supervise/files.h"

namespace corvane::ipv6pd {

// For eth1 these are eth1-6.pid and then eth1.pid in dhcpcd's pid directory, so the file with the
// IPv6 suffix is tried before the plain one.
std::vector<std::string> Manager::RuntimePIDPaths(std::string_view interface) const {
  const std::string dir = settings_.dhcpcd_pid_dir + "/" + std::string(interface);
  return {dir + "-6.pid", dir + ".pid"};
}

// The order is the order of preference: the manager's own file, then the caller's paths, then the
// other .pid files in dhcpcd's directory. A path that occurs twice keeps its first place.
std::vector<std::string> Manager::CandidatePIDPaths(const std::vector<std::string>& paths) const {
  std::vector<std::string> candidates{PIDPath()};
  candidates.insert(candidates.end(), paths.begin(), paths.end());
  std::vector<std::string> matches;
  std::error_code ec;
  // The error_code forms do not throw; a directory that cannot be opened just adds no matches.
  for (std::filesystem::directory_iterator it(settings_.dhcpcd_pid_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() == ".pid") matches.push_back(it->path().string());
  }
  // Directory order is unspecified; sorting makes the search repeatable.
  std::ranges::sort(matches);
  candidates.insert(candidates.end(), matches.begin(), matches.end());
  std::vector<std::string> out;
  for (std::string& path : candidates) {
    if (path.empty() || std::ranges::find(out, path) != out.end()) continue;
    out.push_back(std::move(path));
  }
  return out;
}

// Callers take this set just before Start, and Accepts then uses it to tell a new client from one
// that already ran on the interface.
std::set<int64_t> Manager::InterfaceDHCPCDPIDs(std::string_view interface) {
  std::set<int64_t> pids;
  for (const std::string& path : CandidatePIDPaths(RuntimePIDPaths(interface))) {
    std::optional<int64_t> pid = supervise::ReadPIDFile(path);
    if (!pid || !core_.Alive(*pid)) continue;
    auto cmdline = probe_->Cmdline(*pid);
    if (cmdline && IsDHCPCDInterfaceProcess(*cmdline, interface)) pids.insert(*pid);
  }
  return pids;
}

bool Manager::Accepts(int64_t pid, std::string_view cmdline, std::string_view interface,
                      const std::set<int64_t>& before, Found& found) {
  auto managed = EnsureManagedCmdline(pid, cmdline);
  if (managed) return true;
  // The manager's own client was accepted above even if it is in `before`; another dhcpcd needs
  // both the interface and a pid that was not there earlier. The reason for a refusal is kept for
  // WaitForManagedStart's timeout message.
  if (!before.contains(pid) && IsDHCPCDInterfaceProcess(cmdline, interface)) return true;
  found.last_error = managed.error();
  return false;
}

Manager::Found Manager::FindManagedProcess(const std::vector<std::string>& paths,
                                           std::string_view interface,
                                           const std::set<int64_t>& before) {
  Found found;
  std::set<int64_t> seen;
  for (const std::string& path : CandidatePIDPaths(paths)) {
    std::optional<int64_t> pid = supervise::ReadPIDFile(path);
    // One client can be listed in several pid files; `seen` has it inspected once, at the path
    // that ranks first.
    if (!pid || !seen.insert(*pid).second || !core_.Alive(*pid)) continue;
    auto cmdline = probe_->Cmdline(*pid);
    if (!cmdline) {
      found.last_error = base::Errorf("inspect IPv6 DHCPv6-PD pid %d: %w", *pid, cmdline.error());
      continue;
    }
    if (Accepts(*pid, *cmdline, interface, before, found)) {
      found.pid = *pid;
      return found;
    }
  }
  found.pid = ScanManagedProcess(interface, before, found);
  return found;
}

std::optional<int64_t> Manager::ScanManagedProcess(std::string_view interface,
                                                   const std::set<int64_t>& before, Found& found) {
  // Signal 0 through the system call, not `kill -0` per process: the table may list
  // hundreds of processes, every 50 ms.
  for (int64_t pid : table_->Pids()) {
    // Pids of zero or below address process groups in kill(2), so they must not reach the signal.
    if (pid <= 0 || !table_->Alive(pid)) continue;
    auto cmdline = probe_->Cmdline(pid);
    // A process may end between the listing and this read, so a failure here is passed over
    // without recording an error.
    if (!cmdline || !NamesDHCPCD(*cmdline)) continue;
    // dhcpcd's privilege-separation helpers carry the main process's title and interface;
    // they are its children, and stopping one would leave the client running.
    if (std::optional<int64_t> parent = table_->ParentPID(pid); parent && *parent > 0) {
      auto parent_cmdline = probe_->Cmdline(*parent);
      if (parent_cmdline && NamesDHCPCD(*parent_cmdline)) continue;
    }
    if (Accepts(pid, *cmdline, interface, before, found)) return pid;
  }
  return std::nullopt;
}

base::Status Manager::WaitForManagedStart(const base::Context& ctx,
                                          const std::vector<std::string>& paths,
                                          std::string_view interface,
                                          const std::set<int64_t>& before) {
  const auto deadline = base::Context::Clock::now() + settings_.command_timeout;
  std::optional<base::Error> last_error;
  while (true) {
    // The search comes before the deadline check, so it runs at least once even with a timeout of
    // zero.
    Found found = FindManagedProcess(paths, interface, before);
    // With the pid on file, EnsureManagedCmdline can still prove the client after it has replaced
    // its command line by a title.
    if (found.pid) return supervise::WritePrivateFile(PIDPath(), base::Sprintf("%d\n", *found.pid));
    // The latest reason outlives its round, so that the timeout can name it even if the last
    // search met no candidate.
    if (found.last_error) last_error = found.last_error;
    if (base::Context::Clock::now() > deadline) {
      constexpr std::string_view kTimeout =
          "dhcpcd did not create a live managed DHCPv6-PD pid before timeout";
      if (last_error) return std::unexpected(base::Errorf("%s: %w", kTimeout, *last_error));
      return std::unexpected(base::Error(std::string(kTimeout)));
    }
    if (auto slept = supervise::SleepOrDone(ctx, settings_.poll_interval); !slept) return slept;
  }
}

}  // namespace corvane::ipv6pd
