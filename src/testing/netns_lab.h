// RouterLab: the shared test lab of host tests that run host programs for real, built on
// the namespace harness (netns.h). Per test: a router namespace joined by veth pairs to a
// WAN and a LAN namespace (more on request), documentation-range addresses on the WAN side
// and a private prefix on the LAN side, nothing linked to the host's own namespace. The
// WAN namespace has no route back to the LAN prefix, so a test can prove NAT.
//
// In the WAN namespace the lab starts, on request, a DNS and DHCP server (dnsmasq with
// fixed records), a web server (which records each request's peer address) and a UDP
// counter, each a process of its own that the lab ends; in the LAN namespace it runs a DHCP
// client (busybox udhcpc, or Debian's ISC dhclient, with a script recording the lease) and
// DNS queries (ldns). Code under test runs in a child process inside the
// router namespace with a private mount namespace (see RunInRouter). The lab forks, so the
// test process must not run threads of its own while it uses the lab. Everything the lab
// started or created is removed when it is destroyed, also after a failed assertion;
// processes and namespaces of a killed run go on the next start (netns.h).
//
//   CORVANE_SKIP_WITHOUT_LAB();
//   auto lab = testing::RouterLab::Start();
//   ASSERT_TRUE(lab) << lab.error().Text();
//   auto lease = (*lab)->RequestLease();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testing/lab_servers.h"
#include "testing/netns.h"
#include "testing/skip.h"

namespace corvane::testing {

// Why the lab cannot run here (no namespaces, or dnsmasq or busybox missing), or nothing.
[[nodiscard]] std::optional<std::string> LabSkipReason();

// The daemons a lab benchmark runs side by side: "now", $CORVANE_BIN or `default_bin`, and
// "before", $CORVANE_BASELINE_BIN when it is set.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> LabBenchDaemons(
    std::string_view default_bin);

#define CORVANE_SKIP_WITHOUT_LAB()                                    \
  if (auto corvane_skip_reason = ::corvane::testing::LabSkipReason()) \
  CORVANE_SKIP_HOST_TEST(*corvane_skip_reason)

struct LabOptions {
  int wans = 1;
  int lans = 1;
};

// The addresses of link `index` (0 first): WAN n is 192.0.2.0/24 (router .1, peer .2) and
// 2001:db8:n::/64 (router ::1, peer ::2) for n = 0, then 198.51.100.0/24 and 2001:db8:1::/64;
// LAN n is 10.77.n.0/24 with the router at .1. Router devices are "wan<n>" and "lan<n>";
// the peer's device is "eth0" in its own namespace.
struct LabLink {
  std::string router_device;
  std::string router_v4;  // "192.0.2.1"
  std::string peer_v4;    // "192.0.2.2"; empty on a LAN (its client gets one by DHCP)
  std::string router_v6;
  std::string peer_v6;
  int prefix_v4 = 24;
};

// One fixed address record of the WAN DNS server.
struct LabDNSRecord {
  std::string name;     // "nas.lab.test"
  std::string address;  // IPv4 (an A record) or IPv6 (AAAA)
  uint32_t ttl = 0;     // 0: the server's local TTL, which is 0 too
};

// What the lab's DHCP client recorded of its lease.
struct LabLease {
  std::string address;
  std::string router;
  std::string dns;
  std::string domain;
  std::string ntp;
};

class RouterLab {
 public:
  [[nodiscard]] static std::expected<std::unique_ptr<RouterLab>, base::Error> Start(
      LabOptions options = {});
  RouterLab(const RouterLab&) = delete;
  RouterLab& operator=(const RouterLab&) = delete;
  ~RouterLab();

  [[nodiscard]] const Netns& router() const { return *router_; }
  [[nodiscard]] const Netns& wan(int index = 0) const { return *wans_.at(index); }
  [[nodiscard]] const Netns& lan(int index = 0) const { return *lans_.at(index); }
  [[nodiscard]] static LabLink WanLink(int index);
  [[nodiscard]] static LabLink LanLink(int index);

