// The dnsmasq manager: the single default instance through the core's apply, the instances'
// discovery, files, starts and stops, and the entry of the set apply.
#include "dhcpdns/dnsmasq/manager.h"

#include <dirent.h>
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
#include "dhcpdns/dnsmasq/detail/dns_ask.h"
#include "dhcpdns/dnsmasq/detail/manager_files.h"
#include "dhcpdns/dnsmasq/detail/manager_state.h"
#include "host/linuxid/interface_name.h"
#include "host/supervise/files.h"

namespace corvane::dnsmasq {
namespace {

// InstanceFromConfigPath strips this text from a file's stem to get the instance id. The temporary
// file pattern, Discover's patterns, the default log path and the leftover removal spell the same
// text out themselves, so a new prefix has to change in all of them together.
constexpr std::string_view kPrefix = "vantel-dnsmasq";

supervise::Texts ManagerTexts() {
  supervise::Texts texts = supervise::StandardTexts({"dnsmasq", "dnsmasq", "", "dnsmasq"});
  texts.conf_file_option = true;
  texts.run_dir = supervise::LabelledDirTexts("dnsmasq runtime directory");
  return texts;
}

// The start command here is the one for an instance outside any VRF; StartInstance swaps it for
// another where the instance names a VRF. The check uses dnsmasq's --test, which only parses the
// configuration and exits, so it can run beside a live instance.
supervise::Commands ManagerCommands() {
  return supervise::Commands{.temp_pattern = "vantel-dnsmasq.*.conf",
                             .check = {"dnsmasq", {"--test", "--conf-file={path}"}},
                             .start = {"dnsmasq", {"--conf-file={path}"}}};
}

// The path lexically cleaned: no ".", "..", doubled or trailing separators.
std::string Clean(std::string_view path) {
  // The work is on the text alone: no symbolic link is resolved and the path need not exist.
  // lexically_normal keeps a trailing separator ("/run/x/" stays so), hence the loop, which stops
  // at one character to leave "/" whole.
  std::string out = std::filesystem::path(path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // An empty path becomes ".", the same answer Dir gives for a bare file name, so the two compare
  // equal in ValidatePaths.
  return out.empty() ? "." : out;
}

// The directory part after cleaning: "/run/x/a.conf" gives "/run/x", "/a.conf" gives "/", and
// "a.conf" gives ".". It never ends in a separator except for the root, so it can be compared with
// a cleaned directory directly.
std::string Dir(std::string_view path) {
  std::string clean = Clean(path);
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string BaseName(std::string_view path) {
  return std::filesystem::path(path).filename().string();
}

// Takes the suffix off once, and returns a text that does not end in it unchanged.
std::string TrimSuffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return std::string(text);
}

// Derives an instance from its config path alone, so one can be rebuilt from what lies on disk.
// "/run/x/vantel-dnsmasq-dhcp.conf" gives the id "dhcp" with its pid and lease files beside it
// under the same stem; "vantel-dnsmasq.conf" leaves an empty id, which becomes the default one.
// Nothing else is filled in: the texts, the VRF name and the log path stay as a new Instance has
// them.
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
    // Before the first start there is no directory, which simply means no instances. Other
    // failures are reported, since an empty list would make Discover overlook instances that run.
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return std::unexpected(base::Error(base::Sprintf("open %s: %s", dir, std::strerror(errno))));
  }
  while (dirent* entry = ::readdir(d)) {
    if (::fnmatch(pattern, entry->d_name, FNM_PERIOD) == 0)
      out.push_back(dir + "/" + entry->d_name);
  }
  ::closedir(d);
  // readdir promises no order; sorting keeps the result the same from call to call.
  std::ranges::sort(out);
  return out;
}

// Removes `dir` with the files in it (not below), a missing one being no error.
base::Status RemoveDir(const std::string& dir) {
  // With an error code the iterator of a directory that cannot be opened is empty instead of
  // throwing, so a missing directory goes straight on to rmdir.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (auto removed = supervise::RemoveFile(entry.path().string()); !removed) return removed;
  }
  // rmdir only takes an empty directory, so anything still in it surfaces here as an error. A
  // directory already gone counts as removed.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::Errorf("remove %s: %s", dir, std::strerror(errno)));
  }
  return {};
}

}  // namespace

