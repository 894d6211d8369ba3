#include "vpn/wireguard/manager.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "vpn/wireguard/detail/host.h"
#include "vpn/wireguard/detail/routes.h"
#include "vpn/wireguard/file_change.h"

namespace corvane::wireguard {
namespace {

// Takes the running interface `name` from the file `from` to `to` without taking it down:
// the peers that came, went or changed (the others are not touched, so their sessions and
// traffic go on), then the routes of the allowed IPs that came or went, as wg-quick would
// have made them, then the file. Written last, the file says what the interface runs only
// once it does: a run cut short is taken up again by the next apply from the old file.
base::Status SyncInPlace(const base::Context& ctx, const detail::Host& host,
                         const std::string& name, std::string_view from, std::string_view to) {
  auto path = host.ConfigPathFor(name);
  if (!path) return std::unexpected(path.error());
  auto before = host.AllowedIPs(ctx, name);
  if (!before) {
    return std::unexpected(base::Errorf("inspect WireGuard peers of %s: %w", name, before.error()));
  }
  const PeerChanges changes = ChangedPeers(from, to);
  if (!changes.removed.empty()) {
    if (auto removed = host.RemovePeers(ctx, name, changes.removed); !removed) {
      return std::unexpected(
          base::Errorf("update WireGuard peers of %s: %w", name, removed.error()));
    }
  }
  if (!changes.added.empty()) {
    if (auto added = host.AddPeers(ctx, name, changes.added); !added) {
      return std::unexpected(base::Errorf("update WireGuard peers of %s: %w", name, added.error()));
    }
  }
  auto after = host.AllowedIPs(ctx, name);
  if (!after) {
    return std::unexpected(base::Errorf("inspect WireGuard peers of %s: %w", name, after.error()));
  }
  if (auto moved = detail::Routes(host, name, TableOf(to)).Move(ctx, *before, *after); !moved) {
    return std::unexpected(base::Errorf("update WireGuard routes of %s: %w", name, moved.error()));
  }
  if (auto written = detail::Host::WriteConfigBytes(*path, to); !written) {
    return std::unexpected(
        base::Errorf("write temporary WireGuard config for %s: %w", name, written.error()));
  }
  return {};
}

// One apply call's record of what it changed: every file as it was before the call, read
// before the first change, and the names in the order they were first touched.
class Transaction {
 public:
  explicit Transaction(const detail::Host& host) : host_(&host) {}

  // Reads the name's file unless it was read already (the first read holds the state
  // from before the call). Its error unchanged.
  [[nodiscard]] base::Status Capture(const std::string& name) {
    if (snapshots_.contains(name)) return {};
    auto file = host_->ReadConfig(name);
    if (!file) return std::unexpected(file.error());
    snapshots_.emplace(name, std::move(*file));
    return {};
  }

  // Marks `name` as about to change: taken down and up, or in place from the file it runs
  // to `text`, which a rollback walks back in place. A name touched both ways is restored
  // taken down and up.
  void Touch(const std::string& name) { Touch(name, std::nullopt); }
  void TouchInPlace(const std::string& name, std::string text) { Touch(name, std::move(text)); }

  // `cause` after the rollback, wrapped with what the rollback achieved.
  [[nodiscard]] base::Error Fail(const base::Error& cause) const {
    if (auto rolled_back = Rollback(); !rolled_back) {
      return base::Errorf("%w; WireGuard transaction rollback failed: %v", cause,
                          rolled_back.error());
    }
    return base::Errorf("%w; WireGuard transaction rolled back", cause);
  }

 private:
  [[nodiscard]] base::Status Rollback() const {
    const base::Context ctx = host_->RollbackContext();
    std::vector<base::Error> failures;
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) {
      const supervise::RegularFile& before = snapshots_.at(*it);
      // Peers put back in place keep the others' sessions; should that fail, the
      // interface comes back from its file taken down and up.
      const std::optional<std::string>& applied = in_place_.at(*it);
      if (applied && before.exists && SyncInPlace(ctx, *host_, *it, *applied, before.bytes)) {
        continue;
      }
      if (auto restored = Restore(ctx, *it, before); !restored) {
        failures.push_back(
            base::Errorf("restore WireGuard interface %s: %w", *it, restored.error()));
      }
    }
    if (failures.empty()) return {};
    return std::unexpected(base::Join(failures, "\n"));
  }

