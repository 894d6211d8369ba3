// The changes of a set apply: what instances read again while they run, what restarts, and
// the undo of both.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "dhcpdns/dnsmasq/detail/dns_ask.h"
#include "dhcpdns/dnsmasq/detail/manager_files.h"
#include "dhcpdns/dnsmasq/detail/manager_state.h"
#include "dhcpdns/dnsmasq/manager.h"
#include "host/supervise/files.h"

namespace corvane::dnsmasq {
namespace {

using Plan = Manager::Plan;

std::string In(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// A file name of the DHCP hosts directory not taken: "added-<n>", n above every one there.
std::string NextAddedFile(const std::vector<std::string>& files) {
  if (files.empty()) return std::string(detail::kDHCPHostsFile);
  int64_t most = 0;
  for (const std::string& name : files) {
    if (name.starts_with("added-")) {
      most = std::max<int64_t>(most, std::strtoll(name.c_str() + 6, nullptr, 10));
    }
  }
  return "added-" + std::to_string(most + 1);
}

// The first address and name of a hosts line.
std::pair<std::string, std::string> AddressAndName(std::string_view line) {
  const std::vector<std::string_view> fields = base::Fields(line);
  if (fields.size() < 2) return {};
  return {std::string(fields[0]), std::string(fields[1])};
}

// `cause` with what putting the previous state back came to; `noted` says when it worked.
base::Status Undone(base::Error cause, base::Status back, bool noted = true) {
  if (!back) {
    return std::unexpected(
        base::Errorf("%w; restore previous dnsmasq failed: %v", cause, back.error()));
  }
  if (!noted) return std::unexpected(std::move(cause));
  return std::unexpected(base::Errorf("%w; previous dnsmasq state restored", cause));
}

}  // namespace

base::Status Manager::Kept(const std::string& path, bool hidden, Undo& undo) const {
  auto kept = detail::Keep(path, hidden);
  if (!kept) return std::unexpected(kept.error());
  undo.kept.push_back(std::move(*kept));
  return {};
}

base::Status Manager::WriteHosts(Plan& plan, Undo& undo) {
  const std::string path = In(plan.files.hosts_dir, detail::kHostsFile);
  if (auto kept = Kept(path, true, undo); !kept) return kept;
  if (plan.want.hosts.empty()) return supervise::RemoveFile(path);
  return detail::WriteShared(path, plan.want.hosts, ShareGroup());
}

base::Status Manager::ApplyInstances(const base::Context& ctx,
                                     const std::vector<InstanceState>& states,
                                     std::vector<Plan>& plans) {
  // A foreign process behind any managed pid file stops the apply before anything runs.
  for (const InstanceState& state : states) {
    if (!state.was_running) continue;
    auto managed =
        core_.EnsureManaged(state.pid, state.instance.pid_path, state.instance.config_path);
    if (!managed) return managed;
  }
  std::vector<const InstanceState*> stale;
  for (const InstanceState& state : states) {
    if (std::ranges::none_of(plans, [&](const Plan& plan) { return plan.now == &state; })) {
      stale.push_back(&state);
    }
  }
  for (const Plan& plan : plans) {
    if (auto checked = Check(ctx, plan); !checked) return checked;
  }
  for (const Plan& plan : plans) {
    if (plan.change == Plan::Change::kNone) continue;
    if (auto dirs = EnsureShareDirs(plan.want); !dirs) return dirs;
  }

  Undo undo;
  // The DHCP instance reads its hosts first: the default one asks it for the names it does
  // not hold, so that its own change is proven against the DHCP instance's new hosts.
  std::vector<Plan*> rereads;
  for (Plan& plan : plans) {
    if (plan.change == Plan::Change::kReread) rereads.push_back(&plan);
  }
  std::ranges::stable_partition(rereads,
                                [](const Plan* p) { return p->want.id == kDHCPInstanceID; });
  for (Plan* reread : rereads) {
    Plan& plan = *reread;
    if (auto done = Reread(ctx, plan, undo); !done) {
      return Undone(
          base::Errorf("reread dnsmasq files of instance %s: %w", plan.want.id, done.error()),
          Restore(undo));
    }
    logger_->Info("dnsmasq instance kept running",
                  {{"instance", plan.want.id}, {"pid", plan.now->pid}, {"reason", plan.why}});
  }
  std::vector<Plan*> restarts;
  for (Plan& plan : plans) {
    if (plan.change == Plan::Change::kRestart) restarts.push_back(&plan);
  }
  const bool stale_running =
      std::ranges::any_of(stale, [](const InstanceState* s) { return s->was_running; });
  if (!restarts.empty() || stale_running) {
    if (auto done = Restart(ctx, states, restarts, stale, undo); !done) return done;
  }
  for (const detail::KeptFile& kept : undo.kept) detail::Drop(kept);
  CleanupStale(stale);
  return {};
}

base::Status Manager::Reread(const base::Context& ctx, Plan& plan, Undo& undo) {
  undo.reread.push_back(&plan);
  if (!plan.hosts_same) {
    if (auto written = WriteHosts(plan, undo); !written) return written;
  }
  const std::string& dir = plan.files.dhcp_hosts_dir;
  if (plan.dhcp == Plan::DHCP::kAdd) {
    // A file more, which dnsmasq reads as it appears; the lines it holds already stay.
    const std::string path = In(dir, NextAddedFile(plan.dhcp_files));
    if (auto kept = Kept(path, true, undo); !kept) return kept;
    if (auto written = detail::WriteShared(path, plan.dhcp_added, ShareGroup()); !written) {
      return written;
    }
  } else if (plan.dhcp == Plan::DHCP::kRewrite) {
    // dnsmasq forgets DHCP hosts only on SIGHUP, which empties its cache. Until it has it,
    // the marker tells the next apply that the files may not be what it holds.
    const std::string marker = In(dir, detail::kSighupOwed);
    if (auto kept = Kept(marker, true, undo); !kept) return kept;
    if (auto written = detail::WriteShared(marker, "", ShareGroup()); !written) return written;
    if (auto staged = StageDHCPHosts(plan, undo); !staged) return staged;
    if (auto activated = Activate(plan, undo); !activated) return activated;
    plan.sighup_used = true;
    if (auto sent = Signal(ctx, plan.want, "-HUP"); !sent) return sent;
    (void)supervise::RemoveFile(marker);
  }
  if (plan.hosts_same) return {};
  if (ProveHosts(ctx, plan)) return {};
  // The reread on change did not take (a directory no longer watched, say): the signal
  // reads every file again.
  plan.sighup_used = true;
  if (auto sent = Signal(ctx, plan.want, "-HUP"); !sent) return sent;
  if (auto proven = ProveHosts(ctx, plan); !proven) return proven;
  return {};
}

base::Status Manager::ProveHosts(const base::Context& ctx, const Plan& plan) {
  const std::vector<std::string> listen = detail::Values(plan.want.config.str(), "listen-address");
  if (listen.empty()) return {};
  const auto now = detail::Lines(plan.want.hosts.str());
  const auto before = detail::Lines(plan.old_hosts);
  const auto added = detail::Missing(now, before);
  const auto removed = detail::Missing(before, now);
  if (added.empty() && removed.empty()) return {};  // the same lines in another order
  const bool present = !added.empty();
  const auto [address, name] = AddressAndName(present ? added.front() : removed.front());
  if (name.empty()) return {};
  const std::vector<std::string> port = detail::Values(plan.want.config.str(), "port");
  DNSQuestion question{.server = listen.front(),
                       .port = port.empty() ? uint16_t{53}
                                            : static_cast<uint16_t>(std::strtol(port.front().c_str(), nullptr, 10)),
                       .vrf = plan.want.vrf_name,
                       .name = name,
                       .want = address,
                       .timeout = std::chrono::milliseconds(200)};
  DNSQuestion any = question;
  any.want.clear();
  // dnsmasq reads a changed file as it is renamed in: a second is plenty.
  const auto deadline =
      base::Context::Clock::now() +
      std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), settings_.command_timeout);
  while (true) {
    const bool in_effect =
        present ? asker_->Answers(question) : asker_->Answers(any) && !asker_->Answers(question);
    if (in_effect) return {};
    if (base::Context::Clock::now() > deadline) break;
    if (auto slept = supervise::SleepOrDone(ctx, std::chrono::milliseconds(20)); !slept) {
      return slept;
    }
  }
  return std::unexpected(
      base::Errorf("%s does not answer %s as its hosts file says", listen.front(), name));
}

