// What a dhcpcd client leaves running for a moment after its own end: its privilege-
// separation helpers, which set its addresses and run its hook, and the hook scripts they
// started. A stop is over only when they are gone too.
#include <algorithm>
#include <map>
#include <vector>

#include "base/format.h"
#include "dhcpdns/ipv6pd/manager.h"

namespace corvane::ipv6pd {

void Manager::CollectHelpers(int64_t pid, std::vector<Helper>& helpers) {
  std::map<int64_t, std::vector<int64_t>> children;
  for (int64_t child : table_->Pids()) {
    if (std::optional<int64_t> parent = table_->ParentPID(child); parent && *parent > 0) {
      children[*parent].push_back(child);
    }
  }
  std::vector<int64_t> parents{pid};
  while (!parents.empty()) {
    const int64_t parent = parents.back();
    parents.pop_back();
    for (int64_t child : children[parent]) {
      parents.push_back(child);
      if (std::ranges::any_of(helpers, [&](const Helper& h) { return h.pid == child; })) continue;
      // A process that is gone already needs no wait.
      if (auto cmdline = probe_->Cmdline(child)) {
        helpers.push_back({.pid = child, .cmdline = std::move(*cmdline)});
      }
    }
  }
}

base::Status Manager::AwaitHelpers(const base::Context& ctx, const std::vector<Helper>& helpers) {
  auto wait = [&]() -> std::expected<std::vector<const Helper*>, base::Error> {
    const auto deadline = base::Context::Clock::now() + settings_.stop_timeout;
    while (true) {
      std::vector<const Helper*> alive;
      for (const Helper& helper : helpers) {
        if (table_->Alive(helper.pid)) alive.push_back(&helper);
      }
      if (alive.empty() || base::Context::Clock::now() >= deadline) return alive;
      if (auto slept = supervise::SleepOrDone(ctx, settings_.poll_interval); !slept) {
        return std::unexpected(slept.error());
      }
    }
  };
  auto lingering = wait();
  if (!lingering) return std::unexpected(lingering.error());
  if (lingering->empty()) return {};
  for (const Helper* helper : *lingering) {
    // Only while its title is the one it had under the client: a pid used anew is another's.
    if (auto cmdline = probe_->Cmdline(helper->pid); !cmdline || *cmdline != helper->cmdline) {
      continue;
    }
    logger_->Warn("stopping a DHCPv6-PD helper that outlived its client", {{"pid", helper->pid}});
    (void)core_.Run(ctx, "kill", {"-KILL", base::Sprintf("%d", helper->pid)});
  }
  lingering = wait();
  if (!lingering) return std::unexpected(lingering.error());
  for (const Helper* helper : *lingering) {
    if (auto cmdline = probe_->Cmdline(helper->pid); cmdline && *cmdline == helper->cmdline) {
      return std::unexpected(
          base::Errorf("IPv6 DHCPv6-PD helper %d did not exit after its client", helper->pid));
    }
  }
  return {};
}

}  // namespace corvane::ipv6pd
