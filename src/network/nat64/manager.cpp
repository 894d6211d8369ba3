// The tayga member of the supervised core: its texts, the TUN device around every start,
// and the restore that rebuilds the previous device from the previous file.
#include "network/nat64/manager.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "host/supervise/files.h"

namespace corvane::nat64 {
namespace {

// Runs tayga as a supervised daemon on a TUN device, as a NAT64 artifact asks. ApplyNAT64 either
// tears the translator down or hands over to ApplyEnabled, which leaves a matching process alone
// or swaps the configuration, recreates the device and starts the daemon. The file at config_path
// is the shared record: the name of the device to remove is read from it, so the old process is
// stopped and its device removed before the file is replaced. When the swap or start fails,
// RestoreAfterFailure rebuilds the earlier state from bytes saved beforehand.
constexpr std::string_view kProgram = "tayga";
constexpr std::string_view kSnapshotLabel = "active NAT64 config";

supervise::Texts ManagerTexts() {
  supervise::Texts texts = supervise::StandardTexts({"NAT64", "tayga", "NAT64 runtime", "NAT64"});
  texts.remove_pid = "remove NAT64 pid file: %w";
  return texts;
}

// tayga's directory texts: the label throughout, "<label> path %q is not a directory".
supervise::DirTexts DirTextsFor(std::string_view label) {
  supervise::DirTexts texts = supervise::LabelledDirTexts(label);
  texts.not_dir = std::string(label) + " path %q is not a directory";
  return texts;
}

// The second field of each directive line (trimmed, neither empty nor a comment, at least
// two fields) whose first field is `key`, in file order.
std::vector<std::string_view> DirectiveValues(std::string_view text, std::string_view key) {
  std::vector<std::string_view> values;
  for (std::string_view line : base::Split(text, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::vector<std::string_view> fields = base::Fields(line);
    // The key must match the whole first field and later fields are ignored: `prefix 64:ff9b::/96`
    // yields `64:ff9b::/96`, while a lone `prefix` yields nothing.
    if (fields.size() >= 2 && fields[0] == key) values.push_back(fields[1]);
  }
  return values;
}

// When a directive is repeated the last line wins, and an absent one gives an empty string. The
// result is a copy, so it does not depend on the lifetime of the text.
std::string LastDirective(std::string_view text, std::string_view key) {
  std::vector<std::string_view> values = DirectiveValues(text, key);
  return values.empty() ? std::string() : std::string(values.back());
}

}  // namespace

// Here the first tun-device line wins, unlike in LastDirective. Empty means the text names no
// device, which RemoveActiveTUN takes as nothing to remove.
std::string TunDeviceFromConfig(std::string_view text) {
  std::vector<std::string_view> values = DirectiveValues(text, "tun-device");
  return values.empty() ? std::string() : std::string(values.front());
}

// Rebuilds from a saved file just enough of an artifact for StartAndVerify to run again. The path
// fields stay empty because StartAndVerify takes its paths from the settings, and the full text is
// kept because ConfigureTUN looks up ipv6-addr in it.
std::expected<Artifact, base::Error> ArtifactFromConfig(std::string_view text) {
  Artifact artifact;
  artifact.enabled = true;
  artifact.config = std::string(text);
  artifact.tun_interface = LastDirective(text, "tun-device");
  artifact.prefix = LastDirective(text, "prefix");
  artifact.ipv4_address = LastDirective(text, "ipv4-addr");
  artifact.ipv4_pool = LastDirective(text, "dynamic-pool");
  if (artifact.tun_interface.empty() || artifact.ipv4_address.empty() || artifact.prefix.empty() ||
      artifact.ipv4_pool.empty()) {
    return std::unexpected(base::Error("previous NAT64 config is incomplete"));
  }
  return artifact;
}

// Tells our translator from another process by its command line: the program name and our
// configuration path must both appear. With path /run/a.conf, `/usr/sbin/tayga --config
// /run/a.conf` matches, but the same program on /run/b.conf does not.
bool TaygaCmdlineIsManaged(std::string_view cmdline, std::string_view config_path) {
  const std::vector<std::string_view> fields = base::Fields(cmdline);
  bool has_program = false;
  bool has_config = false;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string_view field = fields[i];
    std::string_view name = field;
    // The colon goes first, then the directory part, so `tayga:` and `/usr/sbin/tayga` both reduce
    // to `tayga`.
    if (name.ends_with(':')) name.remove_suffix(1);
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
      name.remove_prefix(slash + 1);
    }
    if (name == kProgram) has_program = true;
    // Without a configured path has_config stays false, so no process counts as managed.
    if (config_path.empty()) continue;
    if (field == config_path) has_config = true;
    if (field.starts_with("--config=") &&
        field.substr(std::string_view("--config=").size()) == config_path) {
      has_config = true;
    }
    if (field == "--config" && i + 1 < fields.size() && fields[i + 1] == config_path) {
      has_config = true;
    }
  }
  return has_program && has_config;
}

