// The dnsmasq manager: the single default instance through the core's apply, and the
// transactional apply of a whole instance set.
#include "dhcpdns/dnsmasq/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/shared_text.h"
#include "base/text.h"
#include "host/linuxid/interface_name.h"
#include "host/supervise/files.h"

namespace corvane::dnsmasq {
namespace {

constexpr std::string_view kPrefix = "vantel-dnsmasq";

supervise::Texts ManagerTexts() {
  supervise::Texts texts = supervise::StandardTexts({"dnsmasq", "dnsmasq", "", "dnsmasq"});
  texts.conf_file_option = true;
  texts.run_dir = supervise::LabelledDirTexts("dnsmasq runtime directory");
  return texts;
}

supervise::Commands ManagerCommands() {
  return supervise::Commands{.temp_pattern = "vantel-dnsmasq.*.conf",
                             .check = {"dnsmasq", {"--test", "--conf-file={path}"}},
                             .start = {"dnsmasq", {"--conf-file={path}"}}};
}

// The path lexically cleaned: no ".", "..", doubled or trailing separators.
std::string Clean(std::string_view path) {
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string Dir(std::string_view path) {
  std::string clean = Clean(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string BaseName(std::string_view path) {
  return std::filesystem::path(path).filename().string();
}

std::string TrimSuffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

Instance InstanceFromConfigPath(const std::string& path) {
  std::string stem = TrimSuffix(path, ".conf");
  std::string id = BaseName(stem);
  id = id.starts_with(kPrefix) ? id.substr(kPrefix.size()) : id;
  if (id.starts_with('-')) id.erase(0, 1);
  Instance instance;
  instance.id = id.empty() ? std::string(kDefaultInstanceID) : id;
  instance.config_path = path;
  instance.pid_path = stem + ".pid";
  instance.lease_path = stem + ".leases";
  return instance;
}

// The names in `dir` matching `pattern`, as paths in byte order; a missing directory has none.
std::expected<std::vector<std::string>, base::Error> Matches(const std::string& dir,
                                                             const char* pattern) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(base::Error(base::Sprintf("open %s: %s", dir, std::strerror(errno))));
  }
  while (dirent* entry = ::readdir(d)) {
    if (::fnmatch(pattern, entry->d_name, FNM_PERIOD) == 0)
      out.push_back(dir + "/" + entry->d_name);
  }
  ::closedir(d);
  std::ranges::sort(out);
  return out;
}

}  // namespace

struct Manager::InstanceState {
  Instance instance;
  std::string config;
  bool had_config = false;
  int64_t pid = 0;
  bool had_pid = false;
  bool was_running = false;
};

std::string VRFNameFromInstanceID(std::string_view id) {
  if (!id.starts_with("vrf-")) return {};
  id.remove_prefix(4);
  size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return {};
  std::string_view tag = id.substr(0, dash);
  std::string name;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (tag[i] != '_') {
      name.push_back(tag[i]);
      continue;
    }
    std::string_view escape = tag.substr(i);
    if (escape.starts_with("_x2e")) {
      name.push_back('.');
    } else if (escape.starts_with("_x5f")) {
      name.push_back('_');
    } else {
      return {};
    }
    i += 3;
  }
  if (!linuxid::ValidateInterfaceName(name) || DnsmasqTag(name) != tag) return {};
  return name;
}

Manager::Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
                 const base::Logger& logger)
    : settings_(std::move(settings)),
      logger_(&logger),
      core_(supervise::Settings{.run_dir = settings_.run_dir,
                                .config_path = settings_.config_path,
                                .pid_path = settings_.pid_path,
                                .command_timeout = settings_.command_timeout,
                                .stop_timeout = settings_.stop_timeout,
                                .poll_interval = settings_.poll_interval},
            ManagerTexts(), ManagerCommands(), runner, probe, logger) {}

base::Status Manager::EnsureDirs() const {
  if (!settings_.run_dir.empty()) {
    auto ok = supervise::EnsurePrivateDir(settings_.run_dir,
                                          supervise::LabelledDirTexts("dnsmasq runtime directory"));
    if (!ok) return ok;
  }
  if (!settings_.log_dir.empty()) {
    return supervise::EnsurePrivateDir(settings_.log_dir,
                                       supervise::LabelledDirTexts("dnsmasq log directory"));
  }
  return {};
}

base::Status Manager::ApplyDNSMasq(const base::Context& ctx, bool enabled,
                                   std::string_view config) {
  supervise::Hooks hooks{
      .ensure_dirs = [this] { return EnsureDirs(); },
      .stop = [this](const base::Context& c) { return Stop(c); },
      .after_disable = [this]() -> base::Status {
        auto removed =
            supervise::RemoveFile(TrimSuffix(settings_.config_path, ".conf") + ".leases");
        if (!removed)
          return std::unexpected(base::Errorf("remove dnsmasq leases: %w", removed.error()));
        return {};
      }};
  return core_.Apply(ctx, enabled, config, hooks);
}

