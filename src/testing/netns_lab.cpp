#include "testing/netns_lab.h"

// Before ldns, which would otherwise define bool, true and false as macros.
#include <stdbool.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ldns/ldns.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/text.h"
#include "host/executil/process_runner.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

bool OnPath(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Error Errno(std::string_view what) {
  return base::Error(base::Sprintf("%s: %s", what, std::strerror(errno)));
}

// The pids of every process inside namespace `name`.
std::vector<int64_t> PidsIn(const std::string& name) {
  executil::ProcessRunner runner;
  auto out = runner.Run(
      base::Context::Background(),
      executil::Command{
          .name = "ip", .args = {"netns", "pids", name}, .timeout = std::chrono::seconds(10)});
  std::vector<int64_t> pids;
  if (!out) return pids;
  for (std::string_view field : base::Fields(out->output)) {
    if (auto pid = base::ParseInt(field); pid && *pid > 0) pids.push_back(*pid);
  }
  return pids;
}

void KillAll(const std::vector<int64_t>& pids) {
  for (int64_t pid : pids) {
    if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// What labs of a killed test process left: the processes inside their namespaces (which
// outlive a deleted namespace), the namespaces and the lab directories. Runs at every start,
// so a later lab in the same process finds an earlier crash's leftovers too.
void SweepStaleLabs() {
  auto owner_gone = [](std::string_view name, std::string_view prefix) -> bool {
    if (!name.starts_with(prefix)) return false;
    int pid = std::atoi(std::string(name.substr(prefix.size())).c_str());
    return pid > 0 && pid != ::getpid() && ::kill(pid, 0) == -1 && errno == ESRCH;
  };
  std::error_code ec;
  std::vector<std::string> stale;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename();
    if (owner_gone(name, "corvane-")) stale.push_back(name);
  }
  executil::ProcessRunner runner;
  for (const std::string& name : stale) {
    KillAll(PidsIn(name));
    (void)runner.Run(
        base::Context::Background(),
        executil::Command{
            .name = "ip", .args = {"netns", "del", name}, .timeout = std::chrono::seconds(10)});
  }
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (owner_gone(entry.path().filename().string(), "corvane-lab-")) {
      fs::remove_all(entry.path(), ec);
    }
  }
}

constexpr std::string_view kLeaseScript = R"(#!/bin/sh
# Records the lease udhcpc obtained and puts its address on the device.
case "$1" in
  bound|renew)
    ip address flush dev "$interface"
    ip address add "$ip/$mask" dev "$interface"
    if [ -n "$router" ]; then
      ip route replace default via "${router%% *}" dev "$interface"
    fi
    printf 'address=%s\nrouter=%s\ndns=%s\ndomain=%s\nntp=%s\n' \
      "$ip" "$router" "$dns" "$domain" "$ntpsrv" > "$0.lease.tmp"
    mv "$0.lease.tmp" "$0.lease"
    ;;
esac
exit 0
)";

}  // namespace

std::optional<std::string> LabSkipReason() {
  if (auto reason = NetnsSkipReason()) return reason;
  for (const char* program : {"dnsmasq", "busybox"}) {
    if (!OnPath(program)) {
      return base::Sprintf("%s is not installed (scripts/install-deps installs it)", program);
    }
  }
  return std::nullopt;
}

LabLink RouterLab::WanLink(int index) {
  const std::string v4 = index == 0 ? "192.0.2." : "198.51.100.";
  const std::string v6 = base::Sprintf("2001:db8:%d::", static_cast<int64_t>(index));
  return LabLink{.router_device = base::Sprintf("wan%d", static_cast<int64_t>(index)),
                 .router_v4 = v4 + "1",
                 .peer_v4 = v4 + "2",
                 .router_v6 = v6 + "1",
                 .peer_v6 = v6 + "2"};
}

LabLink RouterLab::LanLink(int index) {
  return LabLink{.router_device = base::Sprintf("lan%d", static_cast<int64_t>(index)),
                 .router_v4 = base::Sprintf("10.77.%d.1", static_cast<int64_t>(index)),
                 .peer_v4 = "",
                 .router_v6 = base::Sprintf("fd00:77:%d::1", static_cast<int64_t>(index)),
                 .peer_v6 = ""};
}