  // The test's private directory (mode 0700); manager directories go below it.
  [[nodiscard]] const std::string& dir() const { return dir_path_; }

  // Starts dnsmasq in WAN namespace `index` answering `records` (name -> IPv4 address) on
  // the peer's address, port 53; with `dhcp` it also hands out .100 to .150 of the WAN
  // link with the peer as router and DNS server. Returns once the server answers; when it
  // ends at start, the error carries what it printed.
  [[nodiscard]] base::Status StartWanDNS(const std::map<std::string, std::string>& records,
                                         int index = 0, bool dhcp = false);
  // The same with records of either family and chosen TTLs; a name may have several. Names
  // without a record are refused (the server has no upstream).
  [[nodiscard]] base::Status StartWanDNSRecords(const std::vector<LabDNSRecord>& records,
                                                int index = 0, bool dhcp = false);

  // The same, DNS only, on `address` of WAN `index`'s peer (added to its eth0 when it is
  // another than the peer's own), each query logged to `query_log` unless it is empty: a
  // second upstream, and one that tells which names it was asked. With an `answer_delay`,
  // each answer over UDP comes that long after the query, as from a server a round trip
  // away (dnsmasq on port 5300 behind a UdpDelayRelay); TCP is not served then.
  [[nodiscard]] base::Status StartWanDNSOn(const std::vector<LabDNSRecord>& records, int index,
                                           const std::string& address,
                                           const std::string& query_log = "",
                                           std::chrono::milliseconds answer_delay = {});

  // A second router's namespace on the segment of LAN `index`: the LAN namespace bridges
  // its eth0 (towards the router) and its link to the peer on "br0", which is where the LAN
  // client's addresses go from then on (a DHCP client of eth0 no longer works); the peer
  // has LAN address .2 on its eth0. Torn down with the lab, its processes ended.
  [[nodiscard]] std::expected<const Netns*, base::Error> AddLanPeer(int index = 0);

  // Starts kea-dhcp6-server in WAN namespace `index` on its eth0: addresses from the WAN
  // link's /64, prefixes of length 56 delegated from WanDelegationPool(index), the peer's
  // IPv6 address as DNS server and "lab.test" as search domain, both sent whether asked
  // for or not; its lease, lock and pid
  // files in the lab's directory. Returns once it serves; when it ends at start, the error
  // carries what it printed.
  [[nodiscard]] base::Status StartWanDHCPv6PD(int index = 0);
  // "2001:db8:100::/40" for WAN 0, "2001:db8:200::/40" for WAN 1.
  [[nodiscard]] static std::string WanDelegationPool(int index);
  // A route in WAN namespace `index` for its delegation pool through the router's WAN
  // address, as a provider routes a delegated prefix to its customer.
  [[nodiscard]] base::Status RouteWanToDelegations(int index = 0) const;
  // The global IPv6 addresses of `device` in `ns` that are no longer tentative,
  // "address/length" each, in the order `ip` lists them.
  [[nodiscard]] static std::vector<std::string> GlobalIPv6(const Netns& ns,
                                                           const std::string& device);
  // The router's address on LAN `lan` from WAN `wan`'s delegation pool ("2001:db8:100:1::1",
  // ::1 of the LAN's /64), once it is usable; an error with what the device holds after
  // `timeout`.
  [[nodiscard]] std::expected<std::string, base::Error> AwaitDelegatedAddress(
      int lan = 0, int wan = 0, std::chrono::seconds timeout = std::chrono::seconds(30)) const;
  // The LAN client drops what it learnt over IPv6 and solicits its router, as a host does when
  // its link comes back; then, unless `timeout` is zero, its address of the /64 of
  // `router_address` and its default route from the router's advertisements: the address,
  // or an error with what it holds after `timeout`.
  [[nodiscard]] std::expected<std::string, base::Error> ResolicitRouter(
      const std::string& router_address, int lan = 0,
      std::chrono::seconds timeout = std::chrono::seconds(20)) const;
  // What stands in for the host's dhcpcd hooks and resolver file inside the mounts of code
  // that runs dhcpcd in the lab (host path -> lab path: no hooks, a file of the lab's), so
  // that its events change nothing of the host. Made on the first call.
  [[nodiscard]] std::map<std::string, std::string> DHCPv6ClientMounts() const;

