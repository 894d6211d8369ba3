#include "vpn/wireguard/manager.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/format.h"
#include "vpn/wireguard/detail/host.h"

namespace corvane::wireguard {
namespace {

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

  // Marks `name` as about to change; a rollback restores it.
  void Touch(const std::string& name) {
    if (touched_.insert(name).second) order_.push_back(name);
  }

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
      if (auto restored = Restore(ctx, *it, snapshots_.at(*it)); !restored) {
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

  const detail::Host* host_;
  std::map<std::string, supervise::RegularFile, std::less<>> snapshots_;
  std::set<std::string, std::less<>> touched_;
  std::vector<std::string> order_;
};

// Whether the host runs `entry` already: its file holds the entry's text and wg finds it.
bool InForce(const base::Context& ctx, const detail::Host& host, const InterfaceConfig& entry) {
  auto file = host.ReadConfig(entry.name);
  return file && file->exists && file->bytes == entry.config && host.Shows(ctx, entry.name);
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
    if (InForce(ctx, host, entry)) continue;
    tx.Touch(entry.name);
    if (auto applied = ApplyInterface(ctx, host, entry); !applied) {
      return std::unexpected(tx.Fail(applied.error()));
    }
  }
  return {};
}

bool Manager::ConfigSetInForce(const ConfigSet& config_set,
                               const std::vector<std::string>& disable_interfaces) {
  if (settings_.os_name != "linux") return false;
  const detail::Host host(settings_, *runner_, *logger_);
  const base::Context ctx = base::Context::Background();
  for (const std::string& name : disable_interfaces) {
    auto file = host.ReadConfig(name);
    if (!file || file->exists || host.Shows(ctx, name)) return false;
  }
  return std::ranges::all_of(config_set.interfaces, [&](const InterfaceConfig& entry) {
    return InForce(ctx, host, entry);
  });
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