base::Status Manager::Restart(const base::Context& ctx, const std::vector<InstanceState>& states,
                              const std::vector<Plan*>& restarts,
                              const std::vector<const InstanceState*>& stale, Undo& undo) {
  // The running default instance's DNS is answered meanwhile by a second instance.
  Plan* served = nullptr;
  for (Plan* plan : restarts) {
    if (plan->want.id == kDefaultInstanceID && plan->want.vrf_name.empty() && plan->running) {
      served = plan;
    }
  }
  // Every file of the restart is written aside before anything stops: a write that fails
  // leaves every instance running on its files.
  for (Plan* plan : restarts) {
    if (auto staged = Stage(*plan, undo); !staged) {
      return Undone(
          base::Errorf("write dnsmasq files for %s: %w", plan->want.id, staged.error()),
          Restore(undo), /*noted=*/!undo.reread.empty());
    }
  }
  if (served != nullptr) {
    std::optional<std::string> refused = TurnoverRefused(*served);
    if (!refused) {
      if (auto written = StageTurnover(*served, undo); !written) {
        return Undone(
            base::Errorf("write dnsmasq files for the second instance: %w", written.error()),
            Restore(undo), /*noted=*/!undo.reread.empty());
      }
    } else {
      served->turnover = "none: " + *refused;
    }
    if (refused || !StartTurnover(ctx, *served)) {
      logger_->Info("dnsmasq instance restarts without a second instance",
                    {{"instance", served->want.id}, {"reason", served->turnover}});
    }
  }
  for (const InstanceState& state : states) {
    const bool restarting =
        std::ranges::any_of(restarts, [&](const Plan* plan) { return plan->now == &state; });
    const bool is_stale = std::ranges::find(stale, &state) != stale.end();
    if (!restarting && !is_stale) continue;
    if (auto stopped = StopInstance(ctx, state.instance); !stopped) {
      (void)EndTurnover(ctx);
      Abandon(undo);
      return std::unexpected(
          base::Errorf("stop previous managed dnsmasq instances: %w", stopped.error()));
    }
    if (is_stale) undo.stale_stopped.push_back(&state);
  }
  for (Plan* plan : restarts) undo.stopped.push_back(plan);
  for (Plan* plan : restarts) {
    if (auto activated = Activate(*plan, undo); !activated) {
      return Undone(
          base::Errorf("activate dnsmasq config for %s: %w", plan->want.id, activated.error()),
          Restore(undo), /*noted=*/false);
    }
  }
  // The DHCP instance starts first: its start holds no block list, and its DHCP waits for it,
  // while a second instance answers the default one's DNS meanwhile.
  std::vector<Plan*> starts = restarts;
  std::ranges::stable_partition(starts,
                                [](const Plan* p) { return p->want.id == kDHCPInstanceID; });
  for (Plan* plan : starts) {
    if (auto started = StartInstance(ctx, plan->want); !started) {
      return Undone(
          base::Errorf("start managed dnsmasq instance %s: %w", plan->want.id, started.error()),
          Restore(undo));
    }
  }
  if (served != nullptr && turned_over_) TakeDNSBack(ctx, *served);
  for (const Plan* plan : restarts) {
    const std::optional<int64_t> pid = supervise::ReadPIDFile(plan->want.pid_path);
    logger_->Info("dnsmasq instance restarted",
                  {{"instance", plan->want.id},
                   {"pid", pid.value_or(0)},
                   {"reason", plan->why},
                   {"dns_meanwhile", plan->turnover.empty() ? "none" : plan->turnover}});
  }
  return {};
}

