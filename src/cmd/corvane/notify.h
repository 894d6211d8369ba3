// The daemon's side of systemd's service notification protocol (sd_notify(3)): readiness
// once the API listens, the stop, a status line with the figures the daemon logs at start,
// and the watchdog's pings. Written here rather than taken from libsystemd: the protocol is
// one datagram per message on the socket that NOTIFY_SOCKET names, documented as stable for
// others to speak; this way the settings come through the daemon's own Getenv (which the
// tests give), a send never blocks, and no library reads or changes the process's
// environment behind the runner, which keeps these variables from the daemon's children
// (host/executil/child_environment.h).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/corvane/options.h"

namespace corvane::corvane {

// Sends the daemon's messages to the service manager. Safe to use from any thread.
class ServiceNotifier {
 public:
  // From NOTIFY_SOCKET (a socket path, or "@" and an abstract name), WATCHDOG_USEC and
  // WATCHDOG_PID of `getenv`: the watchdog is on when WATCHDOG_USEC is a positive number and
  // WATCHDOG_PID is unset or `self`. Without NOTIFY_SOCKET, or with a name no socket address
  // holds, it sends nothing and the watchdog is off.
  ServiceNotifier(const Getenv& getenv, pid_t self);
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;
  ~ServiceNotifier();

  [[nodiscard]] bool Enabled() const { return fd_ >= 0; }
  // How often to ping the watchdog: half its timeout, as sd_watchdog_enabled(3) advises;
  // zero when it is off.
  [[nodiscard]] std::chrono::microseconds WatchdogInterval() const { return ping_interval_; }

  // "READY=1" with the status line.
  void Ready(std::string_view status) const;
  // "STOPPING=1" with the status line "shutting down".
  void Stopping() const;
  // "WATCHDOG=1".
  void Alive() const;

  // One message of newline-separated "KEY=value" assignments, sent as one datagram; a
  // socket that is gone or full drops it (the service manager then sees no readiness or no
  // ping, which is what it acts on).
  void Send(std::string_view message) const;

 private:
  int fd_ = -1;
  sockaddr_un address_{};
  socklen_t address_size_ = 0;
  std::chrono::microseconds ping_interval_{0};
};

// What the daemon logs at its start, for its status line.
struct StartFigures {
  std::string mode;    // the executor's: "dry-run" or "linux"
  std::string listen;  // the API's address
  std::optional<uint64_t> memory_limit;
  std::string memory_limit_name;  // whose limit it is (memory::Describe)
  std::optional<uint64_t> storage_free;
  std::optional<uint64_t> storage_total;
  uint64_t storage_reserve = 0;
};

// One line: "dry-run mode, API on 127.0.0.1:8088; memory limit 23975 MiB (the machine's
// memory, /proc/meminfo); data storage 69210 MiB free of 257741 MiB, reserve 4 MiB". A
// figure that is unknown is said so.
[[nodiscard]] std::string StartStatus(const StartFigures& figures);

}  // namespace corvane::corvane
