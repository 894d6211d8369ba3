// The client processes' files and the proof that a running client is the adapter's own.
#include <initializer_list>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "host/supervise/files.h"
#include "network/linuxcmd/adapter.h"

namespace corvane::linuxcmd {
namespace {

// Turns an interface name into the paths of its client files, and judges from a command line
// whether a pid found in such a file belongs to the adapter's client for that interface. The
// ReadManaged methods return a pid without proving anything about it. The EnsureManaged methods
// take that pid, read its command line through the probe and look for a client program plus a word
// tying it to the interface. Callers read first and prove second, because a pid file can outlive
// its process and the kernel may give the number to another one.
std::string_view LastPathElement(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// What the whole words of a command line say about a client: whether one names the client
// program and whether one binds it to the interface. A substring never counts.
struct Words {
  bool client = false;
  bool bound = false;
};

// Programs are compared by their last path element, so "/sbin/dhclient" counts as "dhclient".
// Bindings must equal the whole word, so "wan00" does not bind "wan0". The two flags may come from
// different words.
Words ReadWords(std::string_view cmdline, std::initializer_list<std::string_view> programs,
                std::initializer_list<std::string_view> bindings) {
  Words words;
  for (std::string_view word : base::Fields(cmdline)) {
    for (std::string_view program : programs) {
      if (LastPathElement(word) == program) words.client = true;
    }
    for (std::string_view binding : bindings) {
      if (word == binding) words.bound = true;
    }
  }
  return words;
}

}  // namespace

base::Status EnsureRuntimeDir(const std::string& path, std::string_view label) {
  return supervise::EnsurePrivateDir(path, supervise::LabelledDirTexts(label));
}

std::string SanitizeInterfaceName(std::string_view interface) {
  std::string stem(interface);
  // A slash left in the name would add a directory level to the paths built from it. "a/b\c"
  // becomes "a_b_c".
  for (char& c : stem) {
    if (c == '/' || c == '\\') c = '_';
  }
  return stem;
}

std::string PPPoELinkName(std::string_view interface) {
  return "vantel-" + SanitizeInterfaceName(interface);
}

std::string Adapter::DHCPPIDPath(std::string_view interface) const {
  return settings_.dhcp_run_dir + "/" + SanitizeInterfaceName(interface) + ".pid";
}

std::string Adapter::DHCPLeasePath(std::string_view interface) const {
  return settings_.dhcp_run_dir + "/" + SanitizeInterfaceName(interface) + ".leases";
}

std::string Adapter::PPPoEOptionsPath(std::string_view interface) const {
  return settings_.pppoe_run_dir + "/" + SanitizeInterfaceName(interface) + ".options";
}

std::vector<std::string> Adapter::PPPoEPIDPaths(std::string_view interface) const {
  static const std::vector<std::string> kDefaultDirs = {"/run", "/var/run"};
  // The order of the directories matters, since ReadManagedPPPoEPID takes the first pid it finds.
  const std::vector<std::string>& dirs =
      settings_.pppoe_pid_dirs.empty() ? kDefaultDirs : settings_.pppoe_pid_dirs;
  std::vector<std::string> paths;
  paths.reserve(dirs.size());
  for (const std::string& dir : dirs) {
    paths.push_back(dir + "/ppp-" + PPPoELinkName(interface) + ".pid");
  }
  return paths;
}

std::string Adapter::SysClassNetDir() const {
  // A blank setting counts as unset; another value is returned as given, untrimmed.
  if (base::TrimSpace(settings_.sys_class_net_dir).empty()) return std::string(kSysClassNetDir);
  return settings_.sys_class_net_dir;
}

std::expected<std::string, base::Error> Adapter::ProcessCmdline(int64_t pid) const {
  auto text = probe_->Cmdline(pid);
  if (!text) return text;
  // The kernel ends each argument with a NUL. Spaces let ReadWords split the text into words.
  for (char& c : *text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

std::optional<int64_t> Adapter::ReadManagedDHCPPID(std::string_view interface) const {
  return supervise::ReadPIDFile(DHCPPIDPath(interface));
}

std::optional<int64_t> Adapter::ReadManagedPPPoEPID(std::string_view interface) const {
  for (const std::string& path : PPPoEPIDPaths(interface)) {
    // A file that yields no pid is passed over, so a bad first file does not hide a good second
    // one.
    if (std::optional<int64_t> pid = supervise::ReadPIDFile(path)) return pid;
  }
  return std::nullopt;
}

base::Status Adapter::EnsureManagedDHCPProcess(int64_t pid, std::string_view interface) const {
  auto cmdline = ProcessCmdline(pid);
  if (!cmdline) {
    return std::unexpected(base::Errorf("inspect DHCP client pid %d: %w", pid, cmdline.error()));
  }
  const std::string pid_path = DHCPPIDPath(interface);
  // Either the pid file path or the bare interface name is enough to bind the client.
  Words words = ReadWords(*cmdline, {"dhclient", "udhcpc"}, {pid_path, interface});
  if (words.client && words.bound) return {};
  if (words.client) {
    return std::unexpected(
        base::Errorf("pid file %s points to DHCP client %d not managed for interface %s", pid_path,
                     pid, interface));
  }
  return std::unexpected(base::Errorf("pid file %s points to unmanaged process %d", pid_path, pid));
}

base::Status Adapter::EnsureManagedPPPoEProcess(int64_t pid, std::string_view interface) const {
  auto cmdline = ProcessCmdline(pid);
  if (!cmdline) {
    return std::unexpected(base::Errorf("inspect PPPoE client pid %d: %w", pid, cmdline.error()));
  }
  const std::string options_path = PPPoEOptionsPath(interface);
  const std::string link_name = PPPoELinkName(interface);
  // The options path, the interface and the link name each bind on their own. The link name for
  // "ppp10" is "vantel-ppp10", which does not match "vantel-ppp1".
  Words words = ReadWords(*cmdline, {"pppd"}, {options_path, interface, link_name});
  if (words.client && words.bound) return {};
  if (words.client) {
    return std::unexpected(
        base::Errorf("PPP pid file for %s points to PPP process %d not managed for this interface",
                     interface, pid));
  }
  return std::unexpected(
      base::Errorf("PPP pid file for %s points to unmanaged process %d", interface, pid));
}

}  // namespace corvane::linuxcmd