void Manager::TakeDNSBack(const base::Context& ctx, const Plan& served) {
  // Once the restarted instance answers itself; the second one answers until then.
  const std::vector<std::string> listen =
      detail::Values(served.want.config.str(), "listen-address");
  if (auto answered = AwaitAnswer(ctx, detail::TurnoverProbe(listen.front(), 53)); !answered) {
    logger_->Warn("restarted dnsmasq instance does not answer yet",
                  {{"instance", served.want.id}, {"error", answered.error().Text()}});
  }
  if (auto ended = EndTurnover(ctx); !ended) {
    logger_->Warn("the router's DNS stays with the second dnsmasq instance until the next apply",
                  {{"error", ended.error().Text()}});
  }
}

base::Status Manager::StageFile(Plan& plan, const std::string& path, const base::SharedText& text,
                                bool hidden, Undo& undo) {
  Plan::Staged staged{.path = path, .temp = {}, .hidden = hidden, .done = false};
  if (!text.empty()) {
    auto temp = hidden ? detail::WriteSharedAside(path, text, ShareGroup())
                       : detail::WritePrivateAside(path, text);
    if (!temp) return std::unexpected(temp.error());
    undo.temps.push_back(*temp);
    staged.temp = std::move(*temp);
  }
  plan.staged.push_back(std::move(staged));
  return {};
}

base::Status Manager::Stage(Plan& plan, Undo& undo) {
  const Instance& want = plan.want;
  if (auto staged = StageFile(plan, want.config_path, want.config, false, undo); !staged) {
    return staged;
  }
  if (!plan.blocked_same) {
    if (auto staged = StageFile(plan, plan.files.blocked, want.blocked, false, undo); !staged) {
      return staged;
    }
    plan.staged_blocked = plan.staged.back().temp;
  }
  if (!plan.hosts_same) {
    if (auto staged = StageFile(plan, In(plan.files.hosts_dir, detail::kHostsFile), want.hosts,
                                true, undo);
        !staged) {
      return staged;
    }
  }
  if (plan.dhcp == Plan::DHCP::kSame) return {};
  return StageDHCPHosts(plan, undo);
}