  // A route in WAN namespace `wan` back to the prefix of LAN `lan` through the router, for
  // a test that wants traffic without NAT to be answered.
  [[nodiscard]] base::Status RouteWanToLan(int wan = 0, int lan = 0) const;

  // Starts the WAN web server of WAN namespace `index` on the peer's IPv4 address, HTTP on
  // port 80 and HTTPS on 443 with a certificate for "www.example.test" and that address
  // from the lab's CA (made on the first call). The lab owns the server.
  [[nodiscard]] std::expected<LabWebServer*, base::Error> StartWanWeb(int index = 0);
  // The lab's CA once StartWanWeb made it, else null.
  [[nodiscard]] const LabCA* ca() const { return ca_ ? &*ca_ : nullptr; }

  // Counts the datagrams arriving at the peer's IPv4 address and `port` in WAN `index`.
  [[nodiscard]] std::expected<UdpCounter*, base::Error> StartUdpCounter(uint16_t port,
                                                                        int index = 0);

  // Runs udhcpc once on LAN `index` until it holds a lease (or `timeout`), configures the
  // address on the client's device, and returns what the lease said.
  [[nodiscard]] std::expected<LabLease, base::Error> RequestLease(
      int index = 0, std::chrono::seconds timeout = std::chrono::seconds(10));
  // The same on `device` of any lab namespace (the router's WAN device, say).
  [[nodiscard]] std::expected<LabLease, base::Error> RequestLeaseOn(
      const Netns& ns, const std::string& device,
      std::chrono::seconds timeout = std::chrono::seconds(10));

  // Runs the Debian DHCP client (ISC dhclient) on LAN `index` until it holds a lease (it
  // tries for up to 20 s), its script putting the address and the default route on the
  // client's device; what the lease said. Bound, the client stays in the background and
  // renews, until ReleaseDhclientLease or the lab's end.
  [[nodiscard]] std::expected<LabLease, base::Error> RequestDhclientLease(
      int index = 0, std::chrono::seconds timeout = std::chrono::seconds(25));
  // Releases that lease to the server and ends the client; nothing when none runs.
  [[nodiscard]] base::Status ReleaseDhclientLease(int index = 0);

  // Asks `server` (port 53) from inside `ns` for the A records of `name`; the answers'
  // addresses, or an error naming the response code when it is not NOERROR.
  [[nodiscard]] static std::expected<std::vector<std::string>, base::Error> QueryA(
      const Netns& ns, const std::string& server, const std::string& name);
  // The same for the AAAA records. Either asks over IPv6 when `server` is an IPv6 address.
  [[nodiscard]] static std::expected<std::vector<std::string>, base::Error> QueryAAAA(
      const Netns& ns, const std::string& server, const std::string& name);

  // Runs `fn` in a child process inside the router namespace, in a private mount namespace
  // with /sys mounted for the router namespace and each of `replace` (host path -> lab
  // path, a file or directory) bind-mounted over the host's. Programs the code starts live
  // in the same namespaces. The child's result, or its failure (a crash, a timeout), comes
  // back here; a timed-out child is killed. While it waits, the lab answers its web
  // servers' requests with their handlers, on this thread. Fails without forking while the
  // test process runs other threads.
  [[nodiscard]] std::expected<std::string, base::Error> RunInRouter(
      const std::function<std::expected<std::string, base::Error>()>& fn,
      const std::map<std::string, std::string>& replace = {},
      std::chrono::seconds timeout = std::chrono::seconds(60)) const;