std::expected<std::unique_ptr<RouterLab>, base::Error> RouterLab::Start(LabOptions options) {
  SweepStaleLabs();
  std::unique_ptr<RouterLab> lab(new RouterLab());
  if (auto built = lab->Build(options); !built) {
    return std::unexpected(base::Errorf("start router lab: %w", built.error()));
  }
  return lab;
}

base::Status RouterLab::Build(const LabOptions& options) {
  std::string tmpl = (fs::temp_directory_path() /
                      base::Sprintf("corvane-lab-%d-XXXXXX", static_cast<int64_t>(::getpid())))
                         .string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(Errno("mkdtemp"));
  dir_path_ = tmpl;
  auto router = namespaces_.Add("router");
  if (!router) return std::unexpected(router.error());
  router_ = *router;
  if (auto s = router_->SetSysctl("net.ipv4.ip_forward", "1"); !s) return s;
  auto add_link = [&](const std::string& role, const LabLink& link,
                      std::vector<const Netns*>& out) -> base::Status {
    auto peer = namespaces_.Add(role);
    if (!peer) return std::unexpected(peer.error());
    out.push_back(*peer);
    if (auto s = namespaces_.Link(*router_, link.router_device, **peer, "eth0"); !s) return s;
    auto v4 = base::Sprintf("%s/%d", link.router_v4, static_cast<int64_t>(link.prefix_v4));
    if (auto s = router_->AddAddress(link.router_device, v4); !s) return s;
    if (auto s = router_->Ip(
            {"-6", "address", "add", link.router_v6 + "/64", "dev", link.router_device, "nodad"});
        !s) {
      return s;
    }
    if (link.peer_v4.empty()) return {};
    auto peer_v4 = base::Sprintf("%s/%d", link.peer_v4, static_cast<int64_t>(link.prefix_v4));
    if (auto s = (*peer)->AddAddress("eth0", peer_v4); !s) return s;
    return (*peer)->Ip({"-6", "address", "add", link.peer_v6 + "/64", "dev", "eth0", "nodad"});
  };
  for (int i = 0; i < options.wans; ++i) {
    if (auto s = add_link(base::Sprintf("wan%d", static_cast<int64_t>(i)), WanLink(i), wans_); !s) {
      return s;
    }
  }
  for (int i = 0; i < options.lans; ++i) {
    if (auto s = add_link(base::Sprintf("lan%d", static_cast<int64_t>(i)), LanLink(i), lans_); !s) {
      return s;
    }
  }
  return {};
}

RouterLab::~RouterLab() {
  // Whatever runs inside the lab's namespaces is the lab's or the test's: the daemons the
  // code under test started, the lab's servers and clients.
  KillAll(owned_);
  if (router_ != nullptr) KillAll(PidsIn(router_->Name()));
  for (const Netns* ns : wans_) KillAll(PidsIn(ns->Name()));
  for (const Netns* ns : lans_) KillAll(PidsIn(ns->Name()));
  std::error_code ec;
  if (!dir_path_.empty()) fs::remove_all(dir_path_, ec);
}

base::Status RouterLab::StartWanDNS(const std::map<std::string, std::string>& records, int index,
                                    bool dhcp) {
  std::vector<LabDNSRecord> list;
  for (const auto& [name, address] : records) list.push_back({.name = name, .address = address});
  return StartWanDNSRecords(list, index, dhcp);
}