std::expected<std::vector<Instance>, base::Error> Manager::Discover() const {
  std::map<std::string, Instance> found;
  auto add = [&](const std::string& config_path) {
    found.try_emplace(config_path, InstanceFromConfigPath(config_path));
  };
  if (!base::TrimSpace(settings_.config_path).empty()) add(settings_.config_path);
  struct Kind {
    const char* pattern;
    std::string_view suffix;
    const char* error;
  };
  const Kind kinds[] = {
      {"vantel-dnsmasq*.conf", ".conf", "list managed dnsmasq configs: %w"},
      {"vantel-dnsmasq*.pid", ".pid", "list managed dnsmasq pid files: %w"},
      {"vantel-dnsmasq*.leases", ".leases", "list managed dnsmasq lease files: %w"},
  };
  for (const Kind& kind : kinds) {
    auto paths = Matches(settings_.run_dir, kind.pattern);
    if (!paths) return std::unexpected(base::Errorf(kind.error, paths.error()));
    for (const std::string& path : *paths) add(TrimSuffix(path, kind.suffix) + ".conf");
  }
  std::vector<Instance> out;
  out.reserve(found.size());
  for (auto& [path, instance] : found) out.push_back(std::move(instance));
  return out;
}

std::expected<std::vector<Manager::InstanceState>, base::Error> Manager::Snapshot() const {
  auto instances = Discover();
  if (!instances) return std::unexpected(instances.error());
  std::vector<InstanceState> states;
  for (Instance& instance : *instances) {
    InstanceState state;
    auto config = supervise::ReadRegularFile(instance.config_path, "active dnsmasq config");
    if (!config) return std::unexpected(config.error());
    state.config = std::move(config->bytes);
    state.had_config = config->exists;
    if (std::optional<int64_t> pid = supervise::ReadPIDFile(instance.pid_path)) {
      state.pid = *pid;
      state.had_pid = true;
      state.was_running = core_.Alive(*pid);
    }
    state.instance = std::move(instance);
    states.push_back(std::move(state));
  }
  return states;
}

std::vector<Instance> Manager::Normalize(const Artifact& artifact) const {
  const std::string default_stem = TrimSuffix(settings_.config_path, ".conf");
  auto fill_default = [&](Instance& instance) {
    if (instance.config_path.empty()) instance.config_path = settings_.config_path;
    if (instance.pid_path.empty()) instance.pid_path = settings_.pid_path;
    if (instance.lease_path.empty()) instance.lease_path = default_stem + ".leases";
    if (instance.log_path.empty()) instance.log_path = settings_.log_dir + "/vantel-dnsmasq.log";
  };
  std::vector<Instance> out;
  if (artifact.instances.empty()) {
    if (!artifact.enabled) return out;
    Instance instance;
    instance.id = std::string(kDefaultInstanceID);
    instance.enabled = true;
    instance.config = artifact.config;
    instance.config_path = artifact.config_path;
    instance.pid_path = artifact.pid_path;
    instance.lease_path = artifact.lease_path;
    instance.interfaces = artifact.interfaces;
    fill_default(instance);
    out.push_back(std::move(instance));
    return out;
  }
  out = artifact.instances;
  for (Instance& instance : out) {
    if (instance.id.empty()) instance.id = std::string(kDefaultInstanceID);
    if (instance.id == kDefaultInstanceID) fill_default(instance);
  }
  std::ranges::stable_sort(out, [](const Instance& a, const Instance& b) {
    bool a_default = a.id == kDefaultInstanceID;
    bool b_default = b.id == kDefaultInstanceID;
    if (a_default != b_default) return a_default;
    return !a_default && a.id < b.id;
  });
  return out;
}

base::Status Manager::ValidatePaths(const Instance& instance) const {
  const std::string run_dir = Clean(settings_.run_dir);
  const std::pair<const char*, const std::string*> files[] = {{"config", &instance.config_path},
                                                              {"pid", &instance.pid_path},
                                                              {"lease", &instance.lease_path}};
  for (const auto& [label, path] : files) {
    if (base::TrimSpace(*path).empty()) {
      return std::unexpected(
          base::Errorf("dnsmasq %s path for instance %s is required", label, instance.id));
    }
    if (Dir(*path) != run_dir) {
      return std::unexpected(base::Errorf("dnsmasq %s path %q for instance %s must stay in %s",
                                          label, *path, instance.id, settings_.run_dir));
    }
  }
  if (!instance.log_path.empty() && Dir(instance.log_path) != Clean(settings_.log_dir)) {
    return std::unexpected(base::Errorf("dnsmasq log path %q for instance %s must stay in %s",
                                        instance.log_path, instance.id, settings_.log_dir));
  }
  return {};
}

