// The managed DHCP client of an interface and the DNS servers of its lease.
#include <string>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "host/supervise/files.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/checks.h"

namespace corvane::linuxcmd {

// Each line with at least one valid address replaces the result of earlier ones, so the list
// returned comes from a single line and is empty when no line qualifies.
std::vector<std::string> ParseDHCPLeaseDNSServers(std::string_view text) {
  // The closing blank is part of the match, so an option without a value is passed over.
  constexpr std::string_view kOption = "option domain-name-servers ";
  std::vector<std::string> servers;
  for (std::string_view raw : base::Split(text, '\n')) {
    std::string_view line = base::TrimSpace(raw);
    if (!line.starts_with(kOption)) continue;
    line.remove_prefix(kOption.size());
    // Left in place, the semicolon would stick to the last address and keep it from parsing.
    if (line.ends_with(';')) line.remove_suffix(1);
    std::vector<std::string> found;
    for (std::string_view part : base::Split(base::TrimSpace(line), ',')) {
      auto addr = netaddr::ParseAddr(base::TrimSpace(part));
      // Addresses are stored in the parser's own spelling, so 2001:DB8:0::53 becomes 2001:db8::53;
      // parts that do not parse are skipped.
      if (addr) found.push_back(addr->String());
    }
    // The last usable line is the newest lease of an appended database.
    if (!found.empty()) servers = std::move(found);
  }
  return servers;
}

bool Adapter::OnPath(std::string_view program) const {
  // A lookup given in the settings replaces the real search entirely, which lets tests decide what
  // is installed.
  if (settings_.look_path) return settings_.look_path(program).has_value();
  return executil::LookPath(program).has_value();
}

// Leaves a live managed client running and only publishes its DNS servers again; otherwise clears
// what is left of an old one, starts a new client and then publishes. The name is checked first
// because it goes into file paths and command arguments.
base::Status Adapter::EnsureDHCPClient(const base::Context& ctx, std::string_view interface) {
  if (auto valid = detail::ValidateInterfaceArg("interface", interface); !valid) return valid;
  const std::optional<int64_t> pid = ReadManagedDHCPPID(interface);
  if (pid && ProcessAlive(*pid)) {
    // The recorded pid may belong to a process that does not serve this interface; that is an
    // error, and no second client is started.
    if (auto managed = EnsureManagedDHCPProcess(*pid, interface); !managed) return managed;
    return SyncDHCPResolver(ctx, interface);
  }
  // No live client was found above, so this mainly removes a stale pid file before the new client
  // writes its own.
  if (auto stopped = StopDHCPClient(ctx, interface); !stopped) return stopped;
  if (auto dir = EnsureRuntimeDir(settings_.dhcp_run_dir, "DHCP runtime directory"); !dir) {
    return dir;
  }
  const std::string name(interface);
  base::Status started;
  if (OnPath("dhclient")) {
    started =
        Run(ctx, "dhclient",
            {"-1", "-v", "-pf", DHCPPIDPath(interface), "-lf", DHCPLeasePath(interface), name},
            executil::Lifetime::kStartsDaemon);
  } else if (OnPath("udhcpc")) {
    started = Run(ctx, "udhcpc", {"-i", name, "-p", DHCPPIDPath(interface), "-b"},
                  executil::Lifetime::kStartsDaemon);
  } else {
    return std::unexpected(
        base::Error("no supported DHCP client found; install dhclient or udhcpc"));
  }
  if (!started) return started;
  return SyncDHCPResolver(ctx, interface);
}

// A missing lease, a lease without servers, no resolvectl and an inactive systemd-resolved each
// count as success with nothing to publish. Only an unreadable lease or a failing resolvectl call
// is an error.
base::Status Adapter::SyncDHCPResolver(const base::Context& ctx, std::string_view interface) const {
  auto lease = supervise::ReadRegularFile(DHCPLeasePath(interface), "DHCP lease");
  if (!lease) return std::unexpected(lease.error());
  if (!lease->exists) return {};
  const std::vector<std::string> servers = ParseDHCPLeaseDNSServers(lease->bytes);
  if (servers.empty() || !OnPath("resolvectl")) return {};
  if (!Run(ctx, "systemctl", {"is-active", "--quiet", "systemd-resolved.service"})) return {};
  std::vector<std::string> args{"dns", std::string(interface)};
  args.insert(args.end(), servers.begin(), servers.end());
  if (auto dns = Run(ctx, "resolvectl", args); !dns) {
    return std::unexpected(base::Errorf("publish DHCP DNS servers to systemd-resolved for %s: %w",
                                        interface, dns.error()));
  }
  // Lets systemd-resolved send names that match no link's own domains to this interface's servers.
  if (auto route = Run(ctx, "resolvectl", {"default-route", std::string(interface), "yes"});
      !route) {
    return std::unexpected(base::Errorf(
        "publish DHCP DNS default route to systemd-resolved for %s: %w", interface, route.error()));
  }
  return {};
}

bool Adapter::WaitGone(const base::Context& ctx, int64_t pid) const {
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + settings_.stop_timeout;
  while (ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // When the wait is cut short, one last look decides the answer.
    if (!supervise::SleepOrDone(ctx, settings_.stop_poll)) return !ProcessAlive(pid);
  }
  return true;
}

base::Status Adapter::TerminateClient(const base::Context& ctx, int64_t pid,
                                      std::string_view what) const {
  if (!ProcessAlive(pid)) return {};
  const std::string pid_text = base::Sprintf("%d", pid);
  // The result is kept rather than returned, since the process may have exited on its own just
  // before the signal.
  auto killed = Run(ctx, "kill", {pid_text});
  // A client exits in its own time after the signal: wait for it, then force it.
  if (WaitGone(ctx, pid)) return {};
  // Reached only while the process still lives, so a failed kill is now a real error and no forced
  // kill follows.
  if (!killed)
    return std::unexpected(base::Errorf("stop %s pid %d: %w", what, pid, killed.error()));
  (void)Run(ctx, "kill", {"-KILL", pid_text});
  if (WaitGone(ctx, pid)) return {};
  return std::unexpected(base::Errorf("stop %s pid %d: process is still running", what, pid));
}

// Checks that the process belongs to this interface before any signal, and removes the pid file
// last, so a failed stop leaves the file for another attempt.
base::Status Adapter::StopDHCPClient(const base::Context& ctx, std::string_view interface) {
  if (auto valid = detail::ValidateInterfaceArg("interface", interface); !valid) return valid;
  const std::optional<int64_t> pid = ReadManagedDHCPPID(interface);
  if (pid && ProcessAlive(*pid)) {
    if (auto managed = EnsureManagedDHCPProcess(*pid, interface); !managed) return managed;
    if (OnPath("dhclient")) {
      // Releases the lease; the client may be udhcpc, so its result does not count.
      (void)Run(ctx, "dhclient",
                {"-x", "-pf", DHCPPIDPath(interface), "-lf", DHCPLeasePath(interface),
                 std::string(interface)});
    }
    if (auto stopped = TerminateClient(ctx, *pid, "DHCP client"); !stopped) return stopped;
  }
  // Also runs when no process was alive, which is how a stale pid file is cleared.
  if (auto removed = supervise::RemoveFile(DHCPPIDPath(interface)); !removed) {
    return std::unexpected(base::Errorf("remove DHCP pid file: %w", removed.error()));
  }
  return {};
}

}  // namespace corvane::linuxcmd