base::Status RouterLab::StartWanDNSRecords(const std::vector<LabDNSRecord>& records, int index,
                                           bool dhcp) {
  const LabLink link = WanLink(index);
  const std::string base = base::Sprintf("%s/wan%d-dns", dir_path_, static_cast<int64_t>(index));
  std::string config = "no-resolv\nno-hosts\nbind-interfaces\nuser=root\n";
  config += "listen-address=" + link.peer_v4 + "\nexcept-interface=lo\n";
  config += "pid-file=" + base + ".pid\n";
  for (const LabDNSRecord& record : records) {
    config += "host-record=" + record.name + "," + record.address;
    if (record.ttl > 0) config += base::Sprintf(",%d", record.ttl);
    config += "\n";
  }
  if (dhcp) {
    const std::string net = link.peer_v4.substr(0, link.peer_v4.rfind('.') + 1);
    config += "interface=eth0\ndhcp-leasefile=" + base + ".leases\n";
    config += "dhcp-range=" + net + "100," + net + "150,255.255.255.0,1h\n";
    config += "dhcp-option=option:router," + link.peer_v4 + "\n";
    config += "dhcp-option=option:dns-server," + link.peer_v4 + "\n";
  }
  std::ofstream(base + ".conf", std::ios::trunc) << config;
  auto started = wan(index).Run({"dnsmasq", "--conf-file=" + base + ".conf"});
  if (!started) return std::unexpected(base::Errorf("start WAN DNS server: %w", started.error()));
  // dnsmasq's parent exits before the server is known to run; its pid file tells.
  for (int i = 0; i < 100; ++i) {
    int pid = std::atoi(ReadFile(base + ".pid").c_str());
    if (pid > 0 && ::kill(pid, 0) == 0) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected(base::Error("start WAN DNS server: no live pid in its pid file"));
}

std::expected<LabWebServer*, base::Error> RouterLab::StartWanWeb(int index) {
  const LabLink link = WanLink(index);
  if (!ca_) {
    auto ca =
        LabCA::Create(dir_path_, {"www.example.test"}, {WanLink(0).peer_v4, WanLink(1).peer_v4});
    if (!ca) return std::unexpected(ca.error());
    ca_ = std::move(*ca);
  }
  auto server = LabWebServer::Start(wan(index), link.peer_v4, 80, 443, *ca_);
  if (!server) return std::unexpected(base::Errorf("start WAN web server: %w", server.error()));
  web_.push_back(std::move(*server));
  return web_.back().get();
}

std::expected<UdpCounter*, base::Error> RouterLab::StartUdpCounter(uint16_t port, int index) {
  auto counter = UdpCounter::Start(wan(index), WanLink(index).peer_v4, port);
  if (!counter) return std::unexpected(counter.error());
  udp_.push_back(std::move(*counter));
  return udp_.back().get();
}

base::Status RouterLab::RouteWanToLan(int wan_index, int lan_index) const {
  const LabLink lan_link = LanLink(lan_index);
  const std::string prefix =
      lan_link.router_v4.substr(0, lan_link.router_v4.rfind('.') + 1) + "0/24";
  return wan(wan_index).AddRoute(prefix, WanLink(wan_index).router_v4);
}

std::expected<LabLease, base::Error> RouterLab::RequestLease(int index,
                                                             std::chrono::seconds timeout) {
  return RequestLeaseOn(lan(index), "eth0", timeout);
}

std::expected<LabLease, base::Error> RouterLab::RequestLeaseOn(const Netns& ns,
                                                               const std::string& device,
                                                               std::chrono::seconds timeout) {
  const std::string script = dir_path_ + "/" + ns.Name() + "-" + device + "-udhcpc";
  if (!fs::exists(script)) {
    std::ofstream(script, std::ios::trunc) << kLeaseScript;
    ::chmod(script.c_str(), 0700);
  }
  fs::remove(script + ".lease");
  const std::string tries = base::Sprintf("%d", static_cast<int64_t>(timeout.count()));
  auto ran = ns.Run({"busybox", "udhcpc", "-i", device, "-f", "-q", "-n", "-t", tries, "-T", "1",
                     "-O", "ntpsrv", "-s", script},
                    std::nullopt, timeout + std::chrono::seconds(5));
  if (!ran) return std::unexpected(base::Errorf("run DHCP client: %w", ran.error()));
  std::string recorded = ReadFile(script + ".lease");
  if (recorded.empty()) return std::unexpected(base::Error("DHCP client recorded no lease"));
  LabLease lease;
  std::istringstream lines(recorded);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "address") lease.address = value;
    if (key == "router") lease.router = value;
    if (key == "dns") lease.dns = value;
    if (key == "domain") lease.domain = value;
    if (key == "ntp") lease.ntp = value;
  }
  return lease;
}

