/*
 * Probes one WAN group member with ping and turns the outcomes into a health state that does not
 * flip on a single lost packet unless the thresholds say so. ProbeWANMember tries the targets in
 * order, puts each through the target rule and stops at the first answer. Its outcome goes to
 * AdvanceWANMemberHealth, which updates the state the caller keeps between cycles. Nothing is
 * stored here, so the caller must pass the same health object for a member each time and advance
 * it once per outcome.
 */
#include "router/service/wan/member_health.h"

#include <string>
#include <vector>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "base/text.h"
#include "diagnostics/diagnostics.h"
#include "host/linuxid/interface_name.h"
#include "router/compile/plan.h"

namespace corvane::service {
namespace {

// The longest hostname DNS allows in text form; a name of exactly 253 bytes is accepted.
constexpr size_t kMaxProbeHostnameBytes = 253;

std::string_view KindText(WANCheckKind kind) {
  return kind == WANCheckKind::kFailover ? "failover" : "load-balance";
}

base::Status Refuse(std::string_view message) {
  return std::unexpected(base::Error(std::string(message)));
}

}  // namespace

// The separator keeps pairs apart that would otherwise join to the same text: "ab" with "c" gives
// "ab|c", "a" with "bc" gives "a|bc".
std::string WANMemberKey(std::string_view group_id, std::string_view network_id) {
  std::string key(group_id);
  key += '|';
  key += network_id;
  return key;
}

base::Status ValidateWANRuntimeProbeTarget(std::string_view target, WANCheckKind kind) {
  if (target.empty() || base::TrimSpace(target) != target) {
    return Refuse("probe target is required and must not contain leading or trailing whitespace");
  }
  if (target.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Refuse("probe target must not contain whitespace");
  }
  if (auto addr = netaddr::ParseAddr(target)) {
    if (!addr->Is4()) {
      return std::unexpected(
          base::Errorf("IPv6 WAN %s probe targets are not supported yet", KindText(kind)));
    }
    // Loopback, private and broadcast addresses pass; just the unspecified and multicast ones are
    // refused.
    if (addr->IsUnspecified() || addr->IsMulticast()) {
      return Refuse("probe target must be a usable IPv4 address or hostname");
    }
    return {};
  }
  if (target.size() > kMaxProbeHostnameBytes) return Refuse("probe target is too long");
  return {};
}

std::string WANProbeError(std::string_view target, int64_t exit_code,
                          const std::optional<base::Error>& run_error) {
  // The run error wins over the exit code: code 1 with the error "exit status 1" reads "failed:
  // exit status 1".
  if (run_error) return base::Sprintf("probe %s failed: %s", target, run_error->Text());
  if (exit_code != 0) return base::Sprintf("probe %s failed with exit code %d", target, exit_code);
  return base::Sprintf("probe %s failed", target);
}

WANProbeOutcome ProbeWANMember(const base::Context& ctx, diagnostics::CommandRunner& runner,
                               base::Time t, const WANMemberCandidate& c, WANCheckKind kind) {
  WANProbeOutcome out;
  out.checked_at = t;
  // Checked before any target, so a bad name runs no ping and leaves failed_targets at 0.
  if (base::Status name = linuxid::ValidateInterfaceName(c.interface); !name) {
    out.last_error = "invalid probe interface: " + name.error().Text();
    return out;
  }
  const std::string wait = WANProbePingWaitSeconds(c.probe.probe_timeout);
  for (const std::string& raw : c.probe.probe_targets) {
    const std::string target(base::TrimSpace(raw));
    if (target.empty()) continue;
    // A refused target counts as failed but does not make the member probeable. If all are
    // refused, the state machine leaves its counters alone.
    if (base::Status valid = ValidateWANRuntimeProbeTarget(target, kind); !valid) {
      ++out.failed_targets;
      out.last_error = valid.error().Text();
      continue;
    }
    out.probeable = true;
    // Each target gets a time limit of its own, so a member whose targets are all silent can take
    // the timeout times their number.
    const base::Context probe_ctx = ctx.WithTimeout(c.probe.probe_timeout);
    diagnostics::CommandRunner::Outcome run =
        runner.Run(probe_ctx, "ping", {"-4", "-I", c.interface, "-c", "1", "-W", wait, target});
    probe_ctx.Cancel();
    if (!run.failure && run.output.exit_code == 0) {
      out.healthy = true;
      out.successful_target = target;
      // Drops the error of an earlier target; failed_targets still tells that there was one.
      out.last_error.clear();
      return out;
    }
    ++out.failed_targets;
    out.last_error = WANProbeError(target, run.output.exit_code, run.failure);
  }
  if (out.probeable && out.last_error.empty()) {
    out.last_error = base::Sprintf("all WAN %s probes failed", KindText(kind));
  }
  return out;
}

void AdvanceWANMemberHealth(WANMemberHealth& h, const WANProbeOutcome& o,
                            const WANProbeSettings& settings, WANCheckKind kind) {
  h.last_probe_at = o.checked_at;
  h.last_error = o.last_error;
  h.last_probe_target = o.successful_target;
  // Nothing was learned about the link, so the counters and the degraded flag stay. A degraded
  // member then reads "unknown" but remains degraded.
  if (!o.probeable) {
    h.status = kWANStatusUnknown;
    h.reasons = {"no usable probe target is available"};
    return;
  }
  if (o.healthy) {
    h.consecutive_failures = 0;
    ++h.consecutive_successes;
    // With a recovery threshold of 2, the first answer after degrading leaves the member degraded
    // and the second restores it. A member that was not degraded is "ok" at once.
    if (h.degraded && h.consecutive_successes < settings.recovery_threshold) {
      h.status = kWANStatusDegraded;
      h.reasons = {"member is waiting for consecutive successful probes before restoration"};
      return;
    }
    h.degraded = false;
    h.status = kWANStatusOK;
    h.reasons.clear();
    return;
  }
  h.consecutive_successes = 0;
  ++h.consecutive_failures;
  h.reasons = {base::Sprintf("WAN %s probes failed", KindText(kind))};
  if (h.consecutive_failures >= settings.failure_threshold) {
    h.degraded = true;
    h.status = kWANStatusDegraded;
  } else {
    // The degraded flag is not cleared here. With a failure threshold of 2, a degraded member that
    // answers once and then fails has one failure, so it reads "warning" while still degraded.
    h.status = kWANStatusWarning;
  }
}

std::string WANProbeTimeText(base::Time t) {
  // The zero time means no probe yet and must not be shown as a date.
  if (t.IsZero()) return "";
  return base::FormatRFC3339(t.UTC().Truncate(std::chrono::seconds(1)));
}

compile::ApplyPlan WANRuntimePlanFrame(std::string_view prefix, std::string_view summary,
                                       base::Time at) {
  compile::ApplyPlan plan;
  plan.id = base::Sprintf("%s-%d", prefix, at.UnixNanos());
  plan.created_at = at;
  plan.summary = std::string(summary);
  plan.risk_level = "medium";
  plan.requires_ack = false;
  return plan;
}

}  // namespace corvane::service
