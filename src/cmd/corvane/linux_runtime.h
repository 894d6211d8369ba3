// The components of live mode ("-network-apply"): the Linux network adapter, every host
// daemon manager, the nftables applier and kernel-log reader, the intrusion readers and
// the plan executor in mode "linux" over them. Building them only fills records; each
// touches the host when the executor or the service first calls it.
#pragma once

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/log.h"

namespace corvane::service {
struct ServiceRuntime;
}  // namespace corvane::service

namespace corvane::corvane {

// Every component with its fixed settings, in the order the executor's slots name them. The
// logger and clock are borrowed and must outlive it. Nothing changes after construction;
// the components guard what they share themselves.
class LinuxRuntime {
 public:
  // The daemons the managers start get `daemon_oom_score_adj` (none: the daemon's own),
  // the commands the components run and wait for the highest score.
  LinuxRuntime(const base::Logger& logger, const base::Clock& clock,
               std::optional<int> daemon_oom_score_adj = std::nullopt);
  LinuxRuntime(const LinuxRuntime&) = delete;
  LinuxRuntime& operator=(const LinuxRuntime&) = delete;
  ~LinuxRuntime();

  // Puts the Linux executor, the firewall counters and log reader, the process checkers,
  // the WireGuard status reader, the alert reader, the rule-source refresher and the
  // protection enforcer into `runtime`; the rest of it is left as it is. This object must
  // outlive every user of `runtime`.
  void Fill(service::ServiceRuntime& runtime);

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace corvane::corvane
