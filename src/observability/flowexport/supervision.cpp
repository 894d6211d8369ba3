/*
 * Fits the generic daemon core to softflowd by giving it message texts, a proof that a pid is the
 * router's own process, and the steps to stop it and clear its files. StopProcess passes these
 * steps as callbacks, and the core decides when each one runs. The pid is read from a file and may
 * be stale or reused, so the command line has to prove ownership before anything is signalled.
 */
#include "observability/flowexport/supervision.h"

#include <filesystem>
#include <utility>

#include "base/format.h"
#include "host/supervise/files.h"
#include "observability/flowexport/render.h"

namespace corvane::flowexport {
namespace {

supervise::Texts SupervisionTexts() {
  supervise::Texts texts =
      supervise::StandardTexts({"flow export", "softflowd", "flow export runtime", "flow export"});
  // Readable by others is fine; writable is not, as a root softflowd trusts the files here.
  texts.run_dir.not_private =
      "flow export runtime directory %q must not be group/other writable; mode %s grants write "
      "access";
  // The write bits of group and others. 0755 & 0022 is 0 and passes; 0775 & 0022 is 0020 and is
  // refused.
  texts.run_dir.refused_mode_bits = 0022;
  return texts;
}

}  // namespace

base::Status WritePrivateFile(const std::string& path, std::string_view bytes) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has an empty parent path, and then there is no directory to make.
  if (!dir.empty()) {
    if (auto made = supervise::MkdirAll(dir); !made) return made;
  }
  return supervise::WritePrivateFile(path, bytes);
}

// Members are initialised in declaration order, so probe_ must stay declared before core_, which
// is given *probe_. The parameter `probe` is already empty by then.
Supervision::Supervision(supervise::Settings settings, OwnershipTest owned,
                         executil::Runner& runner, std::unique_ptr<supervise::ProcessProbe> probe,
                         const base::Logger& logger)
    : owned_(std::move(owned)),
      probe_(std::move(probe)),
      core_(std::move(settings), SupervisionTexts(), {}, runner, *probe_, logger) {}

base::Status Supervision::EnsureManagedProcess(int64_t pid, const Process& process) const {
  auto cmdline = probe_->Cmdline(pid);
  // Without a command line there is no proof, so this is an error and the pid is left alone.
  if (!cmdline) {
    return std::unexpected(base::Errorf("inspect softflowd pid %d: %w", pid, cmdline.error()));
  }
  if (!owned_(*cmdline, process)) {
    return std::unexpected(
        base::Errorf("pid file %s points to unmanaged process %d", process.pid_path, pid));
  }
  return {};
}

base::Status Supervision::StopProcess(const base::Context& ctx, const Process& process) {
  auto polite = [&](const base::Context& stop_ctx, int64_t pid) -> base::Status {
    auto asked =
        core_.Run(stop_ctx, "softflowctl", {"-c", process.control_socket_path, "shutdown"});
    // A failed request still counts as done when the process is gone. Success only means that it
    // was asked to end; waiting for the exit and forcing it are left to the core.
    if (asked || !core_.Alive(pid)) return {};
    auto killed = core_.Run(stop_ctx, "kill", {base::Sprintf("%d", pid)});
    if (killed || !core_.Alive(pid)) return {};
    return std::unexpected(base::Errorf("stop softflowd pid %d: %w; kill failed: %v", pid,
                                        asked.error(), killed.error()));
  };
  auto remove = [&]() -> base::Status {
    // The pid file goes first, so a socket path that cannot be removed does not leave a pid file
    // naming a dead process.
    for (const std::string* path : {&process.pid_path, &process.control_socket_path}) {
      if (auto removed = supervise::RemoveFile(*path); !removed) {
        return std::unexpected(
            base::Errorf("remove flow export runtime file %s: %w", *path, removed.error()));
      }
    }
    return {};
  };
  // The callbacks hold references to `process` and to locals of this call, so they must not be
  // kept beyond it.
  return core_.StopOwned(
      ctx, supervise::OwnedProcess{
               .pid_path = process.pid_path,
               .ensure_managed = [&](int64_t pid) { return EnsureManagedProcess(pid, process); },
               .polite_stop = polite,
               .remove_files = remove});
}

supervise::Settings DefaultSupervisionSettings() {
  supervise::Settings settings;
  settings.run_dir = std::string(kRunDir);
  return settings;
}

Supervision NewSupervision(OwnershipTest owned, executil::Runner& runner,
                           const base::Logger& logger) {
  return Supervision(DefaultSupervisionSettings(), std::move(owned), runner,
                     std::make_unique<supervise::SignalProcessProbe>(), logger);
}

}  // namespace corvane::flowexport
