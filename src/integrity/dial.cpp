/*
 * Opens sockets for the integrity probes. A dialer takes a literal IP address with a port, creates
 * a non-blocking socket, runs the hook on it, connects and hands the socket back in blocking mode.
 * While a connect is pending, the wait watches the clock and the context together, so a cancelled
 * test stops without sitting out its timeout. SocketFd owns the descriptor throughout, which is
 * why the error returns need no close of their own.
 */
#include "integrity/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/netaddr/ip.h"
#include "integrity/error_texts.h"

namespace corvane::integrity {
namespace {

using std::chrono::milliseconds;

// Cancellation is checked between slices of this length while a connect is pending.
constexpr milliseconds kPollSlice{50};

// Zeroed storage leaves the fields Resolve does not set, such as the IPv6 scope, at 0. `len` is
// the size of the family's own structure, which connect expects instead of the size of `storage`.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
};

// Does no name lookup: the host must already be an IP address. For "[::1]:53" the last colon
// splits off port 53, and the brackets are then stripped to leave "::1".
std::expected<SockAddr, std::string> Resolve(std::string_view address_port) {
  const size_t colon = address_port.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  std::string_view host = address_port.substr(0, colon);
  const std::string port_text(address_port.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);  // NOLINT(google-runtime-int)
  // An empty text needs its own test, because strtol then stops at the terminator just as it does
  // after a complete number. Port 0 is accepted.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return std::unexpected("invalid port");
  }
  auto addr = netaddr::ParseAddr(host);
  if (!addr) return std::unexpected("invalid address");
  SockAddr out;
  if (addr->Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&out.storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    const auto bytes = addr->As4();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    out.len = sizeof *sin;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    const auto bytes = addr->As16();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    out.len = sizeof *sin6;
  }
  return out;
}

// Waits for a non-blocking connect; the errno of its outcome, 0 on success.
int AwaitConnect(const base::Context& ctx, int fd, milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto err = ctx.Err())
      return base::Is(*err, base::kDeadlineExceeded) ? ETIMEDOUT : ECANCELED;
    const auto left =
        std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= milliseconds::zero()) return ETIMEDOUT;
    pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
    // The extra millisecond makes up for the fraction dropped from `left`, so the last wait does
    // not end just short of the limit. With 200 ms left the poll lasts 51 ms, with 20 ms left 21
    // ms.
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()) + 1);
    if (n < 0 && errno != EINTR) return errno;
    // A slice that ran out and an interrupted poll both go back to the checks of context and time.
    if (n <= 0) continue;
    int so_error = 0;
    socklen_t len = sizeof so_error;
    // Writability only says that the connect has ended; SO_ERROR tells whether it succeeded.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return errno;
    return so_error;
  }
}

}  // namespace

// Closes the descriptor held so far before taking the other's. Without the self check, an object
// assigned to itself would keep the number of a descriptor it had just closed.
SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

SocketFd::~SocketFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Leaves -1 behind, so the destructor closes nothing and the caller owns the descriptor.
int SocketFd::Release() { return std::exchange(fd_, -1); }

base::Status SetBindToDevice(int fd, const std::string& interface) {
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                   static_cast<socklen_t>(interface.size())) != 0) {
    return std::unexpected(base::Error(ErrnoText(errno)));
  }
  return {};
}

// The lambda holds copies of both arguments, so the hook stays usable after they are gone.
SocketHook BindToInterfaceControl(const std::string& interface, const BindSocketFunc& bind_socket) {
  return [interface, bind_socket](int fd) -> base::Status {
    if (fd < 0) return std::unexpected(base::Error("raw socket unavailable"));
    auto ok = bind_socket(fd, interface);
    if (!ok) return std::unexpected(base::Wrap(ok.error(), "setsockopt"));
    return {};
  };
}

std::expected<SocketFd, base::Error> Dialer::Dial(const base::Context& ctx,
                                                  std::string_view network,
                                                  const std::string& address_port) const {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(
        base::Error(base::Sprintf("dial %s %s: %s", network, address_port, reason)));
  };
  auto fail_error = [&](const base::Error& err) {
    return std::unexpected(base::Wrap(err, base::Sprintf("dial %s %s", network, address_port)));
  };
  auto addr = Resolve(address_port);
  if (!addr) return fail(addr.error());
  // Checked before a socket exists, so a context that has already ended sends nothing.
  if (auto err = ctx.Err()) {
    return fail(base::Is(*err, base::kDeadlineExceeded) ? kTextTimeout : "operation was canceled");
  }
  // Any network other than "udp" gets a stream socket.
  const int type = network == "udp" ? SOCK_DGRAM : SOCK_STREAM;
  SocketFd fd(::socket(addr->storage.ss_family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return fail(ErrnoText(errno));
  // The device has to be set before connect, which is where the kernel picks the route.
  if (hook) {
    auto ok = hook(fd.Get());
    if (!ok) return fail_error(ok.error());
  }
  // A datagram connect merely records the peer and finishes at once; a stream connect normally
  // reports EINPROGRESS and is awaited.
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr->storage), addr->len) != 0) {
    if (errno != EINPROGRESS) return fail(ErrnoText(errno));
    const int err = AwaitConnect(ctx, fd.Get(), Remaining(ctx, connect_timeout));
    // ErrnoText has no entry for ECANCELED, so cancellation is worded here; ETIMEDOUT goes through
    // it and becomes "i/o timeout".
    if (err == ECANCELED) return fail("operation was canceled");
    if (err != 0) return fail(ErrnoText(err));
  }
  // Callers are promised a blocking socket, so only O_NONBLOCK is cleared and the other flags
  // stay.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(ErrnoText(errno));
  }
  return fd;
}

Dialer DialerFor(const std::string& interface, const ProbeEnv& env) {
  Dialer dialer{.connect_timeout = env.settings.connect_timeout, .hook = {}};
  if (!interface.empty()) dialer.hook = BindToInterfaceControl(interface, env.bind_socket);
  return dialer;
}

// The counterpart of Resolve: the brackets keep an IPv6 address apart from its port. Pass the
// address without brackets.
std::string JoinHostPort(std::string_view address, std::string_view port) {
  if (address.find(':') != std::string_view::npos) {
    return base::Sprintf("[%s]:%s", address, port);
  }
  return base::Sprintf("%s:%s", address, port);
}

// `cap` must not be negative, since clamp needs its lower bound of zero not to exceed it. With a
// cap of 5000 ms, a deadline 1200 ms away gives 1200 and one 8000 ms away gives 5000.
milliseconds Remaining(const base::Context& ctx, milliseconds cap) {
  auto deadline = ctx.Deadline();
  if (!deadline) return cap;
  const auto left =
      std::chrono::duration_cast<milliseconds>(*deadline - std::chrono::steady_clock::now());
  return std::clamp(left, milliseconds::zero(), cap);
}

int64_t ElapsedMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace corvane::integrity
