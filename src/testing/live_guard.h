// The guard that keeps tests from ever running the daemon's live mode on the machine's own
// network: live mode may start only in a process whose network and mount namespaces both
// differ from those the test process runs in (and from PID 1's, where those can be read),
// as inside the router lab (lab_daemon.h). Header-only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

// A process's network and mount namespaces.
struct Namespaces {
  dev_t net_dev = 0;
  ino_t net = 0;
  dev_t mnt_dev = 0;
  ino_t mnt = 0;
};

// The namespaces of process `pid` ("self" for this one); nothing when they cannot be read.
[[nodiscard]] inline std::optional<Namespaces> NamespacesOf(const std::string& pid = "self") {
  struct stat net {};
  struct stat mnt {};
  if (::stat(("/proc/" + pid + "/ns/net").c_str(), &net) != 0 ||
      ::stat(("/proc/" + pid + "/ns/mnt").c_str(), &mnt) != 0) {
    return std::nullopt;
  }
  return Namespaces{net.st_dev, net.st_ino, mnt.st_dev, mnt.st_ino};
}

// Why this process must not run live mode: its network or mount namespace is that of
// `test_process` (the test's own, read there before it started this one) or of PID 1, or
// its own cannot be read. Nothing inside the lab.
[[nodiscard]] inline std::optional<std::string> LiveModeRefusal(const Namespaces& test_process) {
  const std::optional<Namespaces> own = NamespacesOf();
  if (!own) return "cannot read this process's namespaces: live mode refused";
  std::vector<Namespaces> hosts = {test_process};
  if (auto init = NamespacesOf("1")) hosts.push_back(*init);
  for (const Namespaces& host : hosts) {
    if (own->net == host.net && own->net_dev == host.net_dev) {
      return "the network namespace is the host's: live mode runs only inside the lab";
    }
    if (own->mnt == host.mnt && own->mnt_dev == host.mnt_dev) {
      return "the mount namespace is the host's: live mode runs only inside the lab";
    }
  }
  return std::nullopt;
}

// Whether the single-dash (or double-dash) boolean flag `name` ("network-apply") is set in
// `args`: given bare or with a value other than a false one.
[[nodiscard]] inline bool BoolFlagSet(const std::vector<std::string>& args, std::string_view name) {
  for (const std::string& arg : args) {
    std::string_view a = arg;
    if (a.starts_with("--")) a.remove_prefix(1);
    if (!a.starts_with("-") || a.substr(1, name.size()) != name) continue;
    const std::string_view rest = a.substr(1 + name.size());
    if (rest.empty()) return true;
    if (!rest.starts_with("=")) continue;
    const std::string_view value = rest.substr(1);
    if (value != "false" && value != "0" && value != "f" && value != "F" && value != "FALSE" &&
        value != "False") {
      return true;
    }
  }
  return false;
}

// Whether daemon flags ask for live mode.
[[nodiscard]] inline bool AsksLiveMode(const std::vector<std::string>& args) {
  return BoolFlagSet(args, "network-apply");
}

}  // namespace corvane::testing
