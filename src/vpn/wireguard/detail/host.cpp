/*
 * Turns an interface name into file operations in the configured directory and into runs of `wg`,
 * `wg-quick` and `ip`. Methods that take a name to a file get its path from ConfigPathFor, and the
 * file's kind is looked up before it is read or removed or handed to `wg-quick`. Commands meet in
 * Run, which logs them and sets the timeout; Output is a thin layer above it that returns just the
 * text. The tools report an absent device only in words, so teardown matches their messages to
 * tell "already gone" from a real failure. The object keeps no state between calls beyond its
 * three pointers.
 */
#include "vpn/wireguard/detail/host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "base/format.h"
#include "base/text.h"
#include "host/executil/command_error.h"
#include "host/linuxid/interface_name.h"
#include "vpn/wireguard/file_change.h"

namespace corvane::wireguard {
namespace {

// Enough for thousands of peers; a dump is used whole or not at all.
constexpr size_t kDumpOutputLimit = 16 << 20;
// Used when the doubled command timeout is zero or negative, so that a rollback still has a usable
// deadline.
constexpr std::chrono::seconds kDefaultRollbackTimeout{90};

// Takes the errno value as an argument so that a caller can save it before a cleanup call
// overwrites it. The result reads like "open <path>: Permission denied".
base::Error SystemError(std::string_view op, std::string_view path, int err) {
  return base::Error(base::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

// One matching text is enough, and the match is case-sensitive. No error at all gives false, so
// callers for whom success counts must test for it themselves.
bool MessageHolds(const std::optional<base::Error>& err,
                  std::initializer_list<std::string_view> texts) {
  if (!err) return false;
  for (std::string_view text : texts) {
    if (err->Text().find(text) != std::string::npos) return true;
  }
  return false;
}

enum class Kind { kMissing, kRegular, kDirectory, kLink, kOther };

// What is at `path`, a final symbolic link not followed.
std::expected<Kind, base::Error> KindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means missing. Other failures, such as a parent that may not be searched, stay
    // errors, so an unreadable place is not taken for an empty one.
    if (errno == ENOENT) return Kind::kMissing;
    return std::unexpected(SystemError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  if (S_ISREG(st.st_mode)) return Kind::kRegular;
  if (S_ISDIR(st.st_mode)) return Kind::kDirectory;
  return Kind::kOther;
}

// `tmpl` must hold exactly one placeholder, which `subject` fills.
base::Error Refusal(std::string_view tmpl, std::string_view subject) {
  return base::Error(base::Sprintf(tmpl, subject));
}

// Whether a regular file is there; a link or another kind of file is refused.
std::expected<bool, base::Error> RegularConfigExists(const std::string& path) {
  auto kind = KindOf(path);
  if (!kind) return std::unexpected(kind.error());
  switch (*kind) {
    case Kind::kMissing:
      return false;
    case Kind::kRegular:
      return true;
    case Kind::kLink:
      return std::unexpected(Refusal("config file %q must not be a symlink", path));
    default:
      return std::unexpected(Refusal("config file %q is not a regular file", path));
  }
}

std::expected<std::string, base::Error> ReadWhole(const std::string& path) {
  // O_NOFOLLOW: a link put in place since the status was read is refused, not followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  std::string out;
  // The file is read in pieces until read returns 0: 20000 bytes on a regular file typically
  // arrive as 8192, 8192 and 3616.
  std::array<char, 8192> buf{};
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal that interrupts the read before any data arrives is no failure; the same read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may change errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(SystemError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

// No error counts as down here, while IsWireGuardDeviceMissing answers false to it: this one asks
// whether the interface is down after a stop, the other whether a failure was due to a missing
// device.
bool IsWireGuardDownAlready(const std::optional<base::Error>& err) {
  if (!err) return true;
  return MessageHolds(err, {"is not a WireGuard interface", "does not exist", "No such device",
                            "Cannot find device"});
}

// Both spellings of "no such device" are listed because the match is case-sensitive.
bool IsWireGuardDeviceMissing(const std::optional<base::Error>& err) {
  return MessageHolds(err,
                      {"does not exist", "No such device", "no such device", "Cannot find device",
                       "No such interface", "not a WireGuard interface", "Protocol not supported"});
}

namespace detail {

base::Status Host::EnsureConfigDir() const {
  const std::string& dir = settings_->config_dir;
  if (auto made = supervise::MkdirAll(dir); !made) return made;
  auto kind = KindOf(dir);
  if (!kind) return std::unexpected(kind.error());
  if (*kind == Kind::kLink) {
    return std::unexpected(Refusal("WireGuard config directory %q must not be a symlink", dir));
  }
  if (*kind != Kind::kDirectory) {
    return std::unexpected(Refusal("WireGuard config path %q is not a directory", dir));
  }
  // Must stay after the link check: chmod follows a symbolic link and would change the mode of its
  // target.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(SystemError("chmod", dir, errno));
  return {};
}

std::expected<std::string, base::Error> Host::ConfigPathFor(std::string_view name) const {
  if (auto valid = linuxid::ValidateInterfaceName(name); !valid) {
    return std::unexpected(
        base::Error(base::Sprintf("WireGuard interface name %s", valid.error().Text())));
  }
  return settings_->config_dir + "/" + std::string(name) + ".conf";
}

// An empty file and a missing one both have empty bytes; only `exists` tells them apart.
std::expected<supervise::RegularFile, base::Error> Host::ReadConfig(std::string_view name) const {
  auto path = ConfigPathFor(name);
  if (!path) return std::unexpected(path.error());
  auto kind = KindOf(*path);
  if (!kind) {
    return std::unexpected(
        base::Errorf("inspect existing WireGuard config for %s: %w", name, kind.error()));
  }
  if (*kind == Kind::kMissing) return supervise::RegularFile{};
  if (*kind == Kind::kLink) {
    return std::unexpected(Refusal("existing WireGuard config for %s must not be a symlink", name));
  }
  if (*kind != Kind::kRegular) {
    return std::unexpected(Refusal("existing WireGuard config for %s is not a regular file", name));
  }
  auto bytes = ReadWhole(*path);
  if (!bytes) {
    return std::unexpected(
        base::Errorf("read existing WireGuard config for %s: %w", name, bytes.error()));
  }
  return supervise::RegularFile{.bytes = std::move(*bytes), .exists = true};
}

// The path is derived from `entry.name` again; `entry.config_path` is not consulted.
std::expected<std::string, base::Error> Host::WriteConfig(const InterfaceConfig& entry) const {
  auto path = ConfigPathFor(entry.name);
  if (!path) return path;
  if (auto written = WriteConfigBytes(*path, entry.config); !written) {
    return std::unexpected(
        base::Errorf("write temporary WireGuard config for %s: %w", entry.name, written.error()));
  }
  return path;
}

// Uses `path` as given, without the name check or the settings, so the caller must supply a path
// that came from ConfigPathFor.
base::Status Host::WriteConfigBytes(const std::string& path, std::string_view bytes) {
  return supervise::WritePrivateFile(path, bytes);
}

// A blank name is a success with nothing to do. A failed `wg-quick down` ends the call unless its
// message says the interface was not up; then the device itself is checked and deleted.
base::Status Host::Down(const base::Context& ctx, std::string_view name) const {
  if (base::TrimSpace(name).empty()) return {};
  auto path = ConfigPathFor(name);
  if (!path) return std::unexpected(path.error());
  auto exists = RegularConfigExists(*path);
  if (!exists) {
    return std::unexpected(
        base::Errorf("inspect WireGuard config for %s: %w", name, exists.error()));
  }
  if (*exists) {
    // The full path is passed, not the name, because wg-quick looks up a bare name in its own
    // default directory.
    auto out = Output(ctx, "wg-quick", {"down", *path});
    if (out) return {};
    if (!IsWireGuardDownAlready(out.error())) {
      return std::unexpected(base::Errorf("stop WireGuard interface %s: %w", name, out.error()));
    }
  }
  return DeleteInterfaceIfPresent(ctx, name);
}

// Any failure of the command gives false, a timeout as much as a missing device, so false alone
// does not prove that the interface is gone.
bool Host::Shows(const base::Context& ctx, std::string_view name) const {
  return Output(ctx, "wg", {"show", std::string(name)}).has_value();
}

// `wg show` runs first as a guard: it fails for a device that is not WireGuard, so `ip link
// delete` is not reached for an unrelated device of the same name.
base::Status Host::DeleteInterfaceIfPresent(const base::Context& ctx, std::string_view name) const {
  const std::string iface(name);
  if (auto shown = Output(ctx, "wg", {"show", iface}); !shown) {
    if (IsWireGuardDeviceMissing(shown.error())) return {};
    return std::unexpected(base::Errorf("inspect WireGuard interface %s: %w", name, shown.error()));
  }
  auto deleted = Output(ctx, "ip", {"link", "delete", "dev", iface});
  // The device may vanish between the two commands, so a missing one here is also success.
  if (deleted || IsWireGuardDeviceMissing(deleted.error())) return {};
  return std::unexpected(base::Errorf("delete WireGuard interface %s: %w", name, deleted.error()));
}

// Touches only the file, not a running interface. Call Down first: without the file it can only
// delete the device, and the file's own down steps are not run.
base::Status Host::RemoveConfig(std::string_view name) const {
  if (base::TrimSpace(name).empty()) return {};
  auto path = ConfigPathFor(name);
  if (!path) return std::unexpected(path.error());
  auto exists = RegularConfigExists(*path);
  if (!exists) {
    return std::unexpected(
        base::Errorf("inspect stale WireGuard config for %s: %w", name, exists.error()));
  }
  if (!*exists) return {};
  if (auto removed = supervise::RemoveFile(*path); !removed) {
    return std::unexpected(
        base::Errorf("remove stale WireGuard config for %s: %w", name, removed.error()));
  }
  return {};
}

std::expected<executil::Output, base::Error> Host::Run(const base::Context& ctx,
                                                       executil::Command cmd) const {
  logger_->Debug("running WireGuard command",
                 {{"command", cmd.name}, {"args", executil::ArgsLogValue(cmd.args)}});
  // Replaces any timeout the caller put in `cmd`.
  cmd.timeout = settings_->command_timeout;
  return runner_->Run(ctx, cmd);
}

std::expected<std::string, base::Error> Host::Output(const base::Context& ctx,
                                                     const std::string& command,
                                                     const std::vector<std::string>& args,
                                                     bool secret_output,
                                                     executil::Lifetime lifetime) const {
  executil::Command cmd{.name = command, .args = args, .lifetime = lifetime};
  // The three settings belong together: a dump cut at the limit would look like an interface with
  // fewer peers, so reaching it is a failure, and that failure must not quote the keys.
  if (secret_output) {
    cmd.output_limit = kDumpOutputLimit;
    cmd.fail_at_output_limit = true;
    cmd.output_in_error = false;
  }
  auto out = Run(ctx, std::move(cmd));
  if (!out) return std::unexpected(out.error());
  return std::move(out->output);
}

// Calls Run directly because it needs the size limit but, unlike a secret dump, may show its
// output in an error.
std::expected<std::vector<std::string>, base::Error> Host::AllowedIPs(const base::Context& ctx,
                                                                      std::string_view name) const {
  auto out = Run(ctx, {.name = "wg",
                       .args = {"show", std::string(name), "allowed-ips"},
                       .output_limit = kDumpOutputLimit,
                       .fail_at_output_limit = true});
  if (!out) return std::unexpected(out.error());
  return RoutedAllowedIPs(out->output);
}

base::Status Host::RemovePeers(const base::Context& ctx, std::string_view name,
                               const std::vector<std::string>& keys) const {
  std::vector<std::string> args = {"set", std::string(name)};
  // Keys A and B on wg0 give `wg set wg0 peer A remove peer B remove`.
  for (const std::string& key : keys) args.insert(args.end(), {"peer", key, "remove"});
  auto out = Run(ctx, {.name = "wg", .args = std::move(args)});
  if (!out) return std::unexpected(out.error());
  return {};
}

// The sections go through standard input, which keeps preshared keys out of the argument list and
// so out of Run's debug record.
base::Status Host::AddPeers(const base::Context& ctx, std::string_view name,
                            const std::string& peers) const {
  // wg echoes a line it cannot parse; the runner's cleaning redacts keys in what it shows.
  auto out = Run(
      ctx, {.name = "wg", .args = {"addconf", std::string(name), "/dev/stdin"}, .input = peers});
  if (!out) return std::unexpected(out.error());
  return {};
}

// Starts from the background context so that a cancelled or expired caller does not stop the
// rollback too. The limit spans all commands run under it together, while Run limits each one:
// with a 30 s command timeout the whole rollback has 60 s.
base::Context Host::RollbackContext() const {
  const std::chrono::nanoseconds limit = 2 * settings_->command_timeout;
  return base::Context::Background().WithTimeout(
      limit.count() > 0 ? limit : std::chrono::nanoseconds(kDefaultRollbackTimeout));
}

}  // namespace detail
}  // namespace corvane::wireguard
