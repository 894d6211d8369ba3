// The lab's CONNECT proxy (lab_servers.h).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>

#include "base/format.h"
#include "testing/detail/lab_process.h"
#include "testing/lab_servers.h"

namespace corvane::testing {
namespace {

// The limit is tested before a read, not after it: with 8191 bytes in hand up to 2048 more are
// still taken, and a blank line found among them is accepted.
constexpr size_t kMaxHead = 8192;
constexpr int kIdleMs = 10000;

// Loops because send may take just part of the data: the view shrinks by what was taken until
// nothing is left. Empty data succeeds without a call. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The request head up to its blank line, and what came after it; empty on a timeout, a
// close or an oversized head.
std::string ReadHead(int fd, std::string& rest) {
  std::string in;
  std::array<char, 2048> buf{};
  while (in.size() < kMaxHead) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return {};
    in.append(buf.data(), static_cast<size_t>(n));
    if (const size_t end = in.find("\r\n\r\n"); end != std::string::npos) {
      // One recv can return the head and the first tunnel bytes behind it. Those bytes are gone
      // from the socket, so ServeClient has to pass them on itself.
      rest = in.substr(end + 4);
      in.resize(end);
      return in;
    }
  }
  return {};
}

// A connected socket to `authority` ("host:port"), or -1.
int Dial(const std::string& authority, const std::map<std::string, std::string>& hosts) {
  // The last colon marks the port, so the colons of a bracketed IPv6 host stay in the host:
  // "[::1]:443" gives "[::1]", then "::1" without its brackets, and port 443.
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = authority.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // strtoul gives 0 when no digits follow the colon, so the check below refuses a missing port
  // along with those out of range.
  const auto port = std::strtoul(authority.c_str() + colon + 1, nullptr, 10);
  if (port == 0 || port > 65535) return -1;
  auto it = hosts.find(host);
  auto addr =
      detail::SocketAddress(it != hosts.end() ? it->second : host, static_cast<uint16_t>(port));
  if (!addr) return -1;
  const int fd = ::socket(addr->first.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // On Linux the send timeout also bounds connect, so a target that never answers costs about 3
  // seconds. It stays on the socket for the later sends to the upstream.
  timeval limit{.tv_sec = 3, .tv_usec = 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr->first), addr->second) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies both ways until either side closes or both keep silent for a while.
void Relay(int a, int b) {
  std::array<char, 16384> buf{};
  while (true) {
    std::array<pollfd, 2> p{
        {{.fd = a, .events = POLLIN, .revents = 0}, {.fd = b, .events = POLLIN, .revents = 0}}};
    const int ready = ::poll(p.data(), p.size(), kIdleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (size_t i = 0; i < p.size(); ++i) {
      // A hangup or an error sets revents too, even without POLLIN; the recv below then reports
      // the end or the error, and the relay stops.
      if (p[i].revents == 0) continue;
      const ssize_t n = ::recv(p[i].fd, buf.data(), buf.size(), 0);
      if (n <= 0) return;
      if (!SendAll(p[1 - i].fd, std::string_view(buf.data(), static_cast<size_t>(n)))) return;
    }
  }
}

void ServeClient(int client, const std::map<std::string, std::string>& hosts,
                 std::atomic<uint64_t>& tunnels) {
  std::string rest;
  const std::string head = ReadHead(client, rest);
  // ReadHead's empty result gives an empty line here, so a timeout or an oversized head is
  // answered with the 405 below.
  const std::string_view line = std::string_view(head).substr(0, head.find("\r\n"));
  const size_t space = line.find(' ');
  const size_t second = line.find(' ', space + 1);
  if (!line.starts_with("CONNECT ") || second == std::string_view::npos) {
    (void)SendAll(client,
                  "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: "
                  "close\r\n\r\n");
    return;
  }
  // For "CONNECT a.test:443 HTTP/1.1" the spaces are at 7 and 18, which leaves the 10 characters
  // "a.test:443".
  const int upstream = Dial(std::string(line.substr(space + 1, second - space - 1)), hosts);
  if (upstream < 0) {
    (void)SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // Counted once the upstream is connected and before the 200 goes out, so a client that has read
  // the 200 finds its tunnel in the count.
  tunnels.fetch_add(1);
  if (SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") && SendAll(upstream, rest)) {
    Relay(client, upstream);
  }
  ::close(upstream);
}

}  // namespace

std::expected<std::unique_ptr<LabConnectProxy>, base::Error> LabConnectProxy::Start(
    const Netns& ns, const std::string& address, uint16_t port,
    const std::map<std::string, std::string>& hosts) {
  static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared between processes");
  auto listener = detail::BoundSocket(ns, address, port, SOCK_STREAM);
  if (!listener) return std::unexpected(listener.error());
  auto tunnels = SharedMemory<std::atomic<uint64_t>>::Map("the tunnel count");
  if (!tunnels) return std::unexpected(tunnels.error());
  std::unique_ptr<LabConnectProxy> proxy(new LabConnectProxy());
  proxy->tunnels_ = std::move(*tunnels);
  auto pid = detail::StartLabServer("start lab CONNECT proxy", ns, [&] {
    (void)std::signal(SIGPIPE, SIG_IGN);
    while (true) {
      const int client = ::accept4(listener->Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        // Clients are served one after another: the next accept4 waits until this tunnel has
        // ended. ServeClient leaves the client socket open on all its paths, and it is closed
        // here.
        ServeClient(client, hosts, *proxy->tunnels_);
        ::close(client);
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;
      }
    }
  });
  if (!pid) return std::unexpected(pid.error());
  proxy->pid_ = *pid;
  return proxy;
}

LabConnectProxy::~LabConnectProxy() { detail::EndLabProcess(pid_); }

}  // namespace corvane::testing