  [[nodiscard]] base::Status Restore(const base::Context& ctx, const std::string& name,
                                     const supervise::RegularFile& before) const {
    std::vector<base::Error> failures;
    auto joined = [&failures]() -> base::Status {
      if (failures.empty()) return {};
      return std::unexpected(base::Join(failures, "\n"));
    };
    if (auto down = host_->Down(ctx, name); !down) {
      failures.push_back(base::Errorf("stop current interface: %w", down.error()));
      if (auto deleted = host_->DeleteInterfaceIfPresent(ctx, name); !deleted) {
        failures.push_back(base::Errorf("delete current interface: %w", deleted.error()));
      }
    }
    auto path = host_->ConfigPathFor(name);
    if (!path) {
      failures.push_back(base::Errorf("resolve config path: %w", path.error()));
      return joined();
    }
    if (!before.exists) {
      if (auto removed = host_->RemoveConfig(name); !removed) {
        failures.push_back(base::Errorf("remove failed config: %w", removed.error()));
      }
      return joined();
    }
    if (auto written = detail::Host::WriteConfigBytes(*path, before.bytes); !written) {
      failures.push_back(base::Errorf("restore previous config: %w", written.error()));
      return joined();
    }
    // Whether it was up before is not known; a restored file is brought up.
    if (auto up =
            host_->Output(ctx, "wg-quick", {"up", *path}, false, executil::Lifetime::kStartsDaemon);
        !up) {
      failures.push_back(base::Errorf("restore previous interface: %w", up.error()));
    }
    return joined();
  }

  void Touch(const std::string& name, std::optional<std::string> in_place) {
    const bool taken_down = !in_place.has_value();
    auto [it, first] = in_place_.try_emplace(name, std::move(in_place));
    if (first) {
      order_.push_back(name);
    } else if (taken_down) {
      it->second.reset();
    }
  }

  const detail::Host* host_;
  std::map<std::string, supervise::RegularFile, std::less<>> snapshots_;
  // By touched name: the text it was taken to in place, or nothing when taken down and up.
  std::map<std::string, std::optional<std::string>, std::less<>> in_place_;
  std::vector<std::string> order_;
};

// What an apply does to one interface of the set.
enum class Step : uint8_t {
  kKeep,     // it runs its file already
  kPeers,    // its peers change in place
  kRestart,  // it is taken down (when up), given its file and brought up
};

struct Plan {
  Step step = Step::kRestart;
  std::string running;  // the file the interface runs, for a change in place
};

// The step for `entry` on the host as it is now: in place only for an interface that wg
// finds and whose file differs from the entry's text in peers alone.
Plan PlanFor(const base::Context& ctx, const detail::Host& host, const InterfaceConfig& entry) {
  auto file = host.ReadConfig(entry.name);
  if (!file || !file->exists) return {};
  const FileChange change = CompareFiles(file->bytes, entry.config);
  if (change == FileChange::kInterface || !host.Shows(ctx, entry.name)) return {};
  return Plan{.step = change == FileChange::kNone ? Step::kKeep : Step::kPeers,
              .running = std::move(file->bytes)};
}

base::Status ApplyInterface(const base::Context& ctx, const detail::Host& host,
                            const InterfaceConfig& entry) {
  if (auto down = host.Down(ctx, entry.name); !down) return down;
  auto path = host.WriteConfig(entry);
  if (!path) return std::unexpected(path.error());
  if (auto up =
          host.Output(ctx, "wg-quick", {"up", *path}, false, executil::Lifetime::kStartsDaemon);
      !up) {
    return std::unexpected(
        base::Errorf("start WireGuard interface %s: %w", entry.name, up.error()));
  }
  return {};
}

}  // namespace