// Undoes the id's encoding: "vrf-blue-100" gives "blue", and "vrf-a_x2eb-10" gives "a.b". The part
// after the last dash is cut off without being checked.
std::string VRFNameFromInstanceID(std::string_view id) {
  if (!id.starts_with("vrf-")) return {};
  id.remove_prefix(4);
  // The last dash separates the table, because the name may hold dashes itself: "vrf-wan-a-100"
  // has the tag "wan-a". A dash at position 0 would mean an empty tag.
  size_t dash = id.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return {};
  std::string_view tag = id.substr(0, dash);
  std::string name;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (tag[i] != '_') {
      name.push_back(tag[i]);
      continue;
    }
    // An underscore in a tag only ever begins an escape, the character's code in hex: 2e for a
    // dot, 5f for the underscore itself. Any other use of it makes the id undecodable.
    std::string_view escape = tag.substr(i);
    if (escape.starts_with("_x2e")) {
      name.push_back('.');
    } else if (escape.starts_with("_x5f")) {
      name.push_back('_');
    } else {
      return {};
    }
    // Three here and one from the loop's own step pass the four characters of the escape.
    i += 3;
  }
  // Encoding the name again must give the very tag it came from, so a tag that merely happens to
  // decode, but that DnsmasqTag would not write, is refused.
  if (!linuxid::ValidateInterfaceName(name) || DnsmasqTag(name) != tag) return {};
  return name;
}

// The initialisers run in the order the header declares the members, and later ones read earlier
// ones: own_asker_ and asker_ need hooks_, and core_ needs settings_. They read the members, not
// the parameters, which have been moved from by then. Reordering the declarations would break
// this.
Manager::Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
                 const base::Logger& logger, ManagerHooks hooks)
    : settings_(std::move(settings)),
      logger_(&logger),
      hooks_(std::move(hooks)),
      own_asker_(hooks_.asker == nullptr ? detail::NewUDPAsker() : nullptr),
      asker_(hooks_.asker != nullptr ? hooks_.asker : own_asker_.get()),
      core_(supervise::Settings{.run_dir = settings_.run_dir,
                                .config_path = settings_.config_path,
                                .pid_path = settings_.pid_path,
                                .command_timeout = settings_.command_timeout,
                                .stop_timeout = settings_.stop_timeout,
                                .poll_interval = settings_.poll_interval},
            ManagerTexts(), ManagerCommands(), runner, probe, logger),
      share_group_(settings_.share_group) {}

// Defined here because the header only declares TurnoverWatch, and destroying the unique_ptr to it
// needs the complete type.
Manager::~Manager() = default;

// Fills a mutable cache from a const method without a lock, relying on applies coming one at a
// time. A group given in the settings is used as it is, and no lookup happens.
gid_t Manager::ShareGroup() const {
  if (!share_group_) share_group_ = detail::DnsmasqGroup();
  return *share_group_;
}

// A missing asker is not listed, since the constructor then makes its own.
std::vector<std::string> Manager::MissingSeams() const {
  std::vector<std::string> missing;
  if (hooks_.turnover == nullptr) missing.emplace_back("firewall turnover");
  if (!hooks_.room) missing.emplace_back("memory room");
  return missing;
}

// An empty run or log directory setting is skipped, while the share directory is always made. The
// first two are private; the share directory gets dnsmasq's group because dnsmasq reads it again
// under its own user.
base::Status Manager::EnsureDirs() const {
  if (!settings_.run_dir.empty()) {
    auto ok = supervise::EnsurePrivateDir(settings_.run_dir,
                                          supervise::LabelledDirTexts("dnsmasq runtime directory"));
    if (!ok) return ok;
  }
  if (!settings_.log_dir.empty()) {
    auto ok = supervise::EnsurePrivateDir(settings_.log_dir,
                                          supervise::LabelledDirTexts("dnsmasq log directory"));
    if (!ok) return ok;
  }
  return detail::EnsureShareDir(settings_.share_dir, ShareGroup(), "dnsmasq shared directory");
}