// core_ is built from settings_, since the parameter has already been moved from. Members
// initialize in declaration order, so settings_ must stay declared ahead of core_. The probe is
// held by pointer and has to outlive the manager.
Manager::Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
                 const base::Logger& logger)
    : settings_(std::move(settings)),
      probe_(&probe),
      core_(supervise::Settings{.run_dir = settings_.run_dir,
                                .config_path = settings_.config_path,
                                .pid_path = settings_.pid_path,
                                .command_timeout = settings_.command_timeout,
                                .stop_timeout = settings_.stop_timeout,
                                .poll_interval = settings_.poll_interval},
            ManagerTexts(), {}, runner, probe, logger) {}

// Guards against a pid file whose number now belongs to some other process. A command line that
// cannot be read is an error too, so an unidentified process is not taken for ours.
base::Status Manager::EnsureManagedProcess(int64_t pid) {
  auto cmdline = probe_->Cmdline(pid);
  if (!cmdline) {
    return std::unexpected(base::Errorf(core_.texts().inspect_pid, pid, cmdline.error()));
  }
  if (!TaygaCmdlineIsManaged(*cmdline, settings_.config_path)) {
    return std::unexpected(
        base::Errorf("pid file %s points to unmanaged process %d", settings_.pid_path, pid));
  }
  return {};
}

base::Status Manager::Stop(const base::Context& ctx) {
  return core_.StopOwned(
      ctx, supervise::OwnedProcess{
               .pid_path = settings_.pid_path,
               .ensure_managed = [this](int64_t pid) { return EnsureManagedProcess(pid); },
               .polite_stop = {},
               .remove_files = {}});
}

ProcessStatus Manager::ManagedProcessStatus() {
  return core_.StatusWith(settings_.pid_path,
                          [this](int64_t pid) { return EnsureManagedProcess(pid); });
}

// Both directories are needed before ApplyEnabled goes on: its temporary configuration is written
// into the first of them. A failure on the first leaves the second untouched.
base::Status Manager::EnsureRuntimeDirs() const {
  if (auto run =
          supervise::EnsurePrivateDir(settings_.run_dir, DirTextsFor("NAT64 runtime directory"));
      !run) {
    return run;
  }
  return supervise::EnsurePrivateDir(settings_.data_dir, DirTextsFor("NAT64 state directory"));
}

base::Status Manager::ApplyNAT64(const base::Context& ctx, const Artifact& artifact) {
  if (artifact.enabled) return ApplyEnabled(ctx, artifact);
  // The file goes last because RemoveActiveTUN reads the device name from it and tayga needs it
  // for --rmtun. If either earlier step fails, the file remains and a later call can still find
  // the device.
  if (auto stopped = Stop(ctx); !stopped) return stopped;
  if (auto removed = RemoveActiveTUN(ctx); !removed) return removed;
  if (auto removed = supervise::RemoveFile(settings_.config_path); !removed) {
    return std::unexpected(base::Errorf("remove NAT64 config: %w", removed.error()));
  }
  return {};
}

