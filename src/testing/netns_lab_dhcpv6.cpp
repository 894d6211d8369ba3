// The router lab's DHCPv6 server with prefix delegation: kea-dhcp6 in a WAN namespace,
// every file it writes in the lab's directory.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "testing/detail/lab_process.h"
#include "testing/netns_lab.h"

namespace corvane::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string KeaConfig(const LabLink& link, const std::string& pool, const std::string& base,
                      const std::string& run) {
  const std::string net = link.peer_v6.substr(0, link.peer_v6.rfind(':') + 1);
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

// kea binds the link-local address of its interface, which it cannot while duplicate
// address detection still holds the address tentative.
base::Status AwaitLinkLocal(const Netns& ns) {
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

std::string RouterLab::WanDelegationPool(int index) {
  return base::Sprintf("2001:db8:%d00::/40", static_cast<int64_t>(index + 1));
}

base::Status RouterLab::StartWanDHCPv6PD(int index) {
  const LabLink link = WanLink(index);
  const std::string base = base::Sprintf("%s/wan%d-dhcp6", dir_path_, static_cast<int64_t>(index));
  const std::string run = base + "-run";
  std::filesystem::create_directories(run);
  std::ofstream(base + ".json", std::ios::trunc)
      << KeaConfig(link, WanDelegationPool(index), base, run);
  const std::string log = base + ".log";
  if (auto ready = AwaitLinkLocal(wan(index)); !ready) {
    return std::unexpected(base::Errorf("start WAN DHCPv6 server: %w", ready.error()));
  }
  auto pid = detail::ForkLabProcess("start kea-dhcp6");
  if (!pid) return std::unexpected(pid.error());
  if (*pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0 || !detail::EnterLabNetns(wan(index)) || ::dup2(in, 0) < 0 ||
        ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::setenv("KEA_PIDFILE_DIR", run.c_str(), 1) != 0 ||
        ::setenv("KEA_LOCKFILE_DIR", run.c_str(), 1) != 0) {
      ::_exit(126);
    }
    const std::string config = base + ".json";
    ::execlp("kea-dhcp6", "kea-dhcp6", "-c", config.c_str(), nullptr);
    ::_exit(127);
  }
  dhcpv6_servers_.push_back(*pid);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at, not reaped: the lab ends and reaps it.
    siginfo_t ended{};
    if (::waitid(P_PID, static_cast<id_t>(*pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == *pid) {
      return std::unexpected(base::Errorf(
          "start WAN DHCPv6 server: kea-dhcp6 ended at start "
          "(status %d): %s",
          static_cast<int64_t>(ended.si_status), std::string(base::TrimSpace(Slurp(log)))));
    }
    if (Slurp(log).find("DHCP6_STARTED") != std::string::npos) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected(base::Errorf("start WAN DHCPv6 server: not serving after 10 s: %s",
                                      std::string(base::TrimSpace(Slurp(log)))));
}

}  // namespace corvane::testing
