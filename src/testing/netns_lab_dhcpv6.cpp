// The router lab's DHCPv6 server with prefix delegation: kea-dhcp6 in a WAN namespace,
// every file it writes in the lab's directory.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "testing/detail/lab_process.h"
#include "testing/netns_lab.h"
#include "testing/read_file.h"

namespace corvane::testing {
namespace {

// Runs kea-dhcp6 in a WAN namespace, which hands out addresses and delegates prefixes, and lets a
// test watch the result reach the router and the LAN. The server's start writes a config from the
// link and its delegation pool, waits for a link-local address, forks the server and polls its log
// until it serves. The same pool gives the WAN's route back to the delegations and the prefix
// looked for on the router's LAN device. The address found there is then the input for checking
// that a LAN client configures itself from it.
std::string KeaConfig(const LabLink& link, const std::string& pool, const std::string& base,
                      const std::string& run) {
  // Keeps everything up to and including the last colon: a peer of "2001:db8:0:1::2" gives
  // "2001:db8:0:1::", to which "/64", "100" and "1ff" are appended below.
  const std::string net = link.peer_v6.substr(0, link.peer_v6.rfind(':') + 1);
  // The config wants address and length apart, so "/40" is cut off here and stands below as
  // "prefix-len": the two must change together with WanDelegationPool.
  const std::string pool_prefix = pool.substr(0, pool.find('/'));
  return R"({"Dhcp6": {
  "data-directory": ")" +
         run + R"(",
  "interfaces-config": {"interfaces": ["eth0"]},
  "server-id": {"type": "LLT", "persist": false},
  "lease-database": {"type": "memfile", "persist": true, "name": ")" +
         base + R"(.leases", "lfc-interval": 0},
  "renew-timer": 1000, "rebind-timer": 2000, "preferred-lifetime": 3000, "valid-lifetime": 4000,
  "subnet6": [{
    "id": 1, "subnet": ")" +
         net + R"(/64", "interface": "eth0",
    "pools": [{"pool": ")" +
         net + "100-" + net + R"(1ff"}],
    "pd-pools": [{"prefix": ")" +
         pool_prefix + R"(", "prefix-len": 40, "delegated-len": 56}],
    "option-data": [{"name": "dns-servers", "data": ")" +
         link.peer_v6 + R"(", "always-send": true},
                    {"name": "domain-search", "data": "lab.test", "always-send": true}]
  }],
  "loggers": [{"name": "kea-dhcp6", "output_options": [{"output": "stdout"}], "severity": "INFO"}]
}}
)";
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

