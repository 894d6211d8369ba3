/*
 * Keeps one keepalived on the artifact's configuration and keeps group passwords out of the errors
 * it returns. ApplyVRRP calls Apply, which refuses any system but Linux and then hands the text to
 * the supervision core, with hooks that lead back here for stopping, proving and reloading the
 * process. An error from any of this passes through RedactPasswords on its way out.
 */
#include "network/vrrp/manager.h"

#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "host/supervise/files.h"

namespace corvane::vrrp {
namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kAuthPass = "auth_pass";

// The secret must not be empty: an empty string matches at every position, so the text would grow
// without end. The search resumes after the inserted marker, since a secret such as "red" also
// occurs inside "[redacted]" and would be replaced again for ever.
void ReplaceAll(std::string& text, std::string_view secret) {
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kRedacted.size())) {
    text.replace(at, secret.size(), kRedacted);
  }
}

// The word after each "auth_pass": keepalived echoes configuration lines, and those of a
// previous configuration hold passwords the artifact does not know.
void RedactAuthPassWords(std::string& text) {
  for (size_t at = text.find(kAuthPass); at != std::string::npos;
       at = text.find(kAuthPass, at + 1)) {
    size_t begin = at + kAuthPass.size();
    while (begin < text.size() && text[begin] == ' ') ++begin;
    if (begin == at + kAuthPass.size()) continue;  // "auth_passx" is another word
    size_t end = begin;
    while (end < text.size() && text[end] != ' ') ++end;
    if (text.compare(begin, end - begin, kRedacted) != 0) {
      text.replace(begin, end - begin, kRedacted);
    }
  }
}

// The error with every group's password and echoed auth_pass value replaced. The cause
// stays wrapped, so callers still compare it by identity.
base::Error RedactPasswords(const base::Error& err, const Artifact& artifact) {
  std::string text = err.Text();
  for (const Instance& instance : artifact.instances) {
    // A group without a password has an empty string here, which ReplaceAll cannot take.
    if (!instance.authentication.empty()) ReplaceAll(text, instance.authentication);
  }
  RedactAuthPassWords(text);
  // With nothing replaced the error goes back as it came, without a needless layer of wrapping.
  if (text == err.Text()) return err;
  return base::Error::Wrapping(std::move(text), {err});
}

// keepalived writes its data dump into $TMPDIR, here the private run directory.
supervise::Commands KeepalivedCommands(const ManagerSettings& settings) {
  // The start passes the path as an argument of its own, which is the form
  // KeepalivedCmdlineIsManaged looks for; written another way, the process might not be recognised
  // as ours later. The files after -p and -r must be the ones Stop reads.
  return supervise::Commands{
      .temp_pattern = "vantel-keepalived.*.conf",
      .check = {.program = "keepalived", .args = {"-t", "-f", "{path}", "-P"}},
      .start = {.program = "env",
                .args = {"TMPDIR=" + settings.run_dir, "keepalived", "-f", "{path}", "-P", "-p",
                         settings.pid_path, "-r", settings.vrrp_pid_path}}};
}

// The VRRP child's pid file has no place in these settings, so stopping the child is left to Stop.
supervise::Settings CoreSettings(const ManagerSettings& settings) {
  return supervise::Settings{.run_dir = settings.run_dir,
                             .config_path = settings.config_path,
                             .pid_path = settings.pid_path,
                             .command_timeout = settings.command_timeout,
                             .stop_timeout = settings.stop_timeout,
                             .poll_interval = settings.poll_interval};
}

}  // namespace

bool KeepalivedCmdlineIsManaged(std::string_view cmdline, std::string_view config_path) {
  // After "-f" the path is a field of its own, but "--use-file=" joins it to the option in one
  // field, so each form needs its own comparison.
  return supervise::CmdlineIsManaged(cmdline, "keepalived", config_path, false) ||
         supervise::CmdlineIsManaged(cmdline, "keepalived",
                                     "--use-file=" + std::string(config_path), false);
}

// The parameter is moved from first, so everything after reads settings_, which must stay declared
// before supervision_. The matcher holds its own copy of the path and does not refer to the
// manager.
Manager::Manager(ManagerSettings settings, executil::Runner& runner,
                 std::unique_ptr<supervise::ProcessProbe> probe, const base::Logger& logger)
    : settings_(std::move(settings)),
      supervision_(
          CoreSettings(settings_),
          [config_path = settings_.config_path](std::string_view cmdline) {
            return KeepalivedCmdlineIsManaged(cmdline, config_path);
          },
          runner, std::move(probe), logger, KeepalivedCommands(settings_)) {}

base::Status Manager::Stop(const base::Context& ctx) {
  // The main process goes first because keepalived starts a new VRRP child when the old one dies.
  // If it cannot be stopped, the child is left alone.
  if (auto main = supervision_.StopPID(ctx, settings_.pid_path, "keepalived"); !main) return main;
  return supervision_.StopPID(ctx, settings_.vrrp_pid_path, "keepalived VRRP child");
}

base::Status Manager::ApplyVRRP(const base::Context& ctx, const Artifact& artifact) {
  auto applied = Apply(ctx, artifact);
  if (!applied) return std::unexpected(RedactPasswords(applied.error(), artifact));
  return applied;
}

base::Status Manager::Apply(const base::Context& ctx, const Artifact& artifact) {
  if (settings_.os_name != "linux") {
    return std::unexpected(base::Errorf("VRRP apply is not supported on %s", settings_.os_name));
  }
  // The stop hook is this class's own Stop, so that a replacement or a disable takes down the VRRP
  // child along with the main process.
  const supervise::Hooks hooks{
      .stop = [this](const base::Context& stop_ctx) { return Stop(stop_ctx); },
      .ensure_managed = [this](int64_t pid) { return supervision_.EnsureManagedProcess(pid); },
      .reload = [this](const base::Context& c, int64_t pid, std::string_view previous,
                       std::string_view next) { return PlanReload(c, pid, previous, next); },
      .stop_strays = true,
      .confirm_start = true};
  return supervision_.core().Apply(ctx, artifact.enabled, artifact.config, hooks);
}

std::unique_ptr<Manager> NewManager(executil::Runner& runner, const base::Logger& logger) {
  // The probe and the manager borrow the same runner, which must outlive both.
  return std::make_unique<Manager>(ManagerSettings{}, runner,
                                   std::make_unique<supervise::HostProcessProbe>(runner), logger);
}

}  // namespace corvane::vrrp
