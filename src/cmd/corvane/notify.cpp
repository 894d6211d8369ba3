/*
 * Sends state messages to the service manager as datagrams and composes the status text that goes
 * with readiness. The constructor settles the target address, the socket and the ping interval,
 * and any early return leaves the rest at the defaults: no descriptor, or a zero interval. Ready,
 * Stopping and Alive all go through Send, which does nothing without a descriptor.
 */
#include "cmd/corvane/notify.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "base/format.h"
#include "base/text.h"

namespace corvane::corvane {
namespace {

// A positive decimal number of the whole text; nothing otherwise.
std::optional<uint64_t> PositiveNumber(std::string_view text) {
  text = base::TrimSpace(text);
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing text such as "5s", and a number too large for 64 bits comes
  // back as an error.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

int64_t MiB(uint64_t bytes) { return static_cast<int64_t>(bytes >> 20); }

}  // namespace

ServiceNotifier::ServiceNotifier(const Getenv& getenv, pid_t self) {
  const std::optional<std::string> socket = getenv("NOTIFY_SOCKET");
  if (!socket || socket->empty() || (socket->front() != '/' && socket->front() != '@')) return;
  // An abstract name has no final NUL: its length is the address's.
  if (socket->size() >= sizeof address_.sun_path) return;
  address_.sun_family = AF_UNIX;
  std::memcpy(address_.sun_path, socket->data(), socket->size());
  if (socket->front() == '@') address_.sun_path[0] = '\0';
  // A path counts its final NUL, already there because address_ starts zeroed; "@ab" counts three
  // bytes, the first now zero.
  address_size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket->size() +
                                         (socket->front() == '/' ? 1 : 0));
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) return;
  const std::optional<uint64_t> usec = PositiveNumber(getenv("WATCHDOG_USEC").value_or(""));
  if (!usec) return;
  if (const std::optional<std::string> pid = getenv("WATCHDOG_PID")) {
    const std::optional<uint64_t> owner = PositiveNumber(*pid);
    if (!owner || *owner != static_cast<uint64_t>(self)) return;
  }
  // Halving before the cast keeps any 64-bit value in the signed range; 200000 gives pings every
  // 100 ms.
  ping_interval_ = std::chrono::microseconds(static_cast<int64_t>(*usec / 2));
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

void ServiceNotifier::Ready(std::string_view status) const {
  Send("READY=1\nSTATUS=" + std::string(status));
}

void ServiceNotifier::Stopping() const { Send("STOPPING=1\nSTATUS=shutting down"); }

void ServiceNotifier::Alive() const { Send("WATCHDOG=1"); }

void ServiceNotifier::Send(std::string_view message) const {
  if (fd_ < 0) return;
  ssize_t sent = 0;
  // Only an interrupted call is repeated; a full queue also fails, and retrying that would spin.
  do {
    sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                    reinterpret_cast<const sockaddr*>(&address_), address_size_);
  } while (sent < 0 && errno == EINTR);
}

std::string StartStatus(const StartFigures& f) {
  std::string text = base::Sprintf("%s mode, API on %s; ", f.mode, f.listen);
  if (f.memory_limit) {
    text += base::Sprintf("memory limit %d MiB (%s); ", MiB(*f.memory_limit), f.memory_limit_name);
  } else {
    text += "memory limit unknown; ";
  }
  // Both figures are needed, so one alone still reads as unknown.
  if (f.storage_free && f.storage_total) {
    text += base::Sprintf("data storage %d MiB free of %d MiB, reserve %d MiB",
                          MiB(*f.storage_free), MiB(*f.storage_total), MiB(f.storage_reserve));
  } else {
    text += "data storage unknown";
  }
  // One line: a newline would start an assignment of its own.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace corvane::corvane