// kea binds the link-local address of its interface, which it cannot while duplicate
// address detection still holds the address tentative.
base::Status AwaitLinkLocal(const Netns& ns) {
  // Both texts are checked because output without any address lacks "tentative" too. The last
  // output stays in `shown` for the error.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string shown;
  while (std::chrono::steady_clock::now() < deadline) {
    auto out = ns.Run({"ip", "-o", "-6", "address", "show", "dev", "eth0", "scope", "link"});
    if (out) {
      shown = out->output;
      if (shown.find("fe80::") != std::string::npos &&
          shown.find("tentative") == std::string::npos) {
        return {};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(base::Errorf("no usable link-local address on eth0: %s", shown));
}

}  // namespace

// Index 0 gives 2001:db8:100::/40 and index 1 gives 2001:db8:200::/40, so the WANs' pools never
// overlap. The number is printed in decimal into a hex group of at most four digits, which holds
// for indexes 0 to 98.
std::string RouterLab::WanDelegationPool(int index) {
  return base::Sprintf("2001:db8:%d00::/40", static_cast<int64_t>(index + 1));
}

// The delegated prefixes lie behind the router, so the WAN reaches them through the router's
// address on the link. With "replace", a repeated call succeeds as well.
base::Status RouterLab::RouteWanToDelegations(int index) const {
  return wan(index).Ip({"-6", "route", "replace", WanDelegationPool(index), "via",
                        WanLink(index).router_v6, "dev", "eth0"});
}

// Returns addresses with their prefix length, such as "2001:db8:100:1::1/64", and leaves out those
// still in duplicate address detection. A failed command gives an empty list, the same as no
// address, so the polling callers simply try again.
std::vector<std::string> RouterLab::GlobalIPv6(const Netns& ns, const std::string& device) {
  std::vector<std::string> out;
  auto shown =
      ns.Run({"ip", "-6", "-o", "address", "show", "dev", device, "scope", "global", "-tentative"});
  if (!shown) return out;
  for (std::string_view line : base::Split(shown->output, '\n')) {
    const std::vector<std::string_view> f = base::Fields(line);
    // Written as i + 1 < size, since size() - 1 would wrap around on a line without fields.
    for (size_t i = 0; i + 1 < f.size(); ++i) {
      if (f[i] == "inet6") out.emplace_back(f[i + 1]);
    }
  }
  return out;
}

std::expected<std::string, base::Error> RouterLab::AwaitDelegatedAddress(
    int lan, int wan, std::chrono::seconds timeout) const {
  const std::string pool = WanDelegationPool(wan);
  // The pool's addresses begin with its first groups ("2001:db8:1" of "2001:db8:100::/40").
  const std::string begins = pool.substr(0, pool.find("::") - 2);
  const std::string device = LanLink(lan).router_device;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> held;
  while (true) {
    held = GlobalIPv6(router(), device);
    for (const std::string& address : held) {
      // Only a ::1 host in a /64 counts as the router's own address. Dropping three characters
      // removes "/64": "2001:db8:100:1::1/64" becomes "2001:db8:100:1::1".
      if (address.starts_with(begins) && address.ends_with("::1/64")) {
        return address.substr(0, address.size() - 3);
      }
    }
    // Tested after the look, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(base::Errorf("no address of %s on %s after %d s: %s", pool, device,
                                      static_cast<int64_t>(timeout.count()), Joined(held)));
}

std::expected<std::string, base::Error> RouterLab::ResolicitRouter(
    const std::string& router_address, int lan, std::chrono::seconds timeout) const {
  // Switching IPv6 off drops the device's addresses and routes, and switching it on makes the
  // kernel solicit routers anew, so what is found afterwards is not left from before.
  for (const char* value : {"1", "0"}) {
    if (auto set = this->lan(lan).SetSysctl("net.ipv6.conf.eth0.disable_ipv6", value); !set) {
      return std::unexpected(set.error());
    }
  }
  // A zero timeout means solicit only: success with an empty string, and nothing is awaited.
  if (timeout.count() == 0) return std::string();
  // The /64's four groups: "2001:db8:100:1:" of "2001:db8:100:1::1".
  const std::string prefix = router_address.substr(0, router_address.find("::")) + ":";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::string> held;
  std::string routes;
  while (true) {
    held = GlobalIPv6(this->lan(lan), "eth0");
    auto shown = this->lan(lan).Run({"ip", "-6", "route", "show", "default"});
    routes = shown ? shown->output : shown.error().Text();
    for (const std::string& address : held) {
      // The address alone is not enough: the default route must also come from a router
      // advertisement, or the client could not send beyond its link.
      if (address.starts_with(prefix) && routes.find("proto ra") != std::string::npos) {
        return address.substr(0, address.find('/'));
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::unexpected(
      base::Errorf("the LAN client holds %q and the default routes %q", Joined(held), routes));
}

// Maps each host path to the lab's file or directory that covers it: an empty directory hides
// dhcpcd's hooks, and a resolv.conf in the lab's directory takes the place of the host's.
std::map<std::string, std::string> RouterLab::DHCPv6ClientMounts() const {
  const std::string hooks = dir_path_ + "/no-dhcpcd-hooks";
  const std::string resolv = dir_path_ + "/dhcpcd-resolv.conf";
  std::error_code ec;
  std::filesystem::create_directories(hooks, ec);
  // Written only when absent, so a later call keeps what a client has put there.
  if (!std::filesystem::exists(resolv)) std::ofstream(resolv) << "nameserver 127.0.0.1\n";
  std::map<std::string, std::string> mounts;
  for (const auto& [host, lab] :
       {std::pair{"/usr/lib/dhcpcd/dhcpcd-hooks", hooks}, std::pair{"/etc/resolv.conf", resolv}}) {
    if (std::filesystem::exists(host)) mounts.emplace(host, lab);  // nothing to hide otherwise
  }
  return mounts;
}

base::Status RouterLab::StartWanDHCPv6PD(int index) {
  const LabLink link = WanLink(index);
  const std::string base = base::Sprintf("%s/wan%d-dhcp6", dir_path_, static_cast<int64_t>(index));
  const std::string run = base + "-run";
  // Must exist before kea starts, which gets it as data, pid file and lock file directory.
  std::filesystem::create_directories(run);
  std::ofstream(base + ".json", std::ios::trunc)
      << KeaConfig(link, WanDelegationPool(index), base, run);
  const std::string log = base + ".log";
  if (auto ready = AwaitLinkLocal(wan(index)); !ready) {
    return std::unexpected(base::Errorf("start WAN DHCPv6 server: %w", ready.error()));
  }
  auto pid = detail::ForkLabProcess("start kea-dhcp6");
  if (!pid) return std::unexpected(pid.error());
  // The child leaves only through exec or _exit, so it never returns into the test's code or runs
  // its destructors.
  if (*pid == 0) {
    // Both descriptors close at exec, while the copies dup2 makes on 0, 1 and 2 stay open, so
    // kea's output lands in the log.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || !detail::EnterLabNetns(wan(index)) || ::dup2(in, 0) < 0 ||
        ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::setenv("KEA_PIDFILE_DIR", run.c_str(), 1) != 0 ||
        ::setenv("KEA_LOCKFILE_DIR", run.c_str(), 1) != 0) {
      ::_exit(126);
    }
    // execlp returns only on failure. Status 127 then tells a kea that could not be run from a
    // failed set-up, 126.
    const std::string config = base + ".json";
    ::execlp("kea-dhcp6", "kea-dhcp6", "-c", config.c_str(), nullptr);
    ::_exit(127);
  }
  // Recorded before the wait, so a server that fails to come up is still the lab's to end.
  dhcpv6_servers_.push_back(*pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at, not reaped: the lab ends and reaps it.
    siginfo_t ended{};
    // With WNOHANG, waitid also returns 0 while the child runs and leaves si_pid at zero, hence
    // the comparison with the pid.
    if (::waitid(P_PID, static_cast<id_t>(*pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == *pid) {
      return std::unexpected(base::Errorf(
          "start WAN DHCPv6 server: kea-dhcp6 ended at start "
          "(status %d): %s",
          static_cast<int64_t>(ended.si_status), std::string(base::TrimSpace(ReadAll(log)))));
    }
    // Relies on the config's logger writing to stdout at INFO, which the child has pointed at this
    // log.
    if (ReadAll(log).find("DHCP6_STARTED") != std::string::npos) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected(base::Errorf("start WAN DHCPv6 server: not serving after 10 s: %s",
                                      std::string(base::TrimSpace(ReadAll(log)))));
}

}  // namespace corvane::testing