base::Status Manager::ApplyEnabled(const base::Context& ctx, const Artifact& artifact) {
  // Whitespace alone counts as empty. These checks come before any directory, file or process is
  // touched.
  auto blank = [](const std::string& value) { return base::TrimSpace(value).empty(); };
  if (blank(artifact.config)) return std::unexpected(base::Error("NAT64 config is empty"));
  if (blank(artifact.tun_interface)) {
    return std::unexpected(base::Error("NAT64 TUN interface is required"));
  }
  if (blank(artifact.ipv4_address) || blank(artifact.ipv4_pool) || blank(artifact.prefix)) {
    return std::unexpected(base::Error("NAT64 address, pool, and prefix are required"));
  }
  if (auto dirs = EnsureRuntimeDirs(); !dirs) return dirs;
  // A translator proven ours on this very text, with its device there, is left running:
  // every byte of its file names the device's addresses and routes too.
  if (core_.RunsOn(settings_.pid_path, settings_.config_path, artifact.config,
                   [this](int64_t pid) { return EnsureManagedProcess(pid); }) &&
      core_.Run(ctx, "ip", {"link", "show", "dev", artifact.tun_interface})) {
    return {};
  }

  // The new text is on disk before the running translator is stopped, so a failed write leaves the
  // old one serving.
  auto temp =
      supervise::WritePrivateTempFile(settings_.run_dir, "vantel-tayga.*.conf", artifact.config);
  if (!temp) return std::unexpected(base::Errorf("write temporary NAT64 config: %w", temp.error()));
  supervise::TempFileGuard guard(*temp);

  Snapshot snapshot;
  auto previous = supervise::ReadRegularFile(settings_.config_path, kSnapshotLabel);
  if (!previous) return std::unexpected(previous.error());
  snapshot.previous = std::move(*previous);
  // A pid file naming a dead process leaves was_running false, so a later restore puts the old
  // file back without starting anything. A live process that is not ours ends the apply here,
  // before anything is stopped.
  if (std::optional<int64_t> pid = supervise::ReadPIDFile(settings_.pid_path);
      pid && core_.Alive(*pid)) {
    snapshot.was_running = true;
    if (auto managed = EnsureManagedProcess(*pid); !managed) return managed;
  }

  if (auto stopped = Stop(ctx); !stopped) {
    return std::unexpected(
        base::Errorf("stop previous managed NAT64 translator: %w", stopped.error()));
  }
  if (auto removed = RemoveActiveTUN(ctx); !removed) {
    return std::unexpected(
        base::Errorf("remove previous NAT64 TUN interface: %w", removed.error()));
  }
  // From here on a failure goes through the restore, as the old process and device are already
  // gone. The flag tells whether a start was attempted and selects the wording of the error.
  if (auto renamed = supervise::RenameFile(*temp, settings_.config_path); !renamed) {
    return std::unexpected(RestoreAfterFailure(snapshot, renamed.error(), false));
  }
  if (auto started = StartAndVerify(ctx, artifact); !started) {
    return std::unexpected(RestoreAfterFailure(snapshot, started.error(), true));
  }
  return {};
}

// Serves both a new configuration and a restored one, and expects the file to be at config_path
// already. The device is made and configured before the daemon starts, since the ip commands need
// it to exist.
base::Status Manager::StartAndVerify(const base::Context& ctx, const Artifact& artifact) {
  const std::string program(kProgram);
  if (auto made = core_.Run(ctx, program, {"--config", settings_.config_path, "--mktun"}); !made) {
    return made;
  }
  if (auto configured = ConfigureTUN(ctx, artifact); !configured) return configured;
  if (auto started = core_.Run(ctx, program,
                               {"--config", settings_.config_path, "--pidfile", settings_.pid_path},
                               executil::Lifetime::kStartsDaemon);
      !started) {
    return started;
  }
  // The daemon command returning is no proof of a running translator, so the pid file is polled.
  // It is read before the deadline is checked, so a pid that appears during the last sleep still
  // counts.
  const auto deadline = base::Context::Clock::now() + settings_.command_timeout;
  while (true) {
    if (std::optional<int64_t> pid = supervise::ReadPIDFile(settings_.pid_path);
        pid && core_.Alive(*pid)) {
      // The first live pid settles the outcome: if it is not ours, the start fails at once instead
      // of waiting longer.
      return EnsureManagedProcess(*pid);
    }
    if (base::Context::Clock::now() > deadline) {
      return std::unexpected(base::Error("tayga did not create a live managed pid before timeout"));
    }
    if (auto slept = supervise::SleepOrDone(ctx, settings_.poll_interval); !slept) return slept;
  }
}