base::Status Manager::StopInstance(const base::Context& ctx, const Instance& instance) {
  return core_.StopProcess(ctx, instance.pid_path, instance.config_path);
}

base::Status Manager::StartInstance(const base::Context& ctx, const Instance& instance) {
  supervise::CommandTemplate start = ManagerCommands().start;
  if (!instance.vrf_name.empty()) {
    start = {"ip", {"vrf", "exec", instance.vrf_name, "dnsmasq", "--conf-file={path}"}};
  }
  return core_.StartAndVerify(ctx, start, instance.config_path, instance.pid_path,
                              instance.config_path);
}

base::Status Manager::Stop(const base::Context& ctx) {
  auto instances = Discover();
  if (!instances) return std::unexpected(instances.error());
  for (const Instance& instance : *instances) {
    if (instance.pid_path == settings_.pid_path) continue;
    if (auto stopped = StopInstance(ctx, instance); !stopped) return stopped;
  }
  return core_.Stop(ctx);
}

base::Status Manager::RemoveAll() const {
  auto instances = Discover();
  if (!instances) return std::unexpected(instances.error());
  for (const Instance& instance : *instances) {
    const std::pair<const char*, const std::string*> files[] = {
        {"remove dnsmasq config %s: %w", &instance.config_path},
        {"remove dnsmasq pid %s: %w", &instance.pid_path},
        {"remove dnsmasq leases %s: %w", &instance.lease_path}};
    for (const auto& [text, path] : files) {
      if (auto removed = supervise::RemoveFile(*path); !removed) {
        return std::unexpected(base::Errorf(text, *path, removed.error()));
      }
    }
  }
  return {};
}

void Manager::CleanupStale(const std::vector<InstanceState>& states,
                           const std::vector<Instance>& applied) {
  std::set<std::string> wanted;
  for (const Instance& instance : applied) wanted.insert(Clean(instance.config_path));
  for (const InstanceState& state : states) {
    const Instance& stale = state.instance;
    if (base::TrimSpace(stale.config_path).empty() || wanted.contains(Clean(stale.config_path))) {
      continue;
    }
    const std::pair<const char*, const std::string*> files[] = {
        {"config", &stale.config_path}, {"pid", &stale.pid_path}, {"leases", &stale.lease_path}};
    for (const auto& [label, path] : files) {
      if (base::TrimSpace(*path).empty()) continue;
      if (auto removed = supervise::RemoveFile(*path); !removed) {
        logger_->Warn("failed to remove stale managed dnsmasq file",
                      {{"label", label}, {"path", *path}, {"error", removed.error().Text()}});
      }
    }
  }
}

base::Status Manager::RestoreStates(const std::vector<InstanceState>& states) {
  const base::Context ctx = supervise::RollbackContext(core_.settings());
  // Stop whatever runs now, the failed apply's new instances included; a process that is
  // not proven ours stays untouched.
  if (auto now = Discover()) {
    for (const Instance& instance : *now) (void)StopInstance(ctx, instance);
  }
  for (const InstanceState& state : states) {
    const Instance& instance = state.instance;
    if (state.had_config) {
      if (auto written = supervise::WritePrivateFile(instance.config_path, state.config);
          !written) {
        return std::unexpected(
            base::Errorf("restore previous dnsmasq config %s: %w", instance.id, written.error()));
      }
    } else if (auto removed = supervise::RemoveFile(instance.config_path); !removed) {
      return std::unexpected(
          base::Errorf("remove failed dnsmasq config %s: %w", instance.id, removed.error()));
    }
    if (!state.was_running) continue;
    if (!state.had_config) {
      return std::unexpected(
          base::Error("previous dnsmasq was running but no previous config was available"));
    }
    // A snapshot is rebuilt from file names; the VRF it ran in is recovered from its id,
    // so a VRF instance comes back in its own routing domain.
    Instance restart = instance;
    restart.vrf_name = VRFNameFromInstanceID(instance.id);
    if (auto started = StartInstance(ctx, restart); !started) {
      return std::unexpected(
          base::Errorf("restart previous dnsmasq %s: %w", instance.id, started.error()));
    }
  }
  return {};
}