std::expected<std::vector<std::string>, base::Error> RouterLab::QueryA(const Netns& ns,
                                                                       const std::string& server,
                                                                       const std::string& name) {
  ldns_pkt* query = nullptr;
  if (ldns_pkt_query_new_frm_str(&query, name.c_str(), LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD) !=
      LDNS_STATUS_OK) {
    return std::unexpected(base::Errorf("bad query name %q", name));
  }
  ldns_pkt_set_id(query, static_cast<uint16_t>(::getpid() & 0xffff));
  uint8_t* wire = nullptr;
  size_t wire_size = 0;
  ldns_status packed = ldns_pkt2wire(&wire, query, &wire_size);
  ldns_pkt_free(query);
  if (packed != LDNS_STATUS_OK) return std::unexpected(base::Error("pack DNS query"));
  std::string request(reinterpret_cast<const char*>(wire), wire_size);
  std::free(wire);

  auto fd = ns.Socket(AF_INET, SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) {
    return std::unexpected(base::Errorf("not an IPv4 address: %q", server));
  }
  if (::sendto(fd->Get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to)) < 0) {
    return std::unexpected(Errno("send DNS query"));
  }
  pollfd p{.fd = fd->Get(), .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, 3000) <= 0) {
    return std::unexpected(base::Errorf("no DNS answer from %s for %s", server, name));
  }
  std::array<uint8_t, 4096> buf{};
  ssize_t n = ::recv(fd->Get(), buf.data(), buf.size(), 0);
  if (n <= 0) return std::unexpected(Errno("receive DNS answer"));
  ldns_pkt* answer = nullptr;
  if (ldns_wire2pkt(&answer, buf.data(), static_cast<size_t>(n)) != LDNS_STATUS_OK) {
    return std::unexpected(base::Error("malformed DNS answer"));
  }
  std::vector<std::string> addresses;
  ldns_pkt_rcode rcode = ldns_pkt_get_rcode(answer);
  if (rcode != LDNS_RCODE_NOERROR) {
    ldns_pkt_free(answer);
    return std::unexpected(
        base::Errorf("DNS answer for %s: rcode %d", name, static_cast<int64_t>(rcode)));
  }
  ldns_rr_list* rrs = ldns_pkt_answer(answer);
  for (size_t i = 0; rrs != nullptr && i < ldns_rr_list_rr_count(rrs); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(rrs, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) continue;
    char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    if (text != nullptr) addresses.emplace_back(text);
    std::free(text);
  }
  ldns_pkt_free(answer);
  return addresses;
}

std::expected<std::string, base::Error> RouterLab::RunInRouter(
    const std::function<std::expected<std::string, base::Error>()>& fn,
    const std::map<std::string, std::string>& replace, std::chrono::seconds timeout) const {
  return RunIn(*router_, "router", fn, replace, timeout);
}

std::expected<std::string, base::Error> RouterLab::RunInWan(
    int index, const std::function<std::expected<std::string, base::Error>()>& fn,
    const std::map<std::string, std::string>& replace, std::chrono::seconds timeout) const {
  return RunIn(*wans_.at(static_cast<size_t>(index)), "WAN", fn, replace, timeout);
}

std::expected<std::string, base::Error> RouterLab::RunIn(
    const Netns& netns, std::string_view role,
    const std::function<std::expected<std::string, base::Error>()>& fn,
    const std::map<std::string, std::string>& replace, std::chrono::seconds timeout) {
  std::array<int, 2> fds{-1, -1};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(Errno("pipe"));
  const std::string ns_path = "/run/netns/" + netns.Name();
  pid_t child = ::fork();
  if (child < 0) return std::unexpected(Errno("fork"));
  if (child == 0) {
    ::close(fds[0]);
    auto result = [&]() -> std::expected<std::string, base::Error> {
      int ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
        return std::unexpected(Errno("join " + ns_path));
      ::close(ns);
      if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(Errno("unshare mount namespace"));
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::unexpected(Errno("make mounts private"));
      }
      if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return std::unexpected(Errno("mount /sys"));
      }
      for (const auto& [host, lab] : replace) {
        if (::mount(lab.c_str(), host.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return std::unexpected(Errno("bind " + lab + " over " + host));
        }
      }
      return fn();
    }();
    std::string message = result ? "+" + *result : "-" + result.error().Text();
    (void)!::write(fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string message;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{.fd = fds[0], .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    std::array<char, 4096> buf{};
    ssize_t n = ::read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    message.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (timed_out) return std::unexpected(base::Errorf("code in the %s namespace timed out", role));
  if (WIFSIGNALED(status)) {
    return std::unexpected(base::Errorf("code in the %s namespace died of signal %d", role,
                                        static_cast<int64_t>(WTERMSIG(status))));
  }
  if (message.empty())
    return std::unexpected(base::Errorf("code in the %s namespace said nothing", role));
  if (message.front() == '-') return std::unexpected(base::Error(message.substr(1)));
  return message.substr(1);
}

}  // namespace corvane::testing
