// The Suricata manager: installs an intrusion artifact's configuration, custom rules and
// suppression files and runs the engine on them as a daemon of the router's own, on the
// supervised daemon core (host/supervise). Every new text is checked by the engine before
// the running engine is touched, and what a failure leaves behind is put back as it was.
// Rendering is render.h's; the rule sources' files are rule_sources.h's.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "host/executil/runner.h"
#include "host/supervise/supervise.h"
#include "ids/intrusion/applier.h"
#include "ids/intrusion/interfaces.h"
#include "ids/suricata/render.h"

namespace corvane::suricata {

// Where the manager keeps its files; the defaults are the daemon's. Empty directories are
// not checked.
struct ManagerSettings {
  std::string run_dir = "/run/vantel-router/suricata";
  std::string state_dir = "/var/lib/vantel-router/suricata";
  std::string log_dir = "/var/log/vantel-router/suricata";
  std::string rule_dir = std::string(kRuleDir);
  std::string config_path = std::string(kConfigPath);
  std::string pid_path = std::string(kPIDPath);
  std::string custom_path = std::string(kCustomRulesPath);
  std::string threshold_path = std::string(kSuppressionPath);
  // The engine's own event log when a configuration names none; removed before each start
  // of a new configuration, so that a stale one is never read as current.
  std::string fallback_event_log = "/run/vantel-router/suricata/eve.json";
  std::chrono::nanoseconds command_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds stop_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(50);
};

// Keeps nothing between calls: the three files, the pid file and the process are the whole
// state. The runner, probe and logger are borrowed and must outlive it. No lock: applies
// come one at a time from the plan executor; ManagedProcessStatus may run beside them.
class Manager final : public intrusion::Applier, public intrusion::ProcessChecker {
 public:
  Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
          const base::Logger& logger);

  // ApplySuricata of the artifact's enabled flag and three texts; its paths, interfaces
  // and rule files are not used. Error: "suricata adapter cannot apply intrusion engine %q"
  // for an engine other than "suricata" or empty, before anything is touched.
  [[nodiscard]] base::Status ApplyIntrusion(const base::Context& ctx,
                                            const intrusion::Artifact& artifact) override;

  // Enabled: nothing runs when the three files already hold these texts and the engine
  // runs; when it does not, the active configuration is checked and started. Otherwise the
  // custom rules and suppression files are replaced, the new configuration checked with
  // them in place ("check Suricata config: %w"), the engine stopped, the configuration
  // renamed into place and the engine started on it. A failed check or suppression write
  // puts the two files back ("; restore previous Suricata files failed: %v" when that
  // fails); a failed stop puts the three back; a failed rename or start also restarts the
  // previous engine, and the error says whether that worked. A process the pid file names
  // that cannot be proven the manager's own is never signalled. Disabled: the engine is
  // stopped and the three files removed ("remove Suricata file %s: %w").
  [[nodiscard]] base::Status ApplySuricata(const base::Context& ctx, bool enabled,
                                           const std::string& config,
                                           const std::string& custom_rules,
                                           const std::string& suppression);

  // Stops the managed engine, if one runs, and removes the pid file.
  [[nodiscard]] base::Status Stop(const base::Context& ctx) { return core_.Stop(ctx); }

  // As the pattern's status, with "suricata executable is not installed or not in PATH"
  // when there is no pid and no `suricata` on the search path.
  [[nodiscard]] intrusion::ProcessStatus ManagedProcessStatus() override;

 private:
  struct Snapshot;
  [[nodiscard]] base::Status EnsureDirectories() const;
  [[nodiscard]] base::Status ApplyEnabled(const base::Context& ctx, const std::string& config,
                                          const std::string& custom_rules,
                                          const std::string& suppression);
  [[nodiscard]] base::Status Replace(const base::Context& ctx, const Snapshot& snapshot,
                                     const std::string& config, const std::string& custom_rules,
                                     const std::string& suppression);
  [[nodiscard]] base::Status StartAndVerify(const base::Context& ctx);
  [[nodiscard]] base::Status RestorePrevious(const Snapshot& snapshot);
  [[nodiscard]] base::Status Disable(const base::Context& ctx);

  ManagerSettings settings_;
  supervise::Supervisor core_;
  supervise::CommandTemplate start_;
};

}  // namespace corvane::suricata
