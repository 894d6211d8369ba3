/*
 * Builds a small routed network out of network namespaces, runs real servers and clients in it,
 * and takes it all down again. Start clears what dead test processes left, then has Build make the
 * lab directory, the router namespace and one linked peer per WAN and LAN; the other methods work
 * on those namespaces and keep their files below dir_path_. A DNS server is configured by a
 * generated file, forked into a namespace, noted for the destructor and then queried until it
 * answers. RunIn executes a callback in a forked child and gets its result over a pipe, while
 * AwaitResult answers web requests in the parent. The destructor ends processes before it removes
 * mounts and files, and also cleans up after a Build that failed half way.
 */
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

#include <algorithm>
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
#include "testing/detail/errno_error.h"
#include "testing/detail/interrupt.h"
#include "testing/detail/lab_process.h"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;

// Looks in four fixed directories and not in $PATH, so a program installed elsewhere counts as
// absent.
bool OnPath(const std::string& program) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    if (::access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A file that is missing or cannot be opened reads as "", the same as an empty one. AwaitDNS
// relies on this while the pid file does not exist yet, and RequestLeaseOn when no lease was
// recorded.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using detail::Errno;

void KillAll(const std::vector<int64_t>& pids) {
  for (int64_t pid : pids) {
    // kill() takes 0 as the caller's own process group and negative numbers as groups or, for -1,
    // all processes it may signal, so such values must not get through.
    if (pid > 0 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
}

// Detaches every mount of this mount namespace that lies below `dir` (a lab's tmpfs), so
// that the directory can be removed.
void UnmountBelow(const std::string& dir) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::vector<std::string> points;
  for (std::string line; std::getline(mountinfo, line);) {
    // The fifth field of a mountinfo line is the mount point: "41 30 0:38 / /tmp/x rw" gives
    // "/tmp/x". The slash added to `dir` keeps a sibling such as "/tmp/x2" from matching "/tmp/x".
    const std::vector<std::string_view> fields = base::Split(line, ' ');
    if (fields.size() > 4 && fields[4].starts_with(dir + "/")) points.emplace_back(fields[4]);
  }
  // The deepest first.
  std::sort(points.rbegin(), points.rend());
  // MNT_DETACH takes the mount out of the tree even while something still uses it.
  for (const std::string& point : points) ::umount2(point.c_str(), MNT_DETACH);
}

// What labs of a killed test process left: the processes inside their namespaces (which
// outlive a deleted namespace), the namespaces and the lab directories. Runs at every start,
// so a later lab in the same process finds an earlier crash's leftovers too.
void SweepStaleLabs() {
  // atoi stops at the first character that is no digit, so "corvane-lab-1234-Ab12Cd" less its
  // prefix gives 1234. A name with no number after the prefix gives 0 and is left alone. Signal 0
  // delivers nothing and just tests for the process; ESRCH alone means it is gone, while EPERM
  // would mean it lives under another user.
  auto owner_gone = [](std::string_view name, std::string_view prefix) -> bool {
    if (!name.starts_with(prefix)) return false;
    int pid = std::atoi(std::string(name.substr(prefix.size())).c_str());
    return pid > 0 && pid != ::getpid() && ::kill(pid, 0) == -1 && errno == ESRCH;
  };
  // With an error code the iterator of a missing directory is simply empty and does not throw, as
  // on a host where /run/netns was not made yet.
  std::error_code ec;
  std::vector<std::string> stale;
  for (const auto& entry : fs::directory_iterator("/run/netns", ec)) {
    std::string name = entry.path().filename();
    if (owner_gone(name, "corvane-")) stale.push_back(name);
  }
  executil::ProcessRunner runner;
  for (const std::string& name : stale) {
    // Has to come before the deletion: the processes are looked up by the namespace's name, which
    // `ip netns del` takes away.
    KillProcessesIn(name);
    (void)runner.Run(
        base::Context::Background(),
        executil::Command{
            .name = "ip", .args = {"netns", "del", name}, .timeout = std::chrono::seconds(10)});
  }
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ec)) {
    if (owner_gone(entry.path().filename().string(), "corvane-lab-")) {
      // A mount point cannot be removed as a directory, so remove_all would fail on a tmpfs still
      // mounted there.
      UnmountBelow(entry.path().string());
      fs::remove_all(entry.path(), ec);
    }
  }
}