namespace {

// Writes `instance`'s text beside its configuration file in `run_dir` and renames it onto
// that file; a temporary file that could not be renamed is removed.
base::Status ActivateConfig(const std::string& run_dir, const Instance& instance) {
  auto temp = supervise::WritePrivateTempText(run_dir, BaseName(instance.config_path) + ".*.tmp",
                                              instance.config);
  if (!temp) {
    return std::unexpected(
        base::Errorf("write temporary dnsmasq config for %s: %w", instance.id, temp.error()));
  }
  if (auto renamed = supervise::RenameFile(*temp, instance.config_path); !renamed) {
    (void)supervise::RemoveFile(*temp);
    return std::unexpected(
        base::Errorf("activate dnsmasq config for %s: %w", instance.id, renamed.error()));
  }
  return {};
}

}  // namespace

bool Manager::InForce(const std::vector<Instance>& instances) {
  auto found = Discover();
  if (instances.empty() || !found || found->size() != instances.size()) return false;
  for (const Instance& instance : instances) {
    if (!instance.enabled || !ValidatePaths(instance)) return false;
    const bool known = std::ranges::any_of(*found, [&](const Instance& f) {
      return Clean(f.config_path) == Clean(instance.config_path);
    });
    if (!known || !core_.StatusOf(instance.pid_path, instance.config_path).managed ||
        !supervise::FileHolds(instance.config_path, instance.config)) {
      return false;
    }
  }
  return true;
}

uint64_t Manager::RunningTextBytes() {
  auto found = Discover();
  if (!found) return 0;
  uint64_t bytes = 0;
  for (const Instance& instance : *found) {
    struct stat st {};
    if (core_.StatusOf(instance.pid_path, instance.config_path).managed &&
        ::lstat(instance.config_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      bytes += static_cast<uint64_t>(st.st_size);
    }
  }
  return bytes;
}

bool Manager::ArtifactInForce(const Artifact& artifact) {
  return artifact.enabled && InForce(Normalize(artifact));
}

base::Status Manager::ApplyDNSMasqSet(const base::Context& ctx, const Artifact& artifact) {
  std::vector<Instance> instances = Normalize(artifact);
  if (instances.empty()) return ApplyDNSMasq(ctx, artifact.enabled, artifact.config.str());
  if (!artifact.enabled) {
    if (auto stopped = Stop(ctx); !stopped) return stopped;
    return RemoveAll();
  }
  if (auto dirs = EnsureDirs(); !dirs) return dirs;
  for (const Instance& instance : instances) {
    if (instance.config.Blank()) {
      return std::unexpected(base::Errorf("dnsmasq config for instance %s is empty", instance.id));
    }
    if (auto paths = ValidatePaths(instance); !paths) return paths;
  }
  if (InForce(instances)) return {};
  return ApplyInstances(ctx, instances);
}

base::Status Manager::ApplyInstances(const base::Context& ctx,
                                     const std::vector<Instance>& instances) {
  // Each text is checked on dnsmasq's standard input, written part by part, before anything
  // running is touched: no copy of a long block list lies on /run (a tmpfs, so memory)
  // beside the active one while the check parses it.
  for (const Instance& instance : instances) {
    if (auto checked =
            core_.RunWithInput(ctx, "dnsmasq", {"--test", "--conf-file=-"}, instance.config);
        !checked) {
      return std::unexpected(
          base::Errorf("check dnsmasq config for %s: %w", instance.id, checked.error()));
    }
  }

  auto states = Snapshot();
  if (!states) return std::unexpected(states.error());
  for (const InstanceState& state : *states) {
    if (!state.was_running) continue;
    auto managed =
        core_.EnsureManaged(state.pid, state.instance.pid_path, state.instance.config_path);
    if (!managed) return managed;
  }
  for (const InstanceState& state : *states) {
    if (auto stopped = StopInstance(ctx, state.instance); !stopped) {
      return std::unexpected(
          base::Errorf("stop previous managed dnsmasq instances: %w", stopped.error()));
    }
  }

  // With the previous processes gone, each new file is written beside its instance's old one
  // and renamed onto it.
  for (const Instance& instance : instances) {
    if (auto activated = ActivateConfig(settings_.run_dir, instance); !activated) {
      if (auto restored = RestoreStates(*states); !restored) {
        return std::unexpected(base::Errorf("%w; restore previous dnsmasq failed: %v",
                                            activated.error(), restored.error()));
      }
      return activated;
    }
  }
  for (const Instance& instance : instances) {
    if (auto started = StartInstance(ctx, instance); !started) {
      if (auto restored = RestoreStates(*states); !restored) {
        return std::unexpected(base::Errorf(
            "start managed dnsmasq instance %s: %w; restore previous dnsmasq failed: %v",
            instance.id, started.error(), restored.error()));
      }
      return std::unexpected(
          base::Errorf("start managed dnsmasq instance %s: %w; previous dnsmasq state restored",
                       instance.id, started.error()));
    }
  }
  CleanupStale(*states, instances);
  return {};
}

}  // namespace corvane::dnsmasq