  // The same inside WAN namespace `index`, for a peer that needs its own mounts too.
  [[nodiscard]] std::expected<std::string, base::Error> RunInWan(
      int index, const std::function<std::expected<std::string, base::Error>()>& fn,
      const std::map<std::string, std::string>& replace = {},
      std::chrono::seconds timeout = std::chrono::seconds(60)) const;

  // The same inside LAN namespace `index`, for a client behind the router.
  [[nodiscard]] std::expected<std::string, base::Error> RunInLan(
      int index, const std::function<std::expected<std::string, base::Error>()>& fn,
      const std::map<std::string, std::string>& replace = {},
      std::chrono::seconds timeout = std::chrono::seconds(60)) const;

  // The DNS servers that a later StartWanDNS with `dhcp` on WAN `index` hands out, in this
  // order, in place of the peer alone.
  void SetWanDHCPDNSServers(int index, std::vector<std::string> servers) {
    wan_dhcp_dns_[index] = std::move(servers);
  }

  // Kills `pid` at the end of the test (for processes the test started itself).
  void Own(int64_t pid) { owned_.push_back(pid); }

  // Mounts a tmpfs (mode 0755) on `dir`, a directory below dir(), as a router's /run is
  // one: what is written there is memory, charged to the memory cgroup of its writer.
  // Unmounted when the lab ends; nothing happens when one is there already. Errors: the
  // directory's or the mount's.
  [[nodiscard]] base::Status MountTmpfs(const std::string& dir) const;

 private:
  RouterLab() = default;
  [[nodiscard]] base::Status Build(const LabOptions& options);
  [[nodiscard]] static std::expected<std::vector<std::string>, base::Error> Query(
      const Netns& ns, const std::string& server, const std::string& name, bool aaaa);
  // The path prefix of the files of LAN `index`'s dhclient.
  [[nodiscard]] std::string DhclientBase(int index) const;
  [[nodiscard]] base::Status StartWanDNSServer(const std::vector<LabDNSRecord>& records, int index,
                                               const std::string& address,
                                               const std::string& query_log, bool dhcp,
                                               std::chrono::milliseconds answer_delay = {});
  [[nodiscard]] std::expected<std::string, base::Error> RunIn(
      const Netns& ns, std::string_view role,
      const std::function<std::expected<std::string, base::Error>()>& fn,
      const std::map<std::string, std::string>& replace, std::chrono::seconds timeout) const;
  // What the child wrote to `result` until it closed it, answering the web servers'
  // requests meanwhile; nothing when `deadline` passed first.
  [[nodiscard]] std::optional<std::string> AwaitResult(
      int result, std::chrono::steady_clock::time_point deadline) const;

  NetnsLab namespaces_;
  std::string dir_path_;  // "corvane-lab-<pid>-*" in the temporary directory
  const Netns* router_ = nullptr;
  std::vector<const Netns*> wans_;
  std::vector<const Netns*> lans_;
  std::vector<const Netns*> lan_peers_;
  std::vector<int64_t> owned_;
  std::vector<pid_t> dns_servers_;     // the lab's own dnsmasq processes, its children
  std::vector<pid_t> dhcpv6_servers_;  // the lab's own kea-dhcp6 processes, its children
  // Declared after the namespaces, so they stop before those go.
  std::optional<LabCA> ca_;
  std::vector<std::unique_ptr<LabWebServer>> web_;
  std::vector<std::unique_ptr<UdpCounter>> udp_;
  std::vector<std::unique_ptr<UdpDelayRelay>> relays_;
  std::map<int, std::vector<std::string>> wan_dhcp_dns_;
  mutable std::vector<std::string> mounts_;  // the tmpfs of MountTmpfs
};

}  // namespace corvane::testing