base::Status Manager::EnsureShareDirs(const Instance& instance) const {
  const InstanceFiles files = FilesOf(instance.config_path, settings_.share_dir);
  for (const std::string* dir : {&files.hosts_dir, &files.dhcp_hosts_dir}) {
    if (auto ok = detail::EnsureShareDir(*dir, ShareGroup(), "dnsmasq shared directory"); !ok) {
      return ok;
    }
  }
  return {};
}

// Removes files only and stops no process, so the instance must be stopped first: its pid file, by
// which the process is found, goes too. The log is left. The first failure ends it, with the later
// paths still in place.
base::Status Manager::RemoveFilesOf(const Instance& instance) const {
  const InstanceFiles files = FilesOf(instance.config_path, settings_.share_dir);
  const std::pair<const char*, const std::string*> paths[] = {
      {"remove dnsmasq config %s: %w", &instance.config_path},
      {"remove dnsmasq pid %s: %w", &instance.pid_path},
      {"remove dnsmasq leases %s: %w", &instance.lease_path},
      {"remove dnsmasq block list %s: %w", &files.blocked}};
  for (const auto& [text, path] : paths) {
    if (auto removed = supervise::RemoveFile(*path); !removed) {
      return std::unexpected(base::Errorf(text, *path, removed.error()));
    }
  }
  for (const std::string* dir : {&files.hosts_dir, &files.dhcp_hosts_dir}) {
    if (auto removed = RemoveDir(*dir); !removed) {
      return std::unexpected(
          base::Errorf("remove dnsmasq directory %s: %w", *dir, removed.error()));
    }
  }
  return {};
}

base::Status Manager::ApplyDNSMasq(const base::Context& ctx, bool enabled,
                                   std::string_view config) {
  if (auto ended = EndLeftover(ctx); !ended) return ended;
  // The stop hook is the manager's own Stop, not the core's, so that disabling the default
  // instance ends the additional ones as well. The hooks capture this and are handed over for this
  // one call.
  supervise::Hooks hooks{
      .ensure_dirs = [this] { return EnsureDirs(); },
      .stop = [this](const base::Context& c) { return Stop(c); },
      .after_disable = [this]() -> base::Status {
        // The lease path is no setting of its own: it is the config path with ".conf" replaced,
        // the same rule as in InstanceFromConfigPath and Normalize.
        auto removed =
            supervise::RemoveFile(TrimSuffix(settings_.config_path, ".conf") + ".leases");
        if (!removed)
          return std::unexpected(base::Errorf("remove dnsmasq leases: %w", removed.error()));
        // The default instance's block list and the directories it read again go with it.
        Instance def = InstanceFromConfigPath(settings_.config_path);
        // The pid path is a setting and may differ from the one derived from the config path, so
        // it is put back before the removal.
        def.pid_path = settings_.pid_path;
        return RemoveFilesOf(def);
      }};
  return core_.Apply(ctx, enabled, config, hooks);
}

