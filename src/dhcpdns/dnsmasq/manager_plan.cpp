// What each instance of an artifact needs against what its files hold and its process runs
// on, and dnsmasq's check of what is new before anything running is touched.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "dhcpdns/dnsmasq/detail/instance.h"
#include "dhcpdns/dnsmasq/detail/manager_files.h"
#include "dhcpdns/dnsmasq/detail/manager_state.h"
#include "dhcpdns/dnsmasq/manager.h"
#include "host/supervise/files.h"

namespace corvane::dnsmasq {
namespace {

bool SamePath(std::string_view a, std::string_view b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

std::string Join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::string_view line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// Why an instance restarts, for its log record.
std::string RestartReason(const Manager::Plan& plan) {
  if (!plan.running) {
    if (plan.now == nullptr) return "it is new";
    return plan.main_same && plan.blocked_same ? "it was not running"
                                               : "it was not running and its texts changed";
  }
  if (!plan.main_same && !plan.blocked_same) return "its main configuration and block list changed";
  return plan.main_same ? "its block list changed" : "its main configuration changed";
}

std::string RereadReason(const Manager::Plan& plan) {
  std::vector<std::string_view> parts;
  if (!plan.hosts_same) parts.emplace_back("its DNS hosts changed");
  if (plan.dhcp == Manager::Plan::DHCP::kAdd) parts.emplace_back("DHCP hosts were added");
  if (plan.dhcp == Manager::Plan::DHCP::kRewrite) {
    parts.emplace_back("its DHCP hosts changed (read on SIGHUP)");
  }
  std::string out;
  for (std::string_view part : parts) out += (out.empty() ? "" : ", ") + std::string(part);
  return out;
}

// A check of a block list reads at most about this much of it: dnsmasq's check holds what it
// reads, 3.4 bytes a byte, so that a long list is checked in a few small runs, not in one as
// large as the instance it stands for.
constexpr size_t kCheckBytes = size_t{2} << 20;

// What the checks of a restart read, each on dnsmasq's standard input part by part: the main
// text without the line that names the block list's file (the old one, or none yet), the
// lines of the directories, which a check never reads, and the block list's first slice;
// then each further slice of the block list alone.
std::vector<base::SharedText> CheckTexts(const Instance& want, const InstanceFiles& files) {
  std::string main;
  const std::string conf_file = "conf-file=" + files.blocked;
  for (std::string_view line : detail::Lines(want.config.str())) {
    if (line == conf_file) continue;
    main += line;
    main += '\n';
  }
  main += detail::HostsAsConfig(detail::Lines(want.hosts.str()));
  main += detail::DHCPHostsAsConfig(detail::Lines(want.dhcp_hosts.str()));
  std::vector<base::SharedText> slices;
  if (const auto* blocked = dynamic_cast<const detail::BlockedText*>(want.blocked.source())) {
    slices = blocked->Slices(kCheckBytes);
  } else if (!want.blocked.empty()) {
    slices = {want.blocked};
  }
  std::vector<base::SharedText> out = {
      detail::Joined({base::SharedText(std::move(main)),
                      slices.empty() ? base::SharedText() : slices.front()})};
  for (size_t i = 1; i < slices.size(); ++i) out.push_back(slices[i]);
  return out;
}

}  // namespace

std::expected<std::vector<Manager::Plan>, base::Error> Manager::PlanOf(
    const std::vector<Instance>& instances, const std::vector<InstanceState>& states) {
  std::vector<Plan> plans;
  plans.reserve(instances.size());
  for (const Instance& want : instances) {
    Plan& plan = plans.emplace_back();
    plan.want = want;
    plan.files = FilesOf(want.config_path, settings_.share_dir);
    for (const InstanceState& state : states) {
      if (SamePath(state.instance.config_path, want.config_path)) plan.now = &state;
    }
    plan.running = plan.now != nullptr && plan.now->was_running &&
                   core_.EnsureManaged(plan.now->pid, want.pid_path, want.config_path).has_value();
    plan.main_same = detail::FileHolds(want.config_path, want.config);
    plan.blocked_same = detail::FileHolds(plan.files.blocked, want.blocked);

    auto hosts = supervise::ReadRegularFile(
        plan.files.hosts_dir + "/" + std::string(detail::kHostsFile), "dnsmasq hosts");
    if (!hosts) return std::unexpected(hosts.error());
    plan.old_hosts = std::move(hosts->bytes);
    plan.hosts_same = want.hosts == std::string_view(plan.old_hosts);

    auto dhcp = detail::ReadDHCPHostsDir(plan.files.dhcp_hosts_dir);
    if (!dhcp) return std::unexpected(dhcp.error());
    plan.dhcp_files = std::move(dhcp->files);
    const auto new_lines = detail::Lines(want.dhcp_hosts.str());
    const auto old_lines = detail::Lines(dhcp->text);
    const auto added = detail::Missing(new_lines, old_lines);
    const bool removed = !detail::Missing(old_lines, new_lines).empty();
    if (dhcp->sighup_owed || removed) {
      plan.dhcp = Plan::DHCP::kRewrite;
    } else if (!added.empty()) {
      plan.dhcp = Plan::DHCP::kAdd;
      plan.dhcp_added = Join(added);
    }

    if (plan.running && plan.main_same && plan.blocked_same) {
      plan.change = plan.hosts_same && plan.dhcp == Plan::DHCP::kSame ? Plan::Change::kNone
                                                                      : Plan::Change::kReread;
    } else {
      plan.change = Plan::Change::kRestart;
    }
    if (plan.change == Plan::Change::kReread) {
      plan.why = RereadReason(plan);
      // Only what is new is checked: the rest was checked when it was written.
      plan.check = detail::HostsAsConfig(detail::Missing(detail::Lines(want.hosts.str()),
                                                         detail::Lines(plan.old_hosts))) +
                   detail::DHCPHostsAsConfig(added);
    } else if (plan.change == Plan::Change::kRestart) {
      plan.why = RestartReason(plan);
    }
  }
  return plans;
}

bool Manager::InForce(const std::vector<InstanceState>& states,
                      const std::vector<Plan>& plans) const {
  if (TurnoverLeft()) return false;
  for (const InstanceState& state : states) {
    if (std::ranges::none_of(plans, [&](const Plan& plan) { return plan.now == &state; })) {
      return false;  // an instance no longer wanted
    }
  }
  return std::ranges::all_of(plans,
                             [](const Plan& plan) { return plan.change == Plan::Change::kNone; });
}

RestartBytes Manager::RestartOf(const Artifact& artifact) {
  RestartBytes out;
  const std::vector<Instance> instances = Normalize(artifact);
  auto states = Snapshot();
  std::vector<Plan> plans;
  if (states) {
    if (auto made = PlanOf(instances, *states)) plans = std::move(*made);
  }
  for (const Instance& instance : instances) {
    const Plan* plan = nullptr;
    for (const Plan& p : plans) {
      if (p.want.config_path == instance.config_path) plan = &p;
    }
    // Not known (its files cannot be read): counted as a restart, as it would be tried.
    if (plan != nullptr && plan->change != Plan::Change::kRestart) continue;
    out.text_bytes += instance.config.size() + instance.blocked.size();
    for (const base::SharedText& text :
         CheckTexts(instance, FilesOf(instance.config_path, settings_.share_dir))) {
      out.check_bytes = std::max<uint64_t>(out.check_bytes, text.size());
    }
    if (plan != nullptr && plan->running) {
      out.running_bytes +=
          detail::FileSize(instance.config_path) + detail::FileSize(plan->files.blocked);
    } else {
      ++out.new_processes;
    }
  }
  return out;
}

base::Status Manager::Check(const base::Context& ctx, const Plan& plan) const {
  const std::vector<std::string> args = {"--test", "--conf-file=-"};
  if (plan.change == Plan::Change::kReread) {
    if (plan.check.empty()) return {};  // only lines removed
    if (auto checked = core_.RunWithInput(ctx, "dnsmasq", args, plan.check); !checked) {
      return std::unexpected(base::Errorf("check dnsmasq hosts and DHCP hosts for %s: %w",
                                          plan.want.id, checked.error()));
    }
    return {};
  }
  if (plan.change != Plan::Change::kRestart) return {};
  for (const base::SharedText& text : CheckTexts(plan.want, plan.files)) {
    if (auto checked = core_.RunWithInput(ctx, "dnsmasq", args, text); !checked) {
      return std::unexpected(
          base::Errorf("check dnsmasq config for %s: %w", plan.want.id, checked.error()));
    }
  }
  return {};
}

}  // namespace corvane::dnsmasq
