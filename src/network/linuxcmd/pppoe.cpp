// The managed pppd of a PPPoE WAN: its private options file, the kept or replaced process,
// and the PPP device's move into its VRF once pppd has made it.
#include <chrono>
#include <string>

#include "base/format.h"
#include "host/supervise/files.h"
#include "host/supervise/supervise.h"
#include "network/linuxcmd/adapter.h"
#include "network/linuxcmd/detail/checks.h"

namespace corvane::linuxcmd {

// Decides by comparing text whether a PPPoE session may stay: the options are rendered, and a live
// pppd whose file holds the same bytes is kept. Otherwise the old process is stopped, its files
// are removed, and a new file is written before pppd is started from it. Both ways end in
// EnsurePPPoEVRF, since the VRF is not in the rendered text and can change without a new session.
// The pid files and the options file are what one call leaves for the next to find.
std::string PPPQuote(std::string_view text) { return base::Quote(text); }

// Equal options must give equal bytes, because EnsurePPPoEClient compares this text with the file
// on disk. Changing a fixed line here makes a running session restart at its next apply.
std::string RenderPPPoEOptions(const PPPoEOptions& options) {
  // The plugin has to come first: the bare parent device name and the rp_pppoe_ options mean
  // something to pppd only once it is loaded.
  std::string out = "plugin rp-pppoe.so\n";
  // The value is quoted, so a newline inside a password cannot begin an option line of its own.
  auto line = [&out](std::string_view key, std::string_view value) {
    out.append(key).append(" ").append(PPPQuote(value)).push_back('\n');
  };
  out.append(PPPQuote(options.parent)).push_back('\n');
  line("ifname", options.interface);
  line("linkname", PPPoELinkName(options.interface));
  line("user", options.username);
  line("password", options.password);
  // With persist and no limit on failures pppd redials by itself, 5 seconds apart, so a dropped
  // line needs no new apply.
  out.append("noauth\npersist\nmaxfail 0\nholdoff 5\nusepeerdns\nhide-password\n");
  if (options.default_route) out.append("defaultroute\nreplacedefaultroute\n");
  // An MTU of 0 or less writes neither line and leaves the sizes to pppd.
  if (options.mtu > 0) out.append(base::Sprintf("mtu %d\nmru %d\n", options.mtu, options.mtu));
  if (!options.service_name.empty()) line("rp_pppoe_service", options.service_name);
  if (!options.ac_name.empty()) line("rp_pppoe_ac", options.ac_name);
  return out;
}

base::Status Adapter::EnsurePPPoEClient(const base::Context& ctx, const PPPoEOptions& options) {
  if (auto s = detail::ValidateInterfaceArg("interface", options.interface); !s) return s;
  if (auto s = detail::ValidateInterfaceArg("parent interface", options.parent); !s) return s;
  if (!options.vrf.empty()) {
    if (auto s = detail::ValidateInterfaceArg("vrf interface", options.vrf); !s) return s;
  }
  const std::string rendered = RenderPPPoEOptions(options);
  const std::string options_path = PPPoEOptionsPath(options.interface);
  const std::optional<int64_t> pid = ReadManagedPPPoEPID(options.interface);
  if (pid && ProcessAlive(*pid)) {
    // A pid file can outlive its process and the number can be reused, so the process must prove
    // to be this interface's pppd before its session is kept or stopped.
    if (auto managed = EnsureManagedPPPoEProcess(*pid, options.interface); !managed) {
      return managed;
    }
    auto current = supervise::ReadRegularFile(options_path, "PPPoE options");
    if (!current) return std::unexpected(current.error());
    // The running session already has these options: keep it, only the VRF may differ.
    if (current->exists && current->bytes == rendered) return EnsurePPPoEVRF(ctx, options);
  }
  // Runs with no live process too, to clear what a dead pppd left behind. It comes before the
  // search for pppd, so the old session ends even if the program is gone.
  if (auto stopped = StopPPPoEClient(ctx, options.interface); !stopped) return stopped;
  if (!OnPath("pppd")) {
    return std::unexpected(base::Error("pppd is required for PPPoE WAN support"));
  }
  if (auto dir = EnsureRuntimeDir(settings_.pppoe_run_dir, "PPPoE runtime directory"); !dir) {
    return dir;
  }
  // The password travels only in this 0600 file, never on pppd's command line.
  if (auto written = supervise::WritePrivateFile(options_path, rendered); !written) {
    return std::unexpected(base::Errorf("write PPPoE options: %w", written.error()));
  }
  if (auto started = Run(ctx, "pppd", {"file", options_path}, executil::Lifetime::kStartsDaemon);
      !started) {
    return started;
  }
  return EnsurePPPoEVRF(ctx, options);
}

// The device is looked for before the clock is read, so one that is already there is handled even
// with a zero timeout, and one that appears during the last sleep is still found.
base::Status Adapter::EnsurePPPoEVRF(const base::Context& ctx, const PPPoEOptions& options) {
  if (options.vrf.empty()) return {};
  const auto deadline = std::chrono::steady_clock::now() + settings_.pppoe_vrf_timeout;
  while (true) {
    auto exists = LinkExists(ctx, options.interface);
    if (!exists) {
      return std::unexpected(base::Errorf("check PPPoE interface %q for VRF assignment: %w",
                                          options.interface, exists.error()));
    }
    // pppd makes the device only once the session is up.
    if (*exists) return SetInterfaceVRF(ctx, options.interface, options.vrf);
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(base::Errorf(
          "PPPoE interface %q was not created before VRF assignment timeout", options.interface));
    }
    // A cancelled context ends the wait here, without waiting for the deadline.
    if (auto waited = supervise::SleepOrDone(ctx, settings_.pppoe_vrf_poll); !waited) {
      return waited;
    }
  }
}

// Files go only after the process has ended. If it cannot be stopped, the pid file stays, since a
// later call needs it to find the process again.
base::Status Adapter::StopPPPoEClient(const base::Context& ctx, std::string_view interface) {
  if (auto valid = detail::ValidateInterfaceArg("interface", interface); !valid) return valid;
  const std::optional<int64_t> pid = ReadManagedPPPoEPID(interface);
  if (pid && ProcessAlive(*pid)) {
    if (auto managed = EnsureManagedPPPoEProcess(*pid, interface); !managed) return managed;
    if (auto stopped = TerminateClient(ctx, *pid, "PPPoE client"); !stopped) return stopped;
  }
  // The pid file can lie in more than one directory, so each candidate path is cleared.
  for (const std::string& path : PPPoEPIDPaths(interface)) {
    if (auto removed = supervise::RemoveFile(path); !removed) {
      return std::unexpected(base::Errorf("remove PPPoE pid file: %w", removed.error()));
    }
  }
  if (auto removed = supervise::RemoveFile(PPPoEOptionsPath(interface)); !removed) {
    return std::unexpected(base::Errorf("remove PPPoE options file: %w", removed.error()));
  }
  return {};
}

}  // namespace corvane::linuxcmd