// Each file found is mapped to the config path it belongs to, so an instance of which only a pid
// or lease file remains is still found: "vantel-dnsmasq-dhcp.pid" leads to
// "vantel-dnsmasq-dhcp.conf". The map merges an instance's several files into one entry and orders
// the result by path.
std::expected<std::vector<Instance>, base::Error> Manager::Discover() const {
  std::map<std::string, Instance> found;
  auto add = [&](const std::string& config_path) {
    // Paths are compared as text, so the configured config path must be spelled as the run
    // directory, a slash and the name to fall together with the file found there.
    found.try_emplace(config_path, InstanceFromConfigPath(config_path));
  };
  // The default instance is listed even when none of its files exist, so callers must not take an
  // entry as proof of a file or a process.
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

// Records what is there before a change: the paths, the pid and whether that process lives. It
// changes nothing, and one blocked path fails the whole snapshot.
std::expected<std::vector<Manager::InstanceState>, base::Error> Manager::Snapshot() const {
  auto instances = Discover();
  if (!instances) return std::unexpected(instances.error());
  std::vector<InstanceState> states;
  for (Instance& instance : *instances) {
    InstanceState state;
    // A symbolic link or another kind of file at a managed path blocks the apply.
    const InstanceFiles files = FilesOf(instance.config_path, settings_.share_dir);
    // as_const gives both pointers the same type, which the braced list needs. lstat looks at the
    // link itself where stat would look at its target; a path that does not exist passes.
    for (const std::string* path : {&std::as_const(instance.config_path), &files.blocked}) {
      struct stat st {};
      if (::lstat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return std::unexpected(base::Errorf(S_ISLNK(st.st_mode)
                                                ? "active dnsmasq config %q must not be a symlink"
                                                : "active dnsmasq config %q is not a regular file",
                                            *path));
      }
    }
    // A pid file left by a dead process gives had_pid without was_running. Alive only speaks for
    // the number, which may belong to another process by now; Signal therefore asks EnsureManaged
    // as well.
    if (std::optional<int64_t> pid = supervise::ReadPIDFile(instance.pid_path)) {
      state.pid = *pid;
      state.had_pid = true;
      state.was_running = core_.Alive(*pid);
    }
    // The move comes last, because the checks above still read the instance's paths.
    state.instance = std::move(instance);
    states.push_back(std::move(state));
  }
  return states;
}

// Turns an artifact into a list with the default instance first and the others by id. An artifact
// without instances yields one default instance built from its own fields when enabled, and an
// empty list when disabled; the list is empty in no other case.
std::vector<Instance> Manager::Normalize(const Artifact& artifact) const {
  const std::string default_stem = TrimSuffix(settings_.config_path, ".conf");
  // Only empty paths are filled, and only for the default instance. Another instance lacking a
  // path keeps it empty, and ValidatePaths then refuses it.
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
    // The empty id has to be replaced before the next line and the sort, which both recognise the
    // default instance by its id.
    if (instance.id.empty()) instance.id = std::string(kDefaultInstanceID);
    if (instance.id == kDefaultInstanceID) fill_default(instance);
  }
  std::ranges::stable_sort(out, [](const Instance& a, const Instance& b) {
    bool a_default = a.id == kDefaultInstanceID;
    bool b_default = b.id == kDefaultInstanceID;
    if (a_default != b_default) return a_default;
    // Both are default or neither is by now. Two defaults compare as equal, which the sort
    // requires of its ordering, and keep their given order.
    return !a_default && a.id < b.id;
  });
  return out;
}

// Files must lie directly in the run directory, since Discover looks nowhere below it. With
// "/run/d", "/run/d/x.conf" passes, while "/run/d/sub/x.conf" and "/run/d/../x.conf" are refused,
// the latter because it cleans to "/run/x.conf".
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
  // A log path is optional, unlike the three above, but when given it must lie directly in the log
  // directory.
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
    // ip vrf exec binds the sockets of the command to the VRF and then becomes that command, so
    // the process left running is dnsmasq itself.
    start = {"ip", {"vrf", "exec", instance.vrf_name, "dnsmasq", "--conf-file={path}"}};
  }
  return core_.StartAndVerify(ctx, start, instance.config_path, instance.pid_path,
                              instance.config_path);
}

// The signal's text goes to the kill command as its first argument, so it must be in a form kill
// takes, such as "-HUP".
base::Status Manager::Signal(const base::Context& ctx, const Instance& instance,
                             std::string_view signal) {
  const std::optional<int64_t> pid = supervise::ReadPIDFile(instance.pid_path);
  if (!pid || !core_.Alive(*pid)) {
    return std::unexpected(
        base::Errorf("dnsmasq instance %s is not running to read its files again", instance.id));
  }
  // The number in a pid file can have passed to an unrelated process, so it is proven to be this
  // instance's before anything is sent to it.
  if (auto managed = core_.EnsureManaged(*pid, instance.pid_path, instance.config_path); !managed) {
    return managed;
  }
  if (auto sent = core_.Run(ctx, "kill", {std::string(signal), std::to_string(*pid)}); !sent) {
    return std::unexpected(base::Errorf("signal dnsmasq pid %d: %w", *pid, sent.error()));
  }
  return {};
}

