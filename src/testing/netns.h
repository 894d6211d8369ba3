// Network namespace harness for host tests: uniquely named namespaces joined by veth pairs,
// with addresses, routes, programs run inside them and TCP and UDP sockets opened inside
// them.
// Everything a lab creates is removed when it is destroyed, when a test fails, and when
// the test process is interrupted (SIGINT, SIGTERM, SIGHUP: the processes inside its
// namespaces too, and the lab directories named by RemoveOnInterrupt); namespaces left
// behind by a killed test process are removed, with what still runs inside them, by the
// next test process's first lab. Test-only; one lab per test.
//
//   CORVANE_SKIP_WITHOUT_NETNS();
//   testing::NetnsLab lab;
//   auto router = lab.Add("router");
//   ASSERT_TRUE(router) << router.error().Text();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/executil/runner.h"
#include "testing/skip.h"

namespace corvane::testing {

// Why namespace tests cannot run in this process (not root, no network namespaces, `ip`
// or `nft` missing), or nothing when they can. Checked once per process.
[[nodiscard]] std::optional<std::string> NetnsSkipReason();

// Reports the test as skipped, with the reason, when namespaces cannot be used (a failure
// under CORVANE_REQUIRE_HOST_TESTS as root, skip.h). A macro because GTEST_SKIP must return
// from the test body itself.
#define CORVANE_SKIP_WITHOUT_NETNS()                                    \
  if (auto corvane_skip_reason = ::corvane::testing::NetnsSkipReason()) \
  CORVANE_SKIP_HOST_TEST(*corvane_skip_reason)

// A file descriptor closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  [[nodiscard]] int Get() const { return fd_; }
  int Release();

 private:
  int fd_ = -1;
};

// One namespace of a lab. Owned by its lab; valid as long as the lab.
class Netns {
 public:
  // Names an existing namespace; NetnsLab::Add creates them.
  explicit Netns(std::string name) : name_(std::move(name)) {}

  // The namespace's name under /run/netns, unique per process and test.
  [[nodiscard]] const std::string& Name() const { return name_; }

  // Runs `argv` inside the namespace (`ip netns exec`), with `input` on standard input;
  // what it writes is kept up to `output_limit` bytes.
  [[nodiscard]] std::expected<executil::Output, base::Error> Run(
      const std::vector<std::string>& argv, std::optional<std::string> input = std::nullopt,
      std::chrono::seconds timeout = std::chrono::seconds(20),
      size_t output_limit = size_t{1} << 20) const;

  // `ip -n <name> <args>`.
  [[nodiscard]] base::Status Ip(const std::vector<std::string>& args) const;

  // Adds "192.0.2.1/24" or "2001:db8::1/64" to `device` and sets the device up.
  [[nodiscard]] base::Status AddAddress(std::string_view device, std::string_view prefix) const;

  // `ip route add <destination> via <gateway>`; "default" is a destination.
  [[nodiscard]] base::Status AddRoute(std::string_view destination, std::string_view gateway) const;

  // Writes /proc/sys/<key with '.' as '/'> of this namespace, e.g. "net.ipv4.ip_forward".
  [[nodiscard]] base::Status SetSysctl(std::string_view key, std::string_view value) const;

  // A socket created inside the namespace; it stays there whatever thread uses it.
  [[nodiscard]] std::expected<Fd, base::Error> Socket(int domain, int type) const;

 private:
  std::string name_;
};

// A TCP listener inside a namespace.
class TcpListener {
 public:
  // Listens on `address` ("203.0.113.2", "::1") and `port` inside `ns`.
  [[nodiscard]] static std::expected<TcpListener, base::Error> Open(const Netns& ns,
                                                                    std::string_view address,
                                                                    uint16_t port);
  // The next connection's peer address ("203.0.113.1"); fails when none arrives in time.
  [[nodiscard]] std::expected<std::string, base::Error> AcceptPeer(
      std::chrono::milliseconds timeout) const;