Manager::Manager(ManagerSettings settings, executil::Runner& runner, const base::Logger& logger)
    : settings_(std::move(settings)), runner_(&runner), logger_(&logger) {}

Manager NewManager(executil::Runner& runner, const base::Logger& logger) {
  return Manager(ManagerSettings{}, runner, logger);
}

base::Status Manager::ApplyWireGuard(const base::Context& ctx, const ConfigSet& config_set,
                                     const std::vector<std::string>& disable_interfaces) {
  if (settings_.os_name != "linux") {
    return std::unexpected(
        base::Error(base::Sprintf("wireguard apply is not supported on %s", settings_.os_name)));
  }
  const detail::Host host(settings_, *runner_, *logger_);
  if (auto dir = host.EnsureConfigDir(); !dir) {
    return std::unexpected(base::Errorf("create WireGuard config directory: %w", dir.error()));
  }
  // Every file is read before anything changes, so a name or file that cannot be
  // captured ends the call with the host as it was.
  Transaction tx(host);
  for (const std::string& name : disable_interfaces) {
    if (auto captured = tx.Capture(name); !captured) return captured;
  }
  for (const InterfaceConfig& entry : config_set.interfaces) {
    if (auto captured = tx.Capture(entry.name); !captured) return captured;
  }
  for (const std::string& name : disable_interfaces) {
    tx.Touch(name);
    if (auto down = host.Down(ctx, name); !down) return std::unexpected(tx.Fail(down.error()));
    if (auto removed = host.RemoveConfig(name); !removed) {
      return std::unexpected(tx.Fail(removed.error()));
    }
  }
  for (const InterfaceConfig& entry : config_set.interfaces) {
    const Plan plan = PlanFor(ctx, host, entry);
    if (plan.step == Step::kKeep) continue;
    base::Status applied;
    if (plan.step == Step::kPeers) {
      tx.TouchInPlace(entry.name, entry.config);
      applied = SyncInPlace(ctx, host, entry.name, plan.running, entry.config);
    } else {
      tx.Touch(entry.name);
      applied = ApplyInterface(ctx, host, entry);
    }
    if (!applied) return std::unexpected(tx.Fail(applied.error()));
    logger_->Info(plan.step == Step::kPeers ? "WireGuard peers changed in place"
                                            : "WireGuard interface brought up on its new config",
                  {{"interface", entry.name}});
  }
  return {};
}

Work Manager::ConfigSetWork(const ConfigSet& config_set,
                            const std::vector<std::string>& disable_interfaces) {
  if (settings_.os_name != "linux") return Work::kInterfaces;
  const detail::Host host(settings_, *runner_, *logger_);
  const base::Context ctx = base::Context::Background();
  for (const std::string& name : disable_interfaces) {
    auto file = host.ReadConfig(name);
    if (!file || file->exists || host.Shows(ctx, name)) return Work::kInterfaces;
  }
  Work work = Work::kNone;
  for (const InterfaceConfig& entry : config_set.interfaces) {
    const Plan plan = PlanFor(ctx, host, entry);
    if (plan.step == Step::kRestart) return Work::kInterfaces;
    if (plan.step == Step::kKeep) continue;
    // A default route that comes or goes loads or deletes wg-quick's nftables table.
    if (DefaultRoutesOf(plan.running) != DefaultRoutesOf(entry.config)) {
      return Work::kInterfaces;
    }
    work = Work::kPeers;
  }
  return work;
}

std::expected<std::vector<PeerStatus>, base::Error> Manager::ListWireGuardStatus(
    const base::Context& ctx, const config::Config& cfg) {
  if (settings_.os_name != "linux") return ParseDump("", cfg);
  const detail::Host host(settings_, *runner_, *logger_);
  auto dump = host.Output(ctx, "wg", {"show", "all", "dump"}, /*secret_output=*/true);
  if (!dump) return std::unexpected(dump.error());
  return ParseDump(*dump, cfg);
}

}  // namespace corvane::wireguard