base::Status Manager::StageDHCPHosts(Plan& plan, Undo& undo) {
  // One file of every line, the others gone: what a start or a SIGHUP reads.
  const std::string& dir = plan.files.dhcp_hosts_dir;
  for (const std::string& name : plan.dhcp_files) {
    if (name == detail::kDHCPHostsFile) continue;
    plan.staged.push_back({.path = In(dir, name), .temp = {}, .hidden = true, .done = false});
  }
  return StageFile(plan, In(dir, detail::kDHCPHostsFile), plan.want.dhcp_hosts, true, undo);
}

base::Status Manager::Activate(Plan& plan, Undo& undo, std::string_view only) {
  for (Plan::Staged& file : plan.staged) {
    if (file.done || (!only.empty() && file.path != only)) continue;
    if (auto kept = Kept(file.path, file.hidden, undo); !kept) return kept;
    file.done = true;
    if (file.temp.empty()) {
      if (auto removed = supervise::RemoveFile(file.path); !removed) return removed;
      continue;
    }
    if (auto renamed = supervise::RenameFile(file.temp, file.path); !renamed) return renamed;
    std::erase(undo.temps, file.temp);
  }
  if (plan.change == Plan::Change::kRestart && plan.dhcp != Plan::DHCP::kSame && only.empty()) {
    // The start reads every DHCP hosts file.
    (void)supervise::RemoveFile(In(plan.files.dhcp_hosts_dir, detail::kSighupOwed));
  }
  return {};
}

void Manager::Abandon(Undo& undo) {
  for (const std::string& temp : undo.temps) (void)supervise::RemoveFile(temp);
  undo.temps.clear();
  for (const detail::KeptFile& kept : undo.kept) detail::Drop(kept);
  undo.kept.clear();
}

base::Status Manager::Restore(Undo& undo) {
  const base::Context ctx = supervise::RollbackContext(core_.settings());
  // Whatever runs now of what restarted is stopped, the failed apply's new processes too; a
  // process not proven ours stays untouched.
  for (const Plan* plan : undo.stopped) (void)StopInstance(ctx, plan->want);
  base::Status result;
  auto first = [&](base::Status status) {
    if (result && !status) result = std::move(status);
  };
  for (auto kept = undo.kept.rbegin(); kept != undo.kept.rend(); ++kept) {
    if (auto back = detail::PutBack(*kept); !back) {
      first(std::unexpected(
          base::Errorf("restore previous dnsmasq file %s: %w", kept->path, back.error())));
    }
  }
  for (const std::string& temp : undo.temps) (void)supervise::RemoveFile(temp);
  undo.temps.clear();
  // What ran on read again: the files as they were, and the DHCP hosts forgotten on SIGHUP.
  for (const Plan* plan : undo.reread) {
    if (plan->dhcp == Plan::DHCP::kSame && !plan->sighup_used) continue;
    if (auto sent = Signal(ctx, plan->want, "-HUP"); !sent) {
      first(std::unexpected(
          base::Errorf("restore previous dnsmasq %s: %w", plan->want.id, sent.error())));
    }
  }
  auto restart = [&](const Instance& instance) {
    if (!std::filesystem::exists(instance.config_path)) {
      first(std::unexpected(
          base::Error("previous dnsmasq was running but no previous config was available")));
      return;
    }
    // The VRF it ran in is recovered from its id, so a VRF instance comes back in its own
    // routing domain.
    Instance again = instance;
    again.vrf_name = VRFNameFromInstanceID(instance.id);
    if (auto started = StartInstance(ctx, again); !started) {
      first(std::unexpected(
          base::Errorf("restart previous dnsmasq %s: %w", instance.id, started.error())));
    }
  };
  for (const Plan* plan : undo.stopped) {
    if (plan->now != nullptr && plan->now->was_running) restart(plan->now->instance);
  }
  for (const InstanceState* state : undo.stale_stopped) {
    if (state->was_running) restart(state->instance);
  }
  first(EndTurnover(ctx));
  undo.kept.clear();
  return result;
}

void Manager::CleanupStale(const std::vector<const InstanceState*>& stale) {
  for (const InstanceState* state : stale) {
    const Instance& instance = state->instance;
    if (base::TrimSpace(instance.config_path).empty()) continue;
    if (auto removed = RemoveFilesOf(instance); !removed) {
      logger_->Warn("failed to remove stale managed dnsmasq file",
                    {{"instance", instance.id}, {"error", removed.error().Text()}});
    }
  }
}

}  // namespace corvane::dnsmasq
