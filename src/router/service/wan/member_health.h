// What the WAN failover and load-balance checks share for each group member: who it is and
// how it is probed, the outcome of one probe (a ping through the member's interface per
// target until one answers), and the state machine that turns consecutive outcomes into
// "ok", "warning" and "degraded". The two checks differ only in a few texts, chosen by
// WANCheckKind. Pure apart from ProbeWANMember, which runs ping through the runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "router/service/wan/routing_probe.h"

namespace corvane::diagnostics {
class CommandRunner;
struct CommandOutput;
}  // namespace corvane::diagnostics

namespace corvane::service {

enum class WANCheckKind { kFailover, kLoadBalance };

inline constexpr std::string_view kWANStatusUnknown = "unknown";
inline constexpr std::string_view kWANStatusOK = "ok";
inline constexpr std::string_view kWANStatusWarning = "warning";
inline constexpr std::string_view kWANStatusDegraded = "degraded";

// One member of an enabled group to probe in this cycle.
struct WANMemberCandidate {
  std::string group_id;
  std::string network_id;
  std::string interface;
  std::string gateway;       // the member's, else the network's (trimmed); never empty
  int64_t member_index = 0;  // position in the group's member list, skipped members counted
  WANProbeSettings probe;

  bool operator==(const WANMemberCandidate&) const = default;
};

// The result of probing one member.
struct WANProbeOutcome {
  bool probeable = false;  // some target passed the target rule and was pinged
  bool healthy = false;    // one ping succeeded
  std::string successful_target;
  int64_t failed_targets = 0;  // refused by the rule or not answering
  std::string last_error;      // empty when healthy
  base::Time checked_at;       // the same for every member of one cycle

  bool operator==(const WANProbeOutcome&) const = default;
};

// The state machine's part of a member's remembered state.
struct WANMemberHealth {
  bool degraded = false;
  std::string status;  // empty reads "unknown"
  int64_t consecutive_failures = 0;
  int64_t consecutive_successes = 0;
  base::Time last_probe_at;
  std::string last_probe_target;  // the target that answered the latest probe
  std::string last_error;         // of the latest probe
  std::vector<std::string> reasons;

  bool operator==(const WANMemberHealth&) const = default;
};

// The key of a member's state: the group id, "|" and the network id.
[[nodiscard]] std::string WANMemberKey(std::string_view group_id, std::string_view network_id);

// The runtime rule for one probe target: nothing, or the first refusal of the table of
// messages (whitespace, IPv6 literals, unusable IPv4, longer than 253 bytes).
[[nodiscard]] base::Status ValidateWANRuntimeProbeTarget(std::string_view target,
                                                         WANCheckKind kind);

// "probe <target> failed: <run error>", "... failed with exit code <n>" or "... failed";
// the command's output is not used.
[[nodiscard]] std::string WANProbeError(std::string_view target, int64_t exit_code,
                                        const std::optional<base::Error>& run_error);

// Probes `c` at `t`: each trimmed, non-empty target in order through the rule, then
// `ping -4 -I <if> -c 1 -W <wait> <target>` under `ctx` limited to the probe timeout, until
// one answers. A bad interface name leaves the outcome not probeable. Never fails: a ping
// that cannot start counts as a failed target.
[[nodiscard]] WANProbeOutcome ProbeWANMember(const base::Context& ctx,
                                             diagnostics::CommandRunner& runner, base::Time t,
                                             const WANMemberCandidate& c, WANCheckKind kind);

// One step of the state machine with the candidate's thresholds: the counters, the
// degraded flag, the status and the reasons after `outcome`; the probe time, target and
// error copied from it.
void AdvanceWANMemberHealth(WANMemberHealth& health, const WANProbeOutcome& outcome,
                            const WANProbeSettings& settings, WANCheckKind kind);

// The snapshot's probe time: RFC 3339 in whole seconds, UTC; empty for the zero time.
[[nodiscard]] std::string WANProbeTimeText(base::Time t);

// A runtime plan's frame: "<prefix>-<ns>" at `at`, risk "medium", no acknowledgement.
[[nodiscard]] compile::ApplyPlan WANRuntimePlanFrame(std::string_view prefix,
                                                     std::string_view summary, base::Time at);

}  // namespace corvane::service