  // AcceptPeer in a child process, so the test process keeps no thread of its own while it
  // waits (the router lab forks only without threads); Wait gives the child's answer.
  class PendingPeer {
   public:
    PendingPeer(pid_t pid, Fd result) : pid_(pid), result_(std::move(result)) {}
    PendingPeer(PendingPeer&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), result_(std::move(other.result_)) {}
    PendingPeer(const PendingPeer&) = delete;
    PendingPeer& operator=(const PendingPeer&) = delete;
    PendingPeer& operator=(PendingPeer&&) = delete;
    ~PendingPeer();
    [[nodiscard]] std::expected<std::string, base::Error> Wait();

   private:
    pid_t pid_ = -1;
    Fd result_;
  };
  [[nodiscard]] std::expected<PendingPeer, base::Error> AcceptPeerInChild(
      std::chrono::milliseconds timeout) const;

 private:
  explicit TcpListener(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// A UDP socket bound inside a namespace, to see which datagrams arrive.
class UdpListener {
 public:
  // Binds `address` ("0.0.0.0", "::") and `port` inside `ns`.
  [[nodiscard]] static std::expected<UdpListener, base::Error> Open(const Netns& ns,
                                                                    std::string_view address,
                                                                    uint16_t port);
  // The sender address of the next datagram; fails when none arrives in time.
  [[nodiscard]] std::expected<std::string, base::Error> ReceivePeer(
      std::chrono::milliseconds timeout) const;

 private:
  explicit UdpListener(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Sends SIGKILL to every process inside the namespace named `name`, this one excepted.
void KillProcessesIn(const std::string& name);

// A directory of a lab (its files, logs and stores) that an interrupted test process
// removes with its namespaces (SIGINT, SIGTERM, SIGHUP); ForgetOnInterrupt once the lab
// removed it itself. At most a few at a time.
void RemoveOnInterrupt(const std::string& dir);
void ForgetOnInterrupt(const std::string& dir);

// Sends one datagram from inside `ns` to `address`:`port`.
[[nodiscard]] base::Status SendUdp(const Netns& ns, std::string_view address, uint16_t port,
                                   std::string_view payload);

// Connects from inside `ns` to `address`:`port`; fails with "connect ...: timed out" when
// no answer comes in time (a dropped SYN) or with the socket error (a reject).
[[nodiscard]] base::Status ConnectTcp(const Netns& ns, std::string_view address, uint16_t port,
                                      std::chrono::milliseconds timeout);

// Owns namespaces and removes them (with every veth inside) on destruction.
class NetnsLab {
 public:
  NetnsLab();
  NetnsLab(const NetnsLab&) = delete;
  NetnsLab& operator=(const NetnsLab&) = delete;
  ~NetnsLab();

  // A new namespace whose name contains `role` and its loopback up.
  [[nodiscard]] std::expected<Netns*, base::Error> Add(std::string_view role);

  // A veth pair between two namespaces: `a_device` in `a`, `b_device` in `b`, both up. The
  // names live only inside their namespaces, so parallel tests may use the same ones.
  [[nodiscard]] base::Status Link(const Netns& a, std::string_view a_device, const Netns& b,
                                  std::string_view b_device);

 private:
  std::vector<std::unique_ptr<Netns>> namespaces_;
};

// A runner whose commands run inside `ns`, for code under test that takes a Runner: each
// command is started from a thread that has joined the namespace, so its name and errors
// are the command's own (no `ip netns exec` in front). Valid as long as the namespace.
class NetnsRunner final : public executil::Runner {
 public:
  explicit NetnsRunner(const Netns& ns) : ns_(ns) {}
  [[nodiscard]] std::expected<executil::Output, base::Error> Run(
      const base::Context& ctx, const executil::Command& cmd) override;

 private:
  const Netns& ns_;
};

}  // namespace corvane::testing
