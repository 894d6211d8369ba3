// The lab's UDP relay that holds answers back (lab_servers.h).
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <vector>

#include "testing/detail/lab_process.h"
#include "testing/lab_servers.h"

namespace corvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kGiveUp{5};

// A datagram passed on, waiting for its answer on a socket of its own.
struct Asked {
  // With one connected socket per datagram, the socket an answer arrives on tells whose it is,
  // without a look into the data.
  Fd fd;
  sockaddr_storage from{};
  socklen_t from_size = 0;
  Clock::time_point at;
  bool done = false;  // answered, or its answer could not be read
};

// An answer held back until `due`.
struct Held {
  std::vector<uint8_t> data;
  sockaddr_storage to{};
  socklen_t to_size = 0;
  Clock::time_point due;
};

void Relay(int listener, const sockaddr_storage& target, socklen_t target_size,
           std::chrono::milliseconds delay) {
  std::vector<Asked> asked;
  std::deque<Held> held;  // in the order they are due: one delay for all
  std::array<uint8_t, 65536> buf{};
  while (true) {
    std::vector<pollfd> fds{{.fd = listener, .events = POLLIN, .revents = 0}};
    for (const Asked& a : asked) fds.push_back({.fd = a.fd.Get(), .events = POLLIN, .revents = 0});
    // The longest wait, also with nothing held, so that entries past kGiveUp are cleared about
    // every 100 ms on a quiet relay.
    int wait_ms = 100;
    if (!held.empty()) {
      // Rounded up, because a wait cut to 0 ms would spin until the answer is due: 0.4 ms left
      // becomes 1. The clamp turns an overdue answer into 0 and 250 ms into 100.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(held.front().due - Clock::now());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, wait_ms));
    }
    (void)::poll(fds.data(), fds.size(), wait_ms);
    const auto now = Clock::now();
    if ((fds[0].revents & POLLIN) != 0) {
      Asked a{.fd = Fd(::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)), .at = now};
      // recvfrom reads this as the room for the address and overwrites it with the real length, so
      // it must be set before the call.
      a.from_size = sizeof a.from;
      const ssize_t n = ::recvfrom(listener, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&a.from), &a.from_size);
      // A datagram that fails at any of these steps is dropped, as UDP may lose one anyway; an
      // empty one is not passed on either.
      if (n > 0 && a.fd.Get() >= 0 &&
          ::connect(a.fd.Get(), reinterpret_cast<const sockaddr*>(&target), target_size) == 0 &&
          ::send(a.fd.Get(), buf.data(), static_cast<size_t>(n), 0) == n) {
        asked.push_back(std::move(a));
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      // Always finds its entry: the datagram added above went to the end of the list, and nothing
      // is erased until this loop is over.
      auto it =
          std::ranges::find_if(asked, [&](const Asked& a) { return a.fd.Get() == fds[i].fd; });
      const ssize_t n = ::recv(it->fd.Get(), buf.data(), buf.size(), 0);
      if (n >= 0) {
        held.push_back({.data = std::vector<uint8_t>(buf.begin(), buf.begin() + n),
                        .to = it->from,
                        .to_size = it->from_size,
                        .due = now + delay});
      }
      it->done = true;
    }
    // Erasing is harmless to held answers, which carry their own copy of the asker's address.
    std::erase_if(asked, [&](const Asked& a) { return a.done || now - a.at > kGiveUp; });
    // Reads the clock again instead of using `now`, so an answer with a delay of 0 leaves in the
    // same round. Sending from the listener makes it come from the address that was asked.
    while (!held.empty() && held.front().due <= Clock::now()) {
      const Held& h = held.front();
      (void)::sendto(listener, h.data.data(), h.data.size(), 0,
                     reinterpret_cast<const sockaddr*>(&h.to), h.to_size);
      held.pop_front();
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<UdpDelayRelay>, base::Error> UdpDelayRelay::Start(
    const Netns& ns, const std::string& address, uint16_t port, uint16_t to_port,
    std::chrono::milliseconds delay) {
  auto listener = detail::BoundSocket(ns, address, port, SOCK_DGRAM);
  if (!listener) return std::unexpected(listener.error());
  // The target has the relay's own address and differs from it by port.
  auto target = detail::SocketAddress(address, to_port);
  if (!target) return std::unexpected(target.error());
  std::unique_ptr<UdpDelayRelay> relay(new UdpDelayRelay());
  auto pid = detail::StartLabServer("start lab UDP relay", ns, [&] {
    Relay(listener->Get(), target->first, target->second, delay);
  });
  if (!pid) return std::unexpected(pid.error());
  relay->pid_ = *pid;
  return relay;
}

UdpDelayRelay::~UdpDelayRelay() { detail::EndLabProcess(pid_); }

}  // namespace corvane::testing
