// One DNS exchange over UDP. The socket is connected, so that only the server's datagrams
// arrive and a port-unreachable answer reads as "connection refused".
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/netaddr/hostport.h"
#include "base/text.h"
#include "integrity/error_texts.h"
#include "router/service/dns/lookup.h"

namespace corvane::service {
namespace {

// How often a wait looks at the caller's context, which offers no descriptor to poll.
constexpr std::chrono::milliseconds kContextSlice{20};

// Owns one descriptor, so every return path of UDPExchange closes it. Copying is deleted because
// two owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    // A failed ::socket leaves -1 here, and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int Get() const { return fd_; }

 private:
  int fd_;
};

// One storage for both families: any.sa_family selects the socket's family, and the length paired
// with the union tells connect how many bytes count.
union SocketAddress {
  sockaddr any;
  sockaddr_in v4;
  sockaddr_in6 v6;
};

std::expected<std::pair<SocketAddress, socklen_t>, base::Error> ParseServer(
    const std::string& server) {
  auto split = netaddr::SplitHostPort(server);
  if (!split) return std::unexpected(split.error());
  auto addr = netaddr::ParseAddr(split->host);
  if (!addr) return std::unexpected(addr.error());
  auto port = base::ParseInt(split->port);
  // The upper bound keeps the cast to uint16_t below lossless; port 0 is refused as well.
  if (!port || *port < 1 || *port > 65535) {
    return std::unexpected(base::Errorf("invalid port %q", split->port));
  }
  SocketAddress out{};
  const netaddr::Addr ip = addr->Unmap();
  if (ip.Is4()) {
    out.v4.sin_family = AF_INET;
    out.v4.sin_port = htons(static_cast<uint16_t>(*port));
    const auto bytes = ip.As4();
    // The address bytes are already in network order, so unlike the port they are copied without a
    // swap.
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<uint8_t*>(&out.v4.sin_addr));
    return std::pair{out, static_cast<socklen_t>(sizeof out.v4)};
  }
  out.v6.sin6_family = AF_INET6;
  out.v6.sin6_port = htons(static_cast<uint16_t>(*port));
  const auto bytes = ip.As16();
  std::copy(bytes.begin(), bytes.end(), out.v6.sin6_addr.s6_addr);
  if (!ip.Zone().empty()) {
    // if_nametoindex returns 0 when no interface has that name, which the next line turns into an
    // error.
    out.v6.sin6_scope_id = ::if_nametoindex(ip.Zone().c_str());
    if (out.v6.sin6_scope_id == 0) return std::unexpected(base::Errorf("unknown zone %q", ip.Zone()));
  }
  return std::pair{out, static_cast<socklen_t>(sizeof out.v6)};
}

// A datagram answers the query unless it carries another id (a late answer to an earlier
// query, or a forgery); a short one is handed on, so that it fails as a malformed answer.
bool Answers(const std::vector<uint8_t>& query, const uint8_t* data, size_t size) {
  return size < 2 || query.size() < 2 || (data[0] == query[0] && data[1] == query[1]);
}

}  // namespace

std::expected<std::vector<uint8_t>, base::Error> UDPExchange(const base::Context& ctx,
                                                             const std::string& server,
                                                             const std::vector<uint8_t>& query,
                                                             std::chrono::nanoseconds timeout) {
  auto fail = [&](const base::Error& cause) {
    return std::unexpected(base::Errorf("dns exchange with %s: %w", server, cause));
  };
  auto fail_errno = [&](int err) { return fail(base::Error(integrity::ErrnoText(err))); };
  if (auto ended = ctx.Err()) return fail(*ended);
  auto to = ParseServer(server);
  if (!to) return fail(to.error());

  // Non-blocking, because poll can report a datagram that recv then does not deliver; a blocking
  // recv could wait past the deadline.
  Socket sock(::socket(to->first.any.sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.Get() < 0) return fail_errno(errno);
  if (::connect(sock.Get(), &to->first.any, to->second) != 0) return fail_errno(errno);
  // The query is sent once; if it or its answer is lost, the loop below ends in the timeout error.
  if (::send(sock.Get(), query.data(), query.size(), 0) < 0) return fail_errno(errno);

  // Fixed once, so discarded datagrams do not extend the wait.
  const auto deadline = base::Context::Clock::now() +
                        std::chrono::duration_cast<base::Context::Clock::duration>(timeout);
  // A UDP length field cannot exceed 65535, so no answer is truncated.
  std::vector<uint8_t> buf(65535);
  for (;;) {
    if (auto ended = ctx.Err()) return fail(*ended);
    const auto now = base::Context::Clock::now();
    if (now >= deadline) return fail(base::Error(std::string(integrity::kTextTimeout)));
    // Rounded up: 0.4 ms left becomes 1, where 0 would make poll return at once and the loop spin.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd p{.fd = sock.Get(), .events = POLLIN, .revents = 0};
    // With 50 ms left and no traffic, the waits are about 20, 20 and 10 ms, with the context
    // checked between them.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, kContextSlice).count()));
    if (ready < 0 && errno != EINTR) return fail_errno(errno);
    // An elapsed slice or an interrupting signal goes back to the context and deadline checks.
    if (ready <= 0) continue;
    const ssize_t n = ::recv(sock.Get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail_errno(errno);
    }
    // Zero is an empty datagram, not an end of stream; it passes Answers and is returned as an
    // empty vector.
    const auto size = static_cast<size_t>(n);
    if (!Answers(query, buf.data(), size)) continue;
    buf.resize(size);
    return buf;
  }
}

}  // namespace corvane::service
