// The unbound member of the supervised core: its texts and commands, the trust anchor and
// the CA-bundle line.
#include "dhcpdns/unbound/manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "host/supervise/files.h"

namespace corvane::unbound {
namespace {

// The colon belongs to the key: its length is also what is cut off a line to reach the value.
constexpr std::string_view kBundleKey = "tls-cert-bundle:";

// Kept apart from ManagerTexts because EnsureDirs needs the run directory's own wording even when
// the core's directory is another one.
supervise::Texts RuntimeTexts() {
  return supervise::StandardTexts({"unbound", "unbound", "unbound runtime", "unbound"});
}

// The core's directory is the configuration's, named as such unless it is the run directory.
supervise::Texts ManagerTexts(bool one_directory) {
  supervise::Texts texts = RuntimeTexts();
  if (!one_directory) {
    texts.run_dir = supervise::LabelledDirTexts("unbound configuration directory");
  }
  return texts;
}

// Both commands name the configuration through {path}, the check as a bare argument and the start
// behind -c. Without -d, unbound goes into the background by itself unless its configuration says
// otherwise.
supervise::Commands ManagerCommands() {
  return supervise::Commands{.temp_pattern = "vantel-unbound.*.conf",
                             .check = {"unbound-checkconf", {"{path}"}},
                             .start = {"unbound", {"-c", "{path}"}}};
}

// The %q takes the path, the %s the mode and the %w the underlying error; a reworded text has to
// keep them, in the same order.
supervise::DirTexts StateDirTexts() {
  return supervise::DirTexts{
      .create = "create unbound state directory: %w",
      .inspect = "inspect unbound state directory: %w",
      .symlink = "unbound state directory %q must not be a symlink",
      .not_dir = "unbound state path %q is not a directory",
      .not_private =
          "unbound state directory %q must not be group/other writable; mode %s grants write "
          "access"};
}

// A value of blanks alone counts as unset. Any other comes back as it is, with the blanks around
// it.
std::string OrDefault(const std::string& value, std::string_view fallback) {
  return base::TrimSpace(value).empty() ? std::string(fallback) : value;
}

// "/a/b.conf" gives "/a" and a bare "b.conf" gives ".". The result is compared with run_dir as
// text, so a run_dir written with a trailing slash counts as another directory.
std::string Parent(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// Whether the line, trimmed, sets the CA bundle.
bool IsBundleLine(std::string_view line) { return base::TrimSpace(line).starts_with(kBundleKey); }

// The path of the text's first tls-cert-bundle line, trimmed of blanks and then of double
// quotes; nothing when there is no such line or its value is empty.
std::optional<std::string> ConfiguredTLSCertBundle(std::string_view text) {
  for (std::string_view line : base::Split(text, '\n')) {
    if (!IsBundleLine(line)) continue;
    // The line `  tls-cert-bundle: "/etc/ssl/cert.pem"` loses its indentation, then the 16
    // characters of the key, then the blank and the quotes, which leaves /etc/ssl/cert.pem.
    std::string_view value = base::TrimSpace(base::TrimSpace(line).substr(kBundleKey.size()));
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    // An empty value ends the search; a later bundle line is not looked at.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

// The first tls-cert-bundle line replaced by one naming `path`, behind the line's own
// indentation; every other byte kept.
std::string ReplaceTLSCertBundle(std::string_view text, std::string_view path) {
  std::string out;
  out.reserve(text.size() + path.size());
  bool replaced = false;
  bool first = true;
  for (std::string_view line : base::Split(text, '\n')) {
    // The newline goes before each line but the first, so the text gains none at its end.
    if (!first) out.push_back('\n');
    first = false;
    if (replaced || !IsBundleLine(line)) {
      out.append(line);
      continue;
    }
    // A bundle line holds at least the key, so a character that is no blank is always found.
    size_t indent = line.find_first_not_of(" \t");
    out.append(line.substr(0, indent));
    out.append("tls-cert-bundle: ");
    out.append(base::Quote(path));
    replaced = true;
  }
  return out;
}

// Exists after following links and is no directory.
bool RegularFileExists(const std::string& path) {
  // Any failure of stat counts as a missing file, a dangling link and a directory that may not be
  // searched included.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// The order is the preference: ResolveRuntimeTLSCertBundle takes the first of its candidates that
// exists.
std::vector<std::string> DefaultTLSCertBundles() {
  return {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"};
}

// The core is built from settings_, not from the parameter, which has been moved from by then. So
// settings_ must stay declared before core_ in the class. The core's run directory is the
// configuration's parent, which may differ from settings_.run_dir; EnsureDirs looks after the
// latter.
Manager::Manager(ManagerSettings settings, executil::Runner& runner, supervise::ProcessProbe& probe,
                 const base::Logger& logger)
    : settings_(std::move(settings)),
      core_(supervise::Settings{.run_dir = Parent(settings_.config_path),
                                .config_path = settings_.config_path,
                                .pid_path = settings_.pid_path,
                                .command_timeout = settings_.command_timeout,
                                .stop_timeout = settings_.stop_timeout,
                                .poll_interval = settings_.poll_interval,
                                .config_group = supervise::UserGroup(settings_.daemon_user)},
            ManagerTexts(Parent(settings_.config_path) == settings_.run_dir), ManagerCommands(),
            runner, probe, logger) {}

// The core carries out the change; the hooks add what is particular to unbound: its directories,
// trust anchor and CA bundle, and the earlier configuration path. They capture this, so they must
// not be used after the manager is gone.
base::Status Manager::ApplyUnbound(const base::Context& ctx, bool enabled,
                                   std::string_view config) {
  supervise::Hooks hooks{
      .ensure_dirs = [this] { return EnsureDirs(); },
      .prepare = [this](const base::Context& c,
                        std::string_view text) -> std::expected<std::string, base::Error> {
        // Without a trust anchor the preparation fails before the text is looked at. The text it
        // returns can differ from the given one in its bundle line.
        if (auto anchor = EnsureRootTrustAnchor(c); !anchor) return std::unexpected(anchor.error());
        return ResolveRuntimeTLSCertBundle(text);
      },
      .stop = [this](const base::Context& c) { return Stop(c); },
      .after_disable = [this]() -> base::Status {
        if (settings_.legacy_config_path.empty()) return {};
        // If the earlier file stayed, EnsureDirs would take it over again at the next apply that
        // finds no active one.
        if (auto removed = supervise::RemoveFile(settings_.legacy_config_path); !removed) {
          return std::unexpected(base::Errorf(core_.texts().remove_config, removed.error()));
        }
        return {};
      },
      .ensure_managed = [this](int64_t pid) { return EnsureManaged(pid); },
      .reload = [this](const base::Context&, int64_t pid, std::string_view previous,
                       std::string_view next) { return PlanReload(pid, previous, next); },
      .stop_strays = true,
      .confirm_start = true};
  return core_.Apply(ctx, enabled, config, hooks);
}

// A process counts as managed when it passes the core's test with the active configuration path
// or, where one is set, with the earlier path. An unbound started on the earlier file can thus
// still be watched and stopped.
base::Status Manager::EnsureManaged(int64_t pid) {
  auto owned = core_.EnsureManaged(pid, settings_.pid_path, settings_.config_path);
  if (owned || settings_.legacy_config_path.empty()) return owned;
  if (core_.EnsureManaged(pid, settings_.pid_path, settings_.legacy_config_path)) return {};
  // When both paths fail, the error of the active one is reported.
  return owned;
}

base::Status Manager::Stop(const base::Context& ctx) {
  return core_.StopOwned(
      ctx,
      supervise::OwnedProcess{.pid_path = settings_.pid_path,
                              .ensure_managed = [this](int64_t pid) { return EnsureManaged(pid); },
                              .polite_stop = {},
                              .remove_files = {}});
}

// Uses the same test as Stop, so that the status and a stop agree on which process is the managed
// one.
ProcessStatus Manager::ManagedProcessStatus() {
  return core_.StatusWith(settings_.pid_path, [this](int64_t pid) { return EnsureManaged(pid); });
}

base::Status Manager::EnsureDirs() const {
  const std::string config_dir = Parent(settings_.config_path);
  // With one directory for both, the core's EnsureRunDir below covers it. With two, the core knows
  // only the configuration's, so the run directory is seen to here.
  if (config_dir != settings_.run_dir) {
    if (auto run = supervise::EnsurePrivateDir(settings_.run_dir, RuntimeTexts().run_dir); !run) {
      return run;
    }
  }
  // unbound makes its control socket there as root, before it drops root.
  if (auto control = supervise::EnsurePrivateDir(
          settings_.run_dir + "/control", supervise::LabelledDirTexts("unbound control directory"));
      !control) {
    return control;
  }
  // Has to come before the takeover below, which writes into this directory.
  if (auto dir = core_.EnsureRunDir(); !dir) return dir;
  // The file an earlier version's unbound runs on becomes the active one, so that a failed
  // change restores it and an unchanged one leaves that unbound running.
  if (settings_.legacy_config_path.empty()) return {};
  auto active = supervise::ReadRegularFile(settings_.config_path, core_.texts().snapshot_label);
  // Only an active file known to be absent is filled in. One that exists wins, and one that cannot
  // be read is left alone without failing this step.
  if (!active || active->exists) return {};
  auto legacy = supervise::ReadRegularFile(settings_.legacy_config_path, "earlier unbound config");
  if (!legacy || !legacy->exists) return {};
  // The group comes from daemon_user by way of the constructor; without one the file is written as
  // a private file. The earlier file is copied, not moved.
  const std::optional<unsigned> group = core_.settings().config_group;
  auto written = group ? supervise::WriteGroupFile(settings_.config_path, legacy->bytes, *group)
                       : supervise::WritePrivateFile(settings_.config_path, legacy->bytes);
  if (!written) {
    return std::unexpected(base::Errorf("take over earlier unbound config: %w", written.error()));
  }
  return {};
}

base::Status Manager::EnsureRootTrustAnchor(const base::Context& ctx) const {
  constexpr std::string_view kLabel = "unbound root trust anchor";
  const std::string anchor = OrDefault(settings_.trust_anchor, kTrustAnchor);
  auto existing = supervise::ReadRegularFile(anchor, kLabel);
  if (!existing) return std::unexpected(existing.error());
  // An anchor that is there is left untouched, so whatever was written into it since it was seeded
  // survives; the steps below are for the first run only.
  if (existing->exists) return {};

  // 0755 has neither of the write bits in 0022, whereas a mode of 0775 has the group's (0775 &
  // 0022 is 0020), which is the access the not_private text speaks of.
  if (auto dir = supervise::EnsureDir(Parent(anchor), 0755, 0022, StateDirTexts()); !dir) {
    return dir;
  }
  const std::string seed_path = OrDefault(settings_.trust_anchor_seed, kTrustAnchorSeed);
  auto seed = supervise::ReadRegularFile(seed_path, "unbound root trust anchor seed");
  // A seed that cannot be read is an error, but one that is merely absent leads on to
  // unbound-anchor.
  if (!seed) return std::unexpected(seed.error());
  if (seed->exists) {
    if (auto written = supervise::WritePublicFile(anchor, seed->bytes); !written) {
      return std::unexpected(base::Errorf("seed unbound root trust anchor: %w", written.error()));
    }
    return {};
  }

  // unbound-anchor exits with status 1 when it wrote an anchor (its built-in key without
  // network), so that status is judged by the file it should have left.
  if (auto ran = core_.Run(ctx, "unbound-anchor", {"-a", anchor});
      !ran && base::CodeOf(ran.error()) != 1) {
    return std::unexpected(base::Errorf("initialize unbound root trust anchor: %w", ran.error()));
  }
  // Both status 0 and status 1 come here, so only the file itself tells whether an anchor was
  // made.
  auto created = supervise::ReadRegularFile(anchor, kLabel);
  if (!created) return std::unexpected(created.error());
  if (!created->exists) {
    return std::unexpected(
        base::Errorf("initialize unbound root trust anchor: %q was not created", anchor));
  }
  return {};
}

std::expected<std::string, base::Error> Manager::ResolveRuntimeTLSCertBundle(
    std::string_view text) const {
  std::optional<std::string> configured = ConfiguredTLSCertBundle(text);
  // A text without a bundle path, or with one that exists, goes on unchanged; the candidates are
  // not consulted.
  if (!configured || RegularFileExists(*configured)) return std::string(text);
  for (const std::string& candidate : settings_.tls_cert_bundles) {
    std::string path(base::TrimSpace(candidate));
    // The configured path was just found missing, so it is not tried again. If /etc/ssl/cert.pem
    // is configured but missing and /etc/ssl/certs/ca-certificates.crt is the first candidate that
    // exists, the line is rewritten to name the latter.
    if (path.empty() || path == *configured || !RegularFileExists(path)) continue;
    return ReplaceTLSCertBundle(text, path);
  }
  // Failing here keeps unbound from being given a bundle path that does not exist.
  return std::unexpected(base::Errorf(
      "resolve unbound TLS CA bundle: configured path %q does not exist and no supported CA "
      "bundle path was found",
      *configured));
}

}  // namespace corvane::unbound