base::Status Manager::ConfigureTUN(const base::Context& ctx, const Artifact& artifact) const {
  const std::string& dev = artifact.tun_interface;
  struct Step {
    std::vector<std::string> args;
    const char* failure;
  };
  std::vector<Step> steps = {
      {{"link", "set", "dev", dev, "up"}, "bring up NAT64 TUN interface %s: %w"},
      {{"addr", "replace", artifact.ipv4_address + "/32", "dev", dev},
       "assign NAT64 IPv4 address to %s: %w"},
      {{"route", "replace", artifact.ipv4_pool, "dev", dev}, "route NAT64 IPv4 pool to %s: %w"},
      {{"-6", "route", "replace", artifact.prefix, "dev", dev}, "route NAT64 prefix to %s: %w"}};
  // The translator's own IPv6 address (the well-known prefix with a non-global IPv4
  // address) lies outside the prefix and needs a route of its own.
  if (std::string own = LastDirective(artifact.config, "ipv6-addr"); !own.empty()) {
    steps.push_back({{"-6", "route", "replace", own + "/128", "dev", dev},
                     "route NAT64 translator IPv6 address to %s: %w"});
  }
  for (const Step& step : steps) {
    if (auto ran = core_.Run(ctx, "ip", step.args); !ran) {
      return std::unexpected(base::Errorf(step.failure, dev, ran.error()));
    }
  }
  return {};
}

// Must run while config_path still holds the text the device was made from. A missing file or one
// without a device name is success, which covers the first apply.
base::Status Manager::RemoveActiveTUN(const base::Context& ctx) const {
  auto active = supervise::ReadRegularFile(settings_.config_path, kSnapshotLabel);
  if (!active) return std::unexpected(active.error());
  if (!active->exists) return {};
  const std::string dev = TunDeviceFromConfig(active->bytes);
  if (dev.empty()) return {};
  // A device that is already gone needs no removal.
  if (!core_.Run(ctx, "ip", {"link", "show", "dev", dev})) return {};
  if (auto removed =
          core_.Run(ctx, std::string(kProgram), {"--config", settings_.config_path, "--rmtun"});
      !removed) {
    return std::unexpected(base::Errorf("remove NAT64 TUN interface %s: %w", dev, removed.error()));
  }
  return {};
}

base::Error Manager::RestoreAfterFailure(const Snapshot& snapshot, const base::Error& cause,
                                         bool started) {
  // This context is built from the settings alone, so cancelling the caller's context, perhaps the
  // very cause of the failure, does not cut the restore short.
  base::Context rollback = supervise::RollbackContext(core_.settings());
  if (auto restored = RestorePrevious(rollback, snapshot); !restored) {
    return base::Errorf(started ? "start managed NAT64 translator: %w; restore previous NAT64 "
                                  "failed: %v"
                                : "activate NAT64 config: %w; restore previous NAT64 failed: %v",
                        cause, restored.error());
  }
  return base::Errorf(started ? "start managed NAT64 translator: %w; previous NAT64 state restored"
                              : "activate NAT64 config: %w",
                      cause);
}

// Clears away the failed replacement before the old file is written back, since the file still in
// place names the device to remove. If the rename was what failed, that is the old file and its
// device is already gone.
base::Status Manager::RestorePrevious(const base::Context& ctx, const Snapshot& snapshot) {
  if (auto stopped = Stop(ctx); !stopped) {
    return std::unexpected(base::Errorf("stop failed NAT64 replacement: %w", stopped.error()));
  }
  if (auto removed = RemoveActiveTUN(ctx); !removed) {
    return std::unexpected(base::Errorf("remove failed NAT64 TUN interface: %w", removed.error()));
  }
  if (snapshot.previous.exists) {
    if (auto written = supervise::WritePrivateFile(settings_.config_path, snapshot.previous.bytes);
        !written) {
      return std::unexpected(base::Errorf("restore previous NAT64 config: %w", written.error()));
    }
  } else if (auto removed = supervise::RemoveFile(settings_.config_path); !removed) {
    return std::unexpected(base::Errorf("remove failed NAT64 config: %w", removed.error()));
  }
  // A translator that was not running before is not started now; only its file is put back.
  if (!snapshot.was_running) return {};
  if (!snapshot.previous.exists) {
    return std::unexpected(
        base::Error("previous tayga was running but no previous config was available"));
  }
  auto previous = ArtifactFromConfig(snapshot.previous.bytes);
  if (!previous) {
    return std::unexpected(base::Errorf("parse previous NAT64 config: %w", previous.error()));
  }
  if (auto restarted = StartAndVerify(ctx, *previous); !restarted) {
    return std::unexpected(base::Errorf("restart previous tayga: %w", restarted.error()));
  }
  return {};
}

}  // namespace corvane::nat64