base::Status Manager::Stop(const base::Context& ctx) {
  if (auto ended = EndLeftover(ctx); !ended) return ended;
  auto instances = Discover();
  if (!instances) return std::unexpected(instances.error());
  for (const Instance& instance : *instances) {
    // The default instance is known by its pid path and left to the core's Stop, which runs last.
    // An additional instance that does not stop ends the method with the default one still
    // running.
    if (instance.pid_path == settings_.pid_path) continue;
    if (auto stopped = StopInstance(ctx, instance); !stopped) return stopped;
  }
  return core_.Stop(ctx);
}

// Works from the files on disk, not from an artifact, so it also clears instances no configuration
// mentions. Call it only after Stop: it removes the pid files by which running processes are
// found.
base::Status Manager::RemoveAll() const {
  auto instances = Discover();
  if (!instances) return std::unexpected(instances.error());
  for (const Instance& instance : *instances) {
    if (auto removed = RemoveFilesOf(instance); !removed) return removed;
  }
  return {};
}

// Goes through the same Normalize, Snapshot, PlanOf and InForce as ApplyDNSMasqSet, so the two
// agree on what needs no change. Every failure on the way reads as false, and so does a disabled
// artifact, even when nothing runs.
bool Manager::ArtifactInForce(const Artifact& artifact) {
  const std::vector<Instance> instances = Normalize(artifact);
  if (!artifact.enabled || instances.empty()) return false;
  for (const Instance& instance : instances) {
    if (!instance.enabled || !ValidatePaths(instance)) return false;
  }
  auto states = Snapshot();
  if (!states) return false;
  auto plans = PlanOf(instances, *states);
  return plans && InForce(*states, *plans);
}

void Manager::RemoveWrittenAside() const {
  detail::RemoveLeftovers(settings_.run_dir, "vantel-dnsmasq");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(settings_.share_dir, ec)) {
    // is_directory follows links, so links are excluded separately; otherwise files in a directory
    // outside the share directory could be removed.
    if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
      detail::RemoveLeftovers(entry.path().string(), ".");
    }
  }
}

// Everything up to the last line either settles the simple cases or only prepares: directories are
// made, texts and paths checked, and the plan drawn up from one snapshot, all before a wanted
// instance is touched.
base::Status Manager::ApplyDNSMasqSet(const base::Context& ctx, const Artifact& artifact) {
  if (auto ended = EndLeftover(ctx); !ended) return ended;
  // What a killed change wrote aside goes, whatever this one does.
  RemoveWrittenAside();
  std::vector<Instance> instances = Normalize(artifact);
  // Normalize gives an empty list only for a disabled artifact that names no instances, so this
  // call always disables.
  if (instances.empty()) return ApplyDNSMasq(ctx, artifact.enabled, artifact.config.str());
  if (!artifact.enabled) {
    // Stopping comes before the removal because Stop finds the processes through the pid files
    // that RemoveAll deletes. A failed stop therefore leaves the files in place.
    if (auto stopped = Stop(ctx); !stopped) return stopped;
    return RemoveAll();
  }
  if (auto dirs = EnsureDirs(); !dirs) return dirs;
  // All instances are checked before any is changed, so a bad last one does not leave the earlier
  // ones already replaced.
  for (const Instance& instance : instances) {
    if (instance.config.Blank()) {
      return std::unexpected(base::Errorf("dnsmasq config for instance %s is empty", instance.id));
    }
    if (auto paths = ValidatePaths(instance); !paths) return paths;
  }
  // What each instance needs, read once: its files hold a block list of megabytes.
  auto states = Snapshot();
  if (!states) return std::unexpected(states.error());
  auto plans = PlanOf(instances, *states);
  if (!plans) return std::unexpected(plans.error());
  if (InForce(*states, *plans)) return {};
  return ApplyInstances(ctx, *states, *plans);
}

}  // namespace corvane::dnsmasq
