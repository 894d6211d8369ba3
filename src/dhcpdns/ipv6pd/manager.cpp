// The dhcpcd member of the supervised core: apply with snapshot and restore, the stop, the
// ownership proof and the status. Finding a started client is find.cpp's.
#include "dhcpdns/ipv6pd/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "host/supervise/files.h"

namespace corvane::ipv6pd {
namespace {

constexpr std::string_view kSnapshotLabel = "active IPv6 DHCPv6-PD config";

supervise::Texts ManagerTexts() {
  return supervise::StandardTexts(
      {"IPv6 DHCPv6-PD", "IPv6 DHCPv6-PD", "IPv6 DHCPv6-PD runtime", "IPv6 DHCPv6-PD"});
}

// Writes the whole text with mode 0700; after a failed step it unlinks what it has begun.
// O_NOFOLLOW makes the open fail when the last path element is a symbolic link, so the text cannot
// land in the link's target.
base::Status WriteExecutable(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return std::unexpected(base::Errorf("open %s: %s", path, std::strerror(errno)));
  // The error is built before close and unlink, either of which may change errno.
  auto fail = [&](const char* op) -> base::Status {
    base::Error err = base::Errorf("%s %s: %s", op, path, std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(std::move(err));
  };
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  // open applies its mode only to a new file and cuts it by the umask; a umask of 0177 would leave
  // 0600, and the script could not be executed.
  if (::fchmod(fd, 0700) != 0) return fail("chmod");
  // A late write error can show up here. `fail` is not used because the descriptor must not be
  // closed twice.
  if (::close(fd) != 0) {
    base::Error err = base::Errorf("close %s: %s", path, std::strerror(errno));
    ::unlink(path.c_str());
    return std::unexpected(std::move(err));
  }
  return {};
}

}  // namespace

// core_ is built from settings_, as the parameter has been moved from, so settings_ must be
// declared before core_ in the class. The probe, the table and the logger are kept by address and
// must outlive the manager. The two file paths given here must equal ConfigPath() and PIDPath().
Manager::Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
                 ProcessTable& table, executil::PathLookup look_path, const base::Logger& logger)
    : settings_(std::move(settings)),
      probe_(&probe),
      table_(&table),
      look_path_(std::move(look_path)),
      logger_(&logger),
      core_(supervise::Settings{.run_dir = settings_.run_dir,
                                .config_path = settings_.run_dir + "/dhcpcd-ipv6pd.conf",
                                .pid_path = settings_.run_dir + "/dhcpcd-ipv6pd.pid",
                                .command_timeout = settings_.command_timeout,
                                .stop_timeout = settings_.stop_timeout,
                                .poll_interval = settings_.poll_interval},
            ManagerTexts(), {}, runner, probe, logger) {}

std::vector<std::string> Manager::MissingSeams() const {
  if (!look_path_) return {"path lookup"};
  return {};
}

std::string Manager::ConfigPath() const { return settings_.run_dir + "/dhcpcd-ipv6pd.conf"; }
std::string Manager::PIDPath() const { return settings_.run_dir + "/dhcpcd-ipv6pd.pid"; }
std::string Manager::HookPath() const { return settings_.run_dir + "/dhcpcd-ipv6pd-hook.sh"; }
std::string Manager::StatusPath() const { return settings_.run_dir + "/dhcpcd-ipv6pd-status.env"; }

// The ownership proof that status, stop and search share. A command line such as "dhcpcd -b -6 -f
// <config> ..." proves itself by naming the config or pid file; a title such as "dhcpcd: wan0
// [ip6]" names neither and needs the pid file and the interface in the active config.
base::Status Manager::EnsureManagedCmdline(int64_t pid, std::string_view cmdline) {
  if (!NamesDHCPCD(cmdline)) {
    return std::unexpected(
        base::Errorf("IPv6 DHCPv6-PD pid file points to unmanaged process %d", pid));
  }
  const std::vector<std::string_view> fields = base::Fields(cmdline);
  const std::string config = ConfigPath();
  const std::string pid_path = PIDPath();
  for (std::string_view field : fields) {
    if (field == config || field == pid_path) return {};
  }
  // A client adopted earlier that has since put a title in place of its command line: its
  // pid in the manager's file proves it, and when the active file names the WAN interface,
  // the title must name it too, so that another dhcpcd that inherited a dead client's pid
  // (the host's IPv4 client, say) is not taken for it.
  if (supervise::ReadPIDFile(pid_path) == pid) {
    std::string interface;
    if (auto active = supervise::ReadRegularFile(config, kSnapshotLabel);
        active && active->exists) {
      interface = ConfigInterface(active->bytes);
    }
    // Without a readable active config, or without an interface line in it, the name is empty and
    // the pid file alone decides.
    bool names_interface = interface.empty();
    for (std::string_view field : fields) names_interface = names_interface || field == interface;
    if (names_interface) return {};
  }
  return std::unexpected(base::Errorf(
      "IPv6 DHCPv6-PD pid file points to dhcpcd process %d not managed by Vantel", pid));
}

base::Status Manager::EnsureManagedProcess(int64_t pid) {
  auto cmdline = probe_->Cmdline(pid);
  if (!cmdline) {
    return std::unexpected(base::Errorf("inspect IPv6 DHCPv6-PD pid %d: %w", pid, cmdline.error()));
  }
  return EnsureManagedCmdline(pid, *cmdline);
}

// StopOwned is given the pid file, the ownership check and the polite request. After it, the
// helpers collected on the way must end, and only then is the delegation taken off, unless the
// caller keeps it. The first failure returns and leaves the later steps undone.
base::Status Manager::Stop(const base::Context& ctx, Delegation delegation) {
  const ManagedPaths paths{.config = ConfigPath(), .pid = PIDPath(), .hook = HookPath()};
  std::vector<Helper> helpers;
  auto stopped = core_.StopOwned(
      ctx, supervise::OwnedProcess{
               .pid_path = paths.pid,
               .ensure_managed = [this](int64_t pid) { return EnsureManagedProcess(pid); },
               // dhcpcd's own request first; neither outcome counts, the wait decides.
               .polite_stop = [&](const base::Context& stop_ctx, int64_t pid) -> base::Status {
                 CollectHelpers(pid, helpers);
                 // The interface comes from the running client, not from a new artifact, which may
                 // name another one. If none can be found, the stop goes straight to kill.
                 if (auto cmdline = probe_->Cmdline(pid)) {
                   if (std::string interface = ManagedInterface(*cmdline, paths);
                       !interface.empty()) {
                     if (delegation == Delegation::kRelease) {
                       Release(stop_ctx, pid, interface);
                     } else {
                       // -6: the control of a client started in IPv6-only mode.
                       (void)core_.Run(stop_ctx, "dhcpcd", {"-6", "-x", interface});
                     }
                   }
                 }
                 if (core_.Alive(pid)) {
                   // What it started meanwhile, before its end hands them to another parent.
                   CollectHelpers(pid, helpers);
                   (void)core_.Run(stop_ctx, "kill", {base::Sprintf("%d", pid)});
                 }
                 return {};
               },
               .remove_files = {}});
  if (!stopped) return stopped;
  // Nothing of the client may still change the host when its leftovers are taken off.
  if (auto ended = AwaitHelpers(ctx, helpers); !ended) return ended;
  if (delegation == Delegation::kKeep) return {};
  return TakeOffDelegation(ctx);
}

// Disabling stops the client before it removes the files: the ownership check may need the
// interface in the config, and a failed stop leaves the files in place.
base::Status Manager::ApplyIPv6PD(const base::Context& ctx, const Artifact& artifact) {
  if (artifact.enabled) return ApplyEnabled(ctx, artifact);
  if (auto stopped = Stop(ctx, Delegation::kRelease); !stopped) return stopped;
  return RemoveRuntimeFiles();
}

base::Status Manager::RemoveRuntimeFiles() const {
  for (const std::string& path : {ConfigPath(), HookPath(), StatusPath()}) {
    if (auto removed = supervise::RemoveFile(path); !removed) {
      return std::unexpected(
          base::Errorf("remove IPv6 DHCPv6-PD runtime file %q: %w", path, removed.error()));
    }
  }
  return {};
}

// The script is completed under a temporary name in the same directory and then renamed, so that a
// running dhcpcd finds either the old script or the new one in full.
base::Status Manager::WriteHookScript() const {
  const std::string temp = settings_.run_dir + "/.dhcpcd-ipv6pd-hook.sh.tmp";
  (void)supervise::RemoveFile(temp);
  if (auto written = WriteExecutable(temp, HookScript(StatusPath(), settings_.hook_runners));
      !written) {
    return std::unexpected(base::Errorf("write IPv6 DHCPv6-PD hook script: %w", written.error()));
  }
  if (auto renamed = supervise::RenameFile(temp, HookPath()); !renamed) {
    (void)supervise::RemoveFile(temp);
    return std::unexpected(
        base::Errorf("activate IPv6 DHCPv6-PD hook script: %w", renamed.error()));
  }
  return {};
}

bool Manager::RunningDesired(std::string_view config) {
  return core_.RunsOn(PIDPath(), ConfigPath(), config,
                      [this](int64_t pid) { return EnsureManagedProcess(pid); });
}

// -b sends dhcpcd to the background at once, so success says only that it was launched;
// WaitForManagedStart must confirm it. The -f path on the command line is what
// EnsureManagedCmdline recognises until dhcpcd sets a title.
base::Status Manager::Start(const base::Context& ctx, const std::string& interface) const {
  return core_.Run(ctx, "dhcpcd", {"-b", "-6", "-f", ConfigPath(), "-c", HookPath(), interface},
                   executil::Lifetime::kStartsDaemon);
}

// Replaces the running client in an order that keeps a way back: check the input, write the hook,
// return if the wanted client runs already, record the old state, prepare the new config, stop,
// rename, start and verify. Failures from the rename on go through RestoreAfterFailure; earlier
// ones return directly.
base::Status Manager::ApplyEnabled(const base::Context& ctx, const Artifact& artifact) {
  if (base::TrimSpace(artifact.config).empty()) {
    return std::unexpected(base::Error("IPv6 DHCPv6-PD config is empty"));
  }
  const std::string interface(base::TrimSpace(artifact.wan_interface));
  if (interface.empty()) {
    return std::unexpected(base::Error("IPv6 DHCPv6-PD WAN interface is required"));
  }
  if (!look_path_) {
    return std::unexpected(base::Error("IPv6 DHCPv6-PD manager has no path lookup to find dhcpcd"));
  }
  if (!look_path_("dhcpcd")) {
    return std::unexpected(base::Error("dhcpcd is required for managed IPv6 DHCPv6-PD"));
  }
  if (auto dir = core_.EnsureRunDir(); !dir) return dir;
  // Written before the check for a running client, so that a client that is kept still gets the
  // current script.
  if (auto hook = WriteHookScript(); !hook) return hook;
  if (RunningDesired(artifact.config)) return {};

  Snapshot snapshot;
  auto previous = supervise::ReadRegularFile(ConfigPath(), kSnapshotLabel);
  if (!previous) return std::unexpected(previous.error());
  snapshot.previous = std::move(*previous);
  // A stale pid file leaves was_running false, and a restore then puts back the config without
  // starting anything.
  if (std::optional<int64_t> pid = supervise::ReadPIDFile(PIDPath()); pid && core_.Alive(*pid)) {
    auto cmdline = probe_->Cmdline(*pid);
    if (!cmdline) {
      return std::unexpected(
          base::Errorf("inspect previous IPv6 DHCPv6-PD pid %d: %w", *pid, cmdline.error()));
    }
    if (auto managed = EnsureManagedCmdline(*pid, *cmdline); !managed) return managed;
    snapshot.was_running = true;
    // Read now because the client is gone when RestorePrevious needs it; the old interface may
    // differ from the artifact's.
    snapshot.previous_interface = ManagedInterface(
        *cmdline, ManagedPaths{.config = ConfigPath(), .pid = PIDPath(), .hook = HookPath()});
  }

  // The new config is on disk before the old client stops, so a write error leaves that client
  // running.
  auto temp =
      supervise::WritePrivateTempFile(settings_.run_dir, ".dhcpcd-ipv6pd.*.conf", artifact.config);
  if (!temp) {
    return std::unexpected(base::Errorf("write temporary IPv6 DHCPv6-PD config: %w", temp.error()));
  }
  supervise::TempFileGuard guard(*temp);
  if (auto stopped = Stop(ctx); !stopped) {
    return std::unexpected(
        base::Errorf("stop previous IPv6 DHCPv6-PD runtime: %w", stopped.error()));
  }
  // The rename has to follow the stop: a client known only by its title is matched against the
  // interface in the active config, and a new config with another WAN interface would make that
  // check refuse it.
  if (auto renamed = supervise::RenameFile(*temp, ConfigPath()); !renamed) {
    return std::unexpected(RestoreAfterFailure(snapshot, "activate", renamed.error()));
  }
  // Taken between stop and start, so that a dhcpcd already on the interface is not mistaken for
  // the new client.
  const std::set<int64_t> before = InterfaceDHCPCDPIDs(interface);
  if (auto started = Start(ctx, interface); !started) {
    return std::unexpected(RestoreAfterFailure(snapshot, "start", started.error()));
  }
  if (auto found = WaitForManagedStart(ctx, RuntimePIDPaths(interface), interface, before);
      !found) {
    return std::unexpected(RestoreAfterFailure(snapshot, "verify", found.error()));
  }
  return {};
}

base::Error Manager::RestoreAfterFailure(const Snapshot& snapshot, std::string_view what,
                                         const base::Error& cause) {
  // The restore runs on a fresh context, because the caller's may be cancelled or expired, which
  // can be the very reason for the failure. Timeouts of 10 s for commands and 5 s for the stop
  // give 2 * 10 + 5 = 25 s; settings that add up to zero or less get 60 s.
  std::chrono::nanoseconds limit = 2 * settings_.command_timeout + settings_.stop_timeout;
  if (limit.count() <= 0) limit = std::chrono::seconds(60);
  base::Context rollback = base::Context::Background().WithTimeout(limit);
  auto restored = RestorePrevious(rollback, snapshot);
  if (what == "activate") {
    if (!restored) {
      return base::Errorf("activate IPv6 DHCPv6-PD config: %w; restore previous runtime failed: %v",
                          cause, restored.error());
    }
    return base::Errorf("activate IPv6 DHCPv6-PD config: %w", cause);
  }
  const std::string head = what == "start" ? "start managed IPv6 DHCPv6-PD runtime: %w"
                                           : "verify managed IPv6 DHCPv6-PD runtime: %w";
  if (!restored) {
    return base::Errorf(head + "; restore previous runtime failed: %v", cause, restored.error());
  }
  return base::Errorf(head + "; previous runtime restored", cause);
}

// The replacement is stopped while its own config is still active, for the sake of the ownership
// check; then the old config comes back, or the new one is removed if there was none before.
base::Status Manager::RestorePrevious(const base::Context& ctx, const Snapshot& snapshot) {
  if (auto stopped = Stop(ctx); !stopped) {
    return std::unexpected(
        base::Errorf("stop failed IPv6 DHCPv6-PD replacement: %w", stopped.error()));
  }
  if (snapshot.previous.exists) {
    if (auto written = supervise::WritePrivateFile(ConfigPath(), snapshot.previous.bytes);
        !written) {
      return std::unexpected(
          base::Errorf("restore previous IPv6 DHCPv6-PD config: %w", written.error()));
    }
  } else if (auto removed = supervise::RemoveFile(ConfigPath()); !removed) {
    return std::unexpected(
        base::Errorf("remove failed IPv6 DHCPv6-PD config: %w", removed.error()));
  }
  if (!snapshot.was_running) return {};
  if (!snapshot.previous.exists) {
    return std::unexpected(base::Error(
        "previous IPv6 DHCPv6-PD runtime was running but no previous config was available"));
  }
  const std::string& interface = snapshot.previous_interface;
  if (interface.empty()) {
    return std::unexpected(base::Error(
        "previous IPv6 DHCPv6-PD runtime was running but its interface could not be determined"));
  }
  // A new set is needed here, as the one from ApplyEnabled describes another moment and possibly
  // another interface.
  const std::set<int64_t> before = InterfaceDHCPCDPIDs(interface);
  if (auto started = Start(ctx, interface); !started) {
    return std::unexpected(
        base::Errorf("restart previous IPv6 DHCPv6-PD runtime: %w", started.error()));
  }
  if (auto found = WaitForManagedStart(ctx, RuntimePIDPaths(interface), interface, before);
      !found) {
    return std::unexpected(
        base::Errorf("verify restarted IPv6 DHCPv6-PD runtime: %w", found.error()));
  }
  return {};
}

// The checks go from pid file to life to ownership, and the first that fails sets the message. A
// missing file leaves pid zero, which the JSON omits; a live process that fails the ownership
// check is reported as running but not managed.
ProcessStatus Manager::ManagedProcessStatus() {
  std::optional<int64_t> pid = supervise::ReadPIDFile(PIDPath());
  if (!pid) return ProcessStatus{.message = "managed DHCPv6-PD pid file is missing or invalid"};
  if (!core_.Alive(*pid)) {
    return ProcessStatus{.pid = *pid,
                         .message = base::Sprintf("managed DHCPv6-PD pid %d is not running", *pid)};
  }
  if (auto managed = EnsureManagedProcess(*pid); !managed) {
    return ProcessStatus{.pid = *pid, .running = true, .message = managed.error().Text()};
  }
  return ProcessStatus{.pid = *pid,
                       .running = true,
                       .managed = true,
                       .message = base::Sprintf("managed DHCPv6-PD pid %d is running", *pid)};
}

RuntimeStatus Manager::ManagedRuntimeStatus() {
  return RuntimeStatus{.process = ManagedProcessStatus(), .hook = ReadHookStatus(StatusPath())};
}

}  // namespace corvane::ipv6pd