// dnsmasq in the foreground as a child of the test process inside `ns`, its output in
// `base`.log; the pid.
std::expected<pid_t, base::Error> StartDNSMasq(const Netns& ns, const std::string& base) {
  const std::string log = base + ".log";
  const std::string conf = "--conf-file=" + base + ".conf";
  auto pid = detail::ForkLabProcess("start dnsmasq");
  if (!pid) return std::unexpected(pid.error());
  // The child leaves this block through exec or _exit alone. Returning would run the rest of the
  // test, and the parent's cleanup, a second time.
  if (*pid == 0) {
    // Close-on-exec drops these two descriptors when dnsmasq starts; the copies dup2 makes on 0, 1
    // and 2 do not carry the flag and stay open.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Exit code 126 stands for a failed setup and 127 for a dnsmasq that could not be executed.
    // AwaitDNS puts the code into its error as the status.
    if (out < 0 || in < 0 || !detail::EnterLabNetns(ns) || ::dup2(in, 0) < 0 ||
        ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
      ::_exit(126);
    }
    ::execlp("dnsmasq", "dnsmasq", "--keep-in-foreground", conf.c_str(), nullptr);
    ::_exit(127);
  }
  return *pid;
}

// Waits until the DNS server `pid` has written its pid file `base`.pid, which it does once
// its sockets are bound, and a query at `server` port `port` inside `ns` gets an answer;
// fails when it ends first (with what it printed to `base`.log) or takes 5 s.
base::Status AwaitDNS(const Netns& ns, const std::string& server, uint16_t port, pid_t pid,
                      const std::string& base) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, server.c_str(), &to.sin_addr) != 1) {
    return std::unexpected(base::Errorf("not an IPv4 address: %q", server));
  }
  // A query for "." of type NS, class IN, with recursion desired.
  static constexpr std::array<unsigned char, 17> kQuery = {0x4c, 0x61, 0x01, 0x00, 0, 1, 0, 0, 0,
                                                           0,    0,    0,    0,    0, 2, 0, 1};
  // The steady clock keeps the limit right when the wall clock is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // Looked at, not reaped: the lab ends and reaps it, and its pid stays its own till then.
    siginfo_t ended{};
    // With WNOHANG, waitid also returns 0 when the child still runs, and then leaves si_pid at 0;
    // that is why the pid is compared and `ended` is zeroed in each round.
    if (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        ended.si_pid == pid) {
      std::string said(base::TrimSpace(ReadFile(base + ".log")));
      return std::unexpected(base::Errorf("dnsmasq ended at start (status %d): %s",
                                          static_cast<int64_t>(ended.si_status), said));
    }
    // Compared with the child's own pid, so a file naming another process does not count as ready.
    // Until dnsmasq writes it the file reads as empty, and the loop goes on.
    if (base::ParseInt(base::TrimSpace(ReadFile(base + ".pid"))) != int64_t{pid}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // A new socket in each round, so that neither a refusal nor a late answer of an earlier round
    // is taken for this one's.
    auto fd = ns.Socket(AF_INET, SOCK_DGRAM);
    if (!fd) return std::unexpected(fd.error());
    // Connected, so that a port nobody listens on yet is refused at once.
    if (::connect(fd->Get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        ::send(fd->Get(), kQuery.data(), kQuery.size(), 0) >= 0) {
      pollfd p{.fd = fd->Get(), .events = POLLIN, .revents = 0};
      std::array<char, 512> answer{};
      // A refused port wakes poll as well, but recv then fails and the loop tries again. An answer
      // of one byte or more is enough, whatever its response code: this only asks whether the
      // server is up.
      if (::poll(&p, 1, 100) > 0 && ::recv(fd->Get(), answer.data(), answer.size(), 0) > 0) {
        return {};
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unexpected(base::Error("dnsmasq gave no answer within 5 s"));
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

std::vector<std::pair<std::string, std::string>> LabBenchDaemons(std::string_view default_bin) {
  // A variable that is set but empty still counts as set, here and for the baseline. "now" comes
  // first in the list, and "before" is added only with a baseline.
  const char* bin = std::getenv("CORVANE_BIN");
  std::vector<std::pair<std::string, std::string>> daemons = {
      {"now", bin != nullptr ? std::string(bin) : std::string(default_bin)}};
  if (const char* baseline = std::getenv("CORVANE_BASELINE_BIN")) {
    daemons.emplace_back("before", baseline);
  }
  return daemons;
}

// Reports the first obstacle found, with the namespaces checked before the programs.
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
  // The constructor is private, which rules out make_unique. Holding the lab from here on means
  // that a failed Build still runs the destructor on whatever was already made.
  std::unique_ptr<RouterLab> lab(new RouterLab());
  if (auto built = lab->Build(options); !built) {
    return std::unexpected(base::Errorf("start router lab: %w", built.error()));
  }
  return lab;
}

base::Status RouterLab::Build(const LabOptions& options) {
  // The pid must directly follow the prefix "corvane-lab-", because SweepStaleLabs reads it from
  // there to tell whether the owner is gone.
  std::string tmpl = (fs::temp_directory_path() /
                      base::Sprintf("corvane-lab-%d-XXXXXX", static_cast<int64_t>(::getpid())))
                         .string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(Errno("mkdtemp"));
  // Set only once mkdtemp has replaced the X's in place with the real name; until then the empty
  // path tells the destructor that there is no directory to remove.
  dir_path_ = tmpl;
  RemoveOnInterrupt(dir_path_);
  auto router = namespaces_.Add("router");
  if (!router) return std::unexpected(router.error());
  router_ = *router;
  // Without forwarding the router namespace would drop packets that go from one link to another.
  // The setting belongs to this namespace, not to the host, and covers IPv4 only.
  if (auto s = router_->SetSysctl("net.ipv4.ip_forward", "1"); !s) return s;
  // Makes one peer namespace, joins it to the router and gives both ends their addresses. Peers
  // are appended to `out` in index order, so wans_[i] and lans_[i] belong to WanLink(i) and
  // LanLink(i).
  auto add_link = [&](const std::string& role, const LabLink& link,
                      std::vector<const Netns*>& out) -> base::Status {
    auto peer = namespaces_.Add(role);
    if (!peer) return std::unexpected(peer.error());
    out.push_back(*peer);
    if (auto s = namespaces_.Link(*router_, link.router_device, **peer, "eth0"); !s) return s;
    auto v4 = base::Sprintf("%s/%d", link.router_v4, static_cast<int64_t>(link.prefix_v4));
    if (auto s = router_->AddAddress(link.router_device, v4); !s) return s;
    // "nodad" skips duplicate address detection, which would keep the address tentative, and so
    // not yet usable, for a while after it is added.
    if (auto s = router_->Ip(
            {"-6", "address", "add", link.router_v6 + "/64", "dev", link.router_device, "nodad"});
        !s) {
      return s;
    }
    // A LAN ends here: its peer has a link but no address until a DHCP client or the test sets
    // one.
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
  for (pid_t pid : dns_servers_) detail::EndLabProcess(pid);
  for (pid_t pid : dhcpv6_servers_) detail::EndLabProcess(pid);
  // Cleared by hand because members are otherwise destroyed after this body, when the lab
  // directory is already gone.
  web_.clear();
  udp_.clear();
  // Null when Build failed before it had a router namespace.
  if (router_ != nullptr) KillProcessesIn(router_->Name());
  for (const Netns* ns : wans_) KillProcessesIn(ns->Name());
  for (const Netns* ns : lans_) KillProcessesIn(ns->Name());
  for (const Netns* ns : lan_peers_) KillProcessesIn(ns->Name());
  std::error_code ec;
  // Has to precede remove_all, which cannot remove a directory that is still a mount point.
  for (const std::string& mount : mounts_) {
    ::umount2(mount.c_str(), MNT_DETACH);
    // Dropped from the interrupt list only after the unmount, so that an interrupt in between
    // still finds the entry.
    detail::ForgetMountOnInterrupt(mount);
  }
  if (!dir_path_.empty()) {
    fs::remove_all(dir_path_, ec);
    ForgetOnInterrupt(dir_path_);
  }
}

base::Status RouterLab::MountTmpfs(const std::string& dir) const {
  // Compares the path as text, so a second spelling of the same directory would count as another
  // one and be mounted over. The list is mutable because this method is const.
  if (std::find(mounts_.begin(), mounts_.end(), dir) != mounts_.end()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(base::Errorf("create %s: %s", dir, ec.message()));
  // Registered before the mount exists, so there is no moment at which an interrupt could leave it
  // behind; a failed mount takes the entry back.
  detail::UnmountOnInterrupt(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    // Saved first, since the next call may change errno.
    const int err = errno;
    detail::ForgetMountOnInterrupt(dir);
    return std::unexpected(base::Errorf("mount a tmpfs on %s: %s", dir, std::strerror(err)));
  }
  mounts_.push_back(dir);
  return {};
}

// The map allows one address per name and leaves the TTL at its default; StartWanDNSRecords takes
// the cases beyond that.
base::Status RouterLab::StartWanDNS(const std::map<std::string, std::string>& records, int index,
                                    bool dhcp) {
  std::vector<LabDNSRecord> list;
  for (const auto& [name, address] : records) list.push_back({.name = name, .address = address});
  return StartWanDNSRecords(list, index, dhcp);
}

base::Status RouterLab::StartWanDNSRecords(const std::vector<LabDNSRecord>& records, int index,
                                           bool dhcp) {
  return StartWanDNSServer(records, index, WanLink(index).peer_v4, "", dhcp);
}

base::Status RouterLab::StartWanDNSOn(const std::vector<LabDNSRecord>& records, int index,
                                      const std::string& address, const std::string& query_log,
                                      std::chrono::milliseconds answer_delay) {
  // dnsmasq binds to exactly this address, so it has to be on the interface before the server
  // starts.
  if (address != WanLink(index).peer_v4) {
    if (auto added = wan(index).AddAddress("eth0", address + "/24"); !added) return added;
  }
  return StartWanDNSServer(records, index, address, query_log, false, answer_delay);
}

// Writes the config, starts dnsmasq, puts the relay in front when answers are to be delayed, and
// waits for the first answer. Each of the public StartWanDNS variants ends up here.
base::Status RouterLab::StartWanDNSServer(const std::vector<LabDNSRecord>& records, int index,
                                          const std::string& address, const std::string& query_log,
                                          bool dhcp, std::chrono::milliseconds answer_delay) {
  // With a delay the relay needs port 53 of the address for itself, so dnsmasq moves to this port.
  constexpr uint16_t kBehindRelay = 5300;
  const LabLink link = WanLink(index);
  std::string base = base::Sprintf("%s/wan%d-dns", dir_path_, static_cast<int64_t>(index));
  if (address != link.peer_v4) base += "-" + address;
  // The first two options keep the host's resolver and hosts files out of the answers.
  // bind-interfaces binds the listed address and not the wildcard, which lets a second server use
  // the same port in this namespace. Staying root keeps the lab directory, mode 0700, accessible
  // to dnsmasq.
  std::string config = "no-resolv\nno-hosts\nbind-interfaces\nuser=root\n";
  config += "listen-address=" + address + "\nexcept-interface=lo\n";
  config += "pid-file=" + base + ".pid\n";
  if (answer_delay.count() > 0) config += base::Sprintf("port=%d\n", int64_t{kBehindRelay});
  if (!query_log.empty()) config += "log-queries\nlog-facility=" + query_log + "\n";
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
    std::string dns = link.peer_v4;
    if (auto set = wan_dhcp_dns_.find(index); set != wan_dhcp_dns_.end()) {
      dns.clear();
      for (const std::string& server : set->second) dns += (dns.empty() ? "" : ",") + server;
    }
    config += "dhcp-option=option:dns-server," + dns + "\n";
  }
  // The temporary stream is closed at the end of this statement, so the config is on disk before
  // dnsmasq reads it.
  std::ofstream(base + ".conf", std::ios::trunc) << config;
  // A pid file of an earlier server with the same base must not be there when AwaitDNS starts
  // looking.
  fs::remove(base + ".pid");
  auto started = StartDNSMasq(wan(index), base);
  if (!started) return std::unexpected(base::Errorf("start WAN DNS server: %w", started.error()));
  // Noted before the steps that can still fail, so the destructor ends the process even when this
  // method returns an error.
  dns_servers_.push_back(*started);
  if (answer_delay.count() > 0) {
    auto relay = UdpDelayRelay::Start(wan(index), address, 53, kBehindRelay, answer_delay);
    if (!relay) return std::unexpected(base::Errorf("start WAN DNS server: %w", relay.error()));
    relays_.push_back(std::move(*relay));
  }
  // The relay's socket is bound already: dnsmasq is awaited behind it, at once.
  const uint16_t port = answer_delay.count() > 0 ? kBehindRelay : 53;
  if (auto ready = AwaitDNS(wan(index), address, port, *started, base); !ready) {
    return std::unexpected(base::Errorf("start WAN DNS server: %w", ready.error()));
  }
  return {};
}

std::expected<LabWebServer*, base::Error> RouterLab::StartWanWeb(int index) {
  const LabLink link = WanLink(index);
  // Made once and shared by later servers, so a client that trusts this CA can reach them all. The
  // addresses of both WAN 0 and WAN 1 go in at once, as the second server may come later.
  if (!ca_) {
    auto ca =
        LabCA::Create(dir_path_, {"www.example.test"}, {WanLink(0).peer_v4, WanLink(1).peer_v4});
    if (!ca) return std::unexpected(ca.error());
    ca_ = std::move(*ca);
  }
  auto server = LabWebServer::Start(wan(index), link.peer_v4, 80, 443, *ca_);
  if (!server) return std::unexpected(base::Errorf("start WAN web server: %w", server.error()));
  web_.push_back(std::move(*server));
  // The pointer stays valid when web_ grows, because the vector moves the unique_ptrs and not the
  // servers. It ends with the lab.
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
  // Namespace and device are both in the name, so clients on different links do not overwrite each
  // other's lease.
  const std::string script = dir_path_ + "/" + ns.Name() + "-" + device + "-udhcpc";
  if (!fs::exists(script)) {
    std::ofstream(script, std::ios::trunc) << kLeaseScript;
    ::chmod(script.c_str(), 0700);
  }
  // Without this a client that gets nothing would seem to have succeeded with the lease of an
  // earlier run.
  fs::remove(script + ".lease");
  // One try per second ("-T 1") makes the number of tries equal to the timeout in seconds: 10 s
  // means 10 tries. The run itself is allowed 5 s more, so udhcpc normally gives up by itself
  // before it is stopped.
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
    // Splits at the first "=", so a value may contain more of them. Options the server did not
    // send are recorded as empty and stay empty in the lease.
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
  return Query(ns, server, name, /*aaaa=*/false);
}

std::expected<std::vector<std::string>, base::Error> RouterLab::QueryAAAA(const Netns& ns,
                                                                          const std::string& server,
                                                                          const std::string& name) {
  return Query(ns, server, name, /*aaaa=*/true);
}

std::expected<std::vector<std::string>, base::Error> RouterLab::Query(const Netns& ns,
                                                                      const std::string& server,
                                                                      const std::string& name,
                                                                      bool aaaa) {
  const ldns_rr_type type = aaaa ? LDNS_RR_TYPE_AAAA : LDNS_RR_TYPE_A;
  ldns_pkt* query = nullptr;
  if (ldns_pkt_query_new_frm_str(&query, name.c_str(), type, LDNS_RR_CLASS_IN, LDNS_RD) !=
      LDNS_STATUS_OK) {
    return std::unexpected(base::Errorf("bad query name %q", name));
  }
  ldns_pkt_set_id(query, static_cast<uint16_t>(::getpid() & 0xffff));
  uint8_t* wire = nullptr;
  size_t wire_size = 0;
  // ldns allocates `wire`, and the caller has to free it. The bytes are copied into `request` and
  // both ldns objects released here, so the error returns further down have nothing to clean up.
  ldns_status packed = ldns_pkt2wire(&wire, query, &wire_size);
  ldns_pkt_free(query);
  if (packed != LDNS_STATUS_OK) return std::unexpected(base::Error("pack DNS query"));
  std::string request(reinterpret_cast<const char*>(wire), wire_size);
  std::free(wire);

  // The server's family decides the query's.
  sockaddr_storage to{};
  socklen_t to_size = sizeof(sockaddr_in);
  // Two views of the same zeroed storage. Whichever branch matches fills in its family, which is
  // then read back as to.ss_family to open the right kind of socket.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&to);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&to);
  if (inet_pton(AF_INET, server.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
  } else if (inet_pton(AF_INET6, server.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    to_size = sizeof(sockaddr_in6);
  } else {
    return std::unexpected(base::Errorf("not an IP address: %q", server));
  }
  auto fd = ns.Socket(to.ss_family, SOCK_DGRAM);
  if (!fd) return std::unexpected(fd.error());
  if (::sendto(fd->Get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
               to_size) < 0) {
    return std::unexpected(Errno("send DNS query"));
  }
  pollfd p{.fd = fd->Get(), .events = POLLIN, .revents = 0};
  // The query is sent once and not repeated; an interrupted or failed poll is reported as no
  // answer too.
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
  // A response code such as NXDOMAIN is an error, whereas NOERROR without matching records gives
  // an empty list. Callers can tell "no such name" from "no such address" by this.
  if (rcode != LDNS_RCODE_NOERROR) {
    ldns_pkt_free(answer);
    return std::unexpected(
        base::Errorf("DNS answer for %s: rcode %d", name, static_cast<int64_t>(rcode)));
  }
  ldns_rr_list* rrs = ldns_pkt_answer(answer);
  for (size_t i = 0; rrs != nullptr && i < ldns_rr_list_rr_count(rrs); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(rrs, i);
    // The answer section may also hold other types, such as the CNAMEs that lead to the address.
    // The count is checked before record data 0 is read.
    if (ldns_rr_get_type(rr) != type || ldns_rr_rd_count(rr) < 1) continue;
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
  // at() throws for an index the lab was not started with, before anything is forked.
  return RunIn(*wans_.at(static_cast<size_t>(index)), "WAN", fn, replace, timeout);
}

std::expected<std::string, base::Error> RouterLab::RunInLan(
    int index, const std::function<std::expected<std::string, base::Error>()>& fn,
    const std::map<std::string, std::string>& replace, std::chrono::seconds timeout) const {
  return RunIn(*lans_.at(static_cast<size_t>(index)), "LAN", fn, replace, timeout);
}

std::expected<std::string, base::Error> RouterLab::RunIn(
    const Netns& netns, std::string_view role,
    const std::function<std::expected<std::string, base::Error>()>& fn,
    const std::map<std::string, std::string>& replace, std::chrono::seconds timeout) const {
  std::array<int, 2> fds{-1, -1};
  // Close-on-exec matters here: a program started by `fn` that inherited the write end would hold
  // the pipe open, and AwaitResult would not see its end after the child is done.
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(Errno("pipe"));
  Fd result_in(fds[0]);
  Fd result_out(fds[1]);
  auto child = detail::ForkLabProcess(base::Sprintf("run code in the %s namespace", role));
  if (!child) return std::unexpected(child.error());
  if (*child == 0) {
    result_in = Fd();
    auto result = [&]() -> std::expected<std::string, base::Error> {
      // The network namespace has to be joined before /sys is mounted, because a sysfs mount shows
      // the devices of the namespace it was mounted from.
      if (!detail::EnterLabNetns(netns)) {
        return std::unexpected(Errno("join /run/netns/" + netns.Name()));
      }
      if (::unshare(CLONE_NEWNS) != 0) return std::unexpected(Errno("unshare mount namespace"));
      // Mounts are often shared with the parent namespace by default; without this step the ones
      // below could propagate to the host.
      if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::unexpected(Errno("make mounts private"));
      }
      if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return std::unexpected(Errno("mount /sys"));
      }
      // The map is ordered by host path, so "/etc" is bound before "/etc/resolv.conf" and the
      // narrower replacement ends up on top. Each host path must already exist, since a bind mount
      // does not create it.
      for (const auto& [host, lab] : replace) {
        if (::mount(lab.c_str(), host.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return std::unexpected(Errno("bind " + lab + " over " + host));
        }
      }
      return fn();
    }();
    // The first character carries the outcome: success "ok" travels as "+ok", a failure as "-" and
    // its text. An empty success is still "+", which sets it apart from a child that wrote
    // nothing.
    std::string message = result ? "+" + *result : "-" + result.error().Text();
    (void)!::write(result_out.Get(), message.data(), message.size());
    ::_exit(0);
  }
  // The parent's copy of the write end must be closed, or reading would never reach the end of the
  // pipe.
  result_out = Fd();
  auto message = AwaitResult(result_in.Get(), std::chrono::steady_clock::now() + timeout);
  // Killed before the wait below, which would otherwise block for as long as the child hangs.
  if (!message) ::kill(*child, SIGKILL);
  int status = 0;
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
  // Checked before the signal, as the SIGKILL sent above would otherwise be reported as a crash of
  // the child.
  if (!message) return std::unexpected(base::Errorf("code in the %s namespace timed out", role));
  if (WIFSIGNALED(status)) {
    return std::unexpected(base::Errorf("code in the %s namespace died of signal %d", role,
                                        static_cast<int64_t>(WTERMSIG(status))));
  }
  // Reached when the child ended without writing, for instance because `fn` itself called _exit.
  if (message->empty())
    return std::unexpected(base::Errorf("code in the %s namespace said nothing", role));
  if (message->front() == '-') return std::unexpected(base::Error(message->substr(1)));
  return message->substr(1);
}

std::optional<std::string> RouterLab::AwaitResult(
    int result, std::chrono::steady_clock::time_point deadline) const {
  std::string message;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than a millisecond counts as nothing left. This also keeps
    // a negative number from poll, which would then wait without limit.
    if (left.count() <= 0) return std::nullopt;
    // Built anew in each round, from the channels the servers report at that time. The result pipe
    // is entry 0 and has no server, hence polled[i] goes with asking[i - 1].
    std::vector<pollfd> polled{{.fd = result, .events = POLLIN, .revents = 0}};
    std::vector<LabWebServer*> asking;
    for (const auto& web : web_) {
      for (int channel : web->ReplyChannels()) {
        polled.push_back({.fd = channel, .events = POLLIN, .revents = 0});
        asking.push_back(web.get());
      }
    }
    // Timeouts and interruptions both go back to the deadline check at the top.
    if (::poll(polled.data(), polled.size(), static_cast<int>(left.count())) <= 0) continue;
    for (size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents != 0) asking[i - 1]->AnswerRequest(polled[i].fd);
    }
    // Reading without this check would block on a silent child and pass over the deadline and the
    // web servers.
    if (polled[0].revents == 0) continue;
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(result, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // The end of the pipe completes the message, which may have come in several pieces; a read
    // error also ends it with what has arrived.
    if (n <= 0) return message;
    message.append(buf.data(), static_cast<size_t>(n));
  }
}

}  // namespace corvane::testing
