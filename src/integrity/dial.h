// How every integrity probe reaches the network: the path it was given, the socket hook
// that binds each of its sockets to the path's interface before it connects, and the
// dialer built on that hook. Each probe builds its own dialer and drops it when it
// returns; nothing here is shared between probes or runs.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "integrity/integrity.h"

namespace corvane::integrity {

// The way a probe leaves the host. `id` becomes the check's path, `interface` its
// interface; a non-empty interface binds every socket of the probe to it.
struct ProbePath {
  std::string id;
  std::string label;
  std::string interface;
};

// Binds one socket to a device: SO_BINDTODEVICE at SOL_SOCKET with the name as a plain
// string. The one step tests replace, since running as root they cannot provoke a refusal.
using BindSocketFunc = std::function<base::Status(int fd, const std::string& interface)>;
[[nodiscard]] base::Status SetBindToDevice(int fd, const std::string& interface);

// What every probe reads besides its own inputs. Both outlive the probe.
struct ProbeEnv {
  const Settings& settings;
  BindSocketFunc bind_socket = SetBindToDevice;
};

// Runs on every new socket after it is created and before it connects, stream and
// datagram alike; an error aborts that connection attempt.
using SocketHook = std::function<base::Status(int fd)>;
[[nodiscard]] SocketHook BindToInterfaceControl(const std::string& interface,
                                                const BindSocketFunc& bind_socket);

// A socket descriptor closed when it goes.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  SocketFd(SocketFd&& other) noexcept : fd_(other.Release()) {}
  SocketFd& operator=(SocketFd&& other) noexcept;
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  ~SocketFd();
  [[nodiscard]] int Get() const { return fd_; }
  int Release();

 private:
  int fd_ = -1;
};

// Opens connections for one probe: each socket gets the hook (when there is one) and
// connects within the connect timeout and the context's deadline, whichever ends first.
struct Dialer {
  std::chrono::milliseconds connect_timeout{5000};
  SocketHook hook{};

  // A connected, blocking socket, or "dial tcp <address>: <reason>" with the reasons of
  // error_texts.h ("i/o timeout", "connection refused", "no such device", ...).
  // `address_port` is written by JoinHostPort.
  [[nodiscard]] std::expected<SocketFd, base::Error> Dial(const base::Context& ctx,
                                                          std::string_view network,
                                                          const std::string& address_port) const;
};

// A fresh dialer for `interface` ("" binds nothing and follows the routing table).
[[nodiscard]] Dialer DialerFor(const std::string& interface, const ProbeEnv& env);

// "[addr]:port" for a text with a colon (IPv6), else "addr:port".
[[nodiscard]] std::string JoinHostPort(std::string_view address, std::string_view port);

// Time left until the context's deadline, capped at `cap`; zero once it has passed.
[[nodiscard]] std::chrono::milliseconds Remaining(const base::Context& ctx,
                                                  std::chrono::milliseconds cap);

// Whole milliseconds since `start`, the remainder dropped.
[[nodiscard]] int64_t ElapsedMs(std::chrono::steady_clock::time_point start);

}  // namespace corvane::integrity
